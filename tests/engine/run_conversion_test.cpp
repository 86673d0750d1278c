// Whole conversions and saves on hostile trees and files: link loops, very deep trees, a huge
// line, names that are not UTF-8, files that vanish, and a disk that fills up part-way.
// (A FIFO or a broken link named x.nvgt and an infos.txt that is a folder are covered beside
// the pass they hit: rewrite_test, convert_tree_test, replacements_test.)
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/app_log.h"
#include "engine/errors.h"
#include "engine/rename.h"
#include "engine/rewrite.h"
#include "engine/run_conversion.h"
#include "engine/safe_write.h"
#include "engine/settings.h"
#include "engine/text_file.h"
#include "tests/engine/test_support.h"

namespace fs = std::filesystem;

namespace varnel {
namespace {

using test::read_bytes;
using test::RecordingLogger;
using test::TempDir;
using test::write_bytes;

std::string repeat(std::string_view text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

// Every entry under folder (links not followed) with the bytes of each file, "<dir>" for a
// folder and "-> target" for a link.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder);
         it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(folder).string();
        if (it->is_symlink())
            out[name] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[name] = "<dir>";
        else
            out[name] = read_bytes(it->path());
    }
    return out;
}

TEST(run_conversion_test, link_loops_in_the_tree_are_never_entered) {
    TempDir work;
    const fs::path top = work / "top";
    write_bytes(top / "x.bgt", "cat\n");
    write_bytes(top / "a/b/y.bgt", "cat cat\n");
    fs::create_directory_symlink("../..", top / "a/b/up");  // back to top
    fs::create_directory_symlink(".", top / "a/self");      // to itself
    fs::create_directory_symlink("loop2", top / "loop1");   // two links that lead to each other
    fs::create_directory_symlink("loop1", top / "loop2");
    write_bytes(work / "infos.txt", "a=cat b=dog\n");
    test::ScopedCwd cwd(work.path());
    RecordingLogger log;

    const ConversionResult result = run_conversion(top.string(), "infos.txt", log);
    EXPECT_EQ(result.outcome, ConversionOutcome::complete);
    EXPECT_EQ(result.renamed_count, 2u);
    EXPECT_EQ(result.totals, (ConversionTotals{2, 2, 3}));
    EXPECT_EQ(snapshot(top), (std::map<std::string, std::string>{
                                 {"x.nvgt", "dog\n"},
                                 {"a", "<dir>"},
                                 {"a/b", "<dir>"},
                                 {"a/b/y.nvgt", "dog dog\n"},
                                 {"a/b/up", "-> ../.."},
                                 {"a/self", "-> ."},
                                 {"loop1", "-> loop2"},
                                 {"loop2", "-> loop1"},
                             }));
}

// A conversion holds the picked folder for its whole length: a second one that meets it ends
// with an error naming the folder before it renames or writes anything.
TEST(run_conversion_test, a_second_conversion_of_the_same_folder_stops_before_changing_anything) {
    TempDir work;
    const fs::path top = work / "top";
    write_bytes(top / "x.bgt", "cat\n");
    write_bytes(top / "y.nvgt", "cat\r\n");
    write_bytes(work / "infos.txt", "a=cat b=dog\n");
    const std::string infos = (work / "infos.txt").string();
    {
        // The first conversion, as another window or convert_tree holds it.
        const int held = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        RecordingLogger log;
        try {
            run_conversion(top.string(), infos, log);
            ADD_FAILURE() << "no error";
        } catch (const FileError& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot convert '" + top.string() +
                                                 "': another conversion of this folder is running");
        }
        close(held);
        EXPECT_TRUE(log.lines.empty());
        EXPECT_EQ(snapshot(top),
                  (std::map<std::string, std::string>{{"x.bgt", "cat\n"}, {"y.nvgt", "cat\r\n"}}));
    }
    // Once the first has ended, the folder is free again, also after a conversion of its own.
    for (int run = 0; run < 2; ++run) {
        RecordingLogger log;
        write_bytes(top / ("z" + std::to_string(run) + ".bgt"), "cat\n");
        EXPECT_EQ(run_conversion(top.string(), infos, log).outcome, ConversionOutcome::complete);
    }
}

