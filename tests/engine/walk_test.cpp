/*
 * Tests walk_tree, which hands out folders one at a time as FolderEntries holding a path and the
 * names of sub-folders and files. It also tests join_path, which puts one separator between a
 * folder and a name. Results are compared as sets of names per folder, while expected_order
 * rebuilds the depth-first order from the lists the walk handed out, so listing order within a
 * folder does not matter. Other cases cover a top with a trailing separator or given as a link, a
 * missing or file top, changes made during a walk, an unreadable folder, and a tree ten thousand
 * levels deep walked on a 64 KiB stack.
 */
#include "engine/walk.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/test_support.h"

namespace fs = std::filesystem;

namespace varnel {
namespace {

using test::TempDir;
using test::write_bytes;
using Names = std::set<std::string>;

std::vector<FolderEntries> walk_all(const std::string& top) {
    std::vector<FolderEntries> out;
    walk_tree walk(top);
    // next yields an empty value at the end, which ends the loop; each folder is moved out.
    while (auto folder = walk.next())
        out.push_back(std::move(*folder));
    return out;
}

Names as_set(const std::vector<std::string>& names) {
    return Names(names.begin(), names.end());
}

// The order a top-down, depth-first walk in listing order must take, rebuilt from the lists the
// walk handed out: each folder, then the subtree of each listed sub-folder in turn.
std::vector<std::string> expected_order(const std::vector<FolderEntries>& walked,
                                        const Names& never_entered) {
    std::map<std::string, const FolderEntries*> by_path;
    for (const auto& f : walked)
        by_path[f.path] = &f;
    std::vector<std::string> order;
    // The walk starts from the first folder handed out, which the tests check is the top.
    std::vector<std::string> stack{walked.front().path};
    while (!stack.empty()) {
        const std::string path = stack.back();
        stack.pop_back();
        const auto found = by_path.find(path);
        // A path the walk never handed out, such as a folder removed meanwhile, is skipped
        // together with everything below it.
        if (found == by_path.end()) continue;
        order.push_back(path);
        const auto& folders = found->second->folders;
        // Children are pushed in reverse, so the first listed is popped first: top listing a then
        // b pushes b, then a, and a's subtree comes before b.
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
            // join_path builds the same strings the walk uses, so they match by_path's keys.
            const std::string child = join_path(path, *it);
            if (!never_entered.count(child)) stack.push_back(child);
        }
    }
    return order;
}

std::vector<std::string> paths_of(const std::vector<FolderEntries>& walked) {
    std::vector<std::string> paths;
    for (const auto& f : walked)
        paths.push_back(f.path);
    return paths;
}

TEST(walk_test, join_path_adds_one_separator) {
    struct Case {
        std::string folder, name, joined;
    } cases[] = {
        {"top", "a.bgt", "top/a.bgt"},
        {"top/", "a.bgt", "top/a.bgt"},
        {"/", "a", "/a"},
        {"", "a", "a"},
        {"a//", "b", "a//b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(join_path(c.folder, c.name), c.joined);
}

TEST(walk_test, walks_top_down_depth_first_with_every_entry_kind) {
    TempDir tmp;
    const fs::path top = tmp / "top";
    for (const char* file : {"f1", ".hidden", "a/f2", "a/x/f3", "a/y/f4", "b/f5", "c/d/e/f6"})
        write_bytes(top / file, "x");
    fs::create_directories(top / "empty");
    fs::create_directories(tmp / "outside/inner");
    write_bytes(tmp / "outside/inner/g", "x");
    // The folder link must be listed among the folders but never entered, so nothing under outside
    // may appear.
    fs::create_directory_symlink(tmp / "outside", top / "dirlink");
    fs::create_symlink(top / "f1", top / "filelink");
    fs::create_symlink(tmp / "nowhere", top / "broken");
    ASSERT_EQ(mkfifo((top / "fifo").c_str(), 0644), 0);

    const auto walked = walk_all(top.string());
    ASSERT_FALSE(walked.empty());
    EXPECT_EQ(walked.front().path, top.string());
    // Links to files, broken links and the FIFO all count as files; only dirlink joins the real
    // folders.
    EXPECT_EQ(as_set(walked.front().folders), (Names{"a", "b", "c", "empty", "dirlink"}));
    EXPECT_EQ(as_set(walked.front().files), (Names{"f1", ".hidden", "filelink", "broken", "fifo"}));

    std::map<std::string, std::pair<Names, Names>> got;
    for (const auto& f : walked)
        got[f.path] = {as_set(f.folders), as_set(f.files)};
    const std::string t = top.string();
    const std::map<std::string, std::pair<Names, Names>> want = {
        {t, {{"a", "b", "c", "empty", "dirlink"}, {"f1", ".hidden", "filelink", "broken", "fifo"}}},
        {t + "/a", {{"x", "y"}, {"f2"}}},
        {t + "/a/x", {{}, {"f3"}}},
        {t + "/a/y", {{}, {"f4"}}},
        {t + "/b", {{}, {"f5"}}},
        {t + "/c", {{"d"}, {}}},
        {t + "/c/d", {{"e"}, {}}},
        {t + "/c/d/e", {{}, {"f6"}}},
        {t + "/empty", {{}, {}}},
    };
    EXPECT_EQ(got, want);
    // dirlink is passed as never entered, since want has no entry for it.
    EXPECT_EQ(paths_of(walked), expected_order(walked, {t + "/dirlink"}));
}

TEST(walk_test, top_with_trailing_separator_is_kept_and_joined_once) {
    TempDir tmp;
    write_bytes(tmp / "top/sub/f", "x");
    const std::string top = (tmp / "top").string() + "/";
    const auto walked = walk_all(top);
    ASSERT_EQ(walked.size(), 2u);
    // The top keeps its separator as given, and its child is joined without doubling it.
    EXPECT_EQ(walked[0].path, top);
    EXPECT_EQ(walked[1].path, (tmp / "top").string() + "/sub");
}

TEST(walk_test, top_that_is_a_link_to_a_folder_is_listed) {
    TempDir tmp;
    write_bytes(tmp / "real/sub/f", "x");
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    const auto walked = walk_all((tmp / "link").string());
    ASSERT_EQ(walked.size(), 2u);
    // The link is followed, but the paths handed out keep the link's name.
    EXPECT_EQ(walked[1].path, (tmp / "link/sub").string());
}

TEST(walk_test, missing_or_file_top_gives_nothing) {
    TempDir tmp;
    write_bytes(tmp / "file", "x");
    EXPECT_TRUE(walk_all((tmp / "missing").string()).empty());
    EXPECT_TRUE(walk_all((tmp / "file").string()).empty());
    // An empty top counts as missing.
    EXPECT_TRUE(walk_all("").empty());
}

TEST(walk_test, each_folder_is_listed_before_it_is_handed_out_and_links_tested_late) {
    TempDir tmp;
    const fs::path top = tmp / "top";
    write_bytes(top / "s/f", "x");
    write_bytes(top / "gone/f", "x");
    write_bytes(tmp / "elsewhere/inner/f", "x");
    walk_tree walk(top.string());
    auto first = walk.next();
    ASSERT_TRUE(first);
    // The top's names are fixed when it is listed, before the changes below.
    EXPECT_EQ(as_set(first->folders), (Names{"s", "gone"}));
    // Changes after the top folder was handed out: a new folder is not seen, a removed one is
    // skipped silently, and a folder replaced by a link is not entered.
    write_bytes(top / "late/f", "x");
    fs::remove_all(top / "gone");
    fs::remove_all(top / "s");
    fs::create_directory_symlink(tmp / "elsewhere", top / "s");
    // After the changes nothing more is handed out: late was never listed, gone has vanished, and
    // the new s link is not entered.
    EXPECT_FALSE(walk.next());
}

TEST(walk_test, unreadable_sub_folder_is_skipped_with_everything_below) {
    TempDir tmp;
    const fs::path top = tmp / "top";
    write_bytes(top / "open/f", "x");
    write_bytes(top / "closed/below/f", "x");
    write_bytes(top / "z/f", "x");
    // Write and search rights but no read right, so once nobody owns the tree, closed cannot be
    // listed.
    fs::permissions(top / "closed", fs::perms::owner_write | fs::perms::owner_exec);
    test::give_to_nobody(tmp.path());
    EXPECT_TRUE(test::passed(test::check_in_child(
        [&] {
            std::vector<std::string> paths;
            for (const auto& f : walk_all(top.string()))
                paths.push_back(f.path);
            // Sorted, because only which folders are handed out is checked here, not their order.
            std::sort(paths.begin(), paths.end());
            return test::lines_mismatch(
                paths, {top.string(), (top / "open").string(), (top / "z").string()});
        },
        /*as_nobody=*/true)));
}

// Builds top/d/d/... depth levels deep without ever naming a long path.
void make_deep_tree(const fs::path& top, int depth) {
    fs::create_directory(top);
    // Each step opens the next level relative to the last one's descriptor, so no call names more
    // than "d".
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
        const int child = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(child, 0);
        fd = child;
    }
    close(fd);
}

// Removes it level by level: each step lifts the second level up one, so no path grows long.
void remove_deep_tree(const fs::path& top) {
    const int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (;;) {
        // Moves d/d up as next, removes the now-empty d and renames next to d: the tree loses one
        // level per round and every name used stays two components long.
        if (renameat(fd, "d/d", fd, "next") != 0) break;
        ASSERT_EQ(unlinkat(fd, "d", AT_REMOVEDIR), 0);
        ASSERT_EQ(renameat(fd, "next", fd, "d"), 0);
    }
    // The last d has no child left, so the loop has ended at it.
    unlinkat(fd, "d", AT_REMOVEDIR);
    close(fd);
    fs::remove(top);
}

TEST(walk_test, very_deep_tree_is_walked_on_a_small_stack) {
    TempDir tmp;
    const fs::path top = tmp / "deep";
    constexpr int depth = 10000;
    make_deep_tree(top, depth);
    // A walk that recursed once per level would overflow this stack long before the end.
    EXPECT_TRUE(test::passed(test::check_in_child([&]() -> std::string {
        struct Args {
            std::string top;
            std::size_t count = 0;
            std::string disorder{};  // the first folder met out of order, with the one expected
        } args{top.string()};
        auto body = [](void* p) -> void* {
            auto& a = *static_cast<Args*>(p);
            walk_tree walk(a.top);
            std::string expected = a.top;
            while (auto folder = walk.next()) {
                if (folder->path != expected && a.disorder.empty())
                    a.disorder = test::text_mismatch("folder " + std::to_string(a.count + 1),
                                                     folder->path, expected);
                // Each folder holds only d, so the next one expected is one "/d" deeper.
                expected += "/d";
                ++a.count;
            }
            return nullptr;
        };
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // A 64 KiB stack leaves room for little recursion per level across thousands of levels.
        pthread_attr_setstacksize(&attr, 64 * 1024);
        pthread_t thread;
        if (pthread_create(&thread, &attr, body, &args) != 0)
            return "cannot start a thread on a small stack";
        pthread_join(thread, nullptr);
        // Folders whose path the platform can still name are listed; deeper ones cannot be
        // opened by path and are skipped like any folder that cannot be listed.
        const std::size_t nameable = (PATH_MAX - 1 - args.top.size()) / 2 + 1;
        if (!args.disorder.empty()) return args.disorder;
        if (args.count != nameable)
            return "walked " + std::to_string(args.count) + " folders where " +
                   std::to_string(nameable) + " can be named";
        return "";
    })));
    // The deep tree is removed level by level before TempDir's own removal runs.
    remove_deep_tree(top);
}

}  // namespace
}  // namespace varnel
