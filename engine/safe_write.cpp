#include "engine/safe_write.h"

#include <unistd.h>

#include <cerrno>

#include "engine/errors.h"
#include "engine/file_replacement.h"

namespace varnel {

// A file is replaced by a rename: its new bytes go to a temporary file in its own folder, which
// is flushed and then takes the file's name, so that the name always leads to a whole file, the
// old or the new; the folder is flushed last, so that the rename is on the disk too. Where a
// rename cannot keep the file as it was, the file is rewritten in place: its new size is reserved
// first, a write that fails all the same has its old bytes put back, and the file is flushed.
// The pieces: link_target.* (which file), in_place_write.* (the open file and the write in place),
// temporary_file.* (the new content's file and its rename), file_attributes.* (what the new file
// takes over), file_replacement.* (one file's replacement made of these), replace_batch.cpp and
// batch_threads.* (many files with one flush).

namespace {

void replace_alone(const std::string& path, std::string_view bytes,
                   const std::string_view* old_bytes) {
    const FileSizeSignalGuard file_size_signal;
    FolderCache folders;
    FileReplacement file = FileReplacement::prepare(path, bytes, folders);
    if (file.in_place()) {
        file.write_in_place(bytes, old_bytes);
        return;
    }
    if (::fsync(file.content()) != 0) throw_file_error(errno, "Cannot write", path);
    file.put_in_place();
    // A folder that cannot be read is never renamed in (see FileReplacement::in_place).
    const Folder& folder = *file.folder();
    if (::fsync(folder.fd.get()) != 0) throw_file_error(errno, "Cannot write", folder.path);
}

}  // namespace

void write_file_whole(const std::string& path, std::string_view bytes) {
    replace_alone(path, bytes, nullptr);
}

void write_file_whole(const std::string& path, std::string_view bytes, std::string_view old_bytes) {
    replace_alone(path, bytes, &old_bytes);
}

}  // namespace varnel
