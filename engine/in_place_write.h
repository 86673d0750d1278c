#pragma once

// Internal to the safe write: the file to be replaced, open, and its rewriting in place.
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "engine/link_target.h"
#include "engine/posix_file.h"

namespace varnel {

// The file to be replaced, open for writing: writing it must be allowed, whichever way it is
// then written.
struct Target {
    std::string resolved;  // the path of the file itself, links followed
    FileDescriptor fd;     // empty when there is no such file yet
    bool readable = true;  // false for a write-only file, whose old content cannot be kept
    struct stat info {};   // the open file's, when there is one

    bool exists() const { return fd.get() >= 0; }
};

// Opens the file a write to path changes (see resolve_links): the file its resolved name holds,
// which a rename onto that name replaces. A missing file gives a Target without a descriptor.
// Throws FileError for a file that cannot be opened for writing and for anything but a regular
// file.
Target open_target(const std::string& path, const FreeDescriptors& free_descriptors = {},
                   ReadLink read_link = ::readlink);

// Rewrites the open file in place with bytes, its new size reserved first, and flushes and closes
// it. A write that fails all the same puts the old content back: known_old when its size is the
// file's (the caller's copy), else the content read here. Throws FileError, saying so when the
// old content could not be put back. path names the file in errors.
void write_in_place(const std::string& path, Target& target, std::string_view bytes,
                    const std::string_view* known_old);

}  // namespace varnel
