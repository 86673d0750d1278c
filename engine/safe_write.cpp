#include "engine/safe_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "engine/errors.h"
#include "engine/posix_file.h"

namespace varnel {

// The file is rewritten in place, not through a temporary file and a rename: only that keeps
// its identity (hard links), owner and permission bits, follows a symbolic link, works in a
// folder where no new entry can be made and leaves no stray file behind. The new size is
// reserved before any byte changes, so a full disk or a file-size limit usually fails while the
// file is still untouched; a write that fails later all the same has its old bytes put back.

namespace {

// Opens without emptying the file, creating it when missing; created is then set to the path of
// the new file (the link's target when path is a link), so a failed write can remove it. The
// file usually exists, so it is opened as it is first: no failed create on every rewrite.
int open_without_truncating(const std::string& path, int access, std::string& created) {
    const int flags = access | O_CLOEXEC | O_NONBLOCK;  // a FIFO must not block the open
    int fd = ::open(path.c_str(), flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
        created = path;
        return fd;
    }
    if (errno != EEXIST) return -1;
    // A link whose target is missing (or a file made meanwhile): create the target, keep the link.
    struct stat before {};
    const bool existed = ::stat(path.c_str(), &before) == 0;
    fd = ::open(path.c_str(), flags | O_CREAT, 0666);
    if (fd >= 0 && !existed) {
        if (char* target = ::realpath(path.c_str(), nullptr)) {
            created = target;
            std::free(target);
        }
    }
    return fd;
}

bool write_all(int fd, std::string_view bytes, std::size_t& written, int& error) {
    while (written < bytes.size()) {
        const ssize_t count = ::pwrite(fd, bytes.data() + written, bytes.size() - written,
                                       static_cast<off_t>(written));
        if (count < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        if (count == 0) {
            error = EIO;
            return false;
        }
        written += static_cast<std::size_t>(count);
    }
    return true;
}

bool read_all(int fd, std::size_t size, std::string& bytes, int& error) {
    bytes.resize(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count =
            ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
        if (count < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        if (count == 0) break;
        done += static_cast<std::size_t>(count);
    }
    bytes.resize(done);
    return true;
}

[[noreturn]] void throw_write_error(int error, const std::string& path, bool restored) {
    if (restored) throw_file_error(error, "Cannot write", path);
    throw FileError(error, "Cannot write '" + path + "': " + error_text(error) +
                               " (the old content could not be put back)");
}

// known_old: the old content as the caller holds it, or nullptr.
void write_whole(const std::string& path, std::string_view bytes,
                 const std::string_view* known_old) {
    const FileSizeSignalGuard file_size_signal;

    std::string created;
    bool readable = true;
    int fd = open_without_truncating(path, O_RDWR, created);
    if (fd < 0 && errno == EACCES) {
        // A write-only file: it can be rewritten, but its old content cannot be kept for a failure.
        readable = false;
        fd = open_without_truncating(path, O_WRONLY, created);
    }
    if (fd < 0) throw_file_error(errno, "Cannot open for writing", path);
    FileDescriptor file(fd);

    struct stat info {};
    if (::fstat(file.get(), &info) != 0) throw_file_error(errno, "Cannot open for writing", path);
    if (!S_ISREG(info.st_mode))
        throw FileError(EINVAL, "Cannot write '" + path + "': not a regular file");
    // O_NONBLOCK is the only status flag the open set.
    if (::fcntl(file.get(), F_SETFL, 0) != 0)
        throw_file_error(errno, "Cannot open for writing", path);

    const auto old_size = static_cast<std::size_t>(info.st_size);
    // The caller's copy of the old content stands for it only while the size agrees; otherwise
    // the file changed since and is read again.
    std::string read_old;
    std::string_view old_bytes;
    bool can_restore = readable;
    if (known_old != nullptr && known_old->size() == old_size) {
        old_bytes = *known_old;
        can_restore = true;
    } else if (readable && old_size > 0) {
        int error = 0;
        if (!read_all(file.get(), old_size, read_old, error))
            throw_file_error(error, "Cannot read", path);
        old_bytes = read_old;
    }

    // Puts the old state back after the first `touched` bytes were overwritten; false when the
    // old content could not be restored.
    const auto restore = [&](std::size_t touched) {
        if (!created.empty()) return ::unlink(created.c_str()) == 0;
        bool ok = can_restore;
        if (can_restore) {
            std::size_t written = 0;
            int error = 0;
            ok = write_all(file.get(), old_bytes.substr(0, std::min(touched, old_bytes.size())),
                           written, error);
        }
        return ::ftruncate(file.get(), static_cast<off_t>(old_size)) == 0 && ok;
    };

    if (!bytes.empty()) {
        const int error = ::posix_fallocate(file.get(), 0, static_cast<off_t>(bytes.size()));
        // EOPNOTSUPP and the like: the file system cannot reserve; the write below still undoes
        // itself on failure.
        if (error != 0 && error != EOPNOTSUPP && error != ENOSYS && error != EINVAL &&
            error != EBADF) {
            throw_write_error(error, path, restore(0));
        }
    }

    std::size_t written = 0;
    int error = 0;
    if (!write_all(file.get(), bytes, written, error))
        throw_write_error(error, path, restore(written));
    if (old_size > bytes.size() && ::ftruncate(file.get(), static_cast<off_t>(bytes.size())) != 0) {
        error = errno;
        throw_write_error(error, path, restore(written));
    }
    if (file.close() != 0) throw_file_error(errno, "Cannot write", path);
}

}  // namespace

void write_file_whole(const std::string& path, std::string_view bytes) {
    write_whole(path, bytes, nullptr);
}

void write_file_whole(const std::string& path, std::string_view bytes, std::string_view old_bytes) {
    write_whole(path, bytes, &old_bytes);
}

}  // namespace varnel
