#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include <wx/notebook.h>

#include "engine/errors.h"
#include "engine/platform.h"
#include "engine/safe_write.h"
#include "engine/text_file.h"
#include "engine/walk.h"
#include "ui/accessibility.h"
#include "ui/main_frame.h"
#include "ui/text_convert.h"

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

}  // namespace

void MainFrame::make_edit_tab(wxNotebook* notebook) {
    edit_panel = new wxPanel(notebook);
    auto* vbox = new wxBoxSizer(wxVERTICAL);
    file_list = new wxListBox(edit_panel, wxID_ANY);
    edit_area = new wxTextCtrl(edit_panel, wxID_ANY, wxEmptyString, wxDefaultPosition,
                               wxDefaultSize, wxTE_MULTILINE);
    save_btn = new wxButton(edit_panel, wxID_ANY, "Save Changes");
    name_file_list(file_list);
    name_editor(edit_area, {});
    bind_guarded(file_list, wxEVT_LISTBOX, &MainFrame::on_select_file);
    bind_guarded(save_btn, wxEVT_BUTTON, &MainFrame::on_save_file);
    vbox->Add(file_list, 1, wxALL | wxEXPAND, 5);
    vbox->Add(edit_area, 2, wxALL | wxEXPAND, 5);
    vbox->Add(save_btn, 0, wxALL | wxCENTER, 5);
    edit_panel->SetSizer(vbox);
    try {
        load_nvgt_files();
    } catch (const std::exception& e) {
        // The window still comes up, with the list empty; the box waits until it is shown.
        const wxString text = from_engine(e.what());
        CallAfter([text] { show_error_box(text); });
    }
}

void MainFrame::load_nvgt_files() {
    const std::string dir_path = working_folder();
    wxArrayString files;
    std::vector<std::string> names;
    std::vector<ListedEntry> entries;
    try {
        entries = list_folder(dir_path);
    } catch (const FileError& e) {
        throw FileError(
            e.code(), "Cannot list the working folder '" + dir_path + "': " + error_text(e.code()));
    }
    // Sub-folders count like files: only the name is tested.
    for (ListedEntry& entry : entries) {
        if (!entry.name.ends_with(".nvgt")) continue;
        files.Add(from_engine(entry.name));
        names.push_back(std::move(entry.name));
    }
    file_list->Set(files);
    listed_names_ = std::move(names);
}

void MainFrame::on_select_file(wxCommandEvent&) {
    const int selected = file_list->GetSelection();
    if (selected == wxNOT_FOUND) return;
    const std::optional<std::string> previous_path = selected_file_path;
    // By the name as listed, not as shown: a name that is not UTF-8 is shown by its Latin-1
    // characters, and two names may be shown alike.
    selected_file_path =
        join_path(working_folder(), listed_names_.at(static_cast<std::size_t>(selected)));
    const std::string text = read_text_file(*selected_file_path);
    // The native control empties a text that holds U+0000, so such a file is not loaded; the
    // save keeps aiming at the file the editor's text came from, never at this intact one.
    const std::size_t nul = text.find('\0');
    if (nul != std::string::npos) {
        const std::string refused = *selected_file_path;
        selected_file_path = previous_path;
        const auto line = 1 + std::count(text.begin(), text.begin() + nul, '\n');
        throw std::runtime_error("Cannot edit '" + refused + "': line " + std::to_string(line) +
                                 " holds a NUL byte, which the editor cannot show.");
    }
    // Only a text read in full replaces the editor's.
    edit_area->SetValue(latin1_to_wx(text));
    name_editor(edit_area, from_engine(*selected_file_path));
}

void MainFrame::on_save_file(wxCommandEvent&) {
    if (!selected_file_path) return;
    const wxString content = edit_area->GetValue();
    std::string bytes;
    try {
        bytes = wx_to_latin1(content);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("Changes not saved. ") + e.what());
    }
    write_file_whole(*selected_file_path, to_line_ends(bytes, PLATFORM_LINE_END));
    wxMessageBox("Changes saved successfully!", "Success", wxOK | wxICON_INFORMATION);
}

}  // namespace varnel
