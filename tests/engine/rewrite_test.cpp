/*
 * Tests the rewrite engine, from single strings up to whole folder trees. It covers
 * count_occurrences and replace_all on plain strings, and rewrite_line applying a
 * ReplacementTable's entries in order to one line. It also covers process_files, which walks a
 * folder, rewrites each taken .nvgt file with a chosen line end and sums ConversionTotals. File
 * tests write bytes into a TempDir, run process_files with a RecordingLogger, then compare totals,
 * file bytes and logged lines. Runs that need another user, a resource limit or an alarm go
 * through check_in_child, so these end with the child. Several trees put one taken file per folder
 * level so the walk's order is fixed.
 */
#include "engine/rewrite.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/errors.h"
#include "engine/line_rule.h"
#include "engine/platform.h"
#include "engine/table_rewriter.h"
#include "reference/plain_rewrite.h"
#include "tests/engine/test_support.h"

namespace fs = std::filesystem;

namespace varnel {
namespace {

using test::entries_of;
using test::read_bytes;
using test::RecordingLogger;
using test::TempDir;
using test::write_bytes;
using Entries = std::vector<ReplacementTable::Entry>;

// Entries are set in the given order, which the line cases depend on, since each entry works on
// the output of the ones before it.
ReplacementTable table_of(const Entries& entries) {
    ReplacementTable table;
    for (const auto& [k, v] : entries)
        table.set(k, v);
    return table;
}

// The table pins the counting rule. A match resumes after its end, so "aaaa" holds "aa" twice and
// "xyxyx" holds "xyx" once. An empty value counts the text's length plus one: 4 for "ab\n" and 1
// for "".
TEST(rewrite_test, count_occurrences_without_overlap) {
    struct Case {
        std::string text, value;
        std::uint64_t count;
    } cases[] = {
        {"aaaa", "aa", 2}, {"aaa", "aa", 1}, {"ab\n", "b", 1},    {"", "x", 0},
        {"ab\n", "", 4},   {"", "", 1},      {"xyxyx", "xyx", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(count_occurrences(c.text, c.value), c.count) << c.text;
    // Inserted text is not searched again: "aaa" becomes "a" plus the leftover "a", giving "aa",
    // not "a".
    EXPECT_EQ(replace_all("aaa", "aa", "a"), "aa");
    // Were the replacement rescanned, a value that contains its key would never finish; here each
    // of the two "ab" grows once.
    EXPECT_EQ(replace_all("abab", "ab", "abab"), "abababab");
}

// count is the sum, over every entry, of its value's occurrences in the final line, and is 0 when
// the line is unchanged. For example, cat->dog then dog->bird on "cat dog\n" gives "bird bird\n",
// with 0 for "dog" plus 2 for "bird", making 2.
struct LineCase {
    Entries table;
    std::string line, rewritten;
    // Compares the final line with the line as read, not whether any key matched, so a->b then
    // b->a reports false.
    bool changed;
    std::uint64_t count;
};

const std::vector<LineCase>& line_cases() {
    static const std::vector<LineCase> cases = {
        // Chained: each entry works on the output of the ones before it.
        {{{"cat", "dog"}, {"dog", "bird"}}, "cat dog\n", "bird bird\n", true, 2},
        // Cancelling: back to the text as read, so not changed.
        {{{"a", "b"}, {"b", "a"}}, "a\n", "a\n", false, 0},
        // A value counts where it was already.
        {{{"a", "b"}}, "ab\n", "bb\n", true, 2},
        // Two entries with one value: each occurrence counts twice.
        {{{"x", "y"}, {"z", "y"}}, "x y\n", "y y\n", true, 4},
        // An empty value counts the line's characters, LF included, plus one.
        {{{"x", ""}}, "axb\n", "ab\n", true, 4},
        {{{"x", ""}}, "axb", "ab", true, 3},
        {{{"aa", "a"}}, "aaa\n", "aa\n", true, 2},
        // Every entry's value counts, also of an entry whose key is not in the line.
        {{{"q", "r"}, {"c", "d"}, {"zz", "r"}}, "cr\n", "dr\n", true, 3},
        {{{"cat", "dog"}}, "no match\n", "no match\n", false, 0},
        {{}, "text\n", "text\n", false, 0},
        {{{std::string("\0", 1), "\xff"}}, std::string("a\0\x85\n", 4), "a\xff\x85\n", true, 1},
    };
    return cases;
}

TEST(rewrite_test, rewrite_line_applies_entries_in_order_and_counts_values) {
    for (const auto& c : line_cases()) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        std::string line = c.line;
        const LineRewrite r = rewrite_line(line, table_of(c.table));
        EXPECT_EQ(line, c.rewritten);
        EXPECT_EQ(r.changed, c.changed);
        EXPECT_EQ(r.count, c.count);
    }
}

// totals reads as {files_done, lines_changed, words_replaced}, and words sum the line counts of
// each changed line.
struct FileCase {
    std::string bytes;
    Entries table;
    // Lines are counted without regard to their end, so the LF form serves for both runs.
    std::string written_lf;  // the result with LF line ends; CR LF is checked from it
    ConversionTotals totals;
};

TEST(rewrite_test, rewrites_each_file_with_the_given_line_end) {
    const Entries chain = {{"cat", "dog"}, {"dog", "bird"}};
    // CR, LF and CR LF all end a line and are written as line_end, even in a file with no change:
    // "a\rb\r" becomes "a\nb\n" with zero totals and no log. A last line without an end stays
    // without one. In "a\r\r\nb" the CR and the CR LF are two ends. In "cat dog\r\nnothing\rcat"
    // two lines change, with counts 2 and 1, giving {1, 2, 3}. With x->"" each "ab\n" counts 3 +
    // 1, so two lines give 8.
    const FileCase cases[] = {
        {"", chain, "", {}},
        {"a\rb\r", chain, "a\nb\n", {}},
        {"a\nb", chain, "a\nb", {}},
        {"a\r\nb\r\n", {}, "a\nb\n", {}},
        {"cat dog\r\nnothing\rcat", chain, "bird bird\nnothing\nbird", {1, 2, 3}},
        {"a\n", {{"a", "b"}, {"b", "a"}}, "a\n", {}},
        {"axb\naxb\n", {{"x", ""}}, "ab\nab\n", {1, 2, 8}},
        {std::string("\0\x80\xff\x85\f x\r\n", 9),
         {{"x", "y"}},
         std::string("\0\x80\xff\x85\f y\n", 8),
         {1, 1, 1}},
        {"a\r\r\nb", {{"a", "c"}}, "c\n\nb", {1, 1, 1}},
    };
    // Each case runs once with LF and once with CR LF.
    for (const std::string_view line_end : {std::string_view("\n"), std::string_view("\r\n")}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::PrintToString(c.bytes) + " with " +
                         testing::PrintToString(std::string(line_end)));
            TempDir tmp;
            const std::string path = (tmp / "x.nvgt").string();
            write_bytes(path, c.bytes);
            RecordingLogger log;
            const ConversionTotals totals =
                process_files(tmp.str(), table_of(c.table), log, line_end);
            EXPECT_EQ(totals, c.totals);
            std::string expected;
            // Builds the expected bytes by replacing each LF of written_lf with the line end under
            // test.
            for (const char ch : c.written_lf) {
                if (ch == '\n')
                    expected += line_end;
                else
                    expected += ch;
            }
            EXPECT_EQ(read_bytes(path), expected);
            // Only a file whose lines changed is logged; one rewritten just for its line ends is
            // not.
            if (c.totals.files_done > 0)
                EXPECT_EQ(log.lines, std::vector<std::string>{"INFO: Updated: " + path});
            else
                EXPECT_TRUE(log.lines.empty());
        }
    }
}

// Without a line end argument, the written line end is PLATFORM_LINE_END; "cat\r" shows both the
// rewrite and the converted end.
TEST(rewrite_test, platform_overload_uses_the_platform_line_end) {
    TempDir tmp;
    write_bytes(tmp / "x.nvgt", "cat\r");
    RecordingLogger log;
    EXPECT_EQ(process_files(tmp.str(), table_of({{"cat", "dog"}}), log),
              (ConversionTotals{1, 1, 1}));
    EXPECT_EQ(read_bytes(tmp / "x.nvgt"), "dog" + std::string(PLATFORM_LINE_END));
}

// Only names ending in lowercase ".nvgt" are taken, including the bare name ".nvgt". A folder with
// that ending is skipped without error and without adding to the totals.
TEST(rewrite_test, takes_only_names_ending_in_nvgt) {
    TempDir tmp;
    for (const char* name : {"A.NVGT", "a.nvgt.bak", "x.bgt", "nvgt", "a.Nvgt", ".nvgt"})
        write_bytes(tmp / name, "cat\r");
    fs::create_directory(tmp / "folder.nvgt");
    RecordingLogger log;
    EXPECT_EQ(process_files(tmp.str(), table_of({{"cat", "dog"}}), log, "\n"),
              (ConversionTotals{1, 1, 1}));
    EXPECT_EQ(read_bytes(tmp / ".nvgt"), "dog\n");
    for (const char* name : {"A.NVGT", "a.nvgt.bak", "x.bgt", "nvgt", "a.Nvgt"})
        EXPECT_EQ(read_bytes(tmp / name), "cat\r") << name;
    EXPECT_EQ(log.lines, std::vector<std::string>{"INFO: Updated: " + tmp.str() + "/.nvgt"});
}

// Files exist but none are taken, so totals stay zero and even "cat\r" keeps its CR.
TEST(rewrite_test, tree_without_taken_files_gives_zero_and_logs_nothing) {
    TempDir tmp;
    write_bytes(tmp / "a.txt", "cat\r");
    write_bytes(tmp / "sub/b.bgt", "cat\r");
    RecordingLogger log;
    EXPECT_EQ(process_files(tmp.str(), table_of({{"cat", "dog"}}), log, "\n"), ConversionTotals{});
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(read_bytes(tmp / "sub/b.bgt"), "cat\r");
}

// top ends in "/", and the logged paths show no doubled slash. d/2.nvgt already reads "dog\n", so
// it is neither counted nor logged. 1.nvgt changes 2 lines with counts 1 + 2, and 3.nvgt changes 1
// line with count 1, giving {2, 3, 4}.
TEST(rewrite_test, sums_over_the_tree_and_logs_in_walk_order) {
    TempDir tmp;
    const std::string top = tmp.str() + "/";
    write_bytes(tmp / "1.nvgt", "cat\ncat cat\n");
    write_bytes(tmp / "d/2.nvgt", "dog\n");
    write_bytes(tmp / "d/e/3.nvgt", "cat\n");
    RecordingLogger log;
    EXPECT_EQ(process_files(top, table_of({{"cat", "dog"}}), log, "\n"),
              (ConversionTotals{2, 3, 4}));
    EXPECT_EQ(log.lines, (std::vector<std::string>{"INFO: Updated: " + top + "1.nvgt",
                                                   "INFO: Updated: " + top + "d/e/3.nvgt"}));
}

// The target is rewritten through the link, and the link itself is kept rather than replaced by a
// file.
TEST(rewrite_test, link_named_nvgt_has_its_target_rewritten) {
    TempDir tmp;
    write_bytes(tmp / "target.txt", "cat\r\n");
    fs::create_directory(tmp / "top");
    fs::create_symlink(tmp / "target.txt", tmp / "top/l.nvgt");
    RecordingLogger log;
    EXPECT_EQ(process_files((tmp / "top").string(), table_of({{"cat", "dog"}}), log, "\n"),
              (ConversionTotals{1, 1, 1}));
    EXPECT_EQ(read_bytes(tmp / "target.txt"), "dog\n");
    EXPECT_TRUE(fs::is_symlink(tmp / "top/l.nvgt"));
}

// The pass throws a FileError with ENOENT naming l.nvgt. The missing target is not created by the
// attempt.
TEST(rewrite_test, broken_link_ends_the_pass_with_the_open_error) {
    TempDir tmp;
    fs::create_symlink(tmp / "nowhere", tmp / "l.nvgt");
    RecordingLogger log;
    EXPECT_TRUE(test::throws_file_error(
        [&] {
            process_files(tmp.str(), table_of({{"cat", "dog"}}), log, "\n");
        },
        ENOENT, "l.nvgt"));
    EXPECT_FALSE(fs::exists(tmp / "nowhere"));
}

// The FIFO must fail with EINVAL instead of waiting for a writer; the alarm bounds the child.
TEST(rewrite_test, fifo_named_nvgt_ends_the_pass_instead_of_blocking) {
    TempDir tmp;
    const std::string fifo = (tmp / "x.nvgt").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_TRUE(test::passed(test::check_in_child([&] {
        alarm(10);  // a blocking open would otherwise hang the test
        RecordingLogger log;
        return test::file_error_mismatch(
            [&] {
                process_files(tmp.str(), table_of({{"cat", "dog"}}), log, "\n");
            },
            EINVAL, fifo);
    })));
}

// One taken file per folder level, so the walk's order is fixed whatever the listing order.
TEST(rewrite_test, read_only_file_after_two_others_ends_the_pass_there) {
    // Run as nobody, 3.nvgt is read-only, so the pass stops there with EACCES. By then 1 and 2 are
    // written with CR LF, and 4 is never reached.
    TempDir tmp;
    const fs::path top = tmp / "top";
    write_bytes(top / "1.nvgt", "cat\n");
    write_bytes(top / "d/2.nvgt", "cat\r\n");
    write_bytes(top / "d/d/3.nvgt", "cat\n");
    write_bytes(top / "d/d/d/4.nvgt", "cat\r");
    test::give_to_nobody(tmp.path());
    ASSERT_EQ(chmod((top / "d/d/3.nvgt").c_str(), 0444), 0);
    const std::string t = top.string();
    EXPECT_TRUE(test::passed(test::check_in_child(
        [&] {
            RecordingLogger log;
            const std::string failure = test::file_error_mismatch(
                [&] {
                    process_files(t, table_of({{"cat", "dog"}}), log, "\r\n");
                },
                EACCES, t + "/d/d/3.nvgt");
            return failure.empty()
                       ? test::lines_mismatch(log.lines, {"INFO: Updated: " + t + "/1.nvgt",
                                                          "INFO: Updated: " + t + "/d/2.nvgt"})
                       : failure;
        },
        /*as_nobody=*/true)));
    EXPECT_EQ(read_bytes(top / "1.nvgt"), "dog\r\n");
    EXPECT_EQ(read_bytes(top / "d/2.nvgt"), "dog\r\n");
    EXPECT_EQ(read_bytes(top / "d/d/3.nvgt"), "cat\n");
    EXPECT_EQ(read_bytes(top / "d/d/d/4.nvgt"), "cat\r");
    // Only the original entries remain in d/d, so the failed attempt leaves nothing beside them.
    EXPECT_EQ(entries_of(top / "d/d"), (std::set<std::string>{"3.nvgt", "d"}));
}

// Files are read ahead of the one being written; a file met again through a link must still see
// what the earlier visit wrote. a.nvgt is large enough that its write is still going on when the
// next file comes up.
TEST(rewrite_test, a_file_met_again_through_links_is_rewritten_again) {
    // a.nvgt is met three times: by name, through the symbolic link and through the hard link.
    // Each visit turns every "x" into "xy", so the lines end as "xyyy". Each visit changes 200000
    // lines with count 1, giving 600000 lines and words.
    TempDir tmp;
    const fs::path top = tmp / "top";
    std::string text;
    for (int i = 0; i < 200000; ++i)
        text += "x\n";
    write_bytes(top / "a.nvgt", text);
    fs::create_directories(top / "d/d");
    fs::create_symlink("../a.nvgt", top / "d/l.nvgt");
    fs::create_hard_link(top / "a.nvgt", top / "d/d/h.nvgt");
    RecordingLogger log;
    const std::string t = top.string();
    EXPECT_EQ(process_files(t, table_of({{"x", "xy"}}), log, "\n"),
              (ConversionTotals{3, 600000, 600000}));
    std::string expected;
    for (int i = 0; i < 200000; ++i)
        expected += "xyyy\n";
    // EXPECT_TRUE on == keeps gtest from printing the whole 800 KB text on a mismatch.
    EXPECT_TRUE(read_bytes(top / "a.nvgt") == expected);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"INFO: Updated: " + t + "/a.nvgt",
                                                   "INFO: Updated: " + t + "/d/l.nvgt",
                                                   "INFO: Updated: " + t + "/d/d/h.nvgt"}));
}

