#include "engine/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "engine/errors.h"

namespace varnel {

namespace {

class DirHandle {
public:
    explicit DirHandle(DIR* dir) : dir_(dir) {}
    ~DirHandle() {
        if (dir_) ::closedir(dir_);
    }
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;
    DIR* get() const { return dir_; }

private:
    DIR* dir_;
};

// A folder, or a link that leads to one. An entry whose kind cannot be determined is a file.
bool is_folder_entry(DIR* dir, const dirent& entry) {
    struct stat st;
    switch (entry.d_type) {
        case DT_DIR:
            return true;
        case DT_LNK:
            return ::fstatat(::dirfd(dir), entry.d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        case DT_UNKNOWN:
            // Some file systems give no kind in the listing.
            if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
            if (S_ISDIR(st.st_mode)) return true;
            if (!S_ISLNK(st.st_mode)) return false;
            return ::fstatat(::dirfd(dir), entry.d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        default:
            return false;
    }
}

bool is_symlink_now(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

std::vector<ListedEntry> list_folder(const std::string& path) {
    DirHandle dir(::opendir(path.c_str()));
    if (!dir.get()) throw_file_error(errno, "Cannot list", path);
    std::vector<ListedEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) throw_file_error(errno, "Cannot list", path);
            return entries;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        entries.push_back({name, is_folder_entry(dir.get(), *entry)});
    }
}

std::string join_path(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + '/' + name;
}

std::string base_name(const std::string& path) {
    const std::size_t cut = path.rfind('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string folder_of(const std::string& path) {
    const std::size_t cut = path.rfind('/');
    if (cut == std::string::npos) return ".";
    if (cut == 0) return "/";
    return path.substr(0, cut);
}

walk_tree::walk_tree(std::string top) {
    stack_.push_back(std::move(top));
}

std::optional<FolderEntries> walk_tree::next() {
    if (last_) {
        // Pushed last to first, so the first-listed sub-folder is visited next. The link test
        // is made now, not at listing time, and a path that cannot be examined is no link.
        for (auto it = last_->folders.rbegin(); it != last_->folders.rend(); ++it) {
            std::string path = join_path(last_->path, *it);
            if (!is_symlink_now(path)) stack_.push_back(std::move(path));
        }
        last_.reset();
    }
    while (!stack_.empty()) {
        FolderEntries entries;
        entries.path = std::move(stack_.back());
        stack_.pop_back();
        try {
            for (ListedEntry& entry : list_folder(entries.path))
                (entry.folder ? entries.folders : entries.files).push_back(std::move(entry.name));
        } catch (const FileError&) {
            continue;  // a folder that cannot be listed is skipped without a word
        }
        last_ = FolderEntries{entries.path, entries.folders, {}};
        return entries;
    }
    return std::nullopt;
}

}  // namespace varnel
