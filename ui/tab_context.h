#pragma once

#include <functional>

#include <wx/wx.h>

#include "engine/conversion.h"

namespace varnel {

// What the tabs are built from: the program's log and the settings record that the frame keeps
// for its whole life.
struct TabContext {
    Logger& log;
    Settings& settings;
};

// Runs handler; an error that leaves it is written to log as an ERROR record and shown in an
// "Error" box, and the main loop goes on.
void run_guarded(Logger& log, const std::function<void()>& handler);

// Binds tab's handler to type on control through run_guarded. Every handler of the window is
// bound this way.
template <typename Tab>
void bind_guarded(wxWindow* control, const wxEventTypeTag<wxCommandEvent>& type, Logger& log,
                  Tab* tab, void (Tab::*handler)(wxCommandEvent&)) {
    control->Bind(type, [&log, tab, handler](wxCommandEvent& event) {
        run_guarded(log, [&] { (tab->*handler)(event); });
    });
}

// Shows a modal box titled "Error" with the text.
void show_error_box(const wxString& text);

}  // namespace varnel
