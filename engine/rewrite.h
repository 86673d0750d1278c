#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/logger.h"
#include "engine/replacements.h"

namespace varnel {

struct ConversionTotals {
    std::uint64_t files_done = 0;
    std::uint64_t lines_changed = 0;
    std::uint64_t words_replaced = 0;
    friend bool operator==(const ConversionTotals&, const ConversionTotals&) = default;
};

// Rewrites every file of the tree whose name ends in ".nvgt" with the table, line by line, and
// writes it back with the platform's line ends. Logs "Updated: <path>" for each file with a
// changed line. Any error ends the pass and is thrown; files before it stay written.
ConversionTotals process_files(const std::string& dir_path, const ReplacementTable& replacements,
                               Logger& log);

// The same pass with the given line end in place of the platform's.
ConversionTotals process_files(const std::string& dir_path, const ReplacementTable& replacements,
                               Logger& log, std::string_view line_end);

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

// Occurrences of value in text, left to right, no overlap; an empty value counts size + 1.
std::uint64_t count_occurrences(std::string_view text, std::string_view value);

}  // namespace varnel
