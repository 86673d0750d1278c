#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/replacements.h"

namespace varnel {

// The rule the rewrite pass applies to one line, and its text operations.

// What the pass does to one line.
struct LineRewrite {
    bool changed = false;     // the line differs from its text as read
    std::uint64_t count = 0;  // its occurrence count; 0 when not changed
};

// Applies every entry in table order, each to the output of the ones before it, and counts the
// occurrences of every entry's value in a changed line.
LineRewrite rewrite_line(std::string& line, const ReplacementTable& table);

// text with every occurrence of key replaced by value, left to right, no overlap; an empty key
// changes nothing.
std::string replace_all(std::string_view text, std::string_view key, std::string_view value);

// The same into a reused buffer.
void replace_all_into(std::string_view text, std::string_view key, std::string_view value,
                      std::string& out);

// Occurrences of value in text, left to right, no overlap; an empty value counts size + 1.
std::uint64_t count_occurrences(std::string_view text, std::string_view value);

}  // namespace varnel
