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
// changed line. Each file is replaced whole (see ReplaceBatch), so a kill or a power cut leaves
// it old or new, and when the pass returns every file is on the disk. Any error ends the pass and
// is thrown; files before it stay written, files after it are not changed.
ConversionTotals process_files(const std::string& dir_path, const ReplacementTable& replacements,
                               Logger& log);

// The same pass with the given line end in place of the platform's.
ConversionTotals process_files(const std::string& dir_path, const ReplacementTable& replacements,
                               Logger& log, std::string_view line_end);

}  // namespace varnel
