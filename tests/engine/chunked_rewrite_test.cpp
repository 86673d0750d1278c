// One large file's rewrite split at line ends across threads: every way of cutting a text gives
// the bytes and counts of the plain line-by-line rewrite, whatever falls at a chunk's edge.
#include "engine/chunked_rewrite.h"

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/file_memory.h"
#include "engine/line_ends.h"
#include "engine/rewrite.h"
#include "engine/table_rewriter.h"
#include "reference/plain_rewrite.h"
#include "tests/engine/test_support.h"

namespace varnel {
namespace {

using test::read_bytes;
using test::RecordingLogger;
using test::TempDir;
using test::write_bytes;

struct Expected {
    std::string bytes;
    FileCounts counts;
};

Expected plain(std::string_view bytes, const ReplacementTable& table, std::string_view line_end) {
    Expected e;
    e.counts = rewrite_text_plain(translate_line_ends(bytes), table, line_end, e.bytes);
    return e;
}

TEST(chunked_rewrite_test, line_boundary_never_parts_a_cr_from_its_lf) {
    struct Case {
        const char* text;
        std::size_t from, boundary;
    } cases[] = {
        {"ab\ncd", 0, 3},   {"ab\ncd", 3, 5}, {"ab\r\ncd", 2, 4}, {"ab\r\ncd", 3, 4},
        {"ab\rcd\n", 0, 3}, {"ab\r", 1, 3},   {"ab\r\r\n", 2, 3}, {"ab\r\r\n", 3, 5},
        {"abc", 1, 3},      {"ab\n", 9, 3},   {"\n", 0, 1},       {"", 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(line_boundary_from(c.text, c.from), c.boundary)
            << testing::PrintToString(std::string(c.text)) << " from " << c.from;
}

// Small texts cut at every chunk size, so that each kind of line end falls at a chunk's edge.
TEST(chunked_rewrite_test, every_cut_gives_the_plain_bytes_and_counts) {
    ReplacementTable table;
    table.set("old", "new");
    table.set("new", "newer");  // a later entry meets what an earlier one put in
    table.set("x", "");
    ReplacementTable with_line_end;
    with_line_end.set("d\n", "D\n");  // a key holding a line end: the text is translated first
    with_line_end.set("old", "o");
    struct Case {
        const char* what;
        std::string text;
        const ReplacementTable* table;
    } cases[] = {
        {"CR LF", "old one\r\ntwo\r\nold\r\n\r\nx old\r\n", &table},
        {"lone CR", "old\rtwo\rold x\r\rend", &table},
        {"CR, then CR LF", "a\r\r\nold\r\r\nb\r", &table},
        {"no final line end", "one\ntwo old\nthree old", &table},
        {"ends in a lone CR", "old\nold\r", &table},
        {"unchanged, then a change", "a\nb\nc\nd\ne\nf\nold", &table},
        {"only unchanged LF lines", "a\nb\nc\nd\n", &table},
        {"line longer than the chunk", "old\n" + std::string(40, 'a') + " old\nold\n", &table},
        {"key holding a line end", "old\r\nd\r\nd\rd\nold", &with_line_end},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TableRewriter rewriter(*c.table);
        for (const std::string_view line_end : {"\n", "\r\n"}) {
            const Expected want = plain(c.text, *c.table, line_end);
            for (std::size_t chunk = 1; chunk <= c.text.size(); ++chunk) {
                for (const std::size_t threads : {2, 3}) {
                    TableRewriter::Buffers buffers;
                    ByteBuffer out;
                    FileCounts counts;
                    const std::string_view got = rewrite_in_chunks(
                        rewriter, c.text, line_end, counts, buffers, out, {chunk, threads});
                    ASSERT_EQ(got, want.bytes) << "chunk " << chunk << ", threads " << threads;
                    ASSERT_EQ(counts, want.counts) << "chunk " << chunk << ", threads " << threads;
                }
            }
        }
    }
}

// A text of a few MiB from a small vocabulary, with every kind of line end and some long lines,
// in chunks of a few KiB on several threads.
TEST(chunked_rewrite_test, large_text_gives_the_plain_bytes_and_counts) {
    ReplacementTable table;
    table.set("alpha", "beta");
    table.set("beta", "gamma_beta");
    table.set("x_y", "");
    table.set("unused_key", "never");
    const std::vector<std::string> words = {"alpha", "beta", "x_y", "plain", "words", "\t", "\xe9"};
    const std::vector<std::string> ends = {"\n", "\r\n", "\r"};
    std::mt19937 rng(7);
    std::string text;
    while (text.size() < (3u << 20)) {
        const std::size_t length = rng() % 100 == 0 ? 20000 : rng() % 12;
        for (std::size_t w = 0; w < length; ++w) {
            text += words[rng() % words.size()];
            text += ' ';
        }
        text += ends[rng() % 10 == 0 ? 1 + rng() % 2 : 0];
    }
    text += "alpha without a line end";
    const TableRewriter rewriter(table);
    for (const std::string_view line_end : {"\n", "\r\n"}) {
        const Expected want = plain(text, table, line_end);
        ASSERT_GT(want.counts.changed, 0u);
        for (const std::size_t chunk : {1000, 4096, 65536}) {
            TableRewriter::Buffers buffers;
            ByteBuffer out;
            FileCounts counts;
            const std::string_view got =
                rewrite_in_chunks(rewriter, text, line_end, counts, buffers, out, {chunk, 4});
            ASSERT_TRUE(got == want.bytes) << "chunk " << chunk;
            ASSERT_EQ(counts, want.counts) << "chunk " << chunk;
        }
    }
}

// The pass splits a large file; its bytes, counts and log are those of the plain rewrite.
TEST(chunked_rewrite_test, pass_over_a_large_file_gives_the_plain_result) {
    ReplacementTable table;
    table.set("old_name", "new_name");
    std::string text;
    for (std::size_t n = 0; text.size() < large_file + (1 << 20); ++n)
        text += n % 7 == 0 ? "call(old_name);\r\n" : "other line, nothing to change\n";
    TempDir dir;
    const auto path = dir / "tree/big.nvgt";
    write_bytes(path, text);
    const Expected want = plain(text, table, "\n");
    RecordingLogger log;
    const ConversionTotals totals = process_files((dir / "tree").string(), table, log, "\n");
    EXPECT_TRUE(read_bytes(path) == want.bytes);
    EXPECT_EQ(totals, (ConversionTotals{1, want.counts.changed, want.counts.replaced}));
    EXPECT_EQ(log.lines, std::vector<std::string>{"INFO: Updated: " + path.string()});
}

}  // namespace
}  // namespace varnel
