#pragma once

#include <string_view>

namespace varnel {

// The suffixes of the script files: the rename pass turns the first into the second, and the
// rewrite pass and the editor take the files whose names end in the second.
inline constexpr std::string_view BGT_SUFFIX = ".bgt";
inline constexpr std::string_view NVGT_SUFFIX = ".nvgt";

inline bool is_nvgt_name(std::string_view name) {
    return name.ends_with(NVGT_SUFFIX);
}

}  // namespace varnel
