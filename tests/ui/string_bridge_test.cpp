// The bridge between the toolkit's strings and the engine's bytes.
#include "ui/string_bridge.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace varnel::test {
namespace {

// Every byte value 0 to 255 becomes the character with the same code, and back, so 256 bytes give
// 256 characters.
TEST(string_bridge_test, latin1_is_one_character_per_byte_both_ways) {
    std::string all;
    for (int b = 0; b <= 0xFF; ++b)
        all += static_cast<char>(b);
    const wxString text = latin1_to_wx(all);
    ASSERT_EQ(text.length(), 256u);
    for (int b = 0; b <= 0xFF; ++b)
        EXPECT_EQ(text[b].GetValue(), static_cast<unsigned>(b));
    EXPECT_EQ(wx_to_latin1(text), all);
}

// Only the first character outside Latin-1 is reported. Lines are counted from 1, one more for
// each newline before it.
TEST(string_bridge_test, first_character_beyond_latin1_is_reported_with_its_line) {
    try {
        wx_to_latin1(wxString::FromUTF8("\xC3\xBF\n\xC4\x80 \xE2\x82\xAC"));
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "The character U+0100 '\xC4\x80' on line 2 cannot be stored in Latin-1.");
    }
}

// Valid UTF-8 is decoded as such. Input that is not valid UTF-8 is taken one character per byte,
// so it does not come back as the same bytes.
TEST(string_bridge_test, engine_text_is_utf8_with_latin1_for_invalid_bytes) {
    const struct {
        std::string bytes;
        std::wstring shown;
        bool same_bytes_back;
    } cases[] = {
        {"plain.nvgt", L"plain.nvgt", true},
        {"", L"", true},
        {"\xC3\xA9\xE2\x82\xAC", L"\u00E9\u20AC", true},
        {"caf\xE9", L"caf\u00E9", false},                // a lone Latin-1 byte
        {"\xC0\x80", L"\u00C0\u0080", false},            // overlong form of NUL
        {"\xED\xA0\x80", L"\u00ED\u00A0\u0080", false},  // UTF-16 surrogate
        {"\xE2\x82", L"\u00E2\u0082", false},            // cut short
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(from_engine(c.bytes).ToStdWstring(), c.shown);
        // to_engine is checked on what from_engine gave, so the whole round trip is tested.
        EXPECT_EQ(to_engine(from_engine(c.bytes)) == c.bytes, c.same_bytes_back);
    }
}

}  // namespace
}  // namespace varnel::test
