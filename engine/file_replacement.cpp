#include "engine/file_replacement.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/errors.h"
#include "engine/file_attributes.h"
#include "engine/walk.h"

namespace varnel {

namespace {

// The errors of making a file in a folder that mean "not here", not "something went wrong".
bool refused_here(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

bool no_room(int error) {
    return error == ENOSPC || error == EDQUOT;
}

}  // namespace

std::shared_ptr<const Folder> FolderCache::open(const std::string& path, int& error,
                                                const FreeDescriptors& free_descriptors) {
    if (last_ && last_->path == path) return last_;
    std::shared_ptr<const Folder> folder;
    error = with_descriptors([&] { return open_folder(path, folder); }, free_descriptors);
    if (folder) last_ = folder;
    return folder;
}

FileReplacement FileReplacement::prepare(const std::string& path, std::string_view bytes,
                                         FolderCache& folders,
                                         const FreeDescriptors& free_descriptors) {
    FileReplacement file;
    file.path_ = path;
    file.target_ = open_target(path, free_descriptors);
    const bool exists = file.target_.exists();
    int folder_error = 0;
    file.folder_ = folders.open(folder_of(file.target_.resolved), folder_error, free_descriptors);
    if (!file.folder_ && !exists) throw_file_error(folder_error, "Cannot open for writing", path);
    file.name_ = base_name(file.target_.resolved);
    file.create_ = !exists;
    file.in_place_ = exists && file.rename_would_change_the_file();
    if (!file.in_place_) file.in_place_ = !file.write_temporary(bytes, free_descriptors);
    if (file.in_place_)
        file.temp_.discard();
    else
        file.target_.fd = FileDescriptor();  // a waiting file holds no more than its new content
    return file;
}

bool FileReplacement::rename_would_change_the_file() const {
    const struct stat& info = target_.info;
    // A rename would give the other names of a hard-linked file the old content; a folder that
    // cannot be read cannot be flushed.
    if (info.st_nlink > 1 || !folder_ || !folder_->readable) return true;
    // In a folder where only owners may remove files, another user's file cannot be replaced.
    if ((folder_->info.st_mode & S_ISVTX) == 0) return false;
    const uid_t me = ::geteuid();
    return me != 0 && info.st_uid != me && folder_->info.st_uid != me;
}

bool FileReplacement::write_temporary(std::string_view bytes,
                                      const FreeDescriptors& free_descriptors) {
    const bool exists = target_.exists();
    const mode_t mode = exists ? target_.info.st_mode & 0777 : 0666;
    if (const int error =
            with_descriptors([&] { return temp_.make(folder_, mode); }, free_descriptors);
        error != 0) {
        if (!exists) throw_file_error(error, "Cannot open for writing", path_);
        if (!refused_here(error) && !no_room(error)) throw_file_error(error, "Cannot write", path_);
        return false;
    }
    if (exists && !give_old_files_attributes(target_.fd.get(), target_.info, temp_.fd(),
                                             folder_->has_attributes))
        return false;
    std::size_t written = 0;
    if (const int error = write_fully(temp_.fd(), bytes, written, 0); error != 0) {
        // No room for a second copy: the file may still fit in its own blocks.
        if (!exists || !no_room(error)) throw_file_error(error, "Cannot write", path_);
        return false;
    }
    return true;
}

void FileReplacement::write_in_place(std::string_view bytes, const std::string_view* old_bytes) {
    varnel::write_in_place(path_, target_, bytes, old_bytes);
}

void FileReplacement::put_in_place() {
    if (const int error = temp_.take_name(name_, create_); error != 0)
        throw_file_error(error, "Cannot write", path_);
    temp_.close();
}

int flush_files(const std::vector<ToFlush>& files) {
    if (files.size() <= 2) {
        for (const ToFlush& file : files)
            if (::fsync(file.fd) != 0) return errno;
        return 0;
    }
    std::vector<dev_t> done;
    for (const ToFlush& file : files) {
        if (std::find(done.begin(), done.end(), file.device) != done.end()) continue;
        if (::syncfs(file.fd) != 0) return errno;
        done.push_back(file.device);
    }
    return 0;
}

}  // namespace varnel
