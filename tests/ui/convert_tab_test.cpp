/*
 * Drives the Convert Files tab in a real window: convert sets the picker's path and sends the
 * button's command, then each test checks which box was shown, what the files in the temporary
 * tree now hold and what the application log records. The replacement table, infos.txt, is read
 * from the working folder, never from the converted tree, and only after any .bgt files are
 * renamed, so a missing table leaves the renames in place.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <wx/filepicker.h>

#include "tests/ui/ui_test_support.h"

namespace fs = std::filesystem;

namespace varnel::test {
namespace {

class convert_tab_test : public frame_test {
protected:
    wxDirPickerCtrl& dir_picker() {
        return control<wxDirPickerCtrl>(frame->convert_tab(), "dir_picker");
    }
    wxButton& start_btn() { return control<wxButton>(frame->convert_tab(), "start_btn"); }

    // Sets the picker's path and clicks "Start Conversion" as the user would.
    void convert(const fs::path& folder) {
        // Only the path is set; the picker's own change event is not sent before the click.
        dir_picker().SetPath(wxString::FromUTF8(folder.string()));
        send_command(&start_btn(), wxEVT_BUTTON);
    }

    TempDir tree;
};

// The three boxes several tests expect, each as caption, text and icon.
const ShownBox not_a_folder{"Error", "Select a valid directory.", wxICON_ERROR};
const ShownBox nothing_renamed{"Info", "No .bgt files found to rename.", wxICON_INFORMATION};
const ShownBox no_replacements{"Error", "Replacement file 'infos.txt' not found or invalid.",
                               wxICON_ERROR};

TEST_F(convert_tab_test, tab_holds_picker_above_button) {
    make_frame();
    EXPECT_EQ(start_btn().GetLabel(), "Start Conversion");
    EXPECT_EQ(dir_picker().GetPath(), "");
    EXPECT_EQ(dir_picker().GetParent(), &frame->convert_tab());
    EXPECT_EQ(start_btn().GetParent(), &frame->convert_tab());
    wxSizer* vbox = frame->convert_tab().GetSizer();
    ASSERT_NE(vbox, nullptr);
    // Exactly two sizer items: the picker stretched across the page, then the button centred with
    // a 5-pixel border.
    ASSERT_EQ(vbox->GetItemCount(), 2u);
    EXPECT_EQ(vbox->GetItem(size_t{0})->GetWindow(), &dir_picker());
    EXPECT_EQ(vbox->GetItem(size_t{0})->GetFlag(), wxALL | wxEXPAND);
    EXPECT_EQ(vbox->GetItem(size_t{1})->GetWindow(), &start_btn());
    EXPECT_EQ(vbox->GetItem(size_t{1})->GetFlag(), wxALL | wxCENTER);
    EXPECT_EQ(vbox->GetItem(size_t{1})->GetBorder(), 5);
}

TEST_F(convert_tab_test, empty_path_or_file_is_not_a_folder) {
    make_frame();
    write_bytes(tree / "a.bgt", "cat\n");
    // An empty path, a regular file and a missing path each give the same error, and nothing is
    // renamed or logged.
    for (const fs::path& path : {fs::path(), tree / "a.bgt", tree / "missing"}) {
        SCOPED_TRACE(path);
        convert(path);
        EXPECT_TRUE(boxes.one_box(not_a_folder));
    }
    EXPECT_TRUE(fs::exists(tree / "a.bgt"));
    EXPECT_EQ(app_log(), "");
}

TEST_F(convert_tab_test, tree_without_bgt_files_ends_before_reading_the_table) {
    write_bytes(work() / "infos.txt", "a=cat b=dog\n");
    write_bytes(tree / "old.nvgt", "cat\r\n");
    make_frame();
    convert(tree.path());
    EXPECT_TRUE(boxes.one_box(nothing_renamed));
    // old.nvgt keeps its CRLF, so no file was rewritten.
    EXPECT_EQ(read_bytes(tree / "old.nvgt"), "cat\r\n");
    EXPECT_EQ(app_log(), "");  // infos.txt was never read
}

TEST_F(convert_tab_test, missing_table_keeps_renames_and_next_run_finds_nothing) {
    write_bytes(tree / "a.bgt", "cat\n");
    write_bytes(tree / "infos.txt", "a=cat b=dog\n");  // in the picked folder: never used
    make_frame();
    convert(tree.path());
    // The rename has already happened when the table is found missing, and it stays.
    EXPECT_TRUE(boxes.one_box(no_replacements));
    EXPECT_TRUE(fs::exists(tree / "a.nvgt"));
    EXPECT_EQ(read_bytes(tree / "a.nvgt"), "cat\n");
    const std::string log = app_log();
    EXPECT_NE(log.find(" - INFO - Renamed: " + (tree / "a.bgt").string() + " -> " +
                       (tree / "a.nvgt").string() + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" - ERROR - File not found: infos.txt\n"), std::string::npos) << log;

    // With the table now present, the rerun finds no .bgt file and stops before any rewrite, so
    // a.nvgt keeps cat.
    write_bytes(work() / "infos.txt", "a=cat b=dog\n");
    convert(tree.path());
    EXPECT_TRUE(boxes.one_box(nothing_renamed));
    EXPECT_EQ(read_bytes(tree / "a.nvgt"), "cat\n");
}

TEST_F(convert_tab_test, table_without_accepted_line_is_invalid) {
    // Three lines, none accepted: a capital key, a leading space, and a line without a b part; the
    // table was read but holds nothing.
    write_bytes(work() / "infos.txt", "A=cat b=dog\n a=x b=y\na=nothing\n");
    write_bytes(tree / "a.bgt", "cat\n");
    make_frame();
    convert(tree.path());
    EXPECT_TRUE(boxes.one_box(no_replacements));
    EXPECT_NE(app_log().find(" - INFO - Replacements loaded from: infos.txt\n"), std::string::npos);
}

TEST_F(convert_tab_test, complete_run_reports_counts_that_match_the_files) {
    write_bytes(work() / "infos.txt", "a=cat b=dog\r\na=dog b=bird\r\n");
    write_bytes(tree / "one.bgt", "cat dog\r\nnothing\r\n");  // "bird bird": 2 occurrences
    write_bytes(tree / "sub" / "two.bgt", "a cat\n");         // "a bird": 1
    write_bytes(tree / "three.nvgt", "cat\r\n");              // there before: "bird": 1
    write_bytes(tree / "plain.nvgt", "no keys\r\n");          // rewritten, not counted
    make_frame();
    convert(tree.path());
    // Renamed: one and two. Processed: the three files with a changed line, while plain.nvgt only
    // gets LF ends. Lines changed 1+1+1, words replaced 2+1+1.
    EXPECT_TRUE(boxes.one_box((ShownBox{"Conversion Complete",
                                        "Renamed 2 files.\nProcessed 3 files.\nLines changed: 3\n"
                                        "Words replaced: 4",
                                        wxICON_INFORMATION})));
    EXPECT_EQ(read_bytes(tree / "one.nvgt"), "bird bird\nnothing\n");
    EXPECT_EQ(read_bytes(tree / "sub" / "two.nvgt"), "a bird\n");
    EXPECT_EQ(read_bytes(tree / "three.nvgt"), "bird\n");
    EXPECT_EQ(read_bytes(tree / "plain.nvgt"), "no keys\n");
    const std::string log = app_log();
    EXPECT_NE(log.find(" - INFO - Updated: " + (tree / "three.nvgt").string() + "\n"),
              std::string::npos);
    EXPECT_EQ(log.find("plain.nvgt"), std::string::npos);

    // The picker keeps its path; a second click converts the same folder again.
    EXPECT_EQ(dir_picker().GetPath().utf8_string(), tree.str());
    // No .bgt file is left, so the repeat ends with nothing_renamed.
    convert(tree.path());
    EXPECT_TRUE(boxes.one_box(nothing_renamed));
}

TEST_F(convert_tab_test, one_file_keeps_plural_and_no_change_counts_zero) {
    write_bytes(work() / "infos.txt", "a=zebra b=horse\n");
    write_bytes(tree / "a.bgt", "cat\n");
    make_frame();
    convert(tree.path());
    // Nothing in a.nvgt holds zebra, so processed, lines and words stay 0, and "1 files" keeps its
    // plural.
    EXPECT_TRUE(boxes.one_box({"Conversion Complete",
                               "Renamed 1 files.\nProcessed 0 files.\nLines changed: 0\n"
                               "Words replaced: 0",
                               wxICON_INFORMATION}));
}

TEST_F(convert_tab_test, unreadable_file_ends_in_error_box_with_earlier_files_written) {
    write_bytes(work() / "infos.txt", "a=cat b=dog\n");
    write_bytes(tree / "first.bgt", "cat\n");
    fs::create_directories(tree / "sub" / "deeper");
    fs::create_symlink(tree / "gone",
                       tree / "sub" / "broken.nvgt");  // cannot be opened, even by root
    write_bytes(tree / "sub" / "deeper" / "later.nvgt", "cat\r\n");
    make_frame();
    convert(tree.path());
    EXPECT_TRUE(boxes.one_error({"broken.nvgt"}));
    EXPECT_EQ(read_bytes(tree / "first.nvgt"), "dog\n");
    // later.nvgt keeps its CRLF: the run stops at the error rather than going on, while the first
    // file was already written.
    EXPECT_EQ(read_bytes(tree / "sub" / "deeper" / "later.nvgt"), "cat\r\n");
    const std::string log = app_log();
    EXPECT_NE(log.find(" - INFO - Updated: " + (tree / "first.nvgt").string()), std::string::npos);
    // The box's message is also logged as an ERROR line.
    EXPECT_NE(log.find(" - ERROR - " + boxes.last.message + "\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace varnel::test
