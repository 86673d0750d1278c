#include "engine/run_conversion.h"

#include <filesystem>
#include <system_error>

#include "engine/rename.h"
#include "engine/replacements.h"

namespace varnel {

ConversionResult run_conversion(const std::string& dir_path, const std::string& replacement_file,
                                Logger& log) {
    ConversionResult result;
    std::error_code ec;
    if (dir_path.empty() || !std::filesystem::is_directory(dir_path, ec)) return result;
    result.renamed_count = rename_files(dir_path, log);
    if (result.renamed_count == 0) {
        result.outcome = ConversionOutcome::nothing_renamed;
        return result;
    }
    const ReplacementTable replacements = load_replacements(replacement_file, log);
    if (replacements.empty()) {
        result.outcome = ConversionOutcome::no_replacements;
        return result;
    }
    result.totals = process_files(dir_path, replacements, log);
    result.outcome = ConversionOutcome::complete;
    return result;
}

}  // namespace varnel