// Opens the folder depth levels below top (through "d" at each level) without naming a long
// path; -1 when it cannot.
int open_at_depth(const fs::path& top, int depth) {
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth && fd >= 0; ++i) {
        const int child = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = child;
    }
    return fd;
}

// Builds top/d/d/... depth levels deep, with x.bgt holding "cat\n" at the given depths.
void make_deep_tree(const fs::path& top, int depth, const std::vector<int>& file_depths) {
    fs::create_directory(top);
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int level = 0; level <= depth; ++level) {
        if (std::find(file_depths.begin(), file_depths.end(), level) != file_depths.end()) {
            const int file = openat(fd, "x.bgt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(file, 0);
            ASSERT_EQ(write(file, "cat\n", 4), 4);
            close(file);
        }
        if (level == depth) break;
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
        const int child = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        ASSERT_GE(child, 0);
        fd = child;
    }
    close(fd);
}

// The names in the folder at that depth and the content of its x.* file.
std::pair<std::vector<std::string>, std::string> deep_folder(const fs::path& top, int depth) {
    const int fd = open_at_depth(top, depth);
    if (fd < 0) return {{"cannot open"}, ""};
    std::vector<std::string> names;
    std::string content;
    for (const char* name : {"x.bgt", "x.nvgt"}) {
        const int file = openat(fd, name, O_RDONLY | O_CLOEXEC);
        if (file < 0) continue;
        names.push_back(name);
        char buffer[64];
        const ssize_t n = read(file, buffer, sizeof buffer);
        if (n > 0) content.assign(buffer, static_cast<std::size_t>(n));
        close(file);
    }
    close(fd);
    return {names, content};
}

// Removes it level by level: each step lifts the second level up one, so no path grows long.
void remove_deep_tree(const fs::path& top) {
    const int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (;;) {
        const int d = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d < 0) break;
        for (const char* name : {"x.bgt", "x.nvgt"})
            unlinkat(d, name, 0);
        close(d);
        if (renameat(fd, "d/d", fd, "next") != 0) {
            ASSERT_EQ(unlinkat(fd, "d", AT_REMOVEDIR), 0);
            break;
        }
        ASSERT_EQ(unlinkat(fd, "d", AT_REMOVEDIR), 0);
        ASSERT_EQ(renameat(fd, "next", fd, "d"), 0);
    }
    close(fd);
    fs::remove_all(top);
}

// A tree 10,000 folders deep goes through a whole conversion without a crash. The walk lists a
// folder by its path, so folders whose path reaches PATH_MAX cannot be listed and are skipped
// like any folder that cannot be listed, with all below them; a file in the deepest listed
// folder whose own path is too long fails its rename, which is logged, and the pass goes on.
TEST(run_conversion_test, tree_ten_thousand_folders_deep_is_converted_where_paths_can_be_named) {
    TempDir work;
    const fs::path top = work / "deep";
    constexpr int depth = 10000;
    const int deepest_listed = static_cast<int>((PATH_MAX - 1 - top.string().size()) / 2);
    ASSERT_LT(deepest_listed, depth);
    make_deep_tree(top, depth, {0, 1000, deepest_listed, depth});
    write_bytes(work / "infos.txt", "a=cat b=dog\n");
    RecordingLogger log;

    const ConversionResult result =
        run_conversion(top.string(), (work / "infos.txt").string(), log);
    EXPECT_EQ(result.outcome, ConversionOutcome::complete);
    EXPECT_EQ(result.renamed_count, 2u);
    EXPECT_EQ(result.totals, (ConversionTotals{2, 2, 2}));
    using Folder = std::pair<std::vector<std::string>, std::string>;
    EXPECT_EQ(deep_folder(top, 0), (Folder{{"x.nvgt"}, "dog\n"}));
    EXPECT_EQ(deep_folder(top, 1000), (Folder{{"x.nvgt"}, "dog\n"}));
    EXPECT_EQ(deep_folder(top, deepest_listed), (Folder{{"x.bgt"}, "cat\n"}));
    EXPECT_EQ(deep_folder(top, depth), (Folder{{"x.bgt"}, "cat\n"}));
    int failed = 0;
    for (const std::string& line : log.lines) {
        if (line.starts_with("ERROR: Rename failed: ")) {
            ++failed;
            EXPECT_NE(line.find(error_text(ENAMETOOLONG)), std::string::npos) << line.substr(0, 80);
        }
    }
    EXPECT_EQ(failed, 1);
    remove_deep_tree(top);
}