// A file with one name is replaced by a new one: a link met later in the pass, perhaps opened
// before that replacement, must still read the new content and see it rewritten again.
TEST(rewrite_test, a_link_to_a_file_replaced_earlier_is_rewritten_from_its_new_content) {
    // a.nvgt plus 20 links is 21 visits, each adding one "y" after the "x".
    TempDir tmp;
    const fs::path top = tmp / "top";
    write_bytes(top / "a.nvgt", "x\n");
    fs::create_directories(top / "d");
    for (const char* name : {"l01", "l02", "l03", "l04", "l05", "l06", "l07", "l08", "l09", "l10",
                             "l11", "l12", "l13", "l14", "l15", "l16", "l17", "l18", "l19", "l20"})
        fs::create_symlink("../a.nvgt", top / "d" / (std::string(name) + ".nvgt"));
    RecordingLogger log;
    EXPECT_EQ(process_files(top.string(), table_of({{"x", "xy"}}), log, "\n"),
              (ConversionTotals{21, 21, 21}));
    // "x", then 21 "y", then "\n" makes 23 bytes.
    std::string expected(23, 'y');
    expected.front() = 'x';
    expected.back() = '\n';
    EXPECT_EQ(read_bytes(top / "a.nvgt"), expected);
    // Only a.nvgt and d remain in top, so repeated replacement leaves no extra entry.
    EXPECT_EQ(entries_of(top).size(), 2u);
}

