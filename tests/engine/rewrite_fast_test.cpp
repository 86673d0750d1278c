// The fast rewrite against the plain line-by-line one, on random tables and texts made to collide:
// small alphabets, chained and cancelling entries, empty values, keys inside keys, every kind of
// line end, NUL and bytes above 0x7F.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/line_ends.h"
#include "engine/multi_search.h"
#include "engine/rewrite.h"
#include "engine/safe_write.h"
#include "engine/table_rewriter.h"
#include "engine/text_file.h"
#include "engine/walk.h"
#include "reference/plain_rewrite.h"
#include "tests/engine/test_support.h"

namespace fs = std::filesystem;

namespace varnel {
namespace {

using test::read_bytes;
using test::RecordingLogger;
using test::TempDir;
using test::write_bytes;

class Random {
public:
    explicit Random(std::uint32_t seed) : engine_(seed) {}
    std::size_t below(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine_);
    }
    bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
    std::string text(const std::string& alphabet, std::size_t min_length, std::size_t max_length) {
        std::string s(min_length + below(max_length - min_length + 1), '\0');
        for (char& c : s)
            c = alphabet[below(alphabet.size())];
        return s;
    }

private:
    std::mt19937 engine_;
};

// One random case: a table whose keys, values and texts share a small alphabet, so that keys
// occur often, overlap, hold each other and come back through values.
struct Scenario {
    ReplacementTable table;
    std::vector<std::string> files;  // bytes as on disk: any line ends, maybe no final one
};

Scenario make_scenario(std::uint32_t seed) {
    Random rng(seed);
    // Some alphabets are tiny (everything collides), some hold NUL and high bytes, some take
    // CR and LF into keys and values as well.
    static const std::string alphabets[] = {
        "ab",
        "abc",
        std::string("ab\0\x80\xff", 5),
        "abcdefgh_",
        "xyz \t",
        std::string("ab\n\r", 4),
        std::string("a\xe9\x85\xa0 ", 5),
    };
    const std::string& alphabet = alphabets[rng.below(std::size(alphabets))];
    // The shortest key sets the search's sampling, so key lengths vary from case to case.
    const std::size_t min_key = 1 + rng.below(9);
    const std::size_t max_key = min_key + rng.below(6);

    Scenario s;
    std::vector<std::string> keys;
    const std::size_t entries = 1 + rng.below(rng.chance(20) ? 60 : 8);
    for (std::size_t i = 0; i < entries; ++i) {
        std::string key;
        if (!keys.empty() && rng.chance(25)) {
            // A key that holds, or is held by, an earlier one.
            const std::string& other = keys[rng.below(keys.size())];
            key = rng.chance(50) ? other + rng.text(alphabet, 0, 2)
                                 : rng.text(alphabet, 0, 2) + other;
        } else {
            key = rng.text(alphabet, min_key, max_key);
        }
        std::string value;
        const std::size_t kind = rng.below(10);
        if (kind == 0) {
            value = "";
        } else if (kind == 1 && !keys.empty()) {
            value = keys[rng.below(keys.size())];  // undoes or feeds an earlier entry
        } else if (kind == 2) {
            value = key;
        } else {
            value = rng.text(alphabet, 0, max_key + 2);
        }
        keys.push_back(key);
        s.table.set(key, value);
    }

    static const char* const line_ends[] = {"\n", "\r\n", "\r"};
    const std::size_t file_count = 1 + rng.below(4);
    for (std::size_t f = 0; f < file_count; ++f) {
        std::string bytes;
        if (!rng.chance(5)) {
            const std::size_t lines = rng.below(30);
            // A file keeps one kind of line end, or mixes them.
            const int mixed = static_cast<int>(rng.below(4));
            for (std::size_t l = 0; l < lines; ++l) {
                std::string line = rng.text(alphabet, 0, 3 * max_key + 10);
                // Plant keys so that most lines hold some.
                for (std::size_t k = rng.below(4); k > 0; --k)
                    line.insert(rng.below(line.size() + 1), keys[rng.below(keys.size())]);
                bytes += line;
                bytes += line_ends[mixed == 3 ? rng.below(3) : static_cast<std::size_t>(mixed)];
            }
            if (!bytes.empty() && rng.chance(30))
                bytes += rng.text(alphabet, 1, 8);  // no final line end
        }
        s.files.push_back(bytes);
    }
    return s;
}

std::string show(const std::string& bytes) {
    std::string out;
    for (const unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string describe(const Scenario& s) {
    std::string out = "table:";
    for (const auto& [k, v] : s.table)
        out += " [" + show(k) + "]->[" + show(v) + "]";
    return out;
}

// The fast rewrite gives the plain rewrite's bytes and counts for every file, with the rewriter
// reused from file to file as the pass does.
TEST(rewrite_fast_test, fast_rewrite_matches_plain_rewrite_over_many_seeds) {
    for (std::uint32_t seed = 1; seed <= 3000; ++seed) {
        const Scenario s = make_scenario(seed);
        TableRewriter fast(s.table);
        TableRewriter::Buffers buffers;
        for (const std::string_view line_end : {std::string_view("\n"), std::string_view("\r\n")}) {
            for (const std::string& file : s.files) {
                std::string expected;
                const FileCounts expected_counts =
                    rewrite_text_plain(translate_line_ends(file), s.table, line_end, expected);
                std::string bytes = file;
                FileCounts counts;
                const std::string actual(fast.rewrite(bytes, line_end, counts, buffers));
                ASSERT_EQ(show(actual), show(expected))
                    << "seed " << seed << ", " << describe(s) << "\nfile: " << show(file);
                ASSERT_EQ(counts, expected_counts)
                    << "seed " << seed << ", " << describe(s) << "\nfile: " << show(file);
            }
        }
    }
}

// Lines of several kilobytes, far longer than the keys, holding many keys: the rewrite works on
// them in blocks, so keys that cross from one block into the next, values that make a later key
// across such a border, keys that overlap and long chains all meet there.
TEST(rewrite_fast_test, long_lines_with_many_keys_match_plain_rewrite) {
    for (std::uint32_t seed = 1; seed <= 150; ++seed) {
        Scenario s = make_scenario(seed * 31 + 7);
        Random rng(seed);
        std::vector<std::string> keys;
        for (const auto& entry : s.table)
            keys.push_back(entry.first);
        // More entries, some of whose values put a later key together with what follows them.
        for (std::size_t n = rng.below(40); n > 0; --n) {
            std::string key = keys[rng.below(keys.size())] + keys[rng.below(keys.size())];
            if (rng.chance(50)) key = key.substr(rng.below(key.size()));
            if (key.empty()) continue;
            const std::string& later = keys[rng.below(keys.size())];
            s.table.set(key, rng.chance(50) ? later.substr(0, rng.below(later.size() + 1))
                                            : later + keys[rng.below(keys.size())]);
            keys.push_back(key);
        }
        std::string file;
        for (std::size_t line = 1 + rng.below(3); line > 0; --line) {
            const std::size_t length = 1000 + rng.below(rng.chance(10) ? 20000 : 3000);
            std::string text;
            while (text.size() < length) {
                if (rng.chance(60))
                    text += keys[rng.below(keys.size())];
                else
                    text += s.files[rng.below(s.files.size())].substr(0, rng.below(12));
            }
            // Line ends held in keys or texts stay; the line gets its own at the end.
            file += text;
            file += rng.chance(50) ? "\n" : "\r\n";
        }
        TableRewriter rewriter(s.table);
        TableRewriter::Buffers buffers;
        std::string expected;
        const FileCounts expected_counts =
            rewrite_text_plain(translate_line_ends(file), s.table, "\n", expected);
        FileCounts counts;
        const std::string actual(rewriter.rewrite(file, "\n", counts, buffers));
        ASSERT_EQ(show(actual), show(expected)) << "seed " << seed << ", " << describe(s);
        ASSERT_EQ(counts, expected_counts) << "seed " << seed << ", " << describe(s);
    }
}

std::string repeat(std::string_view text, std::size_t times) {
    std::string out;
    for (; times > 0; --times)
        out += text;
    return out;
}

// The places where a long line's blocks meet: a replacement at the start of one block that makes
// a key begin in the block before it, a run of overlapping keys across many borders, and keys
// that come together across blocks that deletions emptied.
TEST(rewrite_fast_test, keys_across_the_borders_of_a_long_line_match_plain_rewrite) {
    const std::string dots(190, '.');
    const struct Case {
        std::vector<std::pair<std::string, std::string>> entries;
        std::string line;
    } cases[] = {
        {{{"X", "c"}, {"abc", "Z"}}, dots + "abX" + dots + dots + "\n"},
        {{{"X", "c"}, {"abc", "Z"}, {"Zd", "ok"}}, dots + "abX" + "d" + dots + "\n"},
        {{{"aa", "b"}}, std::string(1001, 'a') + "\n"},
        {{{"aa", "b"}, {"ba", "aa"}, {"ab", "c"}}, std::string(999, 'a') + "\n"},
        {{{"x", ""}, {"ab", "Q"}}, "a" + std::string(400, 'x') + "b" + dots + "\n"},
        // More occurrences of one key than the rewrite edits at once.
        {{{"a", ""}, {"bb", "c"}}, repeat("ab", 20001) + "\n"},
        {{{"X", "c"}, {"abc", "Z"}, {"ZZ", "Y"}}, repeat("abX", 9000) + "\n"},
        {{{"x", ""}, {"abcd", "Q"}},
         "a" + std::string(300, 'x') + "bc" + std::string(300, 'x') + "d"},
    };
    for (const Case& c : cases) {
        ReplacementTable table;
        for (const auto& [k, v] : c.entries)
            table.set(k, v);
        std::string expected;
        const FileCounts expected_counts = rewrite_text_plain(c.line, table, "\n", expected);
        const TableRewriter rewriter(table);
        TableRewriter::Buffers buffers;
        FileCounts counts;
        EXPECT_EQ(rewriter.rewrite(c.line, "\n", counts, buffers), expected) << c.line;
        EXPECT_EQ(counts, expected_counts) << c.line;
        EXPECT_EQ(counts.changed, 1u) << c.line;
    }
}

// A key as the replacement file can give it: 1 to 16 bytes of any value but a line end, nothing
// trimmed at either end, no "b=".
std::string file_key(Random& rng, std::size_t min_length) {
    for (;;) {
        std::string key(min_length + rng.below(17 - min_length), '\0');
        for (char& c : key) {
            do
                c = static_cast<char>(rng.below(256));
            while (c == '\n' || c == '\r');
        }
        if (trim_text(key).size() == key.size() && key.find("b=") == std::string::npos) return key;
    }
}

// Large tables whose keys use every byte value: thousands of keys, short ones among them or
// not, values that chain to later keys or are empty, texts of any bytes with keys, pieces of
// keys and values planted in them.
TEST(rewrite_fast_test, large_tables_over_all_byte_values_match_plain_rewrite) {
    for (std::uint32_t seed = 1; seed <= 30; ++seed) {
        Random rng(seed * 104729);
        // The shortest key decides how the search filters: every place, or samples 1 to 8 apart.
        const std::size_t min_length = seed % 3 == 0 ? 1 : 1 + rng.below(12);
        const std::size_t entries = 500 + rng.below(2500);
        ReplacementTable table;
        std::vector<std::string> keys;
        while (keys.size() < entries) {
            std::string key = file_key(rng, min_length);
            if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
            keys.push_back(key);
        }
        for (std::size_t i = 0; i < keys.size(); ++i) {
            std::string value;
            const std::size_t kind = rng.below(10);
            if (kind == 1 && i + 1 < keys.size())
                value = keys[i + 1 + rng.below(keys.size() - i - 1)];  // feeds a later entry
            else if (kind == 2)
                value = keys[i].substr(0, 1 + rng.below(keys[i].size()));
            else if (kind != 0)
                value = file_key(rng, 1);
            table.set(keys[i], value);
        }

        static const char* const line_ends[] = {"\n", "\r\n", "\r"};
        std::string text;
        for (std::size_t line = 0; line < 300; ++line) {
            for (std::size_t piece = rng.below(6); piece > 0; --piece) {
                const std::string& key = keys[rng.below(keys.size())];
                switch (rng.below(4)) {
                    case 0:
                        text += key;
                        break;
                    case 1:
                        text += key.substr(0, rng.below(key.size() + 1));  // a path that breaks off
                        break;
                    case 2:
                        text += table.entries()[rng.below(entries)].second;
                        break;
                    default:
                        for (std::size_t n = rng.below(12); n > 0; --n) {
                            const char c = static_cast<char>(rng.below(256));
                            if (c != '\n' && c != '\r') text += c;
                        }
                }
            }
            text += line_ends[rng.below(3)];
        }

        TableRewriter rewriter(table);
        TableRewriter::Buffers buffers;
        for (const std::string_view line_end : {std::string_view("\n"), std::string_view("\r\n")}) {
            std::string expected;
            const FileCounts expected_counts =
                rewrite_text_plain(translate_line_ends(text), table, line_end, expected);
            FileCounts counts;
            const std::string actual(rewriter.rewrite(text, line_end, counts, buffers));
            ASSERT_EQ(actual, expected) << "seed " << seed;
            ASSERT_EQ(counts, expected_counts) << "seed " << seed;
            EXPECT_GT(counts.changed, 0u);
        }
    }
}

// Every occurrence of every pattern, overlapping ones included, in order of start; and the lines
// that hold one.
TEST(rewrite_fast_test, search_finds_every_occurrence_and_every_line_that_holds_one) {
    for (std::uint32_t seed = 1; seed <= 2000; ++seed) {
        Random rng(seed);
        const std::string alphabet =
            seed % 3 == 0 ? "ab" : (seed % 3 == 1 ? "abc\n" : "abcdefghij\n");
        const std::size_t min_length = 1 + rng.below(10);
        std::vector<std::string> patterns;
        for (std::size_t n = 1 + rng.below(20); patterns.size() < n;) {
            std::string p = rng.text(alphabet, min_length, min_length + rng.below(12));
            if (std::find(patterns.begin(), patterns.end(), p) == patterns.end())
                patterns.push_back(p);
        }
        const std::vector<std::string_view> views(patterns.begin(), patterns.end());
        const MultiSearch search(views);
        std::string text = rng.text(alphabet, 0, 200);
        for (std::size_t k = rng.below(5); k > 0; --k)
            text.insert(rng.below(text.size() + 1), patterns[rng.below(patterns.size())]);

        std::vector<std::pair<std::size_t, std::size_t>> expected, actual;
        for (std::size_t start = 0; start < text.size(); ++start)
            for (std::size_t id = 0; id < patterns.size(); ++id)
                if (text.compare(start, patterns[id].size(), patterns[id]) == 0)
                    expected.emplace_back(start, id);
        search.for_each_match(
            text, [&](std::size_t start, std::size_t id) { actual.emplace_back(start, id); });
        // Within one start the order of ids is the trie's; across starts it is the text's.
        for (std::size_t i = 1; i < actual.size(); ++i)
            ASSERT_LE(actual[i - 1].first, actual[i].first);
        std::sort(actual.begin(), actual.end());
        ASSERT_EQ(actual, expected) << "seed " << seed << " text " << show(text);

        std::vector<std::pair<std::size_t, std::size_t>> lines, expected_lines;
        std::vector<std::pair<std::size_t, std::size_t>> line_matches;
        search.for_each_line(
            text, [&](const MultiSearch::Line& l, const std::vector<MultiSearch::Match>* matches) {
                lines.emplace_back(l.start, l.end);
                ASSERT_NE(matches, nullptr);
                for (const MultiSearch::Match& m : *matches) {
                    EXPECT_TRUE(m.start >= l.start && m.start < l.end) << "seed " << seed;
                    line_matches.emplace_back(m.start, m.id);
                }
            });
        std::sort(line_matches.begin(), line_matches.end());
        EXPECT_EQ(line_matches, expected) << "seed " << seed;
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t lf = text.find('\n', start);
            const std::size_t end = lf == std::string::npos ? text.size() : lf + 1;
            for (const auto& [at, id] : expected) {
                if (at >= start && at < end) {
                    expected_lines.emplace_back(start, end);
                    break;
                }
            }
            start = end;
        }
        ASSERT_EQ(lines, expected_lines) << "seed " << seed << " text " << show(text);
    }
}

// The whole pass: same files, totals and log lines as a plain pass that rewrites one file after
// the other with the plain rewrite. The trees hold enough files that several are in flight at
// once, over three folder levels, and links to earlier files, which the pass must meet again
// with the content its earlier visit wrote.
TEST(rewrite_fast_test, pass_gives_the_plain_pass_files_totals_and_log) {
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        const Scenario s = make_scenario(seed * 7919);
        Random rng(seed);
        TempDir dir;
        const std::string top = (dir / "tree").string();
        static const char* const folders[] = {"tree", "tree/sub", "tree/sub/deep"};
        std::vector<fs::path> regular;
        const std::size_t count = 1 + rng.below(24);
        for (std::size_t i = 0; i < count; ++i) {
            const fs::path folder = dir / folders[rng.below(std::size(folders))];
            const std::string name = "f" + std::to_string(i);
            if (!regular.empty() && rng.chance(15)) {
                const fs::path& target = regular[rng.below(regular.size())];
                fs::create_directories(folder);
                if (rng.chance(50))
                    fs::create_symlink(target, folder / (name + ".nvgt"));
                else
                    fs::create_hard_link(target, folder / (name + ".nvgt"));
                continue;
            }
            write_bytes(folder / (name + ".nvgt"), s.files[i % s.files.size()]);
            write_bytes(folder / (name + ".txt"), s.files[i % s.files.size()]);
            regular.push_back(folder / (name + ".nvgt"));
            regular.push_back(folder / (name + ".txt"));
        }
        std::vector<std::string> original;
        for (const fs::path& path : regular)
            original.push_back(read_bytes(path));

        // The plain pass, on the same tree, which is then put back as it was.
        ConversionTotals expected_totals;
        std::vector<std::string> expected_log;
        walk_tree walk(top);
        while (auto folder = walk.next()) {
            for (const std::string& file : folder->files) {
                if (!file.ends_with(".nvgt")) continue;
                const std::string path = join_path(folder->path, file);
                std::string out;
                const FileCounts c = rewrite_text_plain(read_text_file(path), s.table, "\r\n", out);
                write_file_whole(path, out);
                if (c.changed > 0) {
                    ++expected_totals.files_done;
                    expected_totals.lines_changed += c.changed;
                    expected_totals.words_replaced += c.replaced;
                    expected_log.push_back("INFO: Updated: " + path);
                }
            }
        }
        std::vector<std::string> expected_files;
        for (std::size_t i = 0; i < regular.size(); ++i) {
            expected_files.push_back(read_bytes(regular[i]));
            write_file_whole(regular[i].string(), original[i]);
        }

        RecordingLogger log;
        const ConversionTotals totals = process_files(top, s.table, log, "\r\n");
        EXPECT_EQ(totals, expected_totals) << "seed " << seed << ", " << describe(s);
        EXPECT_EQ(log.lines, expected_log) << "seed " << seed;
        for (std::size_t i = 0; i < regular.size(); ++i)
            EXPECT_EQ(show(read_bytes(regular[i])), show(expected_files[i]))
                << "seed " << seed << " " << regular[i];
    }
}

// A line as long as a file, keys met across what would be a read block, and a table of many
// long keys sharing a prefix: the cases where the search skips the most.
TEST(rewrite_fast_test, long_lines_and_shared_prefixes_match_plain_rewrite) {
    ReplacementTable table;
    for (int i = 0; i < 300; ++i)
        table.set(std::string("player_").append(std::to_string(i)).append("_name"),
                  std::string("p").append(std::to_string(i % 7)));
    table.set("p3", "player_12_name");  // brings back a key of an earlier entry: not met again
    table.set("p4", "");
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        text += "x player_" + std::to_string(i % 400) + "_name ";
        if (i % 1000 == 999) text += i % 2000 == 999 ? "\r\n" : "\n";
    }
    std::string expected;
    const FileCounts expected_counts =
        rewrite_text_plain(translate_line_ends(text), table, "\n", expected);
    const TableRewriter rewriter(table);
    TableRewriter::Buffers buffers;
    FileCounts counts;
    EXPECT_EQ(rewriter.rewrite(text, "\n", counts, buffers), expected);
    EXPECT_EQ(counts, expected_counts);
    EXPECT_GT(counts.changed, 0u);
}

}  // namespace
}  // namespace varnel
