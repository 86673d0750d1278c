#include "engine/safe_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/errors.h"
#include "engine/link_target.h"
#include "engine/posix_file.h"
#include "engine/threads.h"
#include "engine/walk.h"

namespace varnel {

// A file is replaced by a rename: its new bytes go to a temporary file in its own folder, which
// is flushed and then takes the file's name, so that the name always leads to a whole file, the
// old or the new. The temporary file is made unnamed (O_TMPFILE) and given a name only just
// before the rename, so a kill leaves nothing behind but in that moment, and that name never
// ends in ".nvgt" or ".bgt". Where a rename cannot keep the file as it was, the file is rewritten
// in place: its new size is reserved first, a write that fails all the same has its old bytes
// put back, and the file is flushed before the next one is written.

struct ReplaceBatch::Folder {
    std::string path;
    FileDescriptor fd;
    bool readable = false;       // opened for reading, so it can be flushed; else O_PATH only
    bool has_attributes = true;  // extended attributes, which a new file may inherit
    struct stat info {};
};

struct ReplaceBatch::Pending {
    std::string path;  // as the caller named it, for errors
    std::shared_ptr<Folder> folder;
    std::string name;       // the target's name in its folder
    FileDescriptor temp;    // the new content
    std::string temp_name;  // empty while the temporary file is unnamed
    bool create = false;    // no file of that name existed
    std::function<void()> done;

    Pending() = default;
    Pending(Pending&& other) noexcept
        : path(std::move(other.path)),
          folder(std::move(other.folder)),
          name(std::move(other.name)),
          temp(std::move(other.temp)),
          temp_name(std::exchange(other.temp_name, {})),
          create(other.create),
          done(std::move(other.done)) {}
    Pending& operator=(Pending&&) = delete;
    ~Pending() { discard(); }

    // Removes the temporary file: closed, an unnamed one is gone.
    void discard() {
        if (!temp_name.empty() && folder) ::unlinkat(folder->fd.get(), temp_name.c_str(), 0);
        temp_name.clear();
        temp = FileDescriptor();
    }
};

// Closes the replaced files on threads of their own. The last close of a replaced file frees its
// blocks, which can wait for the disk (a discard on a disk mounted with online discard, about
// a millisecond a file): that wait need not hold up the files after it.
class ReplaceBatch::Closer {
public:
    // Fewer threads, or none: then files are closed where they are given.
    explicit Closer(std::size_t threads) : threads_(start_threads(threads, [this] { run(); })) {}
    ~Closer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_)
            thread.join();
    }
    // A file given while many wait is closed here, so that the open files stay few.
    void close(FileDescriptor file) {
        if (threads_.empty()) return;  // closed here, by file's destructor
        {
            std::lock_guard lock(mutex_);
            if (queue_.size() >= 128) return;
            queue_.push_back(file.release());
        }
        wake_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
            if (queue_.empty()) return;
            const int fd = queue_.front();
            queue_.pop_front();
            lock.unlock();
            ::close(fd);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<int> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Puts one group in place on a thread of its own while the next group is written: the flush
// of a group, a wait for the disk, overlaps the writing of the next. Groups go in place in the
// order they are handed over, and at most one waits while one is put in place, which bounds the
// temporary files. The first error is kept and thrown by every later call.
class ReplaceBatch::Committer {
public:
    explicit Committer(ReplaceBatch& batch)
        : batch_(batch), thread_(try_start_thread([this] { run(); })) {}
    ~Committer() {
        if (!started()) return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        to_work_.notify_all();
        thread_.join();
    }
    // False where no thread could be had: the groups are then put in place by the batch itself.
    bool started() const { return thread_.joinable(); }
    // Hands the group over once the one before it is in place. Throws an earlier group's error;
    // the group is then discarded.
    void hand_over(std::vector<Pending>&& group) {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return !busy_; });
        if (error_) std::rethrow_exception(error_);
        group_ = std::move(group);
        busy_ = true;
        to_work_.notify_one();
    }
    // Waits until every group handed over is in place. Throws the first error.
    void wait_idle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return !busy_; });
        if (error_) std::rethrow_exception(error_);
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            to_work_.wait(lock, [this] { return busy_ || stopping_; });
            if (!busy_) return;
            std::vector<Pending> group = std::move(group_);
            group_.clear();
            lock.unlock();
            std::exception_ptr error;
            try {
                batch_.commit(group);
            } catch (...) {
                error = std::current_exception();
            }
            group.clear();  // what was not put in place is discarded
            lock.lock();
            if (error && !error_) error_ = error;
            busy_ = false;
            idle_.notify_all();
        }
    }

    ReplaceBatch& batch_;
    std::mutex mutex_;
    std::condition_variable to_work_;
    std::condition_variable idle_;
    std::vector<Pending> group_;
    bool busy_ = false;
    bool stopping_ = false;
    std::exception_ptr error_;
    std::thread thread_;  // last: it starts once everything above is made
};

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