// One line of 100 MB is converted in one piece; the pass holds a few copies of it at most.
TEST(run_conversion_test, file_of_one_100_mb_line_is_converted) {
    TempDir work;
    constexpr std::size_t words = 25'000'000;  // "cat " is 4 bytes
    {
        const std::string text = repeat("cat ", words);
        write_bytes(work / "top/big.bgt", text);
    }
    write_bytes(work / "infos.txt", "a=cat b=dog\n");
    const std::string top = (work / "top").string();
    const std::string infos = (work / "infos.txt").string();
    EXPECT_TRUE(test::passed(test::check_in_child([&]() -> std::string {
        alarm(600);  // a pass that never ends fails the test instead of hanging it
        RecordingLogger log;
        const ConversionResult result = run_conversion(top, infos, log);
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const long peak_mb = usage.ru_maxrss / 1024;
        if (result.outcome != ConversionOutcome::complete || result.renamed_count != 1)
            return "the conversion did not complete with one file renamed";
        if (!(result.totals == ConversionTotals{1, 1, words}))
            return "totals " + std::to_string(result.totals.files_done) + ", " +
                   std::to_string(result.totals.lines_changed) + ", " +
                   std::to_string(result.totals.words_replaced);
        // Sanitizer builds keep freed memory in quarantine; the bound catches a runaway, not
        // a few copies.
        if (peak_mb > 2000) return "peak memory " + std::to_string(peak_mb) + " MB";
        return "";
    })));
    const std::string after = read_file_bytes((work / "top/big.nvgt").string());
    EXPECT_EQ(after.size(), words * 4);
    EXPECT_TRUE(after == repeat("dog ", words)) << "the rewritten line differs";
    EXPECT_FALSE(fs::exists(work / "top/big.bgt"));
}

// Names are bytes: one that is not UTF-8 is renamed and rewritten like any other. Its log
// records cannot be written to app.log as UTF-8 and are dropped, each with a report on stderr.
TEST(run_conversion_test, names_that_are_not_utf8_are_renamed_and_rewritten) {
    TempDir work;
    const fs::path top = work / "top";
    write_bytes(top / "caf\xE9.bgt", "cat\n");
    write_bytes(top / "\xFF\xFE/b\x80.bgt", "a cat\r\n");
    write_bytes(work / "infos.txt", "a=cat b=dog\n");
    ConversionResult result;
    testing::internal::CaptureStderr();
    {
        AppLog log((work / "app.log").string());
        result = run_conversion(top.string(), (work / "infos.txt").string(), log);
    }
    const std::string reports = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result.outcome, ConversionOutcome::complete);
    EXPECT_EQ(result.renamed_count, 2u);
    EXPECT_EQ(result.totals, (ConversionTotals{2, 2, 2}));
    EXPECT_EQ(snapshot(top), (std::map<std::string, std::string>{
                                 {"caf\xE9.nvgt", "dog\n"},
                                 {"\xFF\xFE", "<dir>"},
                                 {"\xFF\xFE/b\x80.nvgt", "a dog\n"},
                             }));
    // Two "Renamed: " and two "Updated: " records dropped; the table's record kept.
    const std::string log_text = read_bytes(work / "app.log");
    EXPECT_EQ(std::count(log_text.begin(), log_text.end(), '\n'), 1) << log_text;
    EXPECT_NE(log_text.find(" - INFO - Replacements loaded from: "), std::string::npos) << log_text;
    EXPECT_EQ(std::count(reports.begin(), reports.end(), '\n'), 4) << reports;
}

