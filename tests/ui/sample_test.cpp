// The sample of examples/, in the working folder the start command makes from it: each tab has
// something to show, as the README tells a newcomer.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/filepicker.h>
#include <wx/listbox.h>
#include <wx/textctrl.h>

#include "tests/ui/ui_test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace varnel::test {
namespace {

class sample_test : public frame_test {
protected:
    sample_test() { fs::copy(VARNEL_EXAMPLES_DIR, work(), fs::copy_options::recursive); }
};

TEST_F(sample_test, project_converts_with_the_summary_the_readme_promises) {
    make_frame();
    control<wxDirPickerCtrl>(frame->convert_tab(), "dir_picker")
        .SetPath(wxString::FromUTF8((work() / "project").string()));
    send_command(&control<wxButton>(frame->convert_tab(), "start_btn"), wxEVT_BUTTON);
    EXPECT_TRUE(boxes.one_box(ShownBox{"Conversion Complete",
                                       "Renamed 3 files.\nProcessed 3 files.\nLines changed: 7\n"
                                       "Words replaced: 7",
                                       wxICON_INFORMATION}));
    // Every kind of pair at work: a chain, a name kept as it is, parentheses, trimmed blanks.
    EXPECT_EQ(read_bytes(work() / "project" / "levels" / "level1.nvgt"),
              "moss_pouch level_moss;\nvoid start_level()\n{\n\tlantern.draw(\"Level 1\");\n"
              "\ttorch_flicker(3);\n}\n");
    EXPECT_NE(read_bytes(work() / "project" / "main.nvgt")
                  .find("#include \"scripts/menu.nvgt\"\n#include \"levels/level1.nvgt\"\n"),
              std::string::npos);
}

TEST_F(sample_test, edit_files_lists_the_top_level_script_and_saves_it) {
    make_frame();
    auto& file_list = control<wxListBox>(frame->edit_tab(), "file_list");
    auto& edit_area = control<wxTextCtrl>(frame->edit_tab(), "edit_area");
    ASSERT_EQ(file_list.GetCount(), 1u);
    EXPECT_EQ(file_list.GetString(0), "welcome.nvgt");
    file_list.SetSelection(0);
    send_command(&file_list, wxEVT_LISTBOX, 0, "welcome.nvgt");
    EXPECT_EQ(edit_area.GetValue().utf8_string(), read_bytes(work() / "welcome.nvgt"));
    edit_area.SetValue("void welcome() {}\n");
    send_command(&control<wxButton>(frame->edit_tab(), "save_btn"), wxEVT_BUTTON);
    EXPECT_TRUE(boxes.one_box("Success", wxICON_INFORMATION, {"Changes saved successfully!"}));
    EXPECT_EQ(read_bytes(work() / "welcome.nvgt"), "void welcome() {}\n");
}

// The program itself, started in the sample's folder: a filled Edit Files list once made GTK
// complain on standard error while the window was first shown.
TEST_F(sample_test, program_starts_with_nothing_on_standard_error) {
    TempDir scratch;
    MappedWindowWatcher watcher;
    const pid_t pid =
        start_program(VARNEL_PROGRAM, work(), scratch / "stderr.txt", /*as_nobody=*/false);
    const unsigned long window = watcher.wait_for("varnel converter, v 1.0", 20s);
    if (window) watcher.request_close(window);
    EXPECT_EQ(wait_for_exit(pid, 20s), std::optional<int>(0));
    EXPECT_NE(window, 0ul);
    EXPECT_EQ(read_bytes(scratch / "stderr.txt"), "");
}

}  // namespace
}  // namespace varnel::test
