#include "engine/safe_write.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/errors.h"
#include "engine/link_target.h"
#include "tests/engine/test_support.h"

namespace fs = std::filesystem;

namespace varnel {
namespace {

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct stat stat_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
}

// work/a.nvgt under dir, holding content, in a folder that belongs to nobody with the file.
fs::path file_in_a_folder_of_nobodys(const test::TempDir& dir, std::string_view content) {
    const fs::path file = dir / "work" / "a.nvgt";
    test::write_bytes(file, content);
    test::give_to_nobody(file.parent_path());
    return file;
}

// The error text of write_file_whole, or "" when it succeeded.
std::string write_error(const fs::path& path, std::string_view bytes) {
    try {
        write_file_whole(path.string(), bytes);
    } catch (const FileError& error) {
        return error.what();
    }
    return "";
}

// Writes through write_file_whole in a child whose file-size limit is `limit` bytes, with SIGXFSZ
// left at its default action (which would end the child). Passes when the write failed with
// EFBIG, the child survived and SIGXFSZ is neither pending nor left blocked. With old, the
// caller's copy of the old content is handed over.
test::ChildOutcome write_under_size_limit(const fs::path& path, const std::string& bytes,
                                          rlim_t limit, const std::string* old = nullptr) {
    return test::check_in_child([&]() -> std::string {
        const rlimit size_limit{limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &size_limit) != 0)
            return std::string("cannot limit the file size: ") + std::strerror(errno);
        try {
            if (old != nullptr)
                write_file_whole(path.string(), bytes, *old);
            else
                write_file_whole(path.string(), bytes);
            return "the write went through";
        } catch (const FileError& error) {
            if (error.code() != EFBIG)
                return "error number " + std::to_string(error.code()) + " where EFBIG was " +
                       "expected: " + error.what();
        }
        sigset_t pending;
        sigset_t mask;
        if (sigpending(&pending) != 0) return "sigpending failed";
        if (sigismember(&pending, SIGXFSZ)) return "SIGXFSZ is left pending";
        if (sigprocmask(SIG_SETMASK, nullptr, &mask) != 0) return "sigprocmask failed";
        if (sigismember(&mask, SIGXFSZ)) return "SIGXFSZ is left blocked";
        return "";
    });
}

// In a child running as root: becomes nobody but keeps the right to give files away
// (CAP_CHOWN), as a service granted that one capability would. Empty, or what failed.
std::string become_nobody_who_may_chown() {
    const passwd* pw = getpwnam("nobody");
    if (pw == nullptr) return "no user nobody";
    if (prctl(PR_SET_KEEPCAPS, 1) != 0 || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 ||
        setuid(pw->pw_uid) != 0)
        return "cannot become nobody";
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    data[0].effective = data[0].permitted = 1u << CAP_CHOWN;
    if (syscall(SYS_capset, &header, data) != 0)
        return std::string("cannot keep CAP_CHOWN: ") + std::strerror(errno);
    return "";
}

// A user extended attribute, or "" when the file has none of that name.
std::string attribute(const fs::path& path, const char* name) {
    char value[64] = {};
    const ssize_t size = ::getxattr(path.c_str(), name, value, sizeof value);
    return size < 0 ? "" : std::string(value, static_cast<std::size_t>(size));
}

TEST(safe_write_test, replaces_content_whether_it_grows_shrinks_or_empties) {
    test::TempDir dir;
    const fs::path file = dir / "a.nvgt";
    const struct {
        std::string before;
        std::string after;
    } cases[] = {
        {"short", "a much longer content\nwith two lines\n"},
        {"a much longer content\nwith two lines\n", "x"},
        {"some text", ""},
        {"", "from empty"},
        {std::string(300000, 'a'), std::string(200000, 'b')},
    };
    for (const auto& c : cases) {
        test::write_bytes(file, c.before);
        write_file_whole(file.string(), c.after);
        EXPECT_EQ(test::read_bytes(file), c.after);
    }
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"a.nvgt"});
}

