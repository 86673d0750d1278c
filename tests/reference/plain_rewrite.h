#pragma once

// The plain, obviously right forms that the engine's fast paths are checked against by the tests
// and the fuzz targets.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/replacements.h"
#include "engine/table_rewriter.h"

namespace varnel {

// What the pass does to one line.
struct LineRewrite {
    bool changed = false;     // the line differs from its text as read
    std::uint64_t count = 0;  // its occurrence count; 0 when not changed
};

// Applies every entry in table order, each to the whole output of the ones before it, and counts
// the occurrences of every entry's value in a changed line.
LineRewrite rewrite_line(std::string& line, const ReplacementTable& table);

// Occurrences of value in text, left to right, no overlap; an empty value counts size + 1.
std::uint64_t count_occurrences(std::string_view text, std::string_view value);

// Splits LF-terminated text into lines, each keeping its LF.
std::vector<std::string> split_lines(std::string_view text);

// What the pass does to one file, line by line with rewrite_line: text holds the file's lines
// with LF line ends; out receives the text to write, every LF made line_end.
FileCounts rewrite_text_plain(std::string_view text, const ReplacementTable& table,
                              std::string_view line_end, std::string& out);

}  // namespace varnel
