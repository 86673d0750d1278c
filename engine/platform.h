#pragma once

#include <string_view>

namespace varnel {

// The platform's text line end: what every LF of a rewritten or saved text file becomes.
inline constexpr std::string_view PLATFORM_LINE_END = "\n";

}  // namespace varnel