TEST(safe_write_test, creates_a_missing_file) {
    test::TempDir dir;
    write_file_whole((dir / "new.json").string(), "{}");
    EXPECT_EQ(test::read_bytes(dir / "new.json"), "{}");
    EXPECT_TRUE(fs::is_regular_file(dir / "new.json"));
}

TEST(safe_write_test, follows_a_symbolic_link_and_keeps_the_link) {
    test::TempDir dir;
    test::write_bytes(dir / "target.txt", "old");
    fs::create_symlink("target.txt", dir / "link.txt");
    struct stat link_before {};
    ASSERT_EQ(::lstat((dir / "link.txt").c_str(), &link_before), 0);
    write_file_whole((dir / "link.txt").string(), "new content");
    EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
    EXPECT_EQ(fs::read_symlink(dir / "link.txt"), "target.txt");
    struct stat link_after {};
    ASSERT_EQ(::lstat((dir / "link.txt").c_str(), &link_after), 0);
    EXPECT_EQ(link_after.st_ino, link_before.st_ino);
    EXPECT_EQ(test::read_bytes(dir / "target.txt"), "new content");
    // A link through links, one of them relative to a folder of its own.
    fs::create_directory(dir / "sub");
    fs::create_symlink("../link.txt", dir / "sub/second.txt");
    write_file_whole((dir / "sub/second.txt").string(), "third");
    EXPECT_TRUE(fs::is_symlink(dir / "sub/second.txt"));
    EXPECT_EQ(test::read_bytes(dir / "target.txt"), "third");
    EXPECT_EQ(entries(dir / "sub"), std::vector<std::string>{"second.txt"});

    // A link whose target is missing: the target is created.
    fs::create_symlink("missing.txt", dir / "dangling.txt");
    write_file_whole((dir / "dangling.txt").string(), "made");
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.txt"));
    EXPECT_EQ(test::read_bytes(dir / "missing.txt"), "made");
}

// A file system may fail to read a link that lstat showed, or give a target longer than the
// link's size said (some report 0; the link may change between the calls). Neither may leave the
// link's own path as the file to replace: a rename would put a file where the link was.
TEST(safe_write_test, a_link_that_cannot_be_read_fails_and_a_long_target_is_read_whole) {
    test::TempDir dir;
    test::write_bytes(dir / "t.nvgt", "old");
    fs::create_symlink("t.nvgt", dir / "l.nvgt");
    const std::string link = (dir / "l.nvgt").string();

    EXPECT_TRUE(test::throws_file_error(
        [&] {
            resolve_links(link, [](const char*, char*, std::size_t) -> ssize_t {
                errno = EIO;
                return -1;
            });
        },
        EIO, link));

    // A target of 300 bytes where the link's size says 6: read whole, it leads to t.nvgt.
    static const std::string long_target = [] {
        std::string target;
        while (target.size() < 294)
            target += "./";
        return target + "t.nvgt";
    }();
    const LinkTarget resolved =
        resolve_links(link, [](const char*, char* buffer, std::size_t size) -> ssize_t {
            const std::size_t length = std::min(size, long_target.size());
            long_target.copy(buffer, length);
            return static_cast<ssize_t>(length);
        });
    EXPECT_EQ(resolved.path, dir.str() + "/" + long_target);
    ASSERT_TRUE(resolved.found);
    EXPECT_EQ(resolved.info.st_ino, stat_of(dir / "t.nvgt").st_ino);
}

TEST(safe_write_test, keeps_the_files_identity_owner_and_permission_bits) {
    test::TempDir dir;
    const fs::path file = dir / "a.nvgt";
    test::write_bytes(file, "old content");
    fs::create_hard_link(file, dir / "other-name.nvgt");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    if (test::running_as_root()) test::give_to_nobody(file);
    const struct stat before = stat_of(file);

    write_file_whole(file.string(), "new");

    const struct stat after = stat_of(file);
    EXPECT_EQ(test::read_bytes(dir / "other-name.nvgt"), "new");
    EXPECT_EQ(after.st_ino, before.st_ino);  // written in place: both names see the new content
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(stat_of(dir / "other-name.nvgt").st_ino, before.st_ino);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"a.nvgt", "other-name.nvgt"}));
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
}

