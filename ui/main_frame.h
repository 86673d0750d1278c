#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wx/wx.h>

#include "engine/conversion.h"

class wxNotebook;
class wxDirPickerCtrl;

namespace varnel {

inline constexpr const char* MAIN_TITLE = "varnel converter, v 1.0";

// The one main window: the notebook with its four tabs, the settings record and the log.
class MainFrame : public wxFrame {
public:
    // Builds the whole window and shows it. Throws when start-up fails (app.log cannot be
    // created, the toolkit fails). A settings.json that cannot be used leaves the defaults in
    // effect and is reported in an "Error" box once the window is up.
    MainFrame(wxWindow* parent, const wxString& title);

    void ui();
    void make_about_tab(wxNotebook* notebook);
    void make_convert_tab(wxNotebook* notebook);
    void on_start_conversion(wxCommandEvent& event);
    void make_edit_tab(wxNotebook* notebook);
    void load_nvgt_files();
    void on_select_file(wxCommandEvent& event);
    void on_save_file(wxCommandEvent& event);
    void make_settings_tab(wxNotebook* notebook);
    void on_toggle_backup(wxCommandEvent& event);

    Settings settings;
    std::unique_ptr<AppLog> log;
    std::optional<std::string> selected_file_path;

    wxPanel* convert_panel = nullptr;
    wxDirPickerCtrl* dir_picker = nullptr;
    wxButton* start_btn = nullptr;
    wxPanel* edit_panel = nullptr;
    wxListBox* file_list = nullptr;
    wxTextCtrl* edit_area = nullptr;
    wxButton* save_btn = nullptr;
    wxPanel* settings_panel = nullptr;
    wxCheckBox* backup_checkbox = nullptr;
    wxPanel* about_panel = nullptr;

private:
    // The names behind file_list's items, as the folder listing gave them.
    std::vector<std::string> listed_names_;

    // Binds handler to type on control through a guard: an error that leaves the handler is
    // written to app.log as an ERROR record and shown in an "Error" box; the main loop goes on.
    // Every handler of the window is bound this way.
    void bind_guarded(wxWindow* control, const wxEventTypeTag<wxCommandEvent>& type,
                      void (MainFrame::*handler)(wxCommandEvent&));
    void report_handler_error(const std::string& text);
    void show_startup_problems();

    // Problems met while the window was built that the user must see once it is up; each is
    // shown in its own "Error" box, in order.
    std::vector<std::string> startup_problems_;
};

// Shows a modal box titled "Error" with the text; used for errors that leave a handler.
void show_error_box(const wxString& text);

}  // namespace varnel
