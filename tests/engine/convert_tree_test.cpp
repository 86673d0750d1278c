// Runs the convert_tree tool on small trees and checks its outcome line, its files and its log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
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

struct ToolRun {
    int status;
    std::string out, err;
};

// Runs the tool with cwd as its working folder and the given arguments.
ToolRun run_tool(const fs::path& cwd, const std::vector<std::string>& args) {
    TempDir capture;
    const std::string out_path = (capture / "out").string();
    const std::string err_path = (capture / "err").string();
    const int status = test::run_in_child([&] {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) return 120;
        if (chdir(cwd.c_str()) != 0) return 121;
        std::vector<char*> argv{const_cast<char*>(VARNEL_CONVERT_TREE)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(VARNEL_CONVERT_TREE, argv.data());
        return 122;
    });
    return {status, read_bytes(out_path), read_bytes(err_path)};
}

void make_tree(const fs::path& top) {
    write_bytes(top / "a.bgt", "cat\r\n");
    write_bytes(top / "sub/b.bgt", "cat cat\nbird\n");
    write_bytes(top / "c.nvgt", "no match\r");
    write_bytes(top / "d.txt", "cat\n");
}

TEST(convert_tree_test, whole_conversion_prints_counts_and_rewrites_the_tree) {
    TempDir work;
    make_tree(work / "tree");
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
        if (c.bgt_file) write_bytes(work / "tree/z.bgt", "cat\r");
        if (c.infos) write_bytes(work / "infos.txt", c.infos_text);
        const ToolRun run = run_tool(work.path(), {c.dir});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
        // The rewrite pass never ran.
        EXPECT_EQ(read_bytes(work / "tree/y.nvgt"), "cat\r");
    }
}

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
        if (end == std::string::npos) end = log.size();
        std::string record = log.substr(start, end - start);
        if (!record.empty() && record.back() == '\r') record.pop_back();
        start = end + 1;
        const std::size_t a = record.find(" - ");
        const std::size_t b = a == std::string::npos ? a : record.find(" - ", a + 3);
        if (b == std::string::npos) {
            ADD_FAILURE() << "odd record: " << record;
            continue;
        }
        messages.push_back(record.substr(a + 3, b - a - 3) + ": " + record.substr(b + 3));
    }
    return messages;
}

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
        test::ScopedCwd cwd(engine_work.path());
        const auto renamed = rename_files("tree", log);
        const auto table = load_replacements("infos.txt", log);
        const auto totals = process_files("tree", table, log);
        EXPECT_EQ(run.out, "complete " + std::to_string(renamed) + " " +
                               std::to_string(totals.files_done) + " " +
                               std::to_string(totals.lines_changed) + " " +
                               std::to_string(totals.words_replaced) + "\n");
    }
    std::vector<std::string> from_tool = log_messages(read_bytes(tool_work / "app.log"));
    std::vector<std::string> from_engine = log.lines;
    // A failed and a done rename, the table loaded, one file updated.
    EXPECT_EQ(from_engine.size(), 4u);
    std::sort(from_tool.begin(), from_tool.end());
    std::sort(from_engine.begin(), from_engine.end());
    EXPECT_EQ(from_tool, from_engine);
}

}  // namespace
}  // namespace varnel