// A file with one name is replaced by a rename: a new inode that keeps the mode bits, owner,
// group and extended attributes, and nothing else left in the folder.
TEST(safe_write_test, a_file_replaced_by_a_rename_keeps_what_a_user_sees_of_it) {
    test::TempDir dir;
    const fs::path file = dir / "a.nvgt";
    test::write_bytes(file, "old content");
    ASSERT_EQ(::chmod(file.c_str(), 0751), 0);
    const bool attributes = ::setxattr(file.c_str(), "user.varnel.note", "kept", 4, 0) == 0;
    if (test::running_as_root()) test::give_to_nobody(file);
    const struct stat before = stat_of(file);

    write_file_whole(file.string(), "new");

    const struct stat after = stat_of(file);
    EXPECT_EQ(test::read_bytes(file), "new");
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0751u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    if (attributes) {
        char value[16] = {};
        EXPECT_EQ(::getxattr(file.c_str(), "user.varnel.note", value, sizeof value), 4);
        EXPECT_EQ(std::string(value), "kept");
    }
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"a.nvgt"});
}

// A file of another owner, which the process may write but not give back to that owner, is
// written in place and keeps its owner.
TEST(safe_write_test, a_file_whose_owner_cannot_be_given_back_is_written_in_place) {
    if (!test::running_as_root()) GTEST_SKIP() << "needs root to hand the folder to nobody";
    test::TempDir dir;
    const fs::path file = file_in_a_folder_of_nobodys(dir, "old content of root's");
    const fs::path folder = file.parent_path();
    ASSERT_EQ(::lchown(file.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    const struct stat before = stat_of(file);

    EXPECT_TRUE(test::passed(test::check_in_child(
        [&] {
            write_file_whole(file.string(), "new");
            return std::string();
        },
        /*as_nobody=*/true)));
    const struct stat after = stat_of(file);
    EXPECT_EQ(test::read_bytes(file), "new");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(after.st_mode & 07777, 0666u);
    EXPECT_EQ(entries(folder), std::vector<std::string>{"a.nvgt"});
}

TEST(safe_write_test, rewrites_a_writable_file_in_a_folder_where_nothing_can_be_created) {
    if (!test::running_as_root()) GTEST_SKIP() << "needs root to hand the folder to nobody";
    test::TempDir dir;
    const fs::path folder = dir / "locked";
    test::write_bytes(folder / "a.nvgt", "old content that is long");
    test::give_to_nobody(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    const struct stat before = stat_of(folder / "a.nvgt");

    EXPECT_TRUE(test::passed(test::check_in_child(
        [&] {
            write_file_whole((folder / "a.nvgt").string(), "new");
            return std::string();
        },
        /*as_nobody=*/true)));
    EXPECT_EQ(test::read_bytes(folder / "a.nvgt"), "new");
    EXPECT_EQ(entries(folder), std::vector<std::string>{"a.nvgt"});
    EXPECT_EQ(stat_of(folder / "a.nvgt").st_ino, before.st_ino);  // written in place
}

TEST(safe_write_test, a_read_only_file_fails_before_anything_changes) {
    if (!test::running_as_root()) GTEST_SKIP() << "needs root to hand the folder to nobody";
    test::TempDir dir;
    const fs::path file = file_in_a_folder_of_nobodys(dir, "old content");
    const fs::path folder = file.parent_path();
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);

    EXPECT_TRUE(test::passed(test::check_in_child(
        [&] {
            return test::text_mismatch(
                "the error", write_error(file, "new"),
                "Cannot open for writing '" + file.string() + "': Permission denied");
        },
        /*as_nobody=*/true)));
    EXPECT_EQ(test::read_bytes(file), "old content");
    EXPECT_EQ(entries(folder), std::vector<std::string>{"a.nvgt"});
}

TEST(safe_write_test, refuses_what_is_not_a_regular_file) {
    test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    fs::create_directory(dir / "folder");
    // In a child with an alarm: a write that opened the FIFO would block for ever.
    EXPECT_TRUE(test::passed(test::check_in_child([&] {
        alarm(10);
        return test::text_mismatch(
            "the error", write_error(dir / "pipe", "x"),
            "Cannot write '" + (dir / "pipe").string() + "': not a regular file");
    })));
    EXPECT_EQ(write_error(dir / "folder", "x"),
              "Cannot open for writing '" + (dir / "folder").string() + "': Is a directory");
}

// The new size is reserved first, so a file-size limit stops the write before a byte changes;
// a file that did not exist is not left behind empty.
TEST(safe_write_test, a_write_beyond_the_file_size_limit_leaves_the_old_content) {
    test::TempDir dir;
    const fs::path file = dir / "settings.json";
    const std::string old_content = "{\n    \"create_backups\": false\n}";
    test::write_bytes(file, old_content);

    EXPECT_TRUE(test::passed(write_under_size_limit(file, std::string(5000, 'x'), 40)));
    EXPECT_EQ(test::read_bytes(file), old_content);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"settings.json"});

    EXPECT_TRUE(
        test::passed(write_under_size_limit(dir / "missing.json", std::string(5000, 'x'), 40)));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"settings.json"});

    // Through a link whose target is missing: the target the write made is removed again.
    fs::create_symlink("target.json", dir / "link.json");
    EXPECT_TRUE(
        test::passed(write_under_size_limit(dir / "link.json", std::string(5000, 'x'), 40)));
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"link.json", "settings.json"}));
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
}

