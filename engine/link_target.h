#pragma once

// Internal to the safe write: which file a write to a path changes.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace varnel {

// Reads the target of a symbolic link as readlink(2) does; tests give one that fails or changes
// its answer, as a file system can.
using ReadLink = ssize_t (*)(const char* path, char* buffer, std::size_t size);

// The file that a write to a path changes, symbolic links in its last part followed.
struct LinkTarget {
    std::string path;     // the file's own path; a rename onto it replaces that file, not a link
    bool found = false;   // whether path named something when it was looked at
    struct stat info {};  // what it was then (lstat), when found
};

// Follows the symbolic links in the last part of path. A link whose target cannot be read fails
// with FileError naming the link: a rename onto the link itself would put a file where the link
// was and leave its target old. A target longer than the link's size said is read again with
// room for it. What cannot be looked at (a missing file, a folder that cannot be searched) is
// left to the open, which reports it.
LinkTarget resolve_links(const std::string& path, ReadLink read_link = ::readlink);

}  // namespace varnel
