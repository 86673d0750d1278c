// The editor's files without a window: the .nvgt names of the working folder, loading one as
// editor text and saving the text back.
#include "engine/editor_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/errors.h"
#include "engine/walk.h"
#include "tests/engine/test_support.h"

namespace fs = std::filesystem;

namespace varnel {
namespace {

// The fixture makes a fresh TempDir the working folder for each test. cwd is declared after dir,
// so it is built after the folder exists and is undone before the folder is removed.
class editor_files_test : public ::testing::Test {
protected:
    test::TempDir dir;
    test::ScopedCwd cwd{dir.path()};

    // The full path as EditorFile reports it and as its error texts quote it.
    std::string path_of(const std::string& name) const { return (dir / name).string(); }
};

// The error text of f, or "" when it succeeded.
template <typename F>
std::string error_of(F&& f) {
    // Only exceptions derived from std::exception become text. Anything else leaves the test.
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The match is case-sensitive and exact at the end, so X.NVGT, Mixed.Nvgt and a.nvgt.bak are left
// out. ".nvgt", the folder x.nvgt and the 0xE9 name are kept, and sub/deep.nvgt is not, since only
// the top folder is read.
TEST_F(editor_files_test, lists_the_nvgt_names_of_the_working_folder_in_listing_order) {
    for (const char* name : {"b.nvgt", "a.nvgt", "X.NVGT", "Mixed.Nvgt", "a.nvgt.bak", ".nvgt",
                             "note.txt", "caf\xE9.nvgt"})
        test::write_bytes(dir / name, "text\n");
    fs::create_directory(dir / "x.nvgt");
    test::write_bytes(dir / "sub" / "deep.nvgt", "below\n");

    // The expected order is taken from list_folder itself, so list_editor_files must keep listing
    // order, not sort.
    std::vector<std::string> expected;
    for (const ListedEntry& entry : list_folder(dir.str()))
        if (entry.name.ends_with(".nvgt")) expected.push_back(entry.name);
    EXPECT_EQ(list_editor_files(), expected);
    // The sorted copy pins down which names the filter kept, whatever order the listing gives.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected,
              (std::vector<std::string>{".nvgt", "a.nvgt", "b.nvgt", "caf\xE9.nvgt", "x.nvgt"}));
}

TEST_F(editor_files_test, loads_latin1_with_lf_and_saves_with_the_platform_line_end) {
    // CR LF, a lone CR, an LF and the bytes 0xE9 and 0xFF, which load returns one byte each.
    test::write_bytes(dir / "a.nvgt", "A\r\nB\rC\n\xE9\xFF");
    EditorFile file;
    // No path is selected before the first load.
    EXPECT_FALSE(file.path());
    EXPECT_EQ(file.load("a.nvgt"), "A\nB\nC\n\xE9\xFF");
    EXPECT_EQ(file.path(), path_of("a.nvgt"));
    file.save("one\ntwo");
    // The saved bytes equal the LF text as given.
    EXPECT_EQ(test::read_bytes(dir / "a.nvgt"), "one\ntwo");
}

// load resolves the name against the working folder at the time of the call, not the one the
// fixture set.
TEST_F(editor_files_test, a_selection_opens_the_name_in_the_working_folder_of_the_moment) {
    test::write_bytes(dir / "later" / "a.nvgt", "there\n");
    test::ScopedCwd moved(dir / "later");
    EditorFile file;
    EXPECT_EQ(file.load("a.nvgt"), "there\n");
    EXPECT_EQ(file.path(), (dir / "later" / "a.nvgt").string());
}

TEST_F(editor_files_test, a_nul_byte_is_refused_and_the_earlier_file_stays_the_save_target) {
    test::write_bytes(dir / "a.nvgt", "shown\n");
    const std::string with_nul("one\ntw\0o\n", 9);
    test::write_bytes(dir / "nul.nvgt", with_nul);
    EditorFile file;
    file.load("a.nvgt");
    EXPECT_EQ(error_of([&] { file.load("nul.nvgt"); }),
              "Cannot edit '" + path_of("nul.nvgt") +
                  "': line 2 holds a NUL byte, which the editor cannot show.");
    EXPECT_EQ(file.path(), path_of("a.nvgt"));
    file.save("edited\n");
    EXPECT_EQ(test::read_bytes(dir / "a.nvgt"), "edited\n");
    EXPECT_EQ(test::read_bytes(dir / "nul.nvgt"), with_nul);
}

// Unlike the NUL case, a missing file becomes the selection even though load threw, and save then
// creates it.
TEST_F(editor_files_test, a_file_deleted_before_loading_stays_selected_and_a_save_creates_it) {
    test::write_bytes(dir / "a.nvgt", "first\n");
    EditorFile file;
    file.load("a.nvgt");
    EXPECT_EQ(error_of([&] { file.load("gone.nvgt"); }),
              "Cannot open for reading '" + path_of("gone.nvgt") + "': No such file or directory");
    EXPECT_EQ(file.path(), path_of("gone.nvgt"));
    file.save("first\n");
    EXPECT_EQ(test::read_bytes(dir / "gone.nvgt"), "first\n");
}

// Root reads every file, so the unreadable file is tried as nobody.
TEST_F(editor_files_test, a_save_never_overwrites_an_existing_file_whose_text_was_not_loaded) {
    // The folder is handed to nobody and b.nvgt is made write-only (0200). The child then runs as
    // nobody and cannot read b.nvgt, though it could write it.
    if (!test::running_as_root()) GTEST_SKIP() << "needs root to hand the folder to nobody";
    test::write_bytes(dir / "a.nvgt", "first\n");
    test::write_bytes(dir / "b.nvgt", "kept\n");
    fs::create_directory(dir / "x.nvgt");
    test::give_to_nobody(dir.path());
    ASSERT_EQ(::chmod((dir / "b.nvgt").c_str(), 0200), 0);
    const std::string b = path_of("b.nvgt");
    const std::string x = path_of("x.nvgt");
    EXPECT_TRUE(test::passed(test::check_in_child(
        [&]() -> std::string {
            EditorFile file;
            file.load("a.nvgt");
            std::string failure =
                test::text_mismatch("the load error", error_of([&] { file.load("b.nvgt"); }),
                                    "Cannot open for reading '" + b + "': Permission denied");
            if (failure.empty())
                failure =
                    test::text_mismatch("the selected path", file.path().value_or("(none)"), b);
            if (failure.empty())
                failure = test::text_mismatch(
                    "the refusal", error_of([&] { file.save("first\n"); }),
                    "Changes not saved. '" + b +
                        "' could not be loaded, so the editor does not show its text; saving "
                        "would replace that file with other text.");
            if (!failure.empty()) return failure;
            // A folder of that name cannot be loaded, and the write itself refuses it.
            if (error_of([&] { file.load("x.nvgt"); }).empty())
                return "the folder x.nvgt was loaded";
            // (Its wording is the write's own.)
            const std::string folder_error = error_of([&] { file.save("first\n"); });
            // The folder must fail in the write itself, with an error naming x, not with the
            // "Changes not saved" refusal.
            if (folder_error.find(x) == std::string::npos || folder_error.starts_with("Changes"))
                return "the save over the folder gave '" + folder_error +
                       "' where the write's own error naming '" + x + "' was expected";
            // Loading a file again makes it the save target as usual.
            file.load("a.nvgt");
            return test::text_mismatch("the save's error", error_of([&] { file.save("saved\n"); }),
                                       "");
        },
        /*as_nobody=*/true)));
    // After the child, b.nvgt is made readable again, and its unchanged bytes show the refused
    // save did not touch it.
    ASSERT_EQ(::chmod((dir / "b.nvgt").c_str(), 0600), 0);
    EXPECT_EQ(test::read_bytes(dir / "b.nvgt"), "kept\n");
    EXPECT_EQ(test::read_bytes(dir / "a.nvgt"), "saved\n");
    // The failed save over the folder created nothing inside it.
    EXPECT_TRUE(fs::is_empty(dir / "x.nvgt"));
}

// Saving with no selected path throws std::logic_error and creates no file in the working folder.
TEST_F(editor_files_test, a_save_without_a_selection_is_a_programming_error) {
    EditorFile file;
    EXPECT_THROW(file.save("text"), std::logic_error);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace varnel
