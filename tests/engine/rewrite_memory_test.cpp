// The rewrite pass under an address-space limit: a file that cannot be held fails with an error
// that names it, after every file before it is written and before any file after it is touched.
#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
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

// The process's address space in use, in bytes.
std::size_t address_space_in_use() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

TEST(rewrite_memory_test, a_file_too_large_for_memory_fails_naming_it_after_the_files_before) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators end the process when memory runs out instead of throwing.
    GTEST_SKIP() << "not under a sanitizer's allocator";
#endif
    constexpr std::size_t big_size = 96 << 20;
    // Room for the pass's threads and small buffers, but less than the large file.
    constexpr std::size_t headroom = 64 << 20;
    struct Case {
        const char* what_fails;
        std::size_t limit_beyond_headroom;
    };
    const Case cases[] = {
        {"reading the file", 0},
        {"making its new text", big_size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what_fails);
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

        const std::string want_error =
            "Cannot convert '" + big.string() +
            "': the file is too large to convert in the memory available";
        const std::vector<std::string> want_lines = {"INFO: Updated: " + first.string()};
        EXPECT_TRUE(test::passed(test::check_in_child([&]() -> std::string {
            // One heap for every thread: each further arena would reserve 64 MiB of addresses.
            mallopt(M_ARENA_MAX, 1);
            const rlim_t limit = address_space_in_use() + headroom + c.limit_beyond_headroom;
            const rlimit rl{limit, limit};
            if (setrlimit(RLIMIT_AS, &rl) != 0)
                return std::string("cannot limit the address space: ") + std::strerror(errno);
            RecordingLogger log;
            try {
                process_files((dir / "tree").string(), table, log, "\n");
                return "no error where '" + want_error + "' was expected";
            } catch (const FileError& e) {
                const std::string failure = test::text_mismatch("the error", e.what(), want_error);
                if (!failure.empty()) return failure;
            } catch (const std::exception& e) {
                return std::string("not a FileError: ") + e.what();
            }
            return test::lines_mismatch(log.lines, want_lines);
        })));
        EXPECT_EQ(read_bytes(first), "new text\n");
        EXPECT_EQ(fs::file_size(big), big_bytes);
        EXPECT_EQ(read_bytes(big).substr(0, 6), "an old");
        EXPECT_EQ(read_bytes(last), "old text\n");
    }
}

}  // namespace
}  // namespace varnel
