#include "engine/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "engine/errors.h"
#include "engine/logger.h"
#include "engine/posix_file.h"
#include "engine/walk.h"

namespace varnel {

namespace {

// The process-wide default logger, left at its defaults: threshold WARNING, and a standard-error
// output in the form "LEVEL:root:message". Only the backup copy writes to it.
class DefaultLogger : public Logger {
public:
    void info(std::string_view message) override { emit(INFO, "INFO", message); }
    void error(std::string_view message) override { emit(ERROR, "ERROR", message); }

private:
    static constexpr int INFO = 20;
    static constexpr int WARNING = 30;
    static constexpr int ERROR = 40;

    void emit(int level, std::string_view name, std::string_view message) {
        if (level < WARNING) return;
        std::string record(name);
        record += ":root:";
        record += message;
        record += '\n';
        std::fwrite(record.data(), 1, record.size(), stderr);
        std::fflush(stderr);
    }
};

Logger& default_logger() {
    static DefaultLogger logger;
    return logger;
}

bool stat_follow(const std::string& path, struct stat& st) {
    return ::stat(path.c_str(), &st) == 0;
}

bool is_existing_file(const std::string& path) {
    struct stat st;
    return stat_follow(path, st) && S_ISREG(st.st_mode);
}

bool is_existing_folder(const std::string& path) {
    struct stat st;
    return stat_follow(path, st) && S_ISDIR(st.st_mode);
}

// The contents, then the permission bits and the access and modification times. A source that
// is no regular file is refused rather than opened, so a FIFO cannot block the copy.
void copy_file_with_metadata(const std::string& src, const std::string& dst) {
    FileDescriptor in(::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) throw_file_error(errno, "Cannot open for reading", src);
    struct stat st;
    if (::fstat(in.get(), &st) != 0) throw_file_error(errno, "Cannot examine", src);
    if (!S_ISREG(st.st_mode))
        throw FileError(EINVAL, "Cannot copy '" + src + "': not a regular file");

    // Emptying the destination would destroy a source that is the same file.
    struct stat dst_st;
    if (stat_follow(dst, dst_st)) {
        if (dst_st.st_dev == st.st_dev && dst_st.st_ino == st.st_ino)
            throw FileError(EINVAL, "Cannot copy '" + src + "' to '" + dst + "': same file");
        if (!S_ISREG(dst_st.st_mode) && !S_ISDIR(dst_st.st_mode))
            throw FileError(EINVAL, "Cannot copy to '" + dst + "': not a regular file");
    }
    FileDescriptor out(
        ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
    if (out.get() < 0) throw_file_error(errno, "Cannot open for writing", dst);

    std::vector<char> buffer(64 * 1024);
    for (;;) {
        std::size_t got = 0;
        if (const int error = read_fully(in.get(), buffer.data(), buffer.size(), got); error != 0)
            throw_file_error(error, "Cannot read", src);
        if (got == 0) break;
        std::size_t written = 0;
        if (const int error = write_fully(out.get(), std::string_view(buffer.data(), got), written);
            error != 0)
            throw_file_error(error, "Cannot write", dst);
    }
    if (::fchmod(out.get(), st.st_mode & 07777) != 0)
        throw_file_error(errno, "Cannot set permissions of", dst);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0) throw_file_error(errno, "Cannot set times of", dst);
    if (::close(out.release()) != 0) throw_file_error(errno, "Cannot write", dst);
}

void copy_folder_metadata(const std::string& src, const std::string& dst) {
    struct stat st;
    if (!stat_follow(src, st)) throw_file_error(errno, "Cannot examine", src);
    if (::chmod(dst.c_str(), st.st_mode & 07777) != 0)
        throw_file_error(errno, "Cannot set permissions of", dst);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0)
        throw_file_error(errno, "Cannot set times of", dst);
}

void make_folders(const std::string& path) {
    // Missing parents first; the folder itself must be new.
    for (std::size_t slash = path.find('/', 1);
         slash != std::string::npos && slash + 1 < path.size(); slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST)
            throw_file_error(errno, "Cannot create folder", parent);
    }
    if (::mkdir(path.c_str(), 0777) != 0) throw_file_error(errno, "Cannot create folder", path);
}

struct Frame {
    std::string src;
    std::string dst;
    std::vector<ListedEntry> entries;
    std::size_t next = 0;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Lists src, then creates dst: a folder that cannot be listed is not created.
Frame open_frame(const std::string& src, const std::string& dst, bool with_parents) {
    Frame frame{src, dst, list_folder(src)};
    struct stat st;
    if (!stat_follow(src, st)) throw_file_error(errno, "Cannot examine", src);
    frame.dev = st.st_dev;
    frame.ino = st.st_ino;
    if (with_parents)
        make_folders(dst);
    else if (::mkdir(dst.c_str(), 0777) != 0)
        throw_file_error(errno, "Cannot create folder", dst);
    return frame;
}

// Copies the tree with links followed. An error on one entry is collected and the copy goes on;
// at the end one error lists them all. An explicit stack keeps deep trees off the call stack.
void copy_tree(const std::string& src, const std::string& dst) {
    std::vector<std::string> errors;
    std::vector<Frame> stack;
    stack.push_back(open_frame(src, dst, true));
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.entries.size()) {
            try {
                copy_folder_metadata(top.src, top.dst);
            } catch (const std::exception& e) {
                errors.emplace_back(e.what());
            }
            stack.pop_back();
            continue;
        }
        const ListedEntry& entry = top.entries[top.next++];
        const std::string from = join_path(top.src, entry.name);
        const std::string to = join_path(top.dst, entry.name);
        try {
            if (!entry.folder) {
                copy_file_with_metadata(from, to);
                continue;
            }
            // A link back to a folder being copied would repeat the tree without end.
            struct stat st;
            if (stat_follow(from, st)) {
                for (const Frame& f : stack)
                    if (f.dev == st.st_dev && f.ino == st.st_ino)
                        throw std::runtime_error("Cannot copy '" + from + "': it leads back to '" +
                                                 f.src + "'");
            }
            Frame child = open_frame(from, to, false);
            stack.push_back(std::move(child));  // top is no longer valid from here
        } catch (const std::exception& e) {
            errors.emplace_back(e.what());
        }
    }
    if (!errors.empty()) {
        std::string text = "Errors copying '" + src + "' to '" + dst + "': ";
        for (std::size_t i = 0; i < errors.size(); ++i) {
            if (i > 0) text += "; ";
            text += errors[i];
        }
        throw std::runtime_error(text);
    }
}

}  // namespace

void backup(const std::string& src, const std::string& dest) {
    Logger& log = default_logger();
    try {
        if (is_existing_file(src)) {
            copy_file_with_metadata(
                src, is_existing_folder(dest) ? join_path(dest, base_name(src)) : dest);
        } else if (is_existing_folder(src)) {
            copy_tree(src, join_path(dest, base_name(src)));
        }
        log.info("Backup created for: " + src);
    } catch (const std::exception& e) {
        log.error(std::string("Backup failed: ") + e.what());
    }
}

}  // namespace varnel
