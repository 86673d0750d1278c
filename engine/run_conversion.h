#pragma once

#include <cstdint>
#include <string>

#include "engine/logger.h"
#include "engine/rewrite.h"

namespace varnel {

// How one whole conversion ended.
enum class ConversionOutcome { not_a_folder, nothing_renamed, no_replacements, complete };

struct ConversionResult {
    ConversionOutcome outcome = ConversionOutcome::not_a_folder;
    std::uint64_t renamed_count = 0;
    ConversionTotals totals;  // zero unless complete
};

// One whole conversion of the tree at dir_path: the folder test (links followed), the rename
// pass, the replacement file (relative names resolve against the working folder), and the
// rewrite pass only when something was renamed and the table is not empty. Errors of the passes
// are thrown; what was done before them stays done.
ConversionResult run_conversion(const std::string& dir_path, const std::string& replacement_file,
                                Logger& log);

}  // namespace varnel
