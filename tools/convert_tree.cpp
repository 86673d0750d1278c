// One whole conversion as the Convert Files button runs it, without a window, for benchmarks and
// checks. Prints "<outcome> <renamed> <files_done> <lines_changed> <words_replaced>".
#include <cstdio>
#include <exception>
#include <string>

#include "engine/app_log.h"
#include "engine/run_conversion.h"

namespace {

// Gives the word printed first. "?" is reached only for a value outside the four enumerators.
const char* outcome_name(varnel::ConversionOutcome outcome) {
    switch (outcome) {
        case varnel::ConversionOutcome::not_a_folder:
            return "not-a-folder";
        case varnel::ConversionOutcome::nothing_renamed:
            return "nothing-renamed";
        case varnel::ConversionOutcome::no_replacements:
            return "no-replacements";
        case varnel::ConversionOutcome::complete:
            return "complete";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    // Exit 2 means a wrong argument count, 1 means anything thrown by the log or the conversion,
    // and 0 means a finished run whatever its outcome, which is only printed.
    if (argc != 2) {
        std::fputs("usage: convert_tree DIR\n", stderr);
        return 2;
    }
    try {
        varnel::AppLog log("app.log");
        const varnel::ConversionResult result = varnel::run_conversion(argv[1], "infos.txt", log);
        // Each count is cast to unsigned long long to match %llu, whatever its own type.
        std::printf("%s %llu %llu %llu %llu\n", outcome_name(result.outcome),
                    static_cast<unsigned long long>(result.renamed_count),
                    static_cast<unsigned long long>(result.totals.files_done),
                    static_cast<unsigned long long>(result.totals.lines_changed),
                    static_cast<unsigned long long>(result.totals.words_replaced));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "convert_tree: %s\n", e.what());
        return 1;
    }
}
