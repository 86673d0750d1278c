/*
 * Tests rename_files, which walks a folder tree from a top path and renames files whose names end
 * in .bgt by turning every ".bgt" in the name into ".nvgt". It logs each rename or failure through
 * a logger and returns the count of renames. The tests check name matching, walk order, log text,
 * clashes with taken names, links, missing or unreadable tops and folders. Two no-replace rename
 * functions are checked through the same check_no_replace helper, which requires every existing
 * target to be refused with EEXIST.
 */
#include "engine/rename.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/errors.h"
#include "engine/walk.h"
#include "tests/engine/test_support.h"

namespace fs = std::filesystem;

namespace varnel {
namespace {

using test::entries_of;
using test::read_bytes;
using test::RecordingLogger;
using test::TempDir;
using test::write_bytes;
using Names = std::set<std::string>;

// The exact INFO line expected for one rename, with the folder path in front of both names.
std::string renamed_line(const std::string& folder, const std::string& from,
                         const std::string& to) {
    return "INFO: Renamed: " + folder + "/" + from + " -> " + folder + "/" + to;
}

// The exact ERROR line for a rename refused because the new name is taken: the error text, then
// both full paths in single quotes.
std::string exists_line(const std::string& folder, const std::string& from, const std::string& to) {
    return "ERROR: Rename failed: File exists: '" + folder + "/" + from + "' -> '" + folder + "/" +
           to + "'";
}

// Only names ending in lowercase ".bgt" are renamed, and then every ".bgt" in them changes, so
// x.bgtx.bgt becomes x.nvgtx.nvgt. A name with no dot, a different case, or ".bgt" only in the
// middle stays as it is.
TEST(rename_test, renames_matching_names_and_leaves_the_rest) {
    struct Case {
        std::string name, after;  // after empty: left alone
    } cases[] = {
        {"a.bgt", "a.nvgt"},
        {"a.bgt.bgt", "a.nvgt.nvgt"},
        {"x.bgtx.bgt", "x.nvgtx.nvgt"},
        {".bgt", ".nvgt"},
        {"b..bgt", "b..nvgt"},
        {"A.BGT", ""},
        {"a.Bgt", ""},
        {"z.bgt.txt", ""},
        {"bgt", ""},
        {"c.nvgt", ""},
    };
    TempDir tmp;
    const std::string top = tmp.str();
    Names want_names;
    std::set<std::string> want_log;
    for (const auto& c : cases) {
        // Each file holds its own first name, so reading it under the new name proves it was moved
        // rather than made again.
        write_bytes(tmp / c.name, c.name);
        want_names.insert(c.after.empty() ? c.name : c.after);
        if (!c.after.empty()) want_log.insert(renamed_line(top, c.name, c.after));
    }
    RecordingLogger log;
    // Five of the ten cases have a new name, hence the count of 5.
    EXPECT_EQ(rename_files(top, log), 5u);
    EXPECT_EQ(entries_of(tmp.path()), want_names);
    // Lines within one folder may come in any listing order, so they are compared as a set, and
    // the size check then rules out repeated lines.
    EXPECT_EQ(std::set<std::string>(log.lines.begin(), log.lines.end()), want_log);
    EXPECT_EQ(log.lines.size(), want_log.size());
    for (const auto& c : cases)
        EXPECT_EQ(read_bytes(tmp / (c.after.empty() ? c.name : c.after)), c.name);

    // Nothing is left to rename the second time.
    RecordingLogger again;
    EXPECT_EQ(rename_files(top, again), 0u);
    EXPECT_TRUE(again.lines.empty());
}

// A folder named d.bgt is entered but not renamed, and its files are logged with the folder's path
// after the top folder's own files.
TEST(rename_test, walks_the_tree_top_first_and_keeps_folder_names) {
    TempDir tmp;
    const std::string top = tmp.str();
    write_bytes(tmp / "a.bgt", "a");
    write_bytes(tmp / "d.bgt/b.bgt", "b");
    RecordingLogger log;
    EXPECT_EQ(rename_files(top, log), 2u);
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{renamed_line(top, "a.bgt", "a.nvgt"),
                                        renamed_line(top + "/d.bgt", "b.bgt", "b.nvgt")}));
    EXPECT_TRUE(fs::is_directory(tmp / "d.bgt"));
    EXPECT_EQ(read_bytes(tmp / "d.bgt/b.nvgt"), "b");
}

// A top given as "dir/" is logged as "dir" plus one separator, not "dir//".
TEST(rename_test, top_with_trailing_separator_logs_no_doubled_separator) {
    TempDir tmp;
    write_bytes(tmp / "a.bgt", "a");
    RecordingLogger log;
    EXPECT_EQ(rename_files(tmp.str() + "/", log), 1u);
    EXPECT_EQ(log.lines, std::vector<std::string>{renamed_line(tmp.str(), "a.bgt", "a.nvgt")});
}

