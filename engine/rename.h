#pragma once

#include <cstdint>
#include <string>

#include "engine/logger.h"

namespace varnel {

// Renames every file of the tree whose name ends in ".bgt", each ".bgt" of the name becoming
// ".nvgt", never replacing an existing entry. Logs "Renamed: " or "Rename failed: " per file.
// Returns the number renamed.
std::uint64_t rename_files(const std::string& dir_path, Logger& log);

// Renames old_path to new_path, failing with EEXIST when new_path exists. Throws FileError.
void rename_no_replace(const std::string& old_path, const std::string& new_path);

// What rename_no_replace does where the file system lacks an atomic no-replace rename: link and
// unlink for a regular file, a test and then a rename otherwise. Throws FileError.
void rename_no_replace_fallback(const std::string& old_path, const std::string& new_path);

}  // namespace varnel
