/*
 * Tests the main window, built in this process by the frame_test fixture, and the real program
 * started as a separate process. The in-process tests check the window's title, size, centring and
 * tabs, that app.log is emptied at start, and that settings.json is read before that happens. They
 * also check that unusable settings fall back to the defaults with a single error box.
 * program_test launches the program in the working folder, watches the display for its window by
 * title, and checks its exit status and standard error when the window is closed or when app.log
 * cannot be written.
 */
#include <filesystem>

#include <gtest/gtest.h>
#include <wx/notebook.h>

#include "tests/ui/ui_test_support.h"

namespace varnel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(frame_test, opens_titled_900_by_700_and_centred_with_the_four_tabs) {
    MainFrame& frame = make_frame();
    EXPECT_EQ(frame.GetTitle().utf8_string(), "varnel converter, v 1.0");
    EXPECT_EQ(frame.GetSize(), wxSize(900, 700));
    EXPECT_TRUE(frame.IsShown());

    const wxRect screen = wxGetClientDisplayRect();
    const wxPoint where = frame.GetScreenPosition();
    // Centring puts the leftover space on both sides equally: on a 1920 by 1080 display at the
    // origin that is x = (1920 - 900) / 2 = 510 and y = (1080 - 700) / 2 = 190. The tolerance of 1
    // covers rounding of an odd leftover.
    EXPECT_NEAR(where.x, screen.x + (screen.width - 900) / 2, 1);
    EXPECT_NEAR(where.y, screen.y + (screen.height - 700) / 2, 1);

