#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ui/tab_context.h"

class wxNotebook;

namespace varnel {

// The "Edit Files" page: the .nvgt names of the working folder, listed once while the window is
// built, an editor that a selection loads a file into, and "Save Changes".
class EditTab : public wxPanel {
public:
    EditTab(wxNotebook* notebook, const TabContext& context);

    // The full path of the file that a save writes to, or none before the first selection.
    const std::optional<std::string>& selected_file_path() const { return edited_file.path(); }

private:
    void load_nvgt_files();
    void on_select_file(wxCommandEvent& event);
    void on_save_file(wxCommandEvent& event);

    Logger& log;
    wxListBox* file_list = nullptr;
    wxTextCtrl* edit_area = nullptr;
    wxButton* save_btn = nullptr;
    // The names behind file_list's items, as the folder listing gave them.
    std::vector<std::string> listed_names;
    EditorFile edited_file;
};

}  // namespace varnel