// A new temporary file in folder with the given mode (the umask applies), unnamed where the file
// system allows. Sets errno and returns an empty descriptor on failure.
FileDescriptor make_temporary(const ReplaceBatch::Folder& folder, mode_t mode,
                              std::string& temp_name) {
    temp_name.clear();
    if (can_link_unnamed_files()) {
        const int fd = ::openat(folder.fd.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        if (fd >= 0) return FileDescriptor(fd);
        // A file system without O_TMPFILE says so in one of these ways.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return FileDescriptor();
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temporary_name();
        const int fd =
            ::openat(folder.fd.get(), name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode);
        if (fd >= 0) {
            temp_name = std::move(name);
            return FileDescriptor(fd);
        }
        if (errno != EEXIST) return FileDescriptor();
    }
    return FileDescriptor();
}

// The names of the extended attributes of fd; false when they cannot be listed. A file system
// without them gives an empty list.
bool attribute_names(int fd, std::vector<std::string>& names) {
    names.clear();
    std::string list;
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) return errno == ENOTSUP;
        if (size == 0) return true;
        list.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::flistxattr(fd, list.data(), list.size());
        if (got >= 0) {
            list.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) return false;
    }
    for (std::size_t start = 0; start < list.size();) {
        const std::size_t end = list.find('\0', start);
        names.push_back(list.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return true;
}

bool attribute_value(int fd, const std::string& name, std::string& value) {
    for (;;) {
        const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0) return false;
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;
    }
}

// Gives `to` exactly the extended attributes of `from` (an ACL among them); false when that
// cannot be done.
// A new file in a folder without attributes gets none (no default ACL, no security label).
bool copy_attributes(int from, int to, bool folder_has_attributes) {
    std::vector<std::string> wanted, present;
    if (!attribute_names(from, wanted)) return false;
    if (wanted.empty() && !folder_has_attributes) return true;
    if (!attribute_names(to, present)) return false;
    std::string value, current;
    for (const std::string& name : wanted) {
        if (!attribute_value(from, name, value)) return false;
        // An attribute the new file got already (a security label) is left alone when equal.
        if (attribute_value(to, name, current) && current == value) continue;
        if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) return false;
    }
    for (const std::string& name : present) {
        if (std::find(wanted.begin(), wanted.end(), name) == wanted.end() &&
            ::fremovexattr(to, name.c_str()) != 0)
            return false;
    }
    return true;
}

[[noreturn]] void throw_write_error(int error, const std::string& path, bool restored) {
    if (restored) throw_file_error(error, "Cannot write", path);
    throw FileError(error, "Cannot write '" + path + "': " + error_text(error) +
                               " (the old content could not be put back)");
}

// The file to be replaced, open for writing: writing it must be allowed, whichever way it is
// then written.
struct Target {
    std::string resolved;  // the path of the file itself, links followed
    FileDescriptor fd;     // empty when there is no such file yet
    bool readable = true;
    struct stat info {};
};

