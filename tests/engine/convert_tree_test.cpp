// Runs the convert_tree tool on small trees and checks its outcome line, its files and its log.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/rename.h"
#include "engine/replacements.h"
#include "engine/rewrite.h"
#include "tests/engine/test_support.h"

namespace fs = std::filesystem;

namespace varnel {
namespace {

using test::read_bytes;
using test::RecordingLogger;
using test::TempDir;
using test::write_bytes;

// status holds the exit code, 128 + signal, or -1 when the tool could not be started. out and err
// are the bytes of its standard output and standard error.
struct ToolRun {
    int status;
    std::string out, err;
};

// Runs the tool with cwd as its working folder and the given arguments. Its exit status (or 128 +
// signal) is what the tests check, so it is returned as it is.
ToolRun run_tool(const fs::path& cwd, const std::vector<std::string>& args) {
    // The two capture files are opened in the child by spawn file actions and read back after
    // waitpid. They are removed when the function returns.
    TempDir capture;
    const std::string out_path = (capture / "out").string();
    const std::string err_path = (capture / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // A nonportable spawn action that starts the child in cwd. Relative arguments, infos.txt and
    // app.log then resolve there.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // posix_spawn takes argv as char*, hence the casts. argv[0] is the tool's own path, and the
    // list ends with the nullptr pushed below.
    std::vector<char*> argv{const_cast<char*>(VARNEL_CONVERT_TREE)};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawn_error =
        posix_spawn(&pid, VARNEL_CONVERT_TREE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno, so that number is what
    // strerror is given.
    if (spawn_error != 0) {
        ADD_FAILURE() << "cannot start " << VARNEL_CONVERT_TREE << " in " << cwd << ": "
                      << std::strerror(spawn_error);
        // -1 is never an exit code or 128 + signal, so every status check of the caller fails too.
        return {-1, "", ""};
    }
    int status = 0;
    // Retries only when a signal interrupted the wait. Any other failure throws.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    // Follows the shell convention for a signal. For example, SIGKILL (9) gives 137.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_bytes(out_path),
            read_bytes(err_path)};
}

// Two .bgt files (one in a subfolder), one .nvgt with a lone CR and one .txt. The conversion
// renames the .bgt files and leaves .txt alone.
void make_tree(const fs::path& top) {
    write_bytes(top / "a.bgt", "cat\r\n");
    write_bytes(top / "sub/b.bgt", "cat cat\nbird\n");
    write_bytes(top / "c.nvgt", "no match\r");
    write_bytes(top / "d.txt", "cat\n");
}

TEST(convert_tree_test, whole_conversion_prints_counts_and_rewrites_the_tree) {
    TempDir work;
    make_tree(work / "tree");
    // infos.txt mixes CR LF and LF lines, and both give a pair.
    write_bytes(work / "infos.txt", "a=cat b=dog\r\na=bird b=dog\n");
    const ToolRun run = run_tool(work.path(), {"tree"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "complete 2 2 3 8\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_bytes(work / "tree/a.nvgt"), "dog\n");
    EXPECT_EQ(read_bytes(work / "tree/sub/b.nvgt"), "dog dog\ndog\n");
    EXPECT_EQ(read_bytes(work / "tree/c.nvgt"), "no match\n");
    EXPECT_EQ(read_bytes(work / "tree/d.txt"), "cat\n");
    EXPECT_TRUE(fs::is_regular_file(work / "app.log"));
}

// Each case stops before the rewrite. "nothing-renamed" means no .bgt file existed.
// "no-replacements" comes after z.bgt was renamed, which gives the count 1. An upper-case "A=" key
// gives no pair.
TEST(convert_tree_test, early_outcomes_stop_where_the_button_stops) {
    struct Case {
        const char* name;
        std::string dir;
        bool bgt_file, infos;
        std::string infos_text, out;
    } cases[] = {
        {"missing folder", "missing", false, true, "a=cat b=dog\n", "not-a-folder 0 0 0 0\n"},
        {"file", "tree/x.txt", false, true, "a=cat b=dog\n", "not-a-folder 0 0 0 0\n"},
        {"empty path", "", false, true, "a=cat b=dog\n", "not-a-folder 0 0 0 0\n"},
        {"nothing to rename", "tree", false, true, "a=cat b=dog\n", "nothing-renamed 0 0 0 0\n"},
        {"no infos.txt", "tree", true, false, "", "no-replacements 1 0 0 0\n"},
        {"no pair", "tree", true, true, "A=cat b=dog\n", "no-replacements 1 0 0 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        write_bytes(work / "tree/x.txt", "cat\n");
        write_bytes(work / "tree/y.nvgt", "cat\r");
        // z.bgt exists only in cases that must get past the rename step.
        if (c.bgt_file) write_bytes(work / "tree/z.bgt", "cat\r");
        if (c.infos) write_bytes(work / "infos.txt", c.infos_text);
        // The empty path is passed as one empty argument, so the tool still sees exactly one
        // argument.
        const ToolRun run = run_tool(work.path(), {c.dir});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
        // The rewrite pass never ran.
        EXPECT_EQ(read_bytes(work / "tree/y.nvgt"), "cat\r");
    }
}

// A FIFO named .nvgt makes the rewrite fail. The tool exits with 1, prints no outcome line and
// names the path on standard error.
TEST(convert_tree_test, error_ends_with_a_message_and_status_1) {
    TempDir work;
    write_bytes(work / "tree/a.bgt", "cat\n");
    ASSERT_EQ(mkfifo((work / "tree/x.nvgt").c_str(), 0644), 0);
    write_bytes(work / "infos.txt", "a=cat b=dog\n");
    const ToolRun run = run_tool(work.path(), {"tree"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("tree/x.nvgt"), std::string::npos) << run.err;
}

// Zero or two arguments both give the usage text and status 2.
TEST(convert_tree_test, wrong_usage_gives_status_2) {
    TempDir work;
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
        const ToolRun run = run_tool(work.path(), args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "usage: convert_tree DIR\n");
    }
}

// "LEVEL: message" for each record of app.log, whatever its time stamp and line end.
std::vector<std::string> log_messages(const std::string& log) {
    std::vector<std::string> messages;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        // A last record without a newline runs to the end of the log.
        if (end == std::string::npos) end = log.size();
        std::string record = log.substr(start, end - start);
        if (!record.empty() && record.back() == '\r') record.pop_back();
        // start steps past the newline, so an end at log.size() ends the loop.
        start = end + 1;
        const std::size_t a = record.find(" - ");
        // The second search starts after the first separator's three characters. When there is no
        // first separator, npos carries through to the odd-record branch.
        const std::size_t b = a == std::string::npos ? a : record.find(" - ", a + 3);
        if (b == std::string::npos) {
            ADD_FAILURE() << "odd record: " << record;
            continue;
        }
        messages.push_back(record.substr(a + 3, b - a - 3) + ": " + record.substr(b + 3));
    }
    return messages;
}

// The same tree is converted once by the tool and once in-process through the engine's calls. The
// test checks that app.log holds the same messages as a RecordingLogger.
TEST(convert_tree_test, app_log_holds_what_the_engine_calls_log) {
    TempDir tool_work, engine_work;
    for (const auto* work : {&tool_work, &engine_work}) {
        make_tree(*work / "tree");
        write_bytes(*work / "infos.txt", "a=cat b=dog\n");
    }
    // A collision adds a "Rename failed: " line.
    write_bytes(tool_work / "tree/a.nvgt", "taken");
    write_bytes(engine_work / "tree/a.nvgt", "taken");

    const ToolRun run = run_tool(tool_work.path(), {"tree"});
    ASSERT_EQ(run.status, 0) << run.err;

    RecordingLogger log;
    {
        // The engine runs in its own copy with the relative names "tree" and "infos.txt", as the
        // tool resolves them.
        test::ScopedCwd cwd(engine_work.path());
        const auto renamed = rename_files("tree", log);
        const auto table = load_replacements("infos.txt", log);
        const auto totals = process_files("tree", table, log);
        // The tool's outcome line is rebuilt from the engine's own counts: renamed, files done,
        // lines changed, words replaced.
        EXPECT_EQ(run.out, "complete " + std::to_string(renamed) + " " +
                               std::to_string(totals.files_done) + " " +
                               std::to_string(totals.lines_changed) + " " +
                               std::to_string(totals.words_replaced) + "\n");
    }
    std::vector<std::string> from_tool = log_messages(read_bytes(tool_work / "app.log"));
    std::vector<std::string> from_engine = log.lines;
    // A failed and a done rename, the table loaded, one file updated.
    EXPECT_EQ(from_engine.size(), 4u);
    // Both lists are sorted, so the comparison ignores the order of the records.
    std::sort(from_tool.begin(), from_tool.end());
    std::sort(from_engine.begin(), from_engine.end());
    EXPECT_EQ(from_tool, from_engine);
}

// --- Killed at any moment ------------------------------------------------------------------

// A tree of a few hundred small files and a few large ones (one above the size that runs alone),
// with CR LF, LF and mixed line ends, keys that make lines shorter and longer, and a few files
// named .nvgt already. Returns each file's path relative to the tree with its bytes.
std::map<std::string, std::string> make_kill_tree(const fs::path& tree) {
    std::map<std::string, std::string> files;
    // A fixed seed makes the tree the same on every run. The shift drops the low bits of the
    // linear congruential step, which repeat with short periods.
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    const char* words[] = {"cat", "horse", "plain", "text", "bird", "x", "the_lynx", "pony"};
    const auto file_of = [&](std::size_t bytes) {
        std::string text;
        // Each file gets one line end, LF one time in three and CR LF otherwise. About one line in
        // five ends in a lone CR instead, which mixes the line ends.
        const char* line_end = next() % 3 == 0 ? "\n" : "\r\n";
        while (text.size() < bytes) {
            for (int w = 0, n = 1 + next() % 8; w < n; ++w) {
                text += words[next() % 8];
                text += ' ';
            }
            text += next() % 5 == 0 ? "\r" : line_end;
        }
        return text;
    };
    // 300 files spread over 7 × 3 folders. Every tenth one, with i divisible by 10, is already
    // named .nvgt.
    for (int i = 0; i < 300; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "d%d/e%d/f%d.%s", i % 7, i % 3, i,
                      i % 10 == 0 ? "nvgt" : "bgt");
        // Sizes below 6000 bytes. A size of 0 gives an empty file, because file_of's loop never
        // runs.
        files[name] = file_of(next() % 6000);
    }
    // 1, 2 and 5 MiB files.
    for (const std::size_t mb : {1, 2, 5})
        files["big" + std::to_string(mb) + ".bgt"] = file_of(mb << 20);
    for (const auto& [name, bytes] : files)
        write_bytes(tree / name, bytes);
    return files;
}

// For example, "d0/e0/f1.bgt" becomes "d0/e0/f1.nvgt". Any other name is returned unchanged.
std::string as_nvgt(const std::string& name) {
    if (!name.ends_with(".bgt")) return name;
    std::string renamed(name, 0, name.size() - 4);
    renamed.append(".nvgt");
    return renamed;
}

// Every file of folder, relative to it, with its bytes.
std::map<std::string, std::string> files_of(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            out[entry.path().lexically_relative(folder).string()] = read_bytes(entry.path());
    return out;
}

// convert_tree is killed (SIGKILL) at many random moments of a conversion. After each kill every
// file holds its old content (under its old or its new name) or its new content, byte for byte;
// no name that a later pass would take (.nvgt, .bgt) is left that was not there. Other leftovers
// (a temporary file killed between taking a name and the rename) are counted and reported.
TEST(convert_tree_test, killed_at_any_moment_leaves_every_file_old_or_new) {
    TempDir work;
    const std::map<std::string, std::string> old_files = make_kill_tree(work / "original");
    const std::string table = "a=cat b=dog\na=horse b=ox\na=x b=xyz\na=the_lynx b=lynx\n";

    // The reference: one whole conversion, timed.
    fs::create_directories(work / "reference");
    // A reference copy converted whole gives the expected new bytes and the duration that scales
    // the kill delays.
    fs::copy(work / "original", work / "reference/tree", fs::copy_options::recursive);
    write_bytes(work / "reference/infos.txt", table);
    const auto started = std::chrono::steady_clock::now();
    const ToolRun whole = run_tool(work / "reference", {"tree"});
    const auto duration = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(whole.status, 0) << whole.err;
    const std::map<std::string, std::string> new_files = files_of(work / "reference/tree");
    // The conversion neither adds nor drops files.
    ASSERT_EQ(new_files.size(), old_files.size());

    // A fixed seed repeats the same delays on every run.
    std::mt19937 random(20261214);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int kills = 10;  // a sanitized conversion is many times slower
#else
    constexpr int kills = 40;
#endif
    int torn = 0, stray = 0, leftovers = 0, finished = 0;
    for (int run = 0; run < kills; ++run) {
        const fs::path folder = work / ("run" + std::to_string(run));
        fs::create_directories(folder);
        fs::copy(work / "original", folder / "tree", fs::copy_options::recursive);
        write_bytes(folder / "infos.txt", table);
        // The delay is drawn uniformly from 0 up to 1.1 times the whole duration. Some runs
        // therefore end before the kill, and those are counted in finished.
        const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(duration) *
                           std::uniform_real_distribution<double>(0, 1.1)(random);

        // Flushes stdio before fork, so the child cannot write the parent's buffered output a
        // second time.
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // fork and exec are used here instead of run_tool, because the pid is needed to kill
            // the child. The child's output is thrown away. The codes 120 and 122 mark a failed
            // setup and a failed exec.
            const int null = open("/dev/null", O_WRONLY);
            if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 || chdir(folder.c_str()) != 0)
                _exit(120);
            execl(VARNEL_CONVERT_TREE, VARNEL_CONVERT_TREE, "tree", static_cast<char*>(nullptr));
            _exit(122);
        }
        std::this_thread::sleep_for(delay);
        // SIGKILL cannot be caught, so the tool gets no chance to finish or clean up.
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // An exit status means the tool finished before the kill arrived.
        if (WIFEXITED(status)) ++finished;

        std::map<std::string, std::string> now = files_of(folder / "tree");
        for (const auto& [name, old_bytes] : old_files) {
            const std::string renamed = as_nvgt(name);
            const auto as_old = now.find(name);
            const auto as_new = now.find(renamed);
            bool whole_file = false;
            // The old name holding the old bytes counts as whole.
            if (as_old != now.end() && as_old->second == old_bytes) whole_file = true;
            // For a .bgt file the new name may hold the old or the new bytes. It counts only when
            // the old name is gone, so a file present under both names counts as torn.
            if (renamed != name && as_new != now.end() &&
                (as_new->second == old_bytes || as_new->second == new_files.at(renamed)))
                whole_file = as_old == now.end() || name == renamed;
            // A file already named .nvgt keeps its name, so either its old or its new bytes are
            // accepted.
            if (renamed == name && as_old != now.end() && as_old->second == new_files.at(name))
                whole_file = true;
            if (!whole_file) {
                ++torn;
                ADD_FAILURE() << "run " << run << " (killed after " << delay.count()
                              << " us): " << name << " is neither old nor new";
            }
            // Both names are removed, so what stays in now belongs to no original file.
            now.erase(name);
            now.erase(renamed);
        }
        for (const auto& [name, bytes] : now) {
            // A leftover .nvgt or .bgt name would be taken by a later pass, so it fails the test.
            // Any other leftover is only counted.
            if (name.ends_with(".nvgt") || name.ends_with(".bgt")) {
                ++stray;
                ADD_FAILURE() << "run " << run << ": stray " << name;
            } else {
                ++leftovers;
            }
        }
        // Each run's copy is removed before the next, so disk use stays at one tree per run.
        fs::remove_all(folder);
    }
    std::fprintf(stderr,
                 "%d kills (%d ran to the end): %d torn files, %d stray .nvgt/.bgt names, %d other "
                 "leftovers; a whole conversion took %.3f s\n",
                 kills, finished, torn, stray, leftovers,
                 std::chrono::duration<double>(duration).count());
    // Puts the leftover count into the test report as a property.
    RecordProperty("other_leftovers", leftovers);
}

}  // namespace
}  // namespace varnel
