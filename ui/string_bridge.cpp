#include "ui/string_bridge.h"

#include <cstdio>
#include <stdexcept>

#include "engine/conversion.h"

namespace varnel {

wxString latin1_to_wx(std::string_view bytes) {
    // Built from code points, not through a locale or conversion object, so bytes 80 to 9F stay
    // U+0080 to U+009F whatever the system's code page is.
    std::wstring text(bytes.size(), L'\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        text[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]));
    return wxString(text);
}

namespace {

std::string utf8_of(char32_t code) {
    std::string out;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

[[noreturn]] void throw_not_latin1(char32_t code, std::size_t line) {
    char number[16];
    std::snprintf(number, sizeof number, "U+%04X", static_cast<unsigned>(code));
    std::string text = "The character ";
    text += number;
    // A lone surrogate or an out-of-range value has no UTF-8 form to quote.
    if (code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF)) text += " '" + utf8_of(code) + "'";
    text += " on line " + std::to_string(line) + " cannot be stored in Latin-1.";
    throw std::runtime_error(text);
}

}  // namespace

std::string wx_to_latin1(const wxString& text) {
    static_assert(sizeof(wchar_t) == 4, "each wchar_t holds one whole character (UTF-32)");
    const std::wstring wide = text.ToStdWstring();
    std::string bytes;
    bytes.reserve(wide.size());
    std::size_t line = 1;
    for (const wchar_t character : wide) {
        const auto code = static_cast<char32_t>(character);
        if (code == U'\n') ++line;
        if (code <= 0xFF) {
            bytes += static_cast<char>(code);
            continue;
        }
        throw_not_latin1(code, line);
    }
    return bytes;
}

wxString from_engine(std::string_view text) {
    // wx's own decoder lets encoded surrogates through, which the display cannot show.
    if (!is_valid_utf8(text)) return latin1_to_wx(text);
    return wxString::FromUTF8(text.data(), text.size());
}

std::string to_engine(const wxString& text) {
    return text.utf8_string();
}

}  // namespace varnel
