// Runs the window tests outside the main loop, under Xvfb; every modal box goes through a hook.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <wx/modalhook.h>
#include <wx/wx.h>

#include "tests/ui/ui_test_support.h"

namespace {

void fail_on_wx_assert(const wxString& file, int line, const wxString& func, const wxString& cond,
                       const wxString& msg) {
    ADD_FAILURE_AT(file.utf8_str(), line) << "wx assertion in " << func.utf8_string() << ": "
                                          << cond.utf8_string() << " " << msg.utf8_string();
}

// Catches any dialog that no test expected, so a forgotten box fails instead of hanging.
class FailOnUnclaimedDialog : public wxModalDialogHook {
protected:
    int Enter(wxDialog* dialog) override {
        if (varnel::test::DialogsShownForReal::active()) return wxID_NONE;
        ADD_FAILURE() << "unexpected modal dialog: " << dialog->GetTitle().utf8_string();
        return wxID_CANCEL;
    }
    void Exit(wxDialog*) override {}
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    wxSetAssertHandler(fail_on_wx_assert);
    // GTK's file chooser stores its state through GSettings: keep it off the user's settings.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv)) {
        std::fputs("no display: run the UI tests under xvfb-run\n", stderr);
        return 1;
    }
    wxTheApp->CallOnInit();
    FailOnUnclaimedDialog safety_net;
    safety_net.Register();
    const int result = RUN_ALL_TESTS();
    safety_net.Unregister();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}
