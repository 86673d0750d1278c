/*
 * Tests line-end handling: translating CR and CR LF to LF, splitting text into lines, converting
 * LF back to a chosen ending, and reading files in blocks through LineReader. It also covers the
 * errors for missing files, folders, FIFOs and unreadable files. One table of bytes and expected
 * lines drives both the whole-text functions and the block reader, and a seeded random test makes
 * the two agree. The FIFO and permission cases run in a forked child from the test support code.
 */
#include "engine/text_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/errors.h"
#include "engine/line_ends.h"
#include "reference/plain_rewrite.h"
#include "tests/engine/test_support.h"

namespace varnel {
namespace {

using test::TempDir;
using test::write_bytes;
using Lines = std::vector<std::string>;

// The bytes as stored and the lines they must give, each line ending in LF except possibly the
// last.
struct LineCase {
    std::string bytes;
    Lines lines;
};

const std::vector<LineCase>& line_cases() {
    // A function-local static, built once on first use and shared by several tests.
    static const std::vector<LineCase> cases = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a\n"}},
        {"a\r\n", {"a\n"}},
        {"a\r", {"a\n"}},
        {"a\r\nb", {"a\n", "b"}},
        {"a\rb\r", {"a\n", "b\n"}},
        {"a\r\r\nb", {"a\n", "\n", "b"}},
        {"\n\r", {"\n", "\n"}},
        {"\r\n\r\n", {"\n", "\n"}},
        {"a\n\rb", {"a\n", "\n", "b"}},
        {"x\r\n\n", {"x\n", "\n"}},
        // Form feed, vertical tab, separators and 0x85 do not end a line; NUL and high bytes stay.
        {"a\f\v\x1c\x1d\x1e\x85z\n", {"a\f\v\x1c\x1d\x1e\x85z\n"}},
        {std::string("\0\xff\x80\r\0", 5), {std::string("\0\xff\x80\n", 4), std::string("\0", 1)}},
    };
    return cases;
}

std::string joined(const Lines& lines) {
    std::string text;
    for (const auto& line : lines)
        text += line;
    return text;
}

Lines read_lines(const std::string& path, std::size_t block_size) {
    // block_size sets how many bytes each read takes, so small sizes force line ends to straddle
    // blocks.
    LineReader reader(path, block_size);
    Lines lines;
    std::string line;
    while (reader.next(line))
        lines.push_back(line);
    return lines;
}

TEST(text_file_test, translate_and_split_give_lines_with_lf) {
    for (const auto& c : line_cases()) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(translate_line_ends(c.bytes), joined(c.lines));
        // The table is applied twice: the translated text must equal the joined lines, and
        // splitting it must give those lines back.
        EXPECT_EQ(split_lines(translate_line_ends(c.bytes)), c.lines);
    }
}

TEST(text_file_test, to_line_ends_changes_only_lf) {
    // The length 9 keeps the embedded NUL that the literal would otherwise end at.
    const std::string text("a\nb\0\xa0\r\n\nc", 9);
    EXPECT_EQ(to_line_ends(text, "\n"), text);
    // Only LF is replaced: the existing CR LF becomes CR CR LF, and each of the three LFs gains
    // one byte, so 9 bytes become 12.
    EXPECT_EQ(to_line_ends(text, "\r\n"), std::string("a\r\nb\0\xa0\r\r\n\r\nc", 12));
    EXPECT_EQ(to_line_ends("", "\r\n"), "");
    EXPECT_EQ(to_line_ends("no end", "\r\n"), "no end");
}

TEST(text_file_test, line_reader_joins_cr_lf_across_block_boundaries) {
    TempDir dir;
    const std::string path = (dir / "f.txt").string();
    for (const auto& c : line_cases()) {
        write_bytes(path, c.bytes);
        // Sizes 1 to 5 split the short table entries at every point, including between a CR and
        // its LF; 64 KiB reads each in one block.
        for (std::size_t block : {1, 2, 3, 4, 5, 64 * 1024}) {
            SCOPED_TRACE(testing::PrintToString(c.bytes) + " block " + std::to_string(block));
            EXPECT_EQ(read_lines(path, block), c.lines);
        }
        EXPECT_EQ(read_text_file(path), joined(c.lines));
        // read_file_bytes must return the file untranslated, unlike read_text_file.
        EXPECT_EQ(read_file_bytes(path), c.bytes);
    }
}

TEST(text_file_test, line_reader_agrees_with_whole_file_translation_on_random_input) {
    TempDir dir;
    const std::string path = (dir / "f.txt").string();
    // A fixed seed makes every failure repeatable; the four-byte alphabet makes lone CRs, CR LF
    // pairs and NULs frequent.
    std::mt19937 rng(12345);
    const char alphabet[] = {'a', '\r', '\n', '\0'};
    for (int round = 0; round < 300; ++round) {
        std::string bytes(rng() % 40, 'x');
        for (char& c : bytes)
            c = alphabet[rng() % 4];
        write_bytes(path, bytes);
        const Lines expected = split_lines(translate_line_ends(bytes));
        // ASSERT_EQ stops the test at the first disagreement instead of flooding the log.
        for (std::size_t block = 1; block <= 7; ++block)
            ASSERT_EQ(read_lines(path, block), expected)
                << testing::PrintToString(bytes) << " block " << block;
    }
}

// Both entry points must fail with the same error number and name the path.
void expect_file_error(const std::string& path, int code) {
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which == 0 ? "LineReader" : "read_file_bytes");
        EXPECT_TRUE(test::throws_file_error(
            [&] {
                // Constructing a LineReader alone must throw; opening the file is enough to fail.
                if (which == 0)
                    LineReader reader(path);
                else
                    read_file_bytes(path);
            },
            code, path));
    }
}

TEST(text_file_test, missing_file_and_folder_fail_with_their_errors) {
    TempDir dir;
    expect_file_error((dir / "missing.txt").string(), ENOENT);
    // The temporary folder itself stands in for a folder given where a file is expected.
    expect_file_error(dir.str(), EISDIR);
}

TEST(text_file_test, fifo_is_refused_without_blocking) {
    TempDir dir;
    const std::string path = (dir / "x.nvgt").string();
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    // A blocking open would wait for a writer forever; the alarm turns that into a failure.
    EXPECT_TRUE(test::passed(test::check_in_child([&] {
        // SIGALRM's default action kills the child after ten seconds, which passed reports as
        // status 142.
        alarm(10);
        const std::string failure =
            test::file_error_mismatch([&] { read_file_bytes(path); }, EINVAL, path);
        if (!failure.empty()) return "read_file_bytes: " + failure;
        return test::file_error_mismatch([&] { LineReader reader(path); }, EINVAL, path);
    })));
}

TEST(text_file_test, unreadable_file_fails_with_permission_error) {
    TempDir dir;
    const auto path = dir / "secret.txt";
    write_bytes(path, "a=x b=y\n");
    // Mode 0200 leaves the owner write rights only; after give_to_nobody, nobody owns the file and
    // still cannot read it.
    ASSERT_EQ(chmod(path.c_str(), 0200), 0);
    test::give_to_nobody(dir.path());
    EXPECT_TRUE(test::passed(test::check_in_child(
        [&] {
            return test::file_error_mismatch([&] { LineReader reader(path.string()); }, EACCES,
                                             path.string());
        },
        /*as_nobody=*/true)));
}

}  // namespace
}  // namespace varnel
