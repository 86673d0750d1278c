#include "ui/main_frame.h"

#include <wx/notebook.h>

#include "ui/accessibility.h"
#include "ui/string_bridge.h"

namespace varnel {

MainFrame::MainFrame(wxWindow* parent, const wxString& title)
    : wxFrame(parent, wxID_ANY, title, wxDefaultPosition, wxSize(900, 700)) {
    announce_boxes_by_caption();
    UsableSettings loaded = load_usable_settings();
    settings = std::move(loaded.settings);
    // Created (or emptied) only now, after the settings were read.
    log = std::make_unique<AppLog>("app.log");
    ui();
    Centre();
    Show();
    if (!loaded.unusable_reason.empty()) {
        // The file itself is not touched: it is rewritten only when the user changes a setting.
        const wxString text = from_engine(
            std::string("The settings in ") + SETTINGS_FILE +
            " cannot be used, so the default settings are in effect. The file is left as it is "
            "until you change \"Create Backups\".\n\n" +
            loaded.unusable_reason);
        // After the main loop has drawn the window, so the box stands over it.
        CallAfter([text] { show_error_box(text); });
    }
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

void MainFrame::make_convert_tab(wxNotebook* notebook) {
    convert_panel = new ConvertTab(notebook, tab_context());
}

void MainFrame::make_edit_tab(wxNotebook* notebook) {
    edit_panel = new EditTab(notebook, tab_context());
}

void MainFrame::make_settings_tab(wxNotebook* notebook) {
    settings_panel = new SettingsTab(notebook, tab_context());
}

void MainFrame::make_about_tab(wxNotebook* notebook) {
    about_panel = new AboutTab(notebook);
}

}  // namespace varnel
