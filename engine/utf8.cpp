/*
 * Checks UTF-8 strictly, one sequence at a time. utf8_sequence_length checks the single sequence
 * that starts at an index and returns its byte count, or 0 if it is malformed. is_valid_utf8 steps
 * through the text by those lengths and fails on the first 0.
 */
#include "engine/utf8.h"

namespace varnel {

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) -> unsigned {
        // A read past the end gives 0x100, which lies outside every accepted range, so a sequence
        // cut short by the end of the text yields 0.
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0x100u;
    };
    const auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
    const unsigned b0 = byte(0);
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(byte(1)) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned b1 = byte(1);
        // E0 needs a second byte of at least A0 and ED one of at most 9F, so for example ED A0 80
        // is refused.
        const bool ok1 = b0 == 0xE0   ? (b1 >= 0xA0 && b1 <= 0xBF)
                         : b0 == 0xED ? (b1 >= 0x80 && b1 <= 0x9F)
                                      : cont(b1);
        return ok1 && cont(byte(2)) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        const unsigned b1 = byte(1);
        const bool ok1 = b0 == 0xF0   ? (b1 >= 0x90 && b1 <= 0xBF)
                         : b0 == 0xF4 ? (b1 >= 0x80 && b1 <= 0x8F)
                                      : cont(b1);
        return ok1 && cont(byte(2)) && cont(byte(3)) ? 4 : 0;
    }
    return 0;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace varnel