// A new name already taken by a file or a folder gives an ERROR line and leaves both entries
// untouched. The pass still renames the file in sub, so the count is 1.
TEST(rename_test, taken_new_name_fails_and_the_pass_goes_on) {
    TempDir tmp;
    const std::string top = tmp.str();
    write_bytes(tmp / "a.bgt", "old");
    write_bytes(tmp / "a.nvgt", "there before");
    fs::create_directory(tmp / "f.nvgt");
    write_bytes(tmp / "f.bgt", "f");
    write_bytes(tmp / "sub/b.bgt", "b");
    RecordingLogger log;
    EXPECT_EQ(rename_files(top, log), 1u);
    EXPECT_EQ(read_bytes(tmp / "a.bgt"), "old");
    EXPECT_EQ(read_bytes(tmp / "a.nvgt"), "there before");
    EXPECT_EQ(read_bytes(tmp / "f.bgt"), "f");
    EXPECT_TRUE(fs::is_directory(tmp / "f.nvgt"));
    EXPECT_EQ(read_bytes(tmp / "sub/b.nvgt"), "b");
    const std::set<std::string> lines(log.lines.begin(), log.lines.end());
    EXPECT_EQ(lines, (std::set<std::string>{exists_line(top, "a.bgt", "a.nvgt"),
                                            exists_line(top, "f.bgt", "f.nvgt"),
                                            renamed_line(top + "/sub", "b.bgt", "b.nvgt")}));
    // The sub-folder comes after the top folder whatever the listing order.
    EXPECT_EQ(log.lines.back(), renamed_line(top + "/sub", "b.bgt", "b.nvgt"));
}

// a.bgt.bgt and a.nvgt.bgt both become a.nvgt.nvgt. Which one wins depends on the order the walk
// lists them, so the test reads that order from walk_tree first.
TEST(rename_test, two_names_for_one_new_name_rename_the_first_listed_only) {
    TempDir tmp;
    const std::string top = tmp.str();
    write_bytes(tmp / "a.bgt.bgt", "first form");
    write_bytes(tmp / "a.nvgt.bgt", "second form");
    const std::vector<std::string> listed = walk_tree(top).next()->files;
    ASSERT_EQ(listed.size(), 2u);
    RecordingLogger log;
    EXPECT_EQ(rename_files(top, log), 1u);
    // The first listed file is renamed; the second then finds the name taken and gets an exists
    // line.
    EXPECT_EQ(log.lines, (std::vector<std::string>{renamed_line(top, listed[0], "a.nvgt.nvgt"),
                                                   exists_line(top, listed[1], "a.nvgt.nvgt")}));
    EXPECT_EQ(entries_of(tmp.path()), (Names{"a.nvgt.nvgt", listed[1]}));
    // The surviving content shows which of the two files now holds the new name.
    EXPECT_EQ(read_bytes(tmp / "a.nvgt.nvgt"),
              listed[0] == "a.bgt.bgt" ? "first form" : "second form");
}

// A link named .bgt is renamed as the link itself, whether it points to a file or nowhere. A link
// to a folder counts as a folder name, is neither renamed nor followed, and nothing outside the
// top changes.
TEST(rename_test, links_are_renamed_themselves_and_never_entered) {
    TempDir tmp;
    const fs::path top = tmp / "top";
    write_bytes(tmp / "target.bgt", "target");
    write_bytes(tmp / "outside/inner.bgt", "inner");
    fs::create_directories(top);
    fs::create_symlink(tmp / "target.bgt", top / "l.bgt");
    fs::create_symlink(tmp / "nowhere", top / "broken.bgt");
    fs::create_directory_symlink(tmp / "outside", top / "dir.bgt");
    RecordingLogger log;
    // Only l.bgt and broken.bgt count; dir.bgt is skipped.
    EXPECT_EQ(rename_files(top.string(), log), 2u);
    EXPECT_EQ(entries_of(top), (Names{"l.nvgt", "broken.nvgt", "dir.bgt"}));
    EXPECT_TRUE(fs::is_symlink(top / "l.nvgt"));
    EXPECT_EQ(fs::read_symlink(top / "l.nvgt"), tmp / "target.bgt");
    EXPECT_EQ(read_bytes(tmp / "target.bgt"), "target");
    EXPECT_TRUE(fs::is_symlink(top / "broken.nvgt"));
    EXPECT_TRUE(fs::exists(tmp / "outside/inner.bgt"));
}

// A top that does not exist or is a plain file renames nothing and writes no log line.
TEST(rename_test, top_that_is_missing_or_a_file_gives_zero_silently) {
    TempDir tmp;
    write_bytes(tmp / "file.bgt", "x");
    for (const auto& top : {(tmp / "missing").string(), (tmp / "file.bgt").string()}) {
        RecordingLogger log;
        EXPECT_EQ(rename_files(top, log), 0u);
        EXPECT_TRUE(log.lines.empty());
    }
    EXPECT_TRUE(fs::exists(tmp / "file.bgt"));
}

