#pragma once

#include <string_view>

namespace varnel {

// Strict UTF-8: no overlong form, no encoded surrogate, nothing above U+10FFFF, no truncated
// sequence.
bool is_valid_utf8(std::string_view text);

}  // namespace varnel
