#pragma once

#include <optional>
#include <string>
#include <vector>

namespace varnel {

// Joins a folder path and a name with one separator, none when the path is empty or already
// ends in a separator.
std::string join_path(const std::string& folder, const std::string& name);

// The last part of path as written; empty for a path that ends in a separator.
std::string base_name(const std::string& path);

// The folder path names an entry of: everything before its last separator, "." without one.
std::string folder_of(const std::string& path);

// One entry of a folder listing: its name and whether it counts as a folder (a folder, or a
// symbolic link that leads to one; an entry whose kind cannot be determined is no folder).
struct ListedEntry {
    std::string name;
    bool folder = false;
};

// Lists the folder whole, in the platform's order, without "." and "..", and closes it. Throws
// FileError when it cannot be opened or the listing fails part-way.
std::vector<ListedEntry> list_folder(const std::string& path);

// One folder of a walk: its path, its sub-folder names and its other entries' names, in listing
// order.
struct FolderEntries {
    std::string path;
    std::vector<std::string> folders;
    std::vector<std::string> files;
};

// Top-down, depth-first walk in listing order, one folder at a time. Each folder is listed whole
// before it is handed out; links to folders are listed among the sub-folders but never entered;
// a folder that cannot be listed is skipped without a word. Uses no recursion.
class walk_tree {
public:
    explicit walk_tree(std::string top);
    // The next folder, or nullopt when the walk has ended.
    std::optional<FolderEntries> next();

private:
    std::vector<std::string> stack_;
    std::optional<FolderEntries> last_;
};

}  // namespace varnel
