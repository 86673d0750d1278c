#include "engine/rename.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/errors.h"
#include "engine/line_rule.h"
#include "engine/script_names.h"
#include "engine/walk.h"

namespace varnel {

namespace {

[[noreturn]] void throw_rename_error(int errno_value, const std::string& old_path,
                                     const std::string& new_path) {
    throw FileError(errno_value,
                    error_text(errno_value) + ": '" + old_path + "' -> '" + new_path + "'");
}

bool is_bgt_name(std::string_view name) {
    return name.ends_with(BGT_SUFFIX);
}

}  // namespace

void rename_no_replace_fallback(const std::string& old_path, const std::string& new_path) {
    struct stat st;
    if (::lstat(old_path.c_str(), &st) != 0) throw_rename_error(errno, old_path, new_path);
    if (S_ISREG(st.st_mode)) {
        // link() fails with EEXIST when new_path is taken, and does so atomically.
        if (::link(old_path.c_str(), new_path.c_str()) == 0) {
            if (::unlink(old_path.c_str()) == 0) return;
            const int err = errno;
            ::unlink(new_path.c_str());
            throw_rename_error(err, old_path, new_path);
        }
        const int err = errno;
        if (err != EPERM && err != EOPNOTSUPP && err != EMLINK && err != ENOSYS)
            throw_rename_error(err, old_path, new_path);
        // The file system has no hard links: fall through to the last resort.
    }
    // Last resort for links, other kinds and file systems without hard links: test, then
    // rename. Another program could still create new_path in between; nothing better is
    // available here.
    if (::lstat(new_path.c_str(), &st) == 0) throw_rename_error(EEXIST, old_path, new_path);
    if (errno != ENOENT) throw_rename_error(errno, old_path, new_path);
    if (::rename(old_path.c_str(), new_path.c_str()) != 0)
        throw_rename_error(errno, old_path, new_path);
}

void rename_no_replace(const std::string& old_path, const std::string& new_path) {
    if (::renameat2(AT_FDCWD, old_path.c_str(), AT_FDCWD, new_path.c_str(), RENAME_NOREPLACE) == 0)
        return;
    const int err = errno;
    // EINVAL/ENOSYS: the kernel or the file system does not support the flag.
    if (err != EINVAL && err != ENOSYS) throw_rename_error(err, old_path, new_path);
    rename_no_replace_fallback(old_path, new_path);
}

std::uint64_t rename_files(const std::string& dir_path, Logger& log) {
    std::uint64_t count = 0;
    walk_tree walk(dir_path);
    while (auto folder = walk.next()) {
        for (const std::string& file : folder->files) {
            if (!is_bgt_name(file)) continue;
            const std::string old_path = join_path(folder->path, file);
            const std::string new_path =
                join_path(folder->path, replace_all(file, BGT_SUFFIX, NVGT_SUFFIX));
            try {
                rename_no_replace(old_path, new_path);
                ++count;
                log.info("Renamed: " + old_path + " -> " + new_path);
            } catch (const std::exception& e) {
                log.error(std::string("Rename failed: ") + e.what());
            }
        }
    }
    return count;
}

}  // namespace varnel
