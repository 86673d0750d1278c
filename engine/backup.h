#pragma once

#include <string>

namespace varnel {

// Copies a file, or a folder tree, into dest and reports on the process-wide default logger
// ("Backup failed: ..." at error level). Never throws an ordinary error. Nothing calls it.
void backup(const std::string& src, const std::string& dest);

}  // namespace varnel
