// The settings file's reader and writer on any bytes: the reader refuses them with JsonError or
// gives a value that the writer writes as ASCII without a final line break, that reads back
// equal, and that writes again to the same bytes. A crash or a hang is a fault too.
//
// Writing repeats the indent of every level on every line, so a deep document writes
// quadratically many bytes: keep -max_len to a few kilobytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/json.h"
#include "fuzz/fuzz_support.h"

using varnel::Json;
using varnel::JsonError;
using varnel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json value;
    try {
        value = varnel::parse_json(varnel::fuzz::as_text(data, size));
    } catch (const JsonError&) {
        return 0;
    }
    const std::string written = varnel::write_json(value);
    for (const char c : written)
        check(static_cast<unsigned char>(c) < 0x80, "the writer wrote a byte beyond ASCII",
              written);
    check(written.empty() || written.back() != '\n', "the writer ended with a line break", written);

    Json again;
    try {
        again = varnel::parse_json(written);
    } catch (const JsonError& e) {
        varnel::fuzz::fail(std::string("a written document does not read back: ") + e.what(),
                           written);
    }
    check(again == value, "a written document reads back as another value", written);
    const std::string rewritten = varnel::write_json(again);
    check(rewritten == written, "a document read back writes to other bytes",
          written + "\n--- then ---\n" + rewritten);
    return 0;
}
