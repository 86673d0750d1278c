#include <cstdio>
#include <exception>

#include <wx/wx.h>

#include "ui/main_frame.h"

int main(int argc, char** argv) {
    // A plain application object with no start-up code of its own; standard output and error
    // stay as the process received them (nothing is redirected into a window).
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv)) {
        std::fputs("varnel_converter: the GUI toolkit cannot start\n", stderr);
        return 1;
    }
    try {
        new varnel::MainFrame(nullptr, varnel::MAIN_TITLE);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "varnel_converter: start-up failed: %s\n", e.what());
        wxEntryCleanup();
        return 1;
    }
    // OnRun, not MainLoop alone: it also makes the loop end when the last window is gone.
    // Its result does not change the exit status.
    wxTheApp->OnRun();
    wxEntryCleanup();
    return 0;
}
