#pragma once

// The plain, obviously right forms that the engine's fast paths are checked against by the tests
// and the fuzz targets.
#include <string>
#include <string_view>
#include <vector>

#include "engine/replacements.h"
#include "engine/table_rewriter.h"

namespace varnel {

// Splits LF-terminated text into lines, each keeping its LF.
std::vector<std::string> split_lines(std::string_view text);

// What the pass does to one file, line by line with rewrite_line: text holds the file's lines
// with LF line ends; out receives the text to write, every LF made line_end.
FileCounts rewrite_text_plain(std::string_view text, const ReplacementTable& table,
                              std::string_view line_end, std::string& out);

}  // namespace varnel
