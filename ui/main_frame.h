#pragma once

#include <memory>

#include <wx/wx.h>

#include "engine/conversion.h"
#include "ui/about_tab.h"
#include "ui/convert_tab.h"
#include "ui/edit_tab.h"
#include "ui/settings_tab.h"
#include "ui/tab_context.h"

class wxNotebook;

namespace varnel {

inline constexpr const char* MAIN_TITLE = "varnel converter, v 1.0";

// The one main window: the notebook with its four tabs, and what they share, the settings record
// and the log.
class MainFrame : public wxFrame {
public:
    // Builds the whole window and shows it. Throws when start-up fails (app.log cannot be
    // created, the toolkit fails). A settings.json that cannot be used leaves the defaults in
    // effect and is reported in an "Error" box once the window is up.
    MainFrame(wxWindow* parent, const wxString& title);

    // The pages, in notebook order; each owns its controls, which carry their names.
    ConvertTab& convert_tab() const { return *convert_panel; }
    EditTab& edit_tab() const { return *edit_panel; }
    SettingsTab& settings_tab() const { return *settings_panel; }
    AboutTab& about_tab() const { return *about_panel; }
    // The settings record in effect.
    const Settings& settings_in_effect() const { return settings; }

private:
    void ui();
    void make_about_tab(wxNotebook* notebook);
    void make_convert_tab(wxNotebook* notebook);
    void make_edit_tab(wxNotebook* notebook);
    void make_settings_tab(wxNotebook* notebook);
    TabContext tab_context() { return {*log, settings}; }

    Settings settings;
    std::unique_ptr<AppLog> log;
    ConvertTab* convert_panel = nullptr;
    EditTab* edit_panel = nullptr;
    SettingsTab* settings_panel = nullptr;
    AboutTab* about_panel = nullptr;
};

}  // namespace varnel