// The next file is opened before the one before it is written: when that write fails, its error
// is still the one that ends the pass.
TEST(rewrite_test, failed_write_comes_before_a_later_file_that_cannot_be_opened) {
    // 2.nvgt is large and read-only, and 3.nvgt is a broken link. The pass must report 2.nvgt's
    // EACCES, not 3.nvgt's ENOENT, and 2.nvgt must keep its old bytes.
    TempDir tmp;
    const fs::path top = tmp / "top";
    write_bytes(top / "1.nvgt", "cat\n");
    std::string big;
    for (int i = 0; i < 100000; ++i)
        big += "cat\n";
    write_bytes(top / "d/2.nvgt", big);
    fs::create_directories(top / "d/d");
    fs::create_symlink(tmp / "nowhere", top / "d/d/3.nvgt");
    test::give_to_nobody(tmp.path());
    ASSERT_EQ(chmod((top / "d/2.nvgt").c_str(), 0444), 0);
    const std::string t = top.string();
    EXPECT_TRUE(test::passed(test::check_in_child(
        [&] {
            RecordingLogger log;
            const std::string failure = test::file_error_mismatch(
                [&] {
                    process_files(t, table_of({{"cat", "dog"}}), log, "\n");
                },
                EACCES, t + "/d/2.nvgt");
            return failure.empty()
                       ? test::lines_mismatch(log.lines, {"INFO: Updated: " + t + "/1.nvgt"})
                       : failure;
        },
        /*as_nobody=*/true)));
    EXPECT_EQ(read_bytes(top / "1.nvgt"), "dog\n");
    EXPECT_TRUE(read_bytes(top / "d/2.nvgt") == big);
}

