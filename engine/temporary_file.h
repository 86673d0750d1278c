#pragma once

// Internal to the safe write: the folder a file is replaced in, and the temporary file that
// holds its new content until the rename.
#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "engine/posix_file.h"

namespace varnel {

// A folder files are replaced in, open for as long as a file in it waits.
struct Folder {
    std::string path;
    FileDescriptor fd;
    bool readable = false;       // opened for reading, so it can be flushed; else O_PATH only
    bool has_attributes = true;  // extended attributes, which a new file may inherit
    struct stat info {};
};

// Opens the folder at path: for reading where it can, else (searchable and writable but not
// readable) only to make files in. Returns the errno when it cannot be opened at all.
int open_folder(const std::string& path, std::shared_ptr<const Folder>& folder);

// A new file in a folder that takes a file's name in one rename. It has no name until then where
// the file system allows (O_TMPFILE), so a kill leaves nothing behind; a name it has is
// ".varnel-<random>.tmp", never one a pass takes. Removed when dropped before its rename.
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;
    ~TemporaryFile() { discard(); }

    // Makes the file in folder with mode (the umask applies). Returns 0 or the errno.
    int make(std::shared_ptr<const Folder> folder, mode_t mode);
    int fd() const { return fd_.get(); }
    // Gives the file the name `name` in its folder, replacing the file of that name; with
    // create, fails rather than replace a file made there meanwhile. Returns 0 or the errno.
    int take_name(const std::string& name, bool create);
    // Closes the file once it holds its name.
    void close() { fd_ = FileDescriptor(); }
    // Removes the file: closed, an unnamed one is gone.
    void discard();

private:
    std::shared_ptr<const Folder> folder_;
    FileDescriptor fd_;
    std::string name_;  // empty while the file is unnamed
};

}  // namespace varnel
