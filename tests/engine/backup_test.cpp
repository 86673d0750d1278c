/*
 * Tests backup(src, dest) by running it in a child process whose standard error is sent to a file.
 * Each test builds a small tree in a TempDir, calls backup_stderr, and then checks the copy's
 * bytes, mode and times, or the single "Backup failed" line that the run wrote. A success is an
 * empty error text. Some failures still leave partial copies, and the tests check which entries
 * were written. In the first test the copy's stat is taken before its bytes are read.
 */
#include "engine/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/engine/test_support.h"

namespace fs = std::filesystem;

namespace varnel {
namespace {

using test::entries_of;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// Runs backup in a child whose standard error goes to a file, and returns what it wrote there.
std::string backup_stderr(const std::string& src, const std::string& dest) {
    // The captured file lives in its own TempDir, so it exists until read_bytes below has returned
    // and is removed when the function ends.
    TempDir out;
    const std::string err_path = (out / "stderr").string();
    // The lambda returns text only when it cannot redirect standard error, and an empty string
    // once backup has returned. The child's verdict is then checked with test::passed.
    EXPECT_TRUE(test::passed(test::check_in_child([&]() -> std::string {
        // O_TRUNC starts the capture empty. dup2 onto descriptor 2 makes anything backup writes to
        // standard error land in the file.
        const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 2) < 0)
            return "cannot send standard error to " + err_path + ": " + std::strerror(errno);
        // Bounds a hung backup. If nothing handles SIGALRM, its default action ends the child
        // after 20 seconds.
        alarm(20);
        backup(src, dest);
        return "";
    })));
    // Read in the parent after check_in_child has returned, once the child has stopped writing.
    return read_bytes(err_path);
}

