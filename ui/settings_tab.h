#pragma once

#include "ui/tab_context.h"

class wxNotebook;

namespace varnel {

// The "Settings" page: the "Create Backups" box, which shows the record's flag and stores every
// change of it in settings.json at once.
class SettingsTab : public wxPanel {
public:
    SettingsTab(wxNotebook* notebook, const TabContext& context);

private:
    void on_toggle_backup(wxCommandEvent& event);

    Logger& log;
    Settings& settings;
    wxCheckBox* backup_checkbox = nullptr;
};

}  // namespace varnel