// A size limit below the old size stops the write part-way: a file with one name keeps its old
// content because the temporary file is dropped, a hard-linked one (written in place) because the
// bytes already written are put back.
TEST(safe_write_test, a_write_that_fails_part_way_puts_the_old_content_back) {
    for (const bool hard_linked : {false, true}) {
        SCOPED_TRACE(hard_linked ? "hard-linked, in place" : "one name, through a rename");
        test::TempDir dir;
        const fs::path file = dir / "a.nvgt";
        std::string old_content;
        for (int i = 0; i < 10000; ++i)
            old_content += "line " + std::to_string(i) + "\n";
        test::write_bytes(file, old_content);
        std::vector<std::string> names{"a.nvgt"};
        if (hard_linked) {
            fs::create_hard_link(file, dir / "b.nvgt");
            names.push_back("b.nvgt");
        }

        EXPECT_TRUE(test::passed(
            write_under_size_limit(file, std::string(old_content.size() / 2, 'n'), 4096)));
        EXPECT_EQ(test::read_bytes(file), old_content);
        EXPECT_EQ(entries(dir.path()), names);

        // The caller's copy is what goes back; a copy whose size no longer matches the file is
        // stale, and the file's own content is read and put back instead.
        EXPECT_TRUE(test::passed(write_under_size_limit(
            file, std::string(old_content.size() / 2, 'n'), 4096, &old_content)));
        EXPECT_EQ(test::read_bytes(file), old_content);
        const std::string stale = old_content.substr(0, old_content.size() - 1);
        EXPECT_TRUE(test::passed(
            write_under_size_limit(file, std::string(old_content.size() / 2, 'n'), 4096, &stale)));
        EXPECT_EQ(test::read_bytes(file), old_content);
        EXPECT_EQ(entries(dir.path()), names);
    }
}

// In a folder where only owners may remove files, another user's file cannot be replaced by a
// rename even by a process that can give the new file that user (CAP_CHOWN): it is written in
// place, and nothing is left beside it.
TEST(safe_write_test, another_users_file_in_a_sticky_folder_is_written_in_place) {
    if (!test::running_as_root()) GTEST_SKIP() << "needs root to drop to nobody with CAP_CHOWN";
    test::TempDir dir;
    const fs::path folder = dir / "shared";
    const fs::path file = folder / "a.nvgt";
    test::write_bytes(file, "old content of root's");
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    const struct stat before = stat_of(file);

    EXPECT_TRUE(test::passed(test::check_in_child([&] {
        if (std::string failure = become_nobody_who_may_chown(); !failure.empty()) return failure;
        ::umask(0);  // the new file would need no change of mode, which nobody may not make
        return write_error(file, "new");
    })));
    EXPECT_EQ(test::read_bytes(file), "new");
    EXPECT_EQ(stat_of(file).st_ino, before.st_ino);
    EXPECT_EQ(stat_of(file).st_uid, 0u);
    EXPECT_EQ(entries(folder), std::vector<std::string>{"a.nvgt"});
}

