// The replacement file's reader on any bytes, through a real file: every table holds no empty
// key, no key or value that starts or ends with one of the twelve trimmed characters, and no CR
// or LF inside; it loads without an error and logs one "Replacements loaded from: " line; and it
// is the table that the line rules give when applied to the whole text at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/line_ends.h"
#include "engine/logger.h"
#include "engine/replacements.h"
#include "fuzz/fuzz_support.h"
#include "reference/plain_rewrite.h"

using varnel::fuzz::check;

namespace {

class CountingLogger : public varnel::Logger {
public:
    void info(std::string_view message) override {
        ++infos;
        last = message;
    }
    void error(std::string_view message) override {
        ++errors;
        last = message;
    }
    int infos = 0;
    int errors = 0;
    std::string last;
};

bool is_trimmed(unsigned char c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0;
}

void check_text(std::string_view text, bool is_key) {
    const std::string what = is_key ? "key" : "value";
    check(!is_key || !text.empty(), "an empty key");
    if (text.empty()) return;
    const std::string shown(text);
    check(!is_trimmed(static_cast<unsigned char>(text.front())),
          "a " + what + " starts with a trimmed character", shown);
    check(!is_trimmed(static_cast<unsigned char>(text.back())),
          "a " + what + " ends with a trimmed character", shown);
    check(text.find_first_of("\r\n") == std::string_view::npos, "a " + what + " holds a line end",
          shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = varnel::fuzz::as_text(data, size);
    static const std::string path = varnel::fuzz::scratch_path("infos.txt");
    varnel::fuzz::put_file(path, bytes);

    CountingLogger log;
    varnel::ReplacementTable table;
    try {
        table = varnel::load_replacements(path, log);
    } catch (const std::exception& e) {
        varnel::fuzz::fail(std::string("the content made the load fail: ") + e.what());
    }
    check(log.infos == 1 && log.errors == 0 && log.last == "Replacements loaded from: " + path,
          "the load did not log exactly its one line", log.last);

    varnel::ReplacementTable expected;
    std::string key, value;
    for (const std::string& line : varnel::split_lines(varnel::translate_line_ends(bytes))) {
        if (varnel::parse_replacement_line(line, key, value)) expected.set(key, value);
    }
    check(table.entries() == expected.entries(),
          "the file's table differs from the table of its lines");

    for (const auto& [k, v] : table) {
        check_text(k, true);
        check_text(v, false);
    }
    return 0;
}
