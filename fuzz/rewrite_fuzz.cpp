// The fast rewrite of one file against the plain line-by-line algorithm: the same bytes to write
// and the same changed-line and occurrence counts, for any table and any text.
//
// Input layout: byte 0 holds the entry count (low 3 bits), the line end to write (bit 6: CR LF)
// and whether the text is taken raw (bit 7); each entry is a length byte then the key, a length
// byte then the value. Keys, values and, unless raw, the text are drawn from a tiny alphabet so
// that keys meet each other, chain and overlap.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/line_rule.h"
#include "engine/replacements.h"
#include "engine/rewrite.h"
#include "engine/table_rewriter.h"
#include "engine/text_file.h"
#include "fuzz/fuzz_support.h"
#include "reference/plain_rewrite.h"

namespace {

constexpr std::string_view table_alphabet = "abcd";
constexpr std::string_view text_alphabet = std::string_view("abcd\r\n \x85", 8);

class Input {
public:
    explicit Input(std::string_view bytes) : bytes_(bytes) {}
    bool empty() const { return pos_ >= bytes_.size(); }
    unsigned char byte() { return empty() ? 0 : static_cast<unsigned char>(bytes_[pos_++]); }
    std::string word(std::size_t length) {
        std::string out;
        while (length-- > 0 && !empty())
            out += table_alphabet[byte() % table_alphabet.size()];
        return out;
    }
    std::string_view rest() { return bytes_.substr(std::min(pos_, bytes_.size())); }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(varnel::fuzz::as_text(data, size));
    const unsigned char head = in.byte();
    const std::string_view line_end = (head & 0x40) ? "\r\n" : "\n";

    varnel::ReplacementTable table;
    for (int entries = head & 0x07; entries > 0; --entries) {
        std::string key = in.word(1 + in.byte() % 4);
        std::string value = in.word(in.byte() % 5);
        if (!key.empty()) table.set(std::move(key), std::move(value));
    }
    std::string text(in.rest());
    if (!(head & 0x80))
        for (char& c : text)
            c = text_alphabet[static_cast<unsigned char>(c) % text_alphabet.size()];

    std::string expected;
    const varnel::FileCounts plain =
        varnel::rewrite_text_plain(varnel::translate_line_ends(text), table, line_end, expected);

    varnel::TableRewriter rewriter(table);
    varnel::FileCounts fast;
    std::string bytes = text;
    const std::string_view written = rewriter.rewrite(bytes, line_end, fast);

    varnel::fuzz::check(written == expected, "the fast rewrite wrote other bytes", text);
    varnel::fuzz::check(fast == plain, "the fast rewrite counted otherwise", text);
    return 0;
}
