#pragma once

// Small POSIX helpers shared by the engine's file code.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <functional>
#include <optional>
#include <string_view>

namespace varnel {

// Owns a file descriptor; closes it at the end of the scope unless released or closed.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now and reports the result; the destructor then does nothing.
    int close() {
        const int result = ::close(release());
        return result == 0 || errno == EINTR ? 0 : -1;
    }

private:
    int fd_;
};

// Writes all of bytes, at the file's offset or, given `at`, from that offset on; written counts
// the bytes that reached the file. Returns 0, or the errno of the write that failed (EIO for one
// that wrote nothing, which would otherwise be tried for ever).
int write_fully(int fd, std::string_view bytes, std::size_t& written,
                std::optional<off_t> at = std::nullopt);

// Reads until size bytes are in data or the file ends, at the file's offset or, given `at`, from
// that offset on; got counts the bytes read. Returns 0 or the errno of the read that failed.
int read_fully(int fd, char* data, std::size_t size, std::size_t& got,
               std::optional<off_t> at = std::nullopt);

// Called where an open finds no descriptor left: frees some (a batch puts its waiting files in
// place) and says whether trying again may help. Empty where nothing can be freed.
using FreeDescriptors = std::function<bool()>;

// Runs attempt (0 or an errno) once more when it found no descriptor left and free_descriptors
// freed some; returns what the last run gave.
int with_descriptors(const std::function<int()>& attempt, const FreeDescriptors& free_descriptors);

// Growing a file past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. While
// a limit is set, the signal is blocked in this thread only (the disposition is process-wide and
// not ours to change) and one that the write itself raised is taken back, so the caller gets
// EFBIG as an error. Without a limit the signal cannot be raised and nothing is done.
class FileSizeSignalGuard {
public:
    FileSizeSignalGuard() {
        rlimit limit{};
        if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY) return;
        sigemptyset(&signal_);
        sigaddset(&signal_, SIGXFSZ);
        blocked_ = pthread_sigmask(SIG_BLOCK, &signal_, &previous_mask_) == 0;
        sigset_t pending;
        was_pending_ = blocked_ && sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
    }
    ~FileSizeSignalGuard() {
        if (!blocked_) return;
        sigset_t pending;
        if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1) {
            const timespec no_wait{};
            while (sigtimedwait(&signal_, nullptr, &no_wait) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    }
    FileSizeSignalGuard(const FileSizeSignalGuard&) = delete;
    FileSizeSignalGuard& operator=(const FileSizeSignalGuard&) = delete;

private:
    sigset_t signal_;
    sigset_t previous_mask_;
    bool blocked_ = false;
    bool was_pending_ = false;
};

}  // namespace varnel