// A folder's default ACL gives every new file an ACL of its own. A file that had none must not
// get one by being replaced, while its own attributes stay.
TEST(safe_write_test, the_new_file_carries_no_attribute_the_old_one_lacked) {
    test::TempDir dir;
    const fs::path file = dir / "a.nvgt";
    test::write_bytes(file, "old");
    if (::setxattr(file.c_str(), "user.varnel.note", "kept", 4, 0) != 0)
        GTEST_SKIP() << "no user extended attributes where the tests run: " << std::strerror(errno);
    // The binary form of "default:user::rw-, user:65534:r--, group::r--, mask::rw-, other::r--".
    struct Entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    struct {
        std::uint32_t version = 2;
        Entry entries[5] = {
            {0x01, 6, ~0u}, {0x02, 4, 65534}, {0x04, 4, ~0u}, {0x10, 6, ~0u}, {0x20, 4, ~0u}};
    } acl;
    if (::setxattr(dir.path().c_str(), "system.posix_acl_default", &acl, sizeof acl, 0) != 0)
        GTEST_SKIP() << "no ACLs where the tests run: " << std::strerror(errno);
    ASSERT_LT(::getxattr(file.c_str(), "system.posix_acl_access", nullptr, 0), 0);

    write_file_whole(file.string(), "new");

    EXPECT_EQ(test::read_bytes(file), "new");
    EXPECT_LT(::getxattr(file.c_str(), "system.posix_acl_access", nullptr, 0), 0)
        << "the new file has the ACL the folder gives new files";
    EXPECT_EQ(attribute(file, "user.varnel.note"), "kept");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"a.nvgt"});
}

// A batch whose waiting files hold every descriptor the process may have puts them in place and
// goes on, instead of failing the next file: whether the file exists (its temporary file finds no
// descriptor) or is new (its own open finds none).
TEST(safe_write_test, a_batch_out_of_descriptors_puts_the_waiting_files_in_place_and_goes_on) {
#if defined(__SANITIZE_ADDRESS__)
    // UndefinedBehaviorSanitizer's check of a dynamic type opens a pipe, and with no descriptor
    // left it reports the object as invalid.
    GTEST_SKIP() << "not under the sanitizers, which need descriptors of their own";
#endif
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "files that exist" : "new files");
        test::TempDir dir;
        constexpr int count = 60;
        const auto name = [&](int i) { return dir / ("f" + std::to_string(i) + ".nvgt"); };
        for (int i = 0; existing && i < count; ++i)
            test::write_bytes(name(i), "old");
        EXPECT_TRUE(test::passed(test::check_in_child([&]() -> std::string {
            // New descriptors take the lowest free numbers: the open ones and 16 more fit.
            rlim_t open = 0;
            for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
                ++open;
            const rlimit limit{open + 16, open + 16};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return "cannot limit the descriptors";
            int done = 0;
            try {
                ReplaceBatch batch(1000);
                for (int i = 0; i < count; ++i)
                    batch.replace(name(i).string(), "content " + std::to_string(i), nullptr,
                                  [&] { ++done; });
                batch.finish();
            } catch (const FileError& error) {
                return error.what();
            }
            return done == count ? "" : std::to_string(done) + " files reported in place";
        })));
        ASSERT_EQ(entries(dir.path()).size(), std::size_t{count});
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(test::read_bytes(name(i)), "content " + std::to_string(i));
    }
}

}  // namespace
}  // namespace varnel
