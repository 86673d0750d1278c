#include "ui/main_frame.h"

#include <wx/notebook.h>

namespace varnel {

MainFrame::MainFrame(wxWindow* parent, const wxString& title)
    : wxFrame(parent, wxID_ANY, title, wxDefaultPosition, wxSize(900, 700)) {
    settings = load_settings();
    log = std::make_unique<AppLog>("app.log");
    selected_file_path.reset();
    ui();
    Centre();
    Show();
}

void MainFrame::ui() {
    auto* notebook = new wxNotebook(this, wxID_ANY);
    make_convert_tab(notebook);
    make_edit_tab(notebook);
    make_settings_tab(notebook);
    make_about_tab(notebook);
    notebook->AddPage(convert_panel, "Convert Files");
    notebook->AddPage(edit_panel, "Edit Files");
    notebook->AddPage(settings_panel, "Settings");
    notebook->AddPage(about_panel, "About");
}

void MainFrame::report_handler_error(const std::string& text) {
    log->error(text);
    show_error_box(wxString::FromUTF8(text));
}

void show_error_box(const wxString& text) { wxMessageBox(text, "Error", wxOK | wxICON_ERROR); }

}  // namespace varnel
