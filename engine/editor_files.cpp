#include "engine/editor_files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "engine/errors.h"
#include "engine/line_ends.h"
#include "engine/platform.h"
#include "engine/safe_write.h"
#include "engine/script_names.h"
#include "engine/text_file.h"
#include "engine/walk.h"

namespace varnel {

namespace {

// The absolute path of the process's working folder now. Throws FileError.
std::string working_folder() {
    char* path = ::getcwd(nullptr, 0);
    if (!path) throw_file_error(errno, "Cannot determine the working folder", ".");
    std::string folder(path);
    std::free(path);
    return folder;
}

// Whether path names a file (a link followed) whose content a write would replace. Anything else
// is left to the write, which creates what is missing and refuses what is no file.
bool is_existing_file(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace

std::vector<std::string> list_editor_files() {
    const std::string dir_path = working_folder();
    std::vector<ListedEntry> entries;
    try {
        entries = list_folder(dir_path);
    } catch (const FileError& e) {
        throw FileError(
            e.code(), "Cannot list the working folder '" + dir_path + "': " + error_text(e.code()));
    }
    std::vector<std::string> names;
    // Sub-folders count like files: only the name is tested.
    for (ListedEntry& entry : entries)
        if (is_nvgt_name(entry.name)) names.push_back(std::move(entry.name));
    return names;
}

std::string EditorFile::load(const std::string& name) {
    const std::optional<std::string> previous_path = path_;
    const bool previous_loaded = loaded_;
    // Selected before the read, so a failed read still names the file.
    path_ = join_path(working_folder(), name);
    loaded_ = false;
    std::string text = read_text_file(*path_);
    const std::size_t nul = text.find('\0');
    if (nul != std::string::npos) {
        // The save keeps aiming at the file the editor's text came from, never at this intact one.
        const std::string refused = *path_;
        path_ = previous_path;
        loaded_ = previous_loaded;
        const auto line = 1 + std::count(text.begin(), text.begin() + nul, '\n');
        throw std::runtime_error("Cannot edit '" + refused + "': line " + std::to_string(line) +
                                 " holds a NUL byte, which the editor cannot show.");
    }
    loaded_ = true;
    return text;
}

void EditorFile::save(std::string_view text) {
    if (!path_) throw std::logic_error("no file selected to save to");
    if (!loaded_ && is_existing_file(*path_))
        throw std::runtime_error("Changes not saved. '" + *path_ +
                                 "' could not be loaded, so the editor does not show its text; "
                                 "saving would replace that file with other text.");
    write_file_whole(*path_, to_line_ends(text, PLATFORM_LINE_END));
    loaded_ = true;
}

}  // namespace varnel