Target open_target(const std::string& path) {
    Target target;
    const LinkTarget link = resolve_links(path);
    target.resolved = link.path;
    const int flags = O_CLOEXEC | O_NONBLOCK;  // a FIFO must not block the open
    int fd = ::open(path.c_str(), O_RDWR | flags);
    if (fd < 0 && errno == EACCES) {
        // A write-only file: it can be rewritten, but its old content cannot be kept for a failure.
        target.readable = false;
        fd = ::open(path.c_str(), O_WRONLY | flags);
    }
    if (fd < 0) {
        if (errno == ENOENT) return target;  // made by the write
        throw_file_error(errno, "Cannot open for writing", path);
    }
    target.fd = FileDescriptor(fd);
    if (::fstat(fd, &target.info) != 0) throw_file_error(errno, "Cannot open for writing", path);
    if (!S_ISREG(target.info.st_mode))
        throw FileError(EINVAL, "Cannot write '" + path + "': not a regular file");
    // The name the rename replaces must be the file that was opened: else a link, or a file
    // put there meanwhile, would be replaced and the file written would stay old.
    if (!link.found || link.info.st_dev != target.info.st_dev ||
        link.info.st_ino != target.info.st_ino)
        throw FileError(EAGAIN, "Cannot write '" + path + "': it changed while it was opened");
    return target;
}

// Rewrites the open file in place and flushes it; known_old: its old content as the caller
// holds it, or nullptr.
void write_in_place(const std::string& path, Target& target, std::string_view bytes,
                    const std::string_view* known_old) {
    const int fd = target.fd.get();
    // O_NONBLOCK is the only status flag the open set.
    if (::fcntl(fd, F_SETFL, 0) != 0) throw_file_error(errno, "Cannot open for writing", path);
    const auto old_size = static_cast<std::size_t>(target.info.st_size);
    // The caller's copy of the old content stands for it only while the size agrees; otherwise
    // the file changed since and is read again.
    std::string read_old;
    std::string_view old_bytes;
    bool can_restore = target.readable;
    if (known_old != nullptr && known_old->size() == old_size) {
        old_bytes = *known_old;
        can_restore = true;
    } else if (target.readable && old_size > 0) {
        read_old.resize(old_size);
        std::size_t got = 0;
        if (const int error = read_fully(fd, read_old.data(), old_size, got, 0); error != 0)
            throw_file_error(error, "Cannot read", path);
        read_old.resize(got);
        old_bytes = read_old;
    }

    // Puts the old state back after the first `touched` bytes were overwritten; false when the
    // old content could not be restored.
    const auto restore = [&](std::size_t touched) {
        bool ok = can_restore;
        if (can_restore) {
            std::size_t written = 0;
            ok = write_fully(fd, old_bytes.substr(0, std::min(touched, old_bytes.size())), written,
                             0) == 0;
        }
        return ::ftruncate(fd, static_cast<off_t>(old_size)) == 0 && ok;
    };

    if (!bytes.empty()) {
        const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes.size()));
        // EOPNOTSUPP and the like: the file system cannot reserve; the write below still undoes
        // itself on failure.
        if (error != 0 && error != EOPNOTSUPP && error != ENOSYS && error != EINVAL &&
            error != EBADF) {
            throw_write_error(error, path, restore(0));
        }
    }
    std::size_t written = 0;
    int error = write_fully(fd, bytes, written, 0);
    if (error != 0) throw_write_error(error, path, restore(written));
    if (old_size > bytes.size() && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
        error = errno;
        throw_write_error(error, path, restore(written));
    }
    if (::fdatasync(fd) != 0) throw_file_error(errno, "Cannot write", path);
    if (target.fd.close() != 0) throw_file_error(errno, "Cannot write", path);
}

// The errors of making a file in a folder that mean "not here", not "something went wrong".
bool refused_here(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

bool no_room(int error) {
    return error == ENOSPC || error == EDQUOT;
}

// Flushes the given files to the disk: each on its own when they are few, else every file
// system they lie on at once. Returns 0 or the error.
int flush(const std::vector<int>& fds) {
    if (fds.size() <= 2) {
        for (const int fd : fds)
            if (::fsync(fd) != 0) return errno;
        return 0;
    }
    std::vector<dev_t> done;
    for (const int fd : fds) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) return errno;
        if (std::find(done.begin(), done.end(), info.st_dev) != done.end()) continue;
        if (::syncfs(fd) != 0) return errno;
        done.push_back(info.st_dev);
    }
    return 0;
}

