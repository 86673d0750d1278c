#include "engine/link_target.h"

#include <cerrno>

#include "engine/errors.h"
#include "engine/walk.h"

namespace varnel {

namespace {

// The target of the link at path, whose size lstat gave as size_hint (a file system may give 0,
// and the link may change meanwhile). Returns 0 or the errno.
int read_target(ReadLink read_link, const std::string& path, std::size_t size_hint,
                std::string& target) {
    target.assign(std::max<std::size_t>(size_hint, 255) + 1, '\0');
    for (;;) {
        const ssize_t length = read_link(path.c_str(), target.data(), target.size());
        if (length < 0) return errno;
        // A target that fills the buffer may have been cut short.
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return 0;
        }
        target.assign(target.size() * 2, '\0');
    }
}

}  // namespace

LinkTarget resolve_links(const std::string& path, ReadLink read_link) {
    LinkTarget result;
    result.path = path;
    // As many links as the kernel follows; past that the open fails with ELOOP.
    for (int hops = 0; hops < 40; ++hops) {
        result.found = ::lstat(result.path.c_str(), &result.info) == 0;
        if (!result.found || !S_ISLNK(result.info.st_mode)) return result;
        std::string target;
        const int error = read_target(read_link, result.path,
                                      static_cast<std::size_t>(result.info.st_size), target);
        // No longer a link (it changed since lstat): look at it again.
        if (error == EINVAL) continue;
        if (error != 0) throw_file_error(error, "Cannot follow the link", result.path);
        result.path = target.starts_with('/') ? target : folder_of(result.path) + "/" + target;
    }
    return result;
}

}  // namespace varnel