// 2000 lines of "cat\n" are 8000 bytes; as "horse\n" they would be 12000, past the 10000-byte
// limit.
TEST(rewrite_test, write_failing_part_way_leaves_old_or_new_content) {
    TempDir tmp;
    std::string old_text;
    for (int i = 0; i < 2000; ++i)
        old_text += "cat\n";
    write_bytes(tmp / "x.nvgt", old_text);
    const std::string top = tmp.str();
    // The new text is longer than the file may grow, so the write fails part-way. SIGXFSZ keeps
    // its default action: the write, on a thread of the pass, must get EFBIG, not end the child.
    EXPECT_TRUE(test::passed(test::check_in_child([&] {
        const rlimit limit{10000, 10000};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
        RecordingLogger log;
        const std::string failure = test::file_error_mismatch(
            [&] {
                process_files(top, table_of({{"cat", "horse"}}), log, "\n");
            },
            EFBIG, "x.nvgt");
        // A failed write must not log the file as updated.
        return failure.empty() ? test::lines_mismatch(log.lines, {}) : failure;
    })));
    const std::string after = read_bytes(tmp / "x.nvgt");
    // The byte count stands in for the bytes themselves, which are too large to print.
    EXPECT_TRUE(after == old_text) << "file holds " << after.size() << " bytes";
    // No other entry may be left in the folder after the failure.
    EXPECT_EQ(entries_of(tmp.path()), std::set<std::string>{"x.nvgt"});
}

}  // namespace
}  // namespace varnel
