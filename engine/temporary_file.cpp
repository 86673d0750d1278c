#include "engine/temporary_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

#include "engine/file_attributes.h"

namespace varnel {

int open_folder(const std::string& path, std::shared_ptr<const Folder>& folder) {
    auto opened = std::make_shared<Folder>();
    opened->path = path;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    opened->readable = fd >= 0;
    // A folder that may be searched and written but not read still takes new files.
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    opened->fd = FileDescriptor(fd);
    if (::fstat(fd, &opened->info) != 0) return errno;
    opened->has_attributes = !opened->readable || may_have_attributes(fd);
    folder = std::move(opened);
    return 0;
}

namespace {

// Whether an unnamed file can be given a name here: through /proc/self/fd, which needs no
// privilege. Without /proc every temporary file is made with a name.
bool can_link_unnamed_files() {
    static const bool can = ::access("/proc/self/fd", X_OK) == 0;
    return can;
}

// A name for a temporary file that no pass takes and no other save picks at the same moment.
std::string temporary_name() {
    static std::atomic<std::uint64_t> counter{0};
    const auto now =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::uint64_t x = now ^ (static_cast<std::uint64_t>(::getpid()) << 40) ^
                      (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    static constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = ".varnel-";
    for (int i = 0; i < 10; ++i) {
        name += digits[x % 36];
        x /= 36;
    }
    return name + ".tmp";
}

// Makes a new file under a fresh temporary name in folder: from source (a path to link) or, without
// one, empty with mode, open into fd. Sets name; returns 0 or the errno.
int make_named(int folder, mode_t mode, const char* source, std::string& name, int& fd) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = temporary_name();
        const int result =
            source == nullptr
                ? ::openat(folder, candidate.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode)
                : ::linkat(AT_FDCWD, source, folder, candidate.c_str(), AT_SYMLINK_FOLLOW);
        if (result >= 0) {
            name = std::move(candidate);
            fd = source == nullptr ? result : -1;
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

}  // namespace

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      fd_(std::move(other.fd_)),
      name_(std::exchange(other.name_, {})) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
        discard();
        folder_ = std::move(other.folder_);
        fd_ = std::move(other.fd_);
        name_ = std::exchange(other.name_, {});
    }
    return *this;
}

int TemporaryFile::make(std::shared_ptr<const Folder> folder, mode_t mode) {
    discard();
    folder_ = std::move(folder);
    const int at = folder_->fd.get();
    if (can_link_unnamed_files()) {
        const int fd = ::openat(at, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        if (fd >= 0) {
            fd_ = FileDescriptor(fd);
            return 0;
        }
        // A file system without O_TMPFILE says so in one of these ways.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    }
    int fd = -1;
    const int error = make_named(at, mode, nullptr, name_, fd);
    fd_ = FileDescriptor(fd);
    return error;
}

int TemporaryFile::take_name(const std::string& name, bool create) {
    const int folder = folder_->fd.get();
    if (name_.empty()) {
        const std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
        // A file that is new is linked under its own name, which fails rather than replace one
        // made meanwhile by another program.
        if (create)
            return ::linkat(AT_FDCWD, proc.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0
                       ? 0
                       : errno;
        int unused = -1;
        if (const int error = make_named(folder, 0, proc.c_str(), name_, unused); error != 0)
            return error;
    }
    if (::renameat(folder, name_.c_str(), folder, name.c_str()) != 0) return errno;
    name_.clear();
    return 0;
}

void TemporaryFile::discard() {
    if (!name_.empty() && folder_) ::unlinkat(folder_->fd.get(), name_.c_str(), 0);
    name_.clear();
    fd_ = FileDescriptor();
}

}  // namespace varnel
