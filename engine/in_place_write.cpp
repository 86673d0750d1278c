#include "engine/in_place_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/errors.h"

namespace varnel {

namespace {

// Opens the file that path names itself, not through a link in its last part (that fails with
// ELOOP) into fd. readable: whether it could be opened for reading too. Returns 0 or the errno.
int open_no_link(const std::string& path, const FreeDescriptors& free_descriptors, int& fd,
                 bool& readable) {
    const int flags = O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;  // a FIFO must not block the open
    return with_descriptors(
        [&] {
            readable = true;
            fd = ::open(path.c_str(), O_RDWR | flags);
            if (fd < 0 && errno == EACCES) {
                // A write-only file: it can be rewritten, but its old content cannot be kept for
                // a failure.
                readable = false;
                fd = ::open(path.c_str(), O_WRONLY | flags);
            }
            return fd < 0 ? errno : 0;
        },
        free_descriptors);
}

}  // namespace

Target open_target(const std::string& path, const FreeDescriptors& free_descriptors,
                   ReadLink read_link) {
    Target target;
    target.resolved = path;
    // A file opened without following a link is the file its name holds: the one the rename
    // replaces. A link is followed here, and its target opened the same way; a link found there
    // again (too many, or one put there meanwhile) fails the open.
    int fd = -1;
    int error = open_no_link(path, free_descriptors, fd, target.readable);
    if (error == ELOOP) {
        target.resolved = resolve_links(path, read_link).path;
        error = open_no_link(target.resolved, free_descriptors, fd, target.readable);
    }
    if (error == ENOENT) return target;  // made by the write
    if (error != 0) throw_file_error(error, "Cannot open for writing", path);
    target.fd = FileDescriptor(fd);
    if (::fstat(fd, &target.info) != 0) throw_file_error(errno, "Cannot open for writing", path);
    if (!S_ISREG(target.info.st_mode))
        throw FileError(EINVAL, "Cannot write '" + path + "': not a regular file");
    return target;
}

namespace {

[[noreturn]] void throw_write_error(int error, const std::string& path, bool restored) {
    if (restored) throw_file_error(error, "Cannot write", path);
    throw FileError(error, "Cannot write '" + path + "': " + error_text(error) +
                               " (the old content could not be put back)");
}

// The old content of the file, and whether it can be put back after a failed write.
struct OldContent {
    std::string read;                         // read here, unless the caller's copy serves
    const std::string_view* known = nullptr;  // the caller's copy, when it serves
    bool can_restore = false;

    std::string_view bytes() const { return known != nullptr ? *known : std::string_view(read); }
};

OldContent old_content(const std::string& path, const Target& target,
                       const std::string_view* known_old) {
    OldContent old;
    const auto old_size = static_cast<std::size_t>(target.info.st_size);
    old.can_restore = target.readable;
    // The caller's copy stands for the old content only while the size agrees; otherwise the
    // file changed since and is read again.
    if (known_old != nullptr && known_old->size() == old_size) {
        old.known = known_old;
        old.can_restore = true;
    } else if (target.readable && old_size > 0) {
        old.read.resize(old_size);
        std::size_t got = 0;
        if (const int error = read_fully(target.fd.get(), old.read.data(), old_size, got, 0);
            error != 0)
            throw_file_error(error, "Cannot read", path);
        old.read.resize(got);
    }
    return old;
}

// Puts the old state back after the first `touched` bytes were overwritten; false when the old
// content could not be restored.
bool restore(int fd, const OldContent& old, off_t old_size, std::size_t touched) {
    bool ok = old.can_restore;
    if (old.can_restore) {
        std::size_t written = 0;
        const std::string_view bytes = old.bytes();
        ok = write_fully(fd, bytes.substr(0, std::min(touched, bytes.size())), written, 0) == 0;
    }
    return ::ftruncate(fd, old_size) == 0 && ok;
}

// Whether posix_fallocate's error means only that the file system cannot reserve; the write
// below still undoes itself on failure.
bool cannot_reserve(int error) {
    return error == EOPNOTSUPP || error == ENOSYS || error == EINVAL || error == EBADF;
}

}  // namespace

void write_in_place(const std::string& path, Target& target, std::string_view bytes,
                    const std::string_view* known_old) {
    const int fd = target.fd.get();
    // O_NONBLOCK is the only status flag the open set.
    if (::fcntl(fd, F_SETFL, 0) != 0) throw_file_error(errno, "Cannot open for writing", path);
    const OldContent old = old_content(path, target, known_old);
    const off_t old_size = target.info.st_size;
    if (!bytes.empty()) {
        const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes.size()));
        if (error != 0 && !cannot_reserve(error))
            throw_write_error(error, path, restore(fd, old, old_size, 0));
    }
    std::size_t written = 0;
    int error = write_fully(fd, bytes, written, 0);
    if (error != 0) throw_write_error(error, path, restore(fd, old, old_size, written));
    if (static_cast<std::size_t>(old_size) > bytes.size() &&
        ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
        error = errno;
        throw_write_error(error, path, restore(fd, old, old_size, written));
    }
    if (::fdatasync(fd) != 0) throw_file_error(errno, "Cannot write", path);
    if (target.fd.close() != 0) throw_file_error(errno, "Cannot write", path);
}

}  // namespace varnel
