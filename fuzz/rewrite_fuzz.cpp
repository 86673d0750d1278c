// The fast rewrite of one file against the plain line-by-line algorithm: the same bytes to write
// and the same changed-line and occurrence counts, for any table and any text.
//
// Input layout: byte 0 holds the entry count (low 3 bits), a large table (bit 3), long lines
// (bit 4), four times the entries (bit 5), the line end to write (bit 6: CR LF) and whether the
// text is taken raw (bit 7). Each entry is a length byte then the key, a length byte then the
// value. Keys, values and, unless raw, the text are drawn from a tiny alphabet so that keys meet
// each other, chain and overlap. With long lines the text has few line ends and is repeated to
// some kilobytes, so that lines run over many of the blocks the rewrite cuts them into.
//
// A large table (bit 3) is made instead from four bytes: its size (1 to 4,081 entries), its
// shortest key (1 to 16 bytes), and a seed for keys of 1 to 16 bytes of any value but a line
// end, with values that are empty, other keys or more such bytes. Its text is the rest, raw, up
// to 1 KiB, in which a byte 0xFF followed by a byte n stands for key n.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/line_ends.h"
#include "engine/replacements.h"
#include "engine/rewrite.h"
#include "engine/table_rewriter.h"
#include "fuzz/fuzz_support.h"
#include "reference/plain_rewrite.h"

namespace {

constexpr std::string_view table_alphabet = "abcd";
constexpr std::string_view text_alphabet = std::string_view("abcd\r\n \x85", 8);
constexpr std::string_view long_line_alphabet = std::string_view("abcd \x85", 6);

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

// splitmix64: the large table's keys and values from a seed in the input.
class Seeded {
public:
    explicit Seeded(std::uint64_t seed) : state_(seed) {}
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    std::string bytes(std::size_t length) {
        std::string out;
        while (out.size() < length) {
            const char c = static_cast<char>(next());
            if (c != '\n' && c != '\r') out += c;
        }
        return out;
    }

private:
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t state_;
};

// The large table and its text.
void make_large(Input& in, varnel::ReplacementTable& table, std::string& text) {
    const std::size_t entries = 1 + std::size_t{in.byte()} * 16;
    const std::size_t min_length = 1 + in.byte() % 16;
    Seeded rng(std::uint64_t{in.byte()} << 8 | in.byte());
    std::vector<std::string> keys;
    while (keys.size() < entries) {
        std::string key = rng.bytes(min_length + rng.below(17 - min_length));
        table.set(key, "");
        if (table.size() > keys.size()) keys.push_back(std::move(key));
    }
    for (const std::string& key : keys) {
        const std::size_t kind = rng.below(4);
        table.set(key, kind == 0   ? std::string()
                       : kind == 1 ? keys[rng.below(keys.size())]
                                   : rng.bytes(rng.below(17)));
    }
    // Short: the plain rewrite takes every entry to every line.
    const std::string_view rest = in.rest().substr(0, 1024);
    for (std::size_t k = 0; k < rest.size(); ++k) {
        if (static_cast<unsigned char>(rest[k]) == 0xFF && k + 1 < rest.size())
            text += keys[static_cast<unsigned char>(rest[++k]) % keys.size()];
        else
            text += rest[k];
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(varnel::fuzz::as_text(data, size));
    const unsigned char head = in.byte();
    const std::string_view line_end = (head & 0x40) ? "\r\n" : "\n";

    varnel::ReplacementTable table;
    std::string text;
    if (head & 0x08) {
        make_large(in, table, text);
    } else {
        for (int entries = (head & 0x07) * ((head & 0x20) ? 4 : 1); entries > 0; --entries) {
            std::string key = in.word(1 + in.byte() % 4);
            std::string value = in.word(in.byte() % 5);
            if (!key.empty()) table.set(std::move(key), std::move(value));
        }
        text = in.rest();
        if (head & 0x10) {
            for (char& c : text) {
                const auto b = static_cast<unsigned char>(c);
                c = b % 61 == 0 ? '\n' : long_line_alphabet[b % long_line_alphabet.size()];
            }
            for (const std::string piece = text; !piece.empty() && text.size() < 4096;)
                text += piece;
        } else if (!(head & 0x80)) {
            for (char& c : text)
                c = text_alphabet[static_cast<unsigned char>(c) % text_alphabet.size()];
        }
    }

    std::string expected;
    const varnel::FileCounts plain =
        varnel::rewrite_text_plain(varnel::translate_line_ends(text), table, line_end, expected);

    const varnel::TableRewriter rewriter(table);
    varnel::TableRewriter::Buffers buffers;
    varnel::FileCounts fast;
    const std::string_view written = rewriter.rewrite(text, line_end, fast, buffers);

    varnel::fuzz::check(written == expected, "the fast rewrite wrote other bytes", text);
    varnel::fuzz::check(fast == plain, "the fast rewrite counted otherwise", text);
    return 0;
}
