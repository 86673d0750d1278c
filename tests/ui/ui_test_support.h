#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/wx.h>

#include "tests/engine/test_support.h"
#include "ui/main_frame.h"

namespace varnel::test {

// One message box as the user would have read it.
struct ShownBox {
    std::string caption;
    std::string message;
    long icon;  // style & wxICON_MASK
    friend bool operator==(const ShownBox&, const ShownBox&) = default;
};
void PrintTo(const ShownBox& box, std::ostream* os);

// Answers every modal dialog with OK without showing it and records message boxes; any other
// dialog fails the test. Register it for a scope; later hooks are asked first.
class BoxRecorder : public wxModalDialogHook {
public:
    BoxRecorder();
    ~BoxRecorder() override;
    std::vector<ShownBox> shown;

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog*) override {}
};

// Sends, synchronously, the command event that a user action on control produces.
void send_command(wxWindow* control, wxEventType type, int number = 0, const wxString& text = {});

// Each test gets a fresh temporary working folder; the frame is built there by make_frame()
// (so a test can prepare settings.json, app.log or .nvgt files first) and destroyed at the end.
class FrameTest : public ::testing::Test {
protected:
    FrameTest();
    ~FrameTest() override;

    // Builds the frame in the working folder; boxes shown while it is built go to boxes.
    MainFrame& make_frame();
    std::filesystem::path work() const { return work_.path(); }
    std::string app_log() const;

    BoxRecorder boxes;
    MainFrame* frame = nullptr;

private:
    TempDir work_;
    std::unique_ptr<ScopedCwd> cwd_;
};

}  // namespace varnel::test
