/*
 * Tests the Create Backups box on the Settings tab. Its starting state comes from settings.json,
 * and each click saves the whole file with every member kept in its place and adds one INFO record
 * to app.log. A failed save shows an error box and logs an ERROR record with the same message,
 * while the box keeps its new state. click reproduces a user's click so the frame's handler sees
 * the same state a real click would leave.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/ui/ui_test_support.h"

namespace varnel::test {
namespace {

namespace fs = std::filesystem;

// Ticks or clears the box as a user's click does: the new state, then the event.
void click(wxCheckBox& box) {
    box.SetValue(!box.GetValue());
    // The event carries the state set just above, as 1 for ticked and 0 for clear.
    send_command(&box, wxEVT_CHECKBOX, box.GetValue() ? 1 : 0);
}

wxCheckBox& backup_checkbox(MainFrame& frame) {
    return control<wxCheckBox>(frame.settings_tab(), "backup_checkbox");
}

TEST_F(frame_test, without_settings_file_the_box_starts_clear_and_a_click_creates_the_file) {
    MainFrame& frame = make_frame();
    wxCheckBox& box = backup_checkbox(frame);
    EXPECT_EQ(box.GetParent(), &frame.settings_tab());
    EXPECT_EQ(box.GetLabel().utf8_string(), "Create Backups");
    EXPECT_EQ(box.GetPosition(), wxPoint(5, 5));
    EXPECT_FALSE(box.GetValue());
    // No file exists until the user changes the box.
    EXPECT_FALSE(fs::exists(work() / "settings.json"));

    click(box);
    EXPECT_EQ(read_bytes(work() / "settings.json"),
              "{\n    \"create_backups\": true,\n    \"backup_directory\": \"backups\"\n}");
    // The logged value is written True or False, not in the JSON form.
    EXPECT_EQ(log_records(app_log()),
              std::vector<std::string>{"INFO - Backup setting updated: True"});
    EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(frame_test, a_stored_true_ticks_the_box_without_writing_anything) {
    const std::string stored = "{\"create_backups\": true, \"backup_directory\": \"backups\"}";
    write_bytes(work() / "settings.json", stored);
    MainFrame& frame = make_frame();
    EXPECT_TRUE(backup_checkbox(frame).GetValue());
    // Reading leaves the stored compact form byte for byte.
    EXPECT_EQ(read_bytes(work() / "settings.json"), stored);
    EXPECT_EQ(app_log(), "");
    EXPECT_TRUE(boxes.shown.empty());
}

// Members unknown to the frame, and their order (zeta before alpha), survive each save. The nested
// array is re-indented to eight spaces.
TEST_F(frame_test, each_click_saves_every_member_in_its_place_and_logs_one_line) {
    write_bytes(work() / "settings.json",
                R"({"zeta": 1, "create_backups": false, "backup_directory": "elsewhere", )"
                R"("alpha": [true, null]})");
    MainFrame& frame = make_frame();
    const auto saved = [](const char* create_backups) {
        return std::string("{\n    \"zeta\": 1,\n    \"create_backups\": ") + create_backups +
               ",\n    \"backup_directory\": \"elsewhere\",\n    \"alpha\": [\n        true,\n"
               "        null\n    ]\n}";
    };

    click(backup_checkbox(frame));
    EXPECT_EQ(read_bytes(work() / "settings.json"), saved("true"));
    click(backup_checkbox(frame));
    EXPECT_EQ(read_bytes(work() / "settings.json"), saved("false"));
    EXPECT_EQ(log_records(app_log()),
              (std::vector<std::string>{"INFO - Backup setting updated: True",
                                        "INFO - Backup setting updated: False"}));
    EXPECT_TRUE(boxes.shown.empty());
}

// Root may write any file, so the save is made to fail by a folder in the file's place.
TEST_F(frame_test, a_failed_save_shows_the_error_logs_it_and_the_window_goes_on) {
    MainFrame& frame = make_frame();
    // The folder appears only after start-up, so the start itself reads no file and shows no box.
    fs::create_directory(work() / "settings.json");

    click(backup_checkbox(frame));
    EXPECT_TRUE(boxes.one_error({"settings.json"}));
    // The box and the record keep the new state; no INFO line for a save that did not happen.
    EXPECT_TRUE(backup_checkbox(frame).GetValue());
    // The ERROR record carries exactly the message the box showed.
    EXPECT_EQ(log_records(app_log()), std::vector<std::string>{"ERROR - " + boxes.last.message});

    // With the folder gone the save can succeed. backup_directory is "backups" because no file was
    // ever read.
    fs::remove(work() / "settings.json");
    click(backup_checkbox(frame));
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(read_bytes(work() / "settings.json"),
              "{\n    \"create_backups\": false,\n    \"backup_directory\": \"backups\"\n}");
    EXPECT_EQ(log_records(app_log()).back(), "INFO - Backup setting updated: False");
}

// Run unprivileged, where the read-only file really refuses the write.
TEST_F(frame_test, a_read_only_settings_file_keeps_its_content) {
    // When this returns true, this run stops here, and the body runs again without privileges.
    if (rerun_current_test_as_nobody()) return;
    const std::string stored = "{\"create_backups\": false, \"backup_directory\": \"backups\"}";
    write_bytes(work() / "settings.json", stored);
    fs::permissions(work() / "settings.json", fs::perms::owner_read | fs::perms::group_read);
    MainFrame& frame = make_frame();

    click(backup_checkbox(frame));
    // The box includes the system's reason for refusing the write.
    EXPECT_TRUE(boxes.one_error({"Permission denied"}));
    EXPECT_TRUE(backup_checkbox(frame).GetValue());
    EXPECT_EQ(read_bytes(work() / "settings.json"), stored);
    EXPECT_EQ(log_records(app_log()), std::vector<std::string>{"ERROR - " + boxes.last.message});
}

}  // namespace
}  // namespace varnel::test
