#pragma once

#include <string>
#include <string_view>

namespace varnel {

// Replaces the whole content of the file at path with bytes, creating it when missing.
// A file that cannot be opened for writing fails before anything changes; a failure part-way
// (a full disk) leaves the old content whole. A link is followed, the file keeps its identity,
// owner and permission bits. Refuses anything but a regular file. Throws FileError.
// The old content is read first to be put back after a failed write; a file that is writable but
// not readable cannot have it put back. Growing past RLIMIT_FSIZE fails with EFBIG instead of
// ending the process.
void write_file_whole(const std::string& path, std::string_view bytes);

// The same for a caller that has just read the file: old_bytes, its content as read, is what a
// failed write puts back, so it is not read again (it is when the file's size shows that it
// changed since).
void write_file_whole(const std::string& path, std::string_view bytes, std::string_view old_bytes);

}  // namespace varnel
