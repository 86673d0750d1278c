#pragma once

#include "ui/tab_context.h"

class wxDirPickerCtrl;
class wxNotebook;

namespace varnel {

// The "Convert Files" page: a folder picker and "Start Conversion", which converts the picked
// folder tree and reports the outcome in one box.
class ConvertTab : public wxPanel {
public:
    ConvertTab(wxNotebook* notebook, const TabContext& context);

private:
    void on_start_conversion(wxCommandEvent& event);

    Logger& log;
    wxDirPickerCtrl* dir_picker = nullptr;
    wxButton* start_btn = nullptr;
};

}  // namespace varnel