// Gives the temporary file its target's name: the one step that makes the new content seen.
int put_one_in_place(ReplaceBatch::Pending& file) {
    const int folder = file.folder->fd.get();
    if (file.temp_name.empty()) {
        const std::string proc = "/proc/self/fd/" + std::to_string(file.temp.get());
        // A file that is new is linked under its own name, which fails rather than replace one
        // made meanwhile by another program.
        if (file.create)
            return ::linkat(AT_FDCWD, proc.c_str(), folder, file.name.c_str(), AT_SYMLINK_FOLLOW) ==
                           0
                       ? 0
                       : errno;
        for (int attempt = 0;; ++attempt) {
            std::string name = temporary_name();
            if (::linkat(AT_FDCWD, proc.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                file.temp_name = std::move(name);
                break;
            }
            if (errno != EEXIST || attempt == 100) return errno;
        }
    }
    if (::renameat(folder, file.temp_name.c_str(), folder, file.name.c_str()) != 0) return errno;
    file.temp_name.clear();
    return 0;
}

}  // namespace

ReplaceBatch::ReplaceBatch(std::size_t max_files, std::size_t max_bytes)
    : max_files_(std::max<std::size_t>(max_files, 1)), max_bytes_(max_bytes) {}

ReplaceBatch::~ReplaceBatch() = default;

std::shared_ptr<ReplaceBatch::Folder> ReplaceBatch::folder(const std::string& path, int& error) {
    if (last_folder_ && last_folder_->path == path) return last_folder_;
    auto folder = std::make_shared<Folder>();
    folder->path = path;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    folder->readable = fd >= 0;
    // A folder that may be searched and written but not read still takes new files.
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &folder->info) != 0) {
        error = errno;
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    folder->fd = FileDescriptor(fd);
    folder->has_attributes = !folder->readable || ::flistxattr(fd, nullptr, 0) != 0;
    last_folder_ = folder;
    return folder;
}

void ReplaceBatch::replace(const std::string& path, std::string_view bytes,
                           const std::string_view* old_bytes, std::function<void()> done) {
    try {
        give_content(path, bytes, old_bytes, done);
    } catch (...) {
        // The files given before go in place first; when that fails, its error is the earlier.
        put_in_place();
        try {
            flush_folders();
        } catch (const FileError&) {
            // This file's error is the one to tell.
        }
        throw;
    }
    if (pending_.size() >= max_files_ || pending_bytes_ >= max_bytes_) hand_over();
}

void ReplaceBatch::give_content(const std::string& path, std::string_view bytes,
                                const std::string_view* old_bytes, std::function<void()>& done) {
    const FileSizeSignalGuard file_size_signal;
    Target target = open_target(path);
    const bool exists = target.fd.get() >= 0;
    int folder_error = 0;
    const std::shared_ptr<Folder> folder = this->folder(folder_of(target.resolved), folder_error);
    if (!folder && !exists) throw_file_error(folder_error, "Cannot open for writing", path);

    Pending file;
    // A rename would give the other names of a hard-linked file the old content; a folder that
    // cannot be read cannot be flushed; in a sticky folder a file of another user's cannot be
    // replaced by us.
    bool in_place =
        exists && (target.info.st_nlink > 1 || !folder || !folder->readable ||
                   ((folder->info.st_mode & S_ISVTX) != 0 && ::geteuid() != 0 &&
                    target.info.st_uid != ::geteuid() && folder->info.st_uid != ::geteuid()));
    if (!in_place) {
        const mode_t mode = exists ? target.info.st_mode & 0777 : 0666;
        file.temp = make_temporary(*folder, mode, file.temp_name);
        if (file.temp.get() < 0 && (errno == EMFILE || errno == ENFILE) && !pending_.empty()) {
            // The waiting files hold descriptors: put them in place and try again.
            put_in_place();
            file.temp = make_temporary(*folder, mode, file.temp_name);
        }
        file.folder = folder;
        if (file.temp.get() < 0) {
            const int error = errno;
            if (!exists) throw_file_error(error, "Cannot open for writing", path);
            if (!refused_here(error) && !no_room(error))
                throw_file_error(error, "Cannot write", path);
            in_place = true;
        } else if (exists) {
            // The new file takes the old one's owner, group, attributes and mode bits (last:
            // a change of owner clears the set-user-ID bit); one that cannot is written in place.
            struct stat made {};
            const int temp = file.temp.get();
            in_place = ::fstat(temp, &made) != 0 ||
                       ((made.st_uid != target.info.st_uid || made.st_gid != target.info.st_gid) &&
                        ::fchown(temp, target.info.st_uid, target.info.st_gid) != 0) ||
                       !copy_attributes(target.fd.get(), temp, folder->has_attributes) ||
                       ((made.st_mode & 07777) != (target.info.st_mode & 07777) &&
                        ::fchmod(temp, target.info.st_mode & 07777) != 0);
        }
    }
    if (!in_place) {
        std::size_t written = 0;
        if (const int error = write_fully(file.temp.get(), bytes, written, 0); error != 0) {
            // No room for a second copy: the file may still fit in its own blocks.
            if (!exists || !no_room(error)) throw_file_error(error, "Cannot write", path);
            in_place = true;
        }
    }
    if (in_place) {
        file.discard();
        put_in_place();  // the files before this one are written first
        write_in_place(path, target, bytes, old_bytes);
        done();
        return;
    }
    file.path = path;
    file.name = base_name(target.resolved);
    file.create = !exists;
    file.done = std::move(done);
    pending_bytes_ += bytes.size();
    pending_.push_back(std::move(file));
}

