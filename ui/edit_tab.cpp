#include "ui/edit_tab.h"

#include <stdexcept>

#include <wx/notebook.h>

#include "ui/accessibility.h"
#include "ui/string_bridge.h"

namespace varnel {

EditTab::EditTab(wxNotebook* notebook, const TabContext& context)
    : wxPanel(notebook), log(context.log) {
    auto* vbox = new wxBoxSizer(wxVERTICAL);
    file_list = new wxListBox(this, wxID_ANY);
    file_list->SetName("file_list");
    edit_area = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                               wxTE_MULTILINE);
    edit_area->SetName("edit_area");
    save_btn = new wxButton(this, wxID_ANY, "Save Changes");
    save_btn->SetName("save_btn");
    name_file_list(file_list);
    name_editor(edit_area, {});
    bind_guarded(file_list, wxEVT_LISTBOX, log, this, &EditTab::on_select_file);
    bind_guarded(save_btn, wxEVT_BUTTON, log, this, &EditTab::on_save_file);
    vbox->Add(file_list, 1, wxALL | wxEXPAND, 5);
    vbox->Add(edit_area, 2, wxALL | wxEXPAND, 5);
    vbox->Add(save_btn, 0, wxALL | wxCENTER, 5);
    SetSizer(vbox);
    try {
        load_nvgt_files();
    } catch (const std::exception& e) {
        // The window still comes up, with the list empty; the box waits until it is shown.
        const wxString text = from_engine(e.what());
        CallAfter([text] { show_error_box(text); });
    }
}

void EditTab::load_nvgt_files() {
    std::vector<std::string> names = list_editor_files();
    wxArrayString files;
    for (const std::string& name : names)
        files.Add(from_engine(name));
    file_list->Set(files);
    // Until its page is first laid out, the list keeps the size it was created with, empty; GTK
    // complains when that size cannot hold the scroll bars that the names need. Its natural size
    // until then.
    file_list->SetInitialSize();
    listed_names = std::move(names);
}

void EditTab::on_select_file(wxCommandEvent&) {
    const int selected = file_list->GetSelection();
    if (selected == wxNOT_FOUND) return;
    // By the name as listed, not as shown: a name that is not UTF-8 is shown by its Latin-1
    // characters, and two names may be shown alike.
    const std::string text = edited_file.load(listed_names.at(static_cast<std::size_t>(selected)));
    // Only a text read in full replaces the editor's.
    edit_area->SetValue(latin1_to_wx(text));
    name_editor(edit_area, from_engine(*edited_file.path()));
}

void EditTab::on_save_file(wxCommandEvent&) {
    if (!edited_file.path()) return;
    const wxString content = edit_area->GetValue();
    std::string bytes;
    try {
        bytes = wx_to_latin1(content);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("Changes not saved. ") + e.what());
    }
    edited_file.save(bytes);
    wxMessageBox("Changes saved successfully!", "Success", wxOK | wxICON_INFORMATION);
}

}  // namespace varnel
