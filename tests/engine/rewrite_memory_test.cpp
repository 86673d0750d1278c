// The rewrite pass under an address-space limit: a file that cannot be held fails with an error
// that names it, after every file before it is written and before any file after it is touched.
#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/errors.h"
#include "engine/rewrite.h"
#include "tests/engine/test_support.h"

namespace fs = std::filesystem;

namespace varnel {
namespace {

using test::read_bytes;
using test::RecordingLogger;
using test::TempDir;
using test::write_bytes;

// This process's address space in use, in bytes.
std::size_t address_space_in_use() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

struct Case {
    const char* what_fails;
    std::size_t limit_beyond_headroom;
};

constexpr std::size_t big_size = 96 << 20;
// Room for the pass's threads and small buffers, but less than the large file.
constexpr std::size_t headroom = 64 << 20;

// The whole case, under a limit on the address space of this process: empty when everything is
// as it must be, else what is not.
std::string run_case(const Case& c) {
    TempDir dir;
    // The walk lists a folder's files before its sub-folders: first, then big, then last.
    const fs::path first = dir / "tree/first.nvgt";
    const fs::path big = dir / "tree/sub/big.nvgt";
    const fs::path last = dir / "tree/sub/deeper/last.nvgt";
    write_bytes(first, "old text\n");
    write_bytes(last, "old text\n");
    {
        std::string line = "an old line of text, long enough to fill the file quickly\n";
        std::string block;
        while (block.size() < (1 << 20))
            block += line;
        std::ofstream out(big, std::ios::binary);
        for (std::size_t written = 0; written < big_size; written += block.size())
            out << block;
    }
    const std::uintmax_t big_bytes = fs::file_size(big);
    ReplacementTable table;
    table.set("old", "new");
    const std::string want_error = "Cannot convert '" + big.string() +
                                   "': the file is too large to convert in the memory available";
    const std::vector<std::string> want_lines = {"INFO: Updated: " + first.string()};

    // One heap for every thread: each further arena would reserve 64 MiB of addresses.
    mallopt(M_ARENA_MAX, 1);
    rlimit before{};
    if (getrlimit(RLIMIT_AS, &before) != 0) return "cannot read the address-space limit";
    const rlim_t limit = address_space_in_use() + headroom + c.limit_beyond_headroom;
    rlimit limited{limit, before.rlim_max};
    if (setrlimit(RLIMIT_AS, &limited) != 0)
        return std::string("cannot limit the address space: ") + std::strerror(errno);
    RecordingLogger log;
    std::string failure;
    try {
        process_files((dir / "tree").string(), table, log, "\n");
        failure = "no error where '" + want_error + "' was expected";
    } catch (const FileError& e) {
        failure = test::text_mismatch("the error", e.what(), want_error);
    } catch (const std::exception& e) {
        failure = std::string("not a FileError: ") + e.what();
    }
    // The files are checked without the limit, which reading the large one would meet.
    if (setrlimit(RLIMIT_AS, &before) != 0) return "cannot lift the address-space limit";
    if (failure.empty()) failure = test::lines_mismatch(log.lines, want_lines);
    if (failure.empty())
        failure = test::text_mismatch("the first file", read_bytes(first), "new text\n");
    if (failure.empty() && fs::file_size(big) != big_bytes) failure = "the large file changed size";
    if (failure.empty())
        failure =
            test::text_mismatch("the large file's start", read_bytes(big).substr(0, 6), "an old");
    if (failure.empty())
        failure = test::text_mismatch("the last file", read_bytes(last), "old text\n");
    return failure;
}

// Says what run_case found and ends this process: 0 when nothing was wrong.
[[noreturn]] void exit_with(const std::string& failure) {
    std::fputs(failure.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(failure.empty() ? 0 : 1);
}

TEST(rewrite_memory_test, a_file_too_large_for_memory_fails_naming_it_after_the_files_before) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators end the process when memory runs out instead of throwing.
    GTEST_SKIP() << "not under a sanitizer's allocator";
#endif
    // The limit is set above the address space in use, and what earlier tests of this process
    // left (free room inside its heaps, which the pass could fill without asking for more)
    // would loosen it: each case runs in a new process made from this program, which runs this
    // test alone up to the case.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Case cases[] = {
        {"reading the file", 0},
        {"making its new text", big_size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what_fails);
        EXPECT_EXIT(exit_with(run_case(c)), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace varnel
