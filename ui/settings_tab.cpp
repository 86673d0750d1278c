#include "ui/main_frame.h"

#include <wx/notebook.h>

namespace varnel {

void MainFrame::make_settings_tab(wxNotebook* notebook) {
    settings_panel = new wxPanel(notebook);
    auto* vbox = new wxBoxSizer(wxVERTICAL);
    backup_checkbox = new wxCheckBox(settings_panel, wxID_ANY, "Create Backups");
    // The constructor has made sure the record holds a boolean create_backups. Setting the
    // state sends no event, so this neither saves nor logs.
    backup_checkbox->SetValue(settings.as_object().find("create_backups")->as_bool());
    bind_guarded(backup_checkbox, wxEVT_CHECKBOX, &MainFrame::on_toggle_backup);
    vbox->Add(backup_checkbox, 0, wxALL, 5);
    settings_panel->SetSizer(vbox);
}

void MainFrame::on_toggle_backup(wxCommandEvent&) {
    const bool create_backups = backup_checkbox->GetValue();
    settings.as_object().set("create_backups", Json::boolean(create_backups));
    save_settings(settings);
    log->info(std::string("Backup setting updated: ") + (create_backups ? "True" : "False"));
}

}  // namespace varnel
