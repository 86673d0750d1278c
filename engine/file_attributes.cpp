#include "engine/file_attributes.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace varnel {

namespace {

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

// Gives `to` exactly the extended attributes of `from`; false when that cannot be done.
bool copy_attributes(int from, int to, bool folder_has_attributes) {
    std::vector<std::string> wanted, present;
    if (!attribute_names(from, wanted)) return false;
    // A new file in a folder without attributes gets none (no default ACL, no security label).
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

}  // namespace

bool give_old_files_attributes(int from, const struct stat& old, int to,
                               bool folder_has_attributes) {
    struct stat made {};
    if (::fstat(to, &made) != 0) return false;
    if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
        ::fchown(to, old.st_uid, old.st_gid) != 0)
        return false;
    if (!copy_attributes(from, to, folder_has_attributes)) return false;
    return (made.st_mode & 07777) == (old.st_mode & 07777) ||
           ::fchmod(to, old.st_mode & 07777) == 0;
}

bool may_have_attributes(int fd) {
    return ::flistxattr(fd, nullptr, 0) != 0;
}

}  // namespace varnel
