#include "engine/file_replacement.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "engine/errors.h"
#include "engine/file_attributes.h"
#include "engine/threads.h"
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

// Flushes at once beside the calling thread's: each waits for the disk, so more of them make
// fewer journal commits per file; past about this many they gain nothing more.
constexpr std::size_t max_flushing_threads = 32;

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

int flush_files(const std::vector<int>& files) {
    // Each file on its own, never the whole file system: a syncfs also waits for whatever other
    // programs keep writing there, which under a busy writer took seconds to minutes. Many files
    // are flushed from several threads at once, so that their waits for the disk overlap (a journal
    // commit takes in every file flushed meanwhile).
    std::atomic<std::size_t> next{0};
    std::atomic<int> first_error{0};
    const auto flush_some = [&] {
        for (std::size_t k = next++; k < files.size() && first_error.load() == 0; k = next++) {
            if (::fsync(files[k]) != 0) {
                int expected = 0;
                first_error.compare_exchange_strong(expected, errno);
            }
        }
    };
    run_on_threads(std::min<std::size_t>(files.size() / 2, max_flushing_threads), flush_some);
    return first_error.load();
}

}  // namespace varnel
