#pragma once

#include <string>
#include <string_view>

namespace varnel {

// Replaces the whole content of the file at path with bytes, creating it when missing.
// A file that cannot be opened for writing fails before anything changes; a failure part-way
// (a full disk) leaves the old content whole. A link is followed, the file keeps its identity,
// owner and permission bits. Throws FileError.
void write_file_whole(const std::string& path, std::string_view bytes);

}  // namespace varnel
