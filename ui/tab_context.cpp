/*
 * run_guarded calls a handler and passes whatever it throws to report_handler_error, which logs
 * the text as an error and then shows it in a modal "Error" box.
 */
#include "ui/tab_context.h"

#include <exception>
#include <string>

#include "ui/string_bridge.h"

namespace varnel {

namespace {

void report_handler_error(Logger& log, const std::string& text) {
    log.error(text);
    show_error_box(from_engine(text));
}

}  // namespace

void run_guarded(Logger& log, const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        report_handler_error(log, e.what());
    } catch (...) {
        report_handler_error(log, "Unknown error.");
    }
}

void show_error_box(const wxString& text) {
    wxMessageBox(text, "Error", wxOK | wxICON_ERROR);
}

}  // namespace varnel