void ReplaceBatch::put_in_place() {
    hand_over();
    if (committer_) committer_->wait_idle();
}

void ReplaceBatch::hand_over() {
    if (pending_.empty()) return;
    std::vector<Pending> group = std::move(pending_);
    pending_.clear();
    pending_bytes_ = 0;
    if (!committer_ && max_files_ > 1) {
        auto committer = std::make_unique<Committer>(*this);
        if (committer->started()) committer_ = std::move(committer);
    }
    if (committer_)
        committer_->hand_over(std::move(group));
    else
        commit(group);
}

void ReplaceBatch::commit(std::vector<Pending>& group) {
    // Every new content is on the disk before any of them is given its name.
    std::vector<int> fds;
    fds.reserve(group.size());
    for (const Pending& file : group)
        fds.push_back(file.temp.get());
    if (const int error = flush(fds); error != 0)
        throw_file_error(error, "Cannot write", group.front().path);
    for (Pending& file : group) {
        // Held open across the rename, the old file is freed when this is closed, not within
        // the rename.
        FileDescriptor old;
        if (!file.create)
            old = FileDescriptor(::openat(file.folder->fd.get(), file.name.c_str(),
                                          O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (const int error = put_one_in_place(file); error != 0)
            throw_file_error(error, "Cannot write", file.path);
        file.temp.close();
        if (old.get() >= 0) {
            if (!closer_ && max_files_ > 1) closer_ = std::make_unique<Closer>(4);
            if (closer_) closer_->close(std::move(old));
        }
        if (touched_.empty() || touched_.back() != file.folder) touched_.push_back(file.folder);
        file.done();
    }
}

void ReplaceBatch::flush_folders() {
    std::vector<std::shared_ptr<Folder>> folders = std::move(touched_);
    touched_.clear();
    std::vector<int> fds;
    for (const auto& folder : folders) {
        // Another turn of the walk may come back to a folder.
        if (folder->readable && std::find(fds.begin(), fds.end(), folder->fd.get()) == fds.end())
            fds.push_back(folder->fd.get());
    }
    if (const int error = flush(fds); error != 0)
        throw_file_error(error, "Cannot write", folders.front()->path);
}

void ReplaceBatch::finish() {
    put_in_place();
    flush_folders();
}

namespace {

// One file as a batch of its own, on the disk when this returns.
void replace_alone(const std::string& path, std::string_view bytes,
                   const std::string_view* old_bytes) {
    ReplaceBatch batch(1);
    batch.replace(path, bytes, old_bytes, [] {});
    batch.finish();
}

}  // namespace

void write_file_whole(const std::string& path, std::string_view bytes) {
    replace_alone(path, bytes, nullptr);
}

void write_file_whole(const std::string& path, std::string_view bytes, std::string_view old_bytes) {
    replace_alone(path, bytes, &old_bytes);
}

}  // namespace varnel