// Renames every other .bgt file of the folder named in the first "Renamed: " line, so those
// files vanish after their folder was listed and before their own turn.
class VanishingLogger : public RecordingLogger {
public:
    void info(std::string_view message) override {
        RecordingLogger::info(message);
        if (done_ || !message.starts_with("Renamed: ")) return;
        done_ = true;
        const std::string renamed(message.substr(9, message.find(" -> ") - 9));
        const fs::path folder = fs::path(renamed).parent_path();
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() == ".bgt" && entry.path() != renamed) {
                vanished.push_back(entry.path().string());
                fs::rename(entry.path(), entry.path().string() + ".gone");
            }
        }
    }
    std::vector<std::string> vanished;

private:
    bool done_ = false;
};

TEST(run_conversion_test, file_that_vanishes_after_listing_fails_its_rename_and_the_pass_goes_on) {
    TempDir work;
    const fs::path top = work / "top";
    for (const char* name : {"a.bgt", "b.bgt", "c.bgt", "sub/d.bgt"})
        write_bytes(top / name, "x");
    VanishingLogger log;
    EXPECT_EQ(rename_files(top.string(), log), 2u);
    ASSERT_EQ(log.vanished.size(), 2u);
    std::vector<std::string> failures;
    for (const std::string& line : log.lines)
        if (line.starts_with("ERROR: ")) failures.push_back(line);
    ASSERT_EQ(failures.size(), 2u);
    for (const std::string& path : log.vanished) {
        const std::string new_path = path.substr(0, path.size() - 4) + ".nvgt";
        const std::string want = "ERROR: Rename failed: " + error_text(ENOENT) + ": '" + path +
                                 "' -> '" + new_path + "'";
        EXPECT_NE(std::find(failures.begin(), failures.end(), want), failures.end()) << want;
        EXPECT_FALSE(fs::exists(new_path));
    }
    EXPECT_EQ(log.lines.back(), "INFO: Renamed: " + (top / "sub/d.bgt").string() + " -> " +
                                    (top / "sub/d.nvgt").string());
}

// --- A disk that fills up part-way ---------------------------------------------------------

// One way to run out of room, applied in a forked child before the save: a file-size limit, or
// a small tmpfs mounted over the folder and filled up.
enum class FullDisk { file_size_limit, full_tmpfs };

// What a save is given and must leave: the files before it, the action (which must throw), the
// error it must give for the named file, and the files after.
struct SaveCase {
    const char* name;
    std::map<std::string, std::string> before;
    std::function<void(const fs::path& folder)> save;
    std::string failing_file;
    std::map<std::string, std::string> after;
};

