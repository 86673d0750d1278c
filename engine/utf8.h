#pragma once

#include <cstddef>
#include <string_view>

namespace varnel {

// Strict UTF-8: no overlong form, no encoded surrogate, nothing above U+10FFFF, no truncated
// sequence.
bool is_valid_utf8(std::string_view text);

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one (overlong forms,
// encoded surrogates, values above U+10FFFF, stray or missing continuation bytes).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

}  // namespace varnel
