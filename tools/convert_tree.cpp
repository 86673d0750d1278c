// One whole conversion as the Convert Files button runs it, without a window, for benchmarks and
// checks. Prints "<outcome> <renamed> <files_done> <lines_changed> <words_replaced>".
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "engine/app_log.h"
#include "engine/rename.h"
#include "engine/replacements.h"
#include "engine/rewrite.h"

namespace {

void print_outcome(const char* outcome, std::uint64_t renamed, const varnel::ConversionTotals& t) {
    std::printf("%s %llu %llu %llu %llu\n", outcome, static_cast<unsigned long long>(renamed),
                static_cast<unsigned long long>(t.files_done),
                static_cast<unsigned long long>(t.lines_changed),
                static_cast<unsigned long long>(t.words_replaced));
}

bool is_existing_folder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: convert_tree DIR\n", stderr);
        return 2;
    }
    const std::string dir_path = argv[1];
    try {
        varnel::AppLog log("app.log");
        if (!is_existing_folder(dir_path)) {
            print_outcome("not-a-folder", 0, {});
            return 0;
        }
        const std::uint64_t renamed = varnel::rename_files(dir_path, log);
        if (renamed == 0) {
            print_outcome("nothing-renamed", 0, {});
            return 0;
        }
        const varnel::ReplacementTable table = varnel::load_replacements("infos.txt", log);
        if (table.empty()) {
            print_outcome("no-replacements", renamed, {});
            return 0;
        }
        const varnel::ConversionTotals totals = varnel::process_files(dir_path, table, log);
        print_outcome("complete", renamed, totals);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "convert_tree: %s\n", e.what());
        return 1;
    }
}