std::vector<SaveCase> save_cases() {
    const std::string old_lines = repeat("cat\n", 2000);       // 8,000 bytes; 12,000 with "horse"
    const std::string long_text = repeat("new text\n", 1500);  // 13,500 bytes
    const std::string old_settings = "{\"create_backups\": false}";
    return {
        {"rewrite pass",
         // One taken file per level keeps the walk's order fixed: 1 is written, 2 cannot grow,
         // 3 is never touched.
         {{"1.nvgt", "cat\n"},
          {"d", "<dir>"},
          {"d/2.nvgt", old_lines},
          {"d/d", "<dir>"},
          {"d/d/3.nvgt", "cat\n"}},
         [](const fs::path& folder) {
             ReplacementTable table;
             table.set("cat", "horse");
             RecordingLogger log;
             process_files(folder.string(), table, log, "\n");
         },
         "d/2.nvgt",
         {{"1.nvgt", "horse\n"},
          {"d", "<dir>"},
          {"d/2.nvgt", old_lines},
          {"d/d", "<dir>"},
          {"d/d/3.nvgt", "cat\n"}}},
        {"settings save",
         {{"settings.json", old_settings}},
         [](const fs::path& folder) {
             test::ScopedCwd cwd(folder);
             Settings settings = load_settings();
             settings.as_object().set("notes", Json::string(std::u32string(13000, U'x')));
             save_settings(settings);
         },
         "settings.json",
         {{"settings.json", old_settings}}},
        {"editor save",
         {{"a.nvgt", old_lines}},
         [long_text](const fs::path& folder) {
             write_file_whole((folder / "a.nvgt").string(), long_text);
         },
         "a.nvgt",
         {{"a.nvgt", old_lines}}},
    };
}

// Fills the file system of folder until no block is left.
bool fill_up(const fs::path& folder) {
    const int fd = open((folder / ".filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    const bool full = errno == ENOSPC;
    close(fd);
    return full;
}

// What the child that mounts a tmpfs says where no mount is allowed.
constexpr std::string_view NO_MOUNT = "no tmpfs can be mounted here";

// The body of the child: empty when the save failed as it must and left the files as they must
// be, else what went wrong.
std::string save_on_a_full_disk(const SaveCase& c, const fs::path& folder, FullDisk how) {
    int want_error = EFBIG;
    std::map<std::string, std::string> after = c.after;
    if (how == FullDisk::full_tmpfs) {
        // A mount of our own, seen by this child only and gone with it.
        if (unshare(CLONE_NEWNS) != 0) return std::string(NO_MOUNT);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string(NO_MOUNT);
        if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0)
            return std::string(NO_MOUNT);
        want_error = ENOSPC;
        after[".filler"] = "";  // not compared: see below
    }
    for (const auto& [name, bytes] : c.before) {
        if (bytes == "<dir>")
            fs::create_directory(folder / name);
        else
            write_bytes(folder / name, bytes);
    }
    if (how == FullDisk::full_tmpfs) {
        if (!fill_up(folder)) return "the tmpfs could not be filled up";
    } else {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{10000, 10000};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
    }

    const std::string failure =
        test::file_error_mismatch([&] { c.save(folder); }, want_error, c.failing_file);
    if (!failure.empty()) return failure;
    std::map<std::string, std::string> now = snapshot(folder);
    if (how == FullDisk::full_tmpfs) now[".filler"] = "";
    if (now == after) return "";
    std::string held = "the folder holds:";
    for (const auto& [name, bytes] : now)
        held += " " + name + " (" + std::to_string(bytes.size()) + " bytes)";
    return held;
}

// A save that runs out of room reaches its caller as an error, every file holds its old or its
// new content, and nothing else is left in the folder.
TEST(run_conversion_test, full_disk_during_a_save_leaves_old_or_new_content_and_no_stray_file) {
    for (const FullDisk how : {FullDisk::file_size_limit, FullDisk::full_tmpfs}) {
        for (const SaveCase& c : save_cases()) {
            SCOPED_TRACE(std::string(c.name) +
                         (how == FullDisk::full_tmpfs ? " on a full tmpfs" : " past RLIMIT_FSIZE"));
            TempDir work;
            const test::ChildOutcome outcome =
                test::check_in_child([&] { return save_on_a_full_disk(c, work.path(), how); });
            if (outcome.failure == NO_MOUNT) {
                // Mounting needs privileges that not every machine gives; the file-size limit
                // still runs everywhere.
                std::fprintf(stderr, "no tmpfs can be mounted here: that half is left out\n");
                continue;
            }
            EXPECT_TRUE(test::passed(outcome));
        }
    }
}

}  // namespace
}  // namespace varnel
