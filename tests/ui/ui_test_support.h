#pragma once

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>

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

    // Passes when exactly one box has been shown since the last check, with this caption and
    // icon and a message that holds each of parts; one_error is the same for an "Error" box.
    // The boxes are taken either way; the one box, if any, stays in last for further checks.
    testing::AssertionResult one_box(const std::string& caption, long icon,
                                     std::initializer_list<std::string> parts);
    testing::AssertionResult one_error(std::initializer_list<std::string> parts);
    // The same for one box with exactly this caption, message and icon.
    testing::AssertionResult one_box(const ShownBox& expected);
    ShownBox last;

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog*) override {}
};

// While one is alive, the tests' own modal hooks (BoxRecorder and the test main's safety net)
// stand aside and every dialog is shown for real; the test must close it itself.
class DialogsShownForReal {
public:
    DialogsShownForReal();
    ~DialogsShownForReal();
    DialogsShownForReal(const DialogsShownForReal&) = delete;
    DialogsShownForReal& operator=(const DialogsShownForReal&) = delete;
    static bool active();
};

// Sends, synchronously, the command event that a user action on control produces.
void send_command(wxWindow* control, wxEventType type, int number = 0, const wxString& text = {});

// Each test gets a fresh temporary working folder; the frame is built there by make_frame()
// (so a test can prepare settings.json, app.log or .nvgt files first) and destroyed at the end.
class frame_test : public ::testing::Test {
protected:
    frame_test();
    ~frame_test() override;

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

// The control that window or one of its descendants holds under name (a tab names its controls
// after its members), as T. Throws std::runtime_error, failing the test, when there is none.
template <typename T>
T& control(wxWindow& window, const char* name) {
    if (auto* found = dynamic_cast<T*>(window.FindWindow(name))) return *found;
    throw std::runtime_error(std::string("no control named ") + name + " of that type");
}

// The first child window of parent (searching all descendants) of type T, or nullptr.
template <typename T>
T* find_child(wxWindow* parent) {
    for (wxWindow* child : parent->GetChildren()) {
        if (auto* match = dynamic_cast<T*>(child)) return match;
        if (auto* deeper = find_child<T>(child)) return deeper;
    }
    return nullptr;
}

// The records of app.log without their time stamps: "INFO - text" or "ERROR - text", one per
// line; fails the test for a line that does not start with a well-formed time stamp.
std::vector<std::string> log_records(const std::string& log_text);

// Watches the X display, from construction on, for top-level windows of any process being
// mapped (shown). Works without a window manager.
class MappedWindowWatcher {
public:
    MappedWindowWatcher();
    ~MappedWindowWatcher();
    MappedWindowWatcher(const MappedWindowWatcher&) = delete;
    MappedWindowWatcher& operator=(const MappedWindowWatcher&) = delete;

    // Titles of the windows mapped so far.
    std::vector<std::string> mapped_titles();
    // Waits until a window with this title is mapped; its X id, or 0 after the timeout.
    unsigned long wait_for(const std::string& title, std::chrono::milliseconds timeout);
    // Asks the window to close, as a window manager's close box does (WM_DELETE_WINDOW).
    void request_close(unsigned long window);

private:
    void poll();
    void* display_;
    std::vector<std::pair<unsigned long, std::string>> mapped_;
};

// Starts the program binary with args in folder on this process's display, its standard error
// (and standard output) going to stderr_path; as_nobody drops root privileges first. Returns the
// process id.
pid_t start_program(const std::string& program, const std::filesystem::path& folder,
                    const std::filesystem::path& stderr_path, bool as_nobody,
                    const std::vector<std::string>& args = {});

// Root ignores file permissions. As root, runs the current test again in a process of its own as
// nobody, checks that it passed there (a failure reports what failed there and how the process
// ended) and returns true; the caller then returns. Otherwise returns false and the test goes on
// unprivileged.
bool rerun_current_test_as_nobody();

// The process's exit status (128 + signal when killed), or none when it has not ended within
// the timeout; it is then killed.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds timeout);

// How a process ended, in words, from what wait_for_exit returned.
std::string describe_exit(const std::optional<int>& status);

}  // namespace varnel::test
