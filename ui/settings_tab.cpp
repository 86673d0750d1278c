#include "ui/settings_tab.h"

#include <wx/notebook.h>

namespace varnel {

SettingsTab::SettingsTab(wxNotebook* notebook, const TabContext& context)
    : wxPanel(notebook), log(context.log), settings(context.settings) {
    auto* vbox = new wxBoxSizer(wxVERTICAL);
    backup_checkbox = new wxCheckBox(this, wxID_ANY, "Create Backups");
    backup_checkbox->SetName("backup_checkbox");
    // The frame holds a usable record. Setting the state sends no event, so this neither saves
    // nor logs.
    backup_checkbox->SetValue(create_backups(settings));
    bind_guarded(backup_checkbox, wxEVT_CHECKBOX, log, this, &SettingsTab::on_toggle_backup);
    vbox->Add(backup_checkbox, 0, wxALL, 5);
    SetSizer(vbox);
}

void SettingsTab::on_toggle_backup(wxCommandEvent&) {
    const bool ticked = backup_checkbox->GetValue();
    set_create_backups(settings, ticked);
    save_settings(settings);
    log.info(std::string("Backup setting updated: ") + (ticked ? "True" : "False"));
}

}  // namespace varnel