// closed has no read bit, so it cannot be listed and is skipped without a log line; locked can be
// listed but not written, so its rename fails with Permission denied. The walk runs in a child as
// nobody so that these owner bits apply.
TEST(rename_test, unreadable_folder_is_skipped_and_forbidden_rename_is_logged) {
    TempDir tmp;
    const fs::path top = tmp / "top";
    write_bytes(top / "a.bgt", "a");
    write_bytes(top / "closed/b.bgt", "b");
    write_bytes(top / "locked/c.bgt", "c");
    write_bytes(top / "open/d.bgt", "d");
    fs::permissions(top / "closed", fs::perms::owner_write | fs::perms::owner_exec);
    fs::permissions(top / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    test::give_to_nobody(tmp.path());
    const std::string t = top.string();
    EXPECT_TRUE(test::passed(test::check_in_child(
        [&] {
            RecordingLogger log;
            const auto count = rename_files(t, log);
            std::vector<std::string> lines = log.lines;
            // Both lists are sorted because the order across folders is not what this test checks.
            std::sort(lines.begin(), lines.end());
            std::vector<std::string> want = {
                renamed_line(t, "a.bgt", "a.nvgt"),
                renamed_line(t + "/open", "d.bgt", "d.nvgt"),
                "ERROR: Rename failed: Permission denied: '" + t + "/locked/c.bgt' -> '" + t +
                    "/locked/c.nvgt'",
            };
            std::sort(want.begin(), want.end());
            // Only a.bgt and d.bgt can be renamed, so 2 is the expected count.
            if (count != 2) return std::to_string(count) + " files renamed where 2 were expected";
            return test::lines_mismatch(lines, want);
        },
        /*as_nobody=*/true)));
    // The refused file keeps its old name.
    EXPECT_TRUE(fs::exists(top / "locked/c.bgt"));
}

// Both the kernel's no-replace rename and the fallback used where a file system lacks it.
using RenameFn = std::function<void(const std::string&, const std::string&)>;

// Runs the same checks on any no-replace rename. Every kind of taken target is refused with EEXIST
// and the message "<error text>: '<from>' -> '<to>'". That includes a file, a folder, a dangling
// link and a link, with a file or a link as the source. A missing source gives ENOENT. Renames to
// free names must then move files and links unchanged.
void check_no_replace(const RenameFn& rename) {
    TempDir tmp;
    auto path = [&](const char* name) { return (tmp / name).string(); };
    auto expect_error = [&](const std::string& from, const std::string& to, int code) {
        // The whole text: the error, then both names.
        EXPECT_TRUE(test::throws_file_error([&] { rename(from, to); }, code,
                                            error_text(code) + ": '" + from + "' -> '" + to + "'"));
    };

    write_bytes(tmp / "file", "file");
    write_bytes(tmp / "taken", "taken");
    fs::create_directory(tmp / "folder");
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    fs::create_symlink(tmp / "file", tmp / "link");
    // A dangling link counts as taken even though its target does not exist.
    for (const char* target : {"taken", "folder", "dangling", "link"})
        expect_error(path("file"), path(target), EEXIST);
    for (const char* target : {"taken", "folder", "dangling", "file"})
        expect_error(path("link"), path(target), EEXIST);
    // After the refusals, every file's content and the dangling link's target are unchanged.
    EXPECT_EQ(read_bytes(tmp / "file"), "file");
    EXPECT_EQ(read_bytes(tmp / "taken"), "taken");
    EXPECT_EQ(fs::read_symlink(tmp / "dangling"), tmp / "nowhere");
    expect_error(path("missing"), path("new"), ENOENT);

    rename(path("file"), path("file2"));
    EXPECT_EQ(entries_of(tmp.path()), (Names{"file2", "taken", "folder", "dangling", "link"}));
    EXPECT_EQ(read_bytes(tmp / "file2"), "file");
    // The link is moved as a link and keeps pointing at the same path; it is not replaced by its
    // target's content.
    rename(path("link"), path("link2"));
    EXPECT_TRUE(fs::is_symlink(tmp / "link2"));
    EXPECT_EQ(fs::read_symlink(tmp / "link2"), tmp / "file");
    rename(path("dangling"), path("dangling2"));
    EXPECT_TRUE(fs::is_symlink(tmp / "dangling2"));
    EXPECT_EQ(entries_of(tmp.path()), (Names{"file2", "taken", "folder", "dangling2", "link2"}));
}

// The kernel's no-replace rename must pass the shared checks.
TEST(rename_test, rename_no_replace_never_replaces) {
    check_no_replace(rename_no_replace);
}

// The fallback must give the same results and messages as the kernel's rename.
TEST(rename_test, fallback_never_replaces) {
    check_no_replace(rename_no_replace_fallback);
}

}  // namespace
}  // namespace varnel
