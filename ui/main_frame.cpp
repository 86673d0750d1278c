#include "ui/main_frame.h"

#include <wx/notebook.h>

#include "ui/accessibility.h"
#include "ui/text_convert.h"

namespace varnel {

namespace {

// The stored record, or the defaults when settings.json cannot be used; the reason then goes to
// problems. The file itself is not touched: it is rewritten only when the user changes a setting.
Settings usable_settings(std::vector<std::string>& problems) {
    const std::string file = SETTINGS_FILE;
    std::string reason;
    try {
        Settings loaded = load_settings();
        const Json* flag = loaded.is_object() ? loaded.as_object().find("create_backups") : nullptr;
        if (!loaded.is_object())
            reason = file + " does not hold a JSON object.";
        else if (!flag)
            reason = file + " has no member \"create_backups\".";
        else if (!flag->is_bool())
            reason = "The member \"create_backups\" of " + file + " is neither true nor false.";
        else
            return loaded;
    } catch (const std::exception& e) {
        reason = e.what();
    }
    problems.push_back("The settings in " + file +
                       " cannot be used, so the default settings are in effect. The file is left "
                       "as it is until you change \"Create Backups\".\n\n" +
                       reason);
    return DEFAULT_SETTINGS();
}

}  // namespace

MainFrame::MainFrame(wxWindow* parent, const wxString& title)
    : wxFrame(parent, wxID_ANY, title, wxDefaultPosition, wxSize(900, 700)) {
    announce_boxes_by_caption();
    settings = usable_settings(startup_problems_);
    // Created (or emptied) only now, after the settings were read.
    log = std::make_unique<AppLog>("app.log");
    selected_file_path.reset();
    ui();
    Centre();
    Show();
    // After the main loop has drawn the window, so the box stands over it.
    if (!startup_problems_.empty()) CallAfter(&MainFrame::show_startup_problems);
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

void MainFrame::bind_guarded(wxWindow* control, const wxEventTypeTag<wxCommandEvent>& type,
                             void (MainFrame::*handler)(wxCommandEvent&)) {
    control->Bind(type, [this, handler](wxCommandEvent& event) {
        try {
            (this->*handler)(event);
        } catch (const std::exception& e) {
            report_handler_error(e.what());
        } catch (...) {
            report_handler_error("Unknown error.");
        }
    });
}

void MainFrame::report_handler_error(const std::string& text) {
    log->error(text);
    show_error_box(from_engine(text));
}

void MainFrame::show_startup_problems() {
    for (const std::string& problem : startup_problems_)
        show_error_box(from_engine(problem));
    startup_problems_.clear();
}

void show_error_box(const wxString& text) {
    wxMessageBox(text, "Error", wxOK | wxICON_ERROR);
}

}  // namespace varnel
