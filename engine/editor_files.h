#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

// The names the editor offers: every entry of the working folder whose name ends in ".nvgt"
// (case-sensitive; a sub-folder of such a name too), in the order of the folder listing. Throws
// FileError naming the folder when it cannot be determined or listed.
std::vector<std::string> list_editor_files();

// The file the editor works on: the last one selected, which a save writes to, and whether the
// editor's text is that file's.
class EditorFile {
public:
    // The full path of the last file selected, or none before the first selection.
    const std::optional<std::string>& path() const { return path_; }

    // Selects name in the working folder as it is now and returns its text: Latin-1 bytes with
    // CR LF and CR turned into LF. A file that cannot be read stays selected, without its text,
    // and FileError is thrown. A text holding a NUL byte, which the editor cannot show, is refused
    // with std::runtime_error and the earlier selection is kept.
    std::string load(const std::string& name);

    // Replaces the selected file's content with text (Latin-1 bytes, each LF written as the
    // platform's line end) through the crash-safe write. Refused with std::runtime_error when the
    // file exists but its text was never loaded: the editor then shows another file's text. A
    // file that no longer exists is created. Throws FileError (also for a folder of that name);
    // std::logic_error with no selection.
    void save(std::string_view text);

private:
    std::optional<std::string> path_;
    bool loaded_ = false;  // the editor's text came from path_ (or was saved to it)
};

}  // namespace varnel