// The nanosecond parts 123 and 456 are not zero, so a copy that keeps only whole seconds fails the
// checks. Flag 0 makes utimensat follow a symlink at path.
void set_times(const fs::path& path, time_t atime, time_t mtime) {
    const timespec times[2] = {{atime, 123}, {mtime, 456}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Compares the mode and the full modification time, but the access time only to the second.
void expect_same_metadata(const fs::path& a, const fs::path& b) {
    struct stat sa, sb;
    ASSERT_EQ(stat(a.c_str(), &sa), 0);
    ASSERT_EQ(stat(b.c_str(), &sb), 0);
    EXPECT_EQ(sa.st_mode, sb.st_mode) << b;
    EXPECT_EQ(sa.st_mtim.tv_sec, sb.st_mtim.tv_sec) << b;
    EXPECT_EQ(sa.st_mtim.tv_nsec, sb.st_mtim.tv_nsec) << b;
    EXPECT_EQ(sa.st_atim.tv_sec, sb.st_atim.tv_sec) << b;
}

// Accepts exactly one line. The first newline must be the last byte. For example,
// "ERROR:root:Backup failed: x\n" passes, while "ERROR:root:Backup failed: a\nb\n" fails because
// find returns an earlier index.
bool is_failure_line(const std::string& err) {
    return err.starts_with("ERROR:root:Backup failed: ") && err.ends_with("\n") &&
           err.find('\n') == err.size() - 1;
}

// The content holds a NUL and a 0xff byte. The two-argument std::string constructor keeps the NUL,
// which a plain C string would end at.
TEST(backup_test, file_is_copied_with_its_metadata) {
    TempDir tmp;
    write_bytes(tmp / "f.txt", std::string("data\0\xff", 6));
    ASSERT_EQ(chmod((tmp / "f.txt").c_str(), 0640), 0);
    set_times(tmp / "f.txt", 1000000000, 1100000000);
    EXPECT_EQ(backup_stderr((tmp / "f.txt").string(), (tmp / "copy.txt").string()), "");
    // The times the source had when it was copied; the copy is not read before this, since
    // reading a file can move its access time on.
    struct stat copied;
    ASSERT_EQ(stat((tmp / "copy.txt").c_str(), &copied), 0);
    // The mask drops the file-type bits of st_mode, so only the permission bits 0640 are compared.
    EXPECT_EQ(copied.st_mode & 07777, 0640u);
    EXPECT_EQ(copied.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(copied.st_atim.tv_nsec, 123);
    EXPECT_EQ(copied.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(copied.st_mtim.tv_nsec, 456);
    EXPECT_EQ(read_bytes(tmp / "copy.txt"), std::string("data\0\xff", 6));
}

// An existing folder as dest receives the file under its own name. An existing file as dest is
// overwritten with the source's bytes.
TEST(backup_test, file_goes_into_an_existing_folder_replacing_its_namesake) {
    TempDir tmp;
    write_bytes(tmp / "f.txt", "new");
    write_bytes(tmp / "dest/f.txt", "old");
    write_bytes(tmp / "other.txt", "old");
    EXPECT_EQ(backup_stderr((tmp / "f.txt").string(), (tmp / "dest").string()), "");
    EXPECT_EQ(read_bytes(tmp / "dest/f.txt"), "new");
    EXPECT_EQ(backup_stderr((tmp / "f.txt").string(), (tmp / "other.txt").string()), "");
    EXPECT_EQ(read_bytes(tmp / "other.txt"), "new");
    // A copy onto itself must not empty the file.
    EXPECT_TRUE(is_failure_line(backup_stderr((tmp / "f.txt").string(), (tmp / "f.txt").string())));
    EXPECT_EQ(read_bytes(tmp / "f.txt"), "new");
}

// Backs up a folder to a dest that does not exist yet. The links lf and ld point at a file and at
// a folder outside the tree.
TEST(backup_test, folder_tree_is_copied_with_links_followed) {
    TempDir tmp;
    const fs::path src = tmp / "src";
    write_bytes(src / "a.txt", "a");
    write_bytes(src / "sub/b.txt", "b");
    write_bytes(tmp / "outside/c.txt", "c");
    fs::create_symlink(src / "a.txt", src / "lf");
    fs::create_directory_symlink(tmp / "outside", src / "ld");
    ASSERT_EQ(chmod((src / "sub").c_str(), 0750), 0);
    set_times(src / "sub", 1000000000, 1100000000);
    EXPECT_EQ(backup_stderr(src.string(), (tmp / "dest").string()), "");
    // Without a trailing separator, the folder lands at dest/<source name>, and dest is created
    // first.
    const fs::path copy = tmp / "dest/src";
    EXPECT_EQ(entries_of(copy), (std::set<std::string>{"a.txt", "sub", "lf", "ld"}));
    EXPECT_EQ(read_bytes(copy / "sub/b.txt"), "b");
    // Followed links become a plain file and a plain folder with the target's content.
    EXPECT_FALSE(fs::is_symlink(copy / "lf"));
    EXPECT_EQ(read_bytes(copy / "lf"), "a");
    EXPECT_FALSE(fs::is_symlink(copy / "ld"));
    EXPECT_EQ(read_bytes(copy / "ld/c.txt"), "c");
    // sub's mode 0750 and the times set above are carried over to the copied folder.
    expect_same_metadata(src / "sub", copy / "sub");
}

// The target dest/src already exists. The failure line is written and keep.txt stays its only
// entry, so a.txt was never copied into it.
TEST(backup_test, existing_target_folder_fails_before_copying) {
    TempDir tmp;
    write_bytes(tmp / "src/a.txt", "a");
    write_bytes(tmp / "dest/src/keep.txt", "keep");
    EXPECT_TRUE(is_failure_line(backup_stderr((tmp / "src").string(), (tmp / "dest").string())));
    EXPECT_EQ(entries_of(tmp / "dest/src"), std::set<std::string>{"keep.txt"});
}

// With a trailing "/", dest itself is the target, not dest/src.
TEST(backup_test, trailing_separator_targets_dest_itself) {
    TempDir tmp;
    write_bytes(tmp / "src/a.txt", "a");
    fs::create_directory(tmp / "taken");
    const std::string src = (tmp / "src").string() + "/";
    // An existing dest fails and stays empty.
    EXPECT_TRUE(is_failure_line(backup_stderr(src, (tmp / "taken").string())));
    EXPECT_TRUE(entries_of(tmp / "taken").empty());
    // A missing dest is created together with its missing parent "fresh".
    EXPECT_EQ(backup_stderr(src, (tmp / "fresh/deeper").string()), "");
    EXPECT_EQ(read_bytes(tmp / "fresh/deeper/a.txt"), "a");
}

// Neither a missing path nor a FIFO counts as an error. Both give empty standard error and put
// nothing in dest.
TEST(backup_test, source_that_is_neither_file_nor_folder_copies_nothing) {
    TempDir tmp;
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0644), 0);
    fs::create_directory(tmp / "dest");
    EXPECT_EQ(backup_stderr((tmp / "missing").string(), (tmp / "dest").string()), "");
    EXPECT_EQ(backup_stderr((tmp / "fifo").string(), (tmp / "dest").string()), "");
    EXPECT_TRUE(entries_of(tmp / "dest").empty());
}

// A broken link and a FIFO deep in the tree are both named in the one failure line. Every readable
// entry is still copied.
TEST(backup_test, entry_errors_are_collected_into_one_failure) {
    TempDir tmp;
    const fs::path src = tmp / "src";
    write_bytes(src / "a.txt", "a");
    write_bytes(src / "sub/b.txt", "b");
    fs::create_symlink(tmp / "nowhere", src / "broken");
    ASSERT_EQ(mkfifo((src / "sub/fifo").c_str(), 0644), 0);
    const std::string err = backup_stderr(src.string(), (tmp / "dest").string());
    EXPECT_TRUE(is_failure_line(err)) << err;
    EXPECT_NE(err.find("broken"), std::string::npos) << err;
    EXPECT_NE(err.find("fifo"), std::string::npos) << err;
    EXPECT_EQ(read_bytes(tmp / "dest/src/a.txt"), "a");
    EXPECT_EQ(read_bytes(tmp / "dest/src/sub/b.txt"), "b");
}

// A link to the source folder itself is reported by name in the failure. The copy keeps only
// a.txt, so the loop is not entered.
TEST(backup_test, link_back_to_an_enclosing_folder_is_not_followed) {
    TempDir tmp;
    const fs::path src = tmp / "src";
    write_bytes(src / "a.txt", "a");
    fs::create_directory_symlink(src, src / "loop");
    const std::string err = backup_stderr(src.string(), (tmp / "dest").string());
    EXPECT_TRUE(is_failure_line(err)) << err;
    EXPECT_NE(err.find("loop"), std::string::npos) << err;
    EXPECT_EQ(entries_of(tmp / "dest/src"), std::set<std::string>{"a.txt"});
}

}  // namespace
}  // namespace varnel