    auto* notebook = find_child<wxNotebook>(&frame);
    ASSERT_NE(notebook, nullptr);
    const char* captions[] = {"Convert Files", "Edit Files", "Settings", "About"};
    wxWindow* panels[] = {&frame.convert_tab(), &frame.edit_tab(), &frame.settings_tab(),
                          &frame.about_tab()};
    ASSERT_EQ(notebook->GetPageCount(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(notebook->GetPageText(i).utf8_string(), captions[i]);
        // Pages are compared by pointer, so each caption must lead to the very panel its accessor
        // returns, not just to some page of that name.
        EXPECT_EQ(notebook->GetPage(i), panels[i]) << captions[i];
    }
    EXPECT_EQ(notebook->GetSelection(), 0);
    // A clean start, with no settings.json at all, shows no message box.
    EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(frame_test, empties_an_older_app_log_and_writes_nothing_at_start) {
    // The content has the shape of a record from an earlier run. Start-up must drop it, and the
    // frame must add no record of its own.
    write_bytes(work() / "app.log", "2025-01-31 09:05:07,042 - INFO - an older run\n");
    make_frame();
    EXPECT_EQ(app_log(), "");
}

// settings.json is a link to app.log: the frame reads the settings from it only if it does so
// before app.log is emptied.
TEST_F(frame_test, reads_the_settings_before_app_log_is_emptied) {
    write_bytes(work() / "app.log", R"({"create_backups": true, "backup_directory": "backups"})");
    // The relative link target resolves inside the working folder. Read after the emptying, the
    // link would give empty content, the defaults and an error box, which the next two checks rule
    // out.
    fs::create_symlink("app.log", work() / "settings.json");
    MainFrame& frame = make_frame();
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_TRUE(control<wxCheckBox>(frame, "backup_checkbox").GetValue());
    EXPECT_EQ(app_log(), "");
}

// One way settings.json can be unusable at start. An empty reason leaves only the file's name to
// be found in the error message.
struct UnusableCase {
    const char* name;
    const char* content;  // nullptr: settings.json is a folder
    const char* reason;   // part of the message, after the file's name
};

// Gives gtest the case's name for failure output instead of the struct's raw bytes.
void PrintTo(const UnusableCase& c, std::ostream* os) {
    *os << c.name;
}

class unusable_settings_test : public frame_test,
                               public testing::WithParamInterface<UnusableCase> {};

TEST_P(unusable_settings_test, start_with_the_defaults_and_say_so_once_the_window_is_up) {
    const UnusableCase& c = GetParam();
    if (c.content)
        write_bytes(work() / "settings.json", c.content);
    else
        fs::create_directory(work() / "settings.json");

    MainFrame& frame = make_frame();
    EXPECT_TRUE(boxes.one_error({"settings.json", c.reason}));
    EXPECT_TRUE(frame.IsShown());
    EXPECT_FALSE(control<wxCheckBox>(frame, "backup_checkbox").GetValue());
    // Nothing from the unusable file leaks into the settings in effect, not even a member that did
    // parse.
    EXPECT_EQ(frame.settings_in_effect(), DEFAULT_SETTINGS());
    if (c.content) {
        // Start-up leaves unusable content untouched; only a later user change rewrites it.
        EXPECT_EQ(read_bytes(work() / "settings.json"), c.content);
    }
    EXPECT_EQ(app_log(), "");
}

// Each instance is named from the case's name field, for example
// frame_test/unusable_settings_test.start_with_the_defaults_and_say_so_once_the_window_is_up/not_json.
INSTANTIATE_TEST_SUITE_P(
    frame_test, unusable_settings_test,
    testing::Values(UnusableCase{"not_json", "{\"create_backups\": true,", ""},
                    UnusableCase{"byte_order_mark", "\xEF\xBB\xBF{\"create_backups\": true}", ""},
                    UnusableCase{"a_folder", nullptr, ""},
                    UnusableCase{"an_array", "[true]", "does not hold a JSON object"},
                    UnusableCase{"no_create_backups", "{\"backup_directory\": \"backups\"}",
                                 "has no member \"create_backups\""},
                    UnusableCase{"create_backups_not_boolean", "{\"create_backups\": 1}",
                                 "\"create_backups\" of settings.json is neither true nor false"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(frame_test, unusable_settings_are_replaced_only_when_the_user_changes_the_box) {
    write_bytes(work() / "settings.json", "[true]");
    MainFrame& frame = make_frame();
    EXPECT_TRUE(boxes.one_error({"settings.json"}));
    auto& box = control<wxCheckBox>(frame, "backup_checkbox");
    box.SetValue(true);
    // The int 1 is the checked state the event carries.
    send_command(&box, wxEVT_CHECKBOX, 1);
    EXPECT_EQ(read_bytes(work() / "settings.json"),
              "{\n    \"create_backups\": true,\n    \"backup_directory\": \"backups\"\n}");
    EXPECT_TRUE(boxes.shown.empty());
}

// The program itself, started as a user would start it, on the same display.
class program_test : public frame_test {
protected:
    // Standard error goes to a file in scratch_, outside the working folder, so it cannot mix with
    // the program's own files.
    std::string program_stderr() const { return read_bytes(scratch_.path() / "stderr.txt"); }
    pid_t start(bool as_nobody) {
        return start_program(VARNEL_PROGRAM, work(), scratch_.path() / "stderr.txt", as_nobody);
    }

private:
    TempDir scratch_;
};

TEST_F(program_test, ends_with_status_0_when_its_window_is_closed) {
    MappedWindowWatcher watcher;
    const pid_t pid = start(/*as_nobody=*/false);
    // A result of 0 means no window with this title was mapped within 20 seconds.
    const unsigned long window = watcher.wait_for("varnel converter, v 1.0", 20s);
    if (!window) {
        wait_for_exit(pid, 0ms);
        FAIL() << "the window did not appear; standard error:\n" << program_stderr();
    }
    EXPECT_EQ(app_log(), "");
    watcher.request_close(window);
    const auto status = wait_for_exit(pid, 20s);
    // Anything but an exit status of 0 fails, including having no status at all.
    EXPECT_EQ(status, std::optional<int>(0))
        << "the program " << describe_exit(status) << "; standard error:\n"
        << program_stderr();
}

// One way to make app.log unwritable. prepare gets the working folder, and the first case leaves
// app.log absent.
struct UnwritableLog {
    const char* name;
    void (*prepare)(const fs::path& folder);
};

void PrintTo(const UnwritableLog& c, std::ostream* os) {
    *os << c.name;
}

class unwritable_log_test : public program_test,
                            public testing::WithParamInterface<UnwritableLog> {};

// The working folder belongs to root; the program runs as nobody, for whom permissions count.
TEST_P(unwritable_log_test, ends_at_start_up_with_status_1_and_shows_no_window) {
    // The folder is prepared before start, so the program meets this state from its first step.
    GetParam().prepare(work());
    MappedWindowWatcher watcher;
    const pid_t pid = start(/*as_nobody=*/true);
    const auto status = wait_for_exit(pid, 20s);
    const std::string err = program_stderr();
    EXPECT_EQ(status, std::optional<int>(1))
        << "the program " << describe_exit(status) << "; standard error:\n"
        << err;
    // The error must name the full path of app.log, not just the file name.
    EXPECT_NE(err.find((work() / "app.log").string()), std::string::npos) << err;
    // The watcher exists before the program starts, so any window mapped during the run is listed.
    EXPECT_EQ(watcher.mapped_titles(), std::vector<std::string>{}) << "windows were shown";
    // Of the three cases, only the read-only one leaves a regular file, and its content "old" must
    // survive the failed start.
    if (fs::is_regular_file(work() / "app.log")) {
        EXPECT_EQ(app_log(), "old");
    }
}

INSTANTIATE_TEST_SUITE_P(
    program_test, unwritable_log_test,
    testing::Values(UnwritableLog{"absent_in_a_folder_nobody_may_write", [](const fs::path&) {}},
                    UnwritableLog{"present_and_read_only",
                                  [](const fs::path& folder) {
                                      write_bytes(folder / "app.log", "old");
                                      // Read bits only, so nobody has no write permission on the
                                      // file.
                                      fs::permissions(folder / "app.log",
                                                      fs::perms::owner_read |
                                                          fs::perms::group_read |
                                                          fs::perms::others_read);
                                  }},
                    UnwritableLog{
                        "a_folder",
                        [](const fs::path& folder) { fs::create_directory(folder / "app.log"); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel::test
