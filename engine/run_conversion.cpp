#include "engine/run_conversion.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "engine/errors.h"
#include "engine/posix_file.h"
#include "engine/rename.h"
#include "engine/replacements.h"

namespace varnel {

ConversionResult run_conversion(const std::string& dir_path, const std::string& replacement_file,
                                Logger& log) {
    ConversionResult result;
    std::error_code ec;
    if (dir_path.empty() || !std::filesystem::is_directory(dir_path, ec)) return result;
    // Two conversions of one tree at once would interleave their writes: the second one stops
    // before it changes anything. The lock lasts as long as the folder is open here. A folder
    // that cannot be opened for reading cannot be listed either, so nothing is done in it.
    const FileDescriptor folder(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0 && ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK)
            throw FileError(error, "Cannot convert '" + dir_path +
                                       "': another conversion of this folder is running");
        throw_file_error(error, "Cannot lock", dir_path);
    }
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
