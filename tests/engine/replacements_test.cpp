/*
 * Tests the replacement list: trim_text, parse_replacement_line, ReplacementTable and
 * load_replacements. A line counts as a pair only when it starts exactly with "a=" and contains "
 * b=" or "b=" after it. Key and value are trimmed of a fixed set of twelve bytes, and a key that
 * trims to nothing drops the line. The table keeps each key at its first place with its last
 * value. load_replacements splits a file at LF, CRLF or lone CR, logs where it loaded from or that
 * the file is missing, and throws FileError without logging for a folder or an unreadable file.
 */
#include "engine/replacements.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/errors.h"
#include "tests/engine/test_support.h"

namespace varnel {
namespace {

using test::RecordingLogger;
using test::TempDir;
using test::write_bytes;
using Entries = std::vector<ReplacementTable::Entry>;

TEST(replacements_test, trims_exactly_the_twelve_characters) {
    // The twelve bytes, among them 0x85 and 0xA0 taken as single bytes, not as UTF-8.
    const std::string trimmed = "\x09\x0a\x0b\x0c\x0d\x1c\x1d\x1e\x1f\x20\x85\xa0";
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        // Each byte c is placed twice on each side and once between two k's. For c = 0x20 the text
        // "  k k  " must trim to "k k", while a byte outside the set leaves the text unchanged.
        const std::string text = std::string(2, c) + "k" + c + "k" + std::string(2, c);
        const bool in_set = trimmed.find(c) != std::string::npos;
        EXPECT_EQ(trim_text(text), in_set ? std::string("k") + c + "k" : text) << "byte " << b;
    }
    // A text made only of trimmed bytes becomes empty, like an empty text.
    EXPECT_EQ(trim_text(" \t\x85\xa0 "), "");
    EXPECT_EQ(trim_text(""), "");
}

// The key runs from after "a=" to the first "b=" found after that prefix, so "a=ab=c b=d" gives
// key "a" and value "c b=d", and "a=a=x b=y" gives key "a=x". Both parts are then trimmed, keeping
// inner spaces. The value may be empty.
TEST(replacements_test, parses_pair_lines_and_ignores_the_rest) {
    struct Case {
        std::string line;
        bool pair;
        std::string key, value;
    } cases[] = {
        {"a=colour b=color\n", true, "colour", "color"},
        {"a=colourb=color", true, "colour", "color"},
        {"a=x b=y b=z\n", true, "x", "y b=z"},
        {"a=ab=c b=d\n", true, "a", "c b=d"},
        {"a=x b=\n", true, "x", ""},
        {"a= \t two words \t b= \t new  text \t\n", true, "two words", "new  text"},
        {"a=a=x b=y", true, "a=x", "y"},
        {"a=\xa0\x85k\x85\xa0 b=\x85v\xa0\n", true, "k", "v"},
        {std::string("a=\0k\0 b=\0v\0\n", 12), true, std::string("\0k\0", 3),
         std::string("\0v\0", 3)},
        {"a=\xef\xbb\xbf b=\xff\n", true, "\xef\xbb\xbf", "\xff"},
        {"A=x b=y\n", false, "", ""},
        {" a=x b=y\n", false, "", ""},
        {"\ta=x b=y\n", false, "", ""},
        {"\xef\xbb\xbf"
         "a=x b=y\n",
         false, "", ""},
        {"a=x\n", false, "", ""},
        {"a=x B=y\n", false, "", ""},
        {"\n", false, "", ""},
        {"", false, "", ""},
        // A key that trims to nothing would match everywhere: the line is ignored.
        {"a=b=\n", false, "", ""},
        {"a=  b=v\n", false, "", ""},
        {"a=b=b=v\n", false, "", ""},
        {"a=\x85\xa0\tb=v", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        // Both outputs start as "unset", but they are checked only when a pair is reported.
        std::string key = "unset", value = "unset";
        EXPECT_EQ(parse_replacement_line(c.line, key, value), c.pair);
        if (c.pair) {
            EXPECT_EQ(key, c.key);
            EXPECT_EQ(value, c.value);
        }
    }
}

// set on an existing key only changes the value, so x keeps first place with 3. Keys are
// case-sensitive, so X is new. An empty key throws and leaves the table as it was.
TEST(replacements_test, table_keeps_first_place_and_last_value) {
    ReplacementTable table;
    table.set("x", "1");
    table.set("y", "2");
    table.set("x", "3");
    table.set("X", "4");
    EXPECT_EQ(table.entries(), (Entries{{"x", "3"}, {"y", "2"}, {"X", "4"}}));
    EXPECT_EQ(table.size(), 3u);
    EXPECT_THROW(table.set("", "v"), std::invalid_argument);
    EXPECT_EQ(table.size(), 3u);
}

// LF, CRLF, a lone CR and the end of the file all end a line. Form feed and vertical tab do not
// end one and are trimmed. 0x85 and 0x1C are kept inside a key or value. A later line for the same
// key overwrites its value, as x shows.
TEST(replacements_test, loads_files_with_every_line_end) {
    struct Case {
        std::string bytes;
        Entries entries;
    } cases[] = {
        {"", {}},
        {"no pair here\n", {}},
        {"a=k b=v\n", {{"k", "v"}}},
        {"a=k b=v\r\n", {{"k", "v"}}},
        {"a=k b=v\r", {{"k", "v"}}},
        {"a=k b=v", {{"k", "v"}}},
        {"a=x b=1\na=y b=2\r\na=x b=3\r", {{"x", "3"}, {"y", "2"}}},
        // A lone CR ends the line, so neither half holds a pair.
        {"a=k\rb=v\n", {}},
        {"a=k \fb=v\x0b\n", {{"k", "v"}}},
        {"a=k\x85x b=v\x1cw\n", {{"k\x85x", "v\x1cw"}}},
        // A byte-order mark is three ordinary characters in front of the first line.
        {"\xef\xbb\xbf"
         "a=bom b=1\na=k b=v\n",
         {{"k", "v"}}},
        {"a=b=v\na=k b=v\n", {{"k", "v"}}},
        {std::string("a=\0 b=\0\n", 8), {{std::string("\0", 1), std::string("\0", 1)}}},
    };
    TempDir tmp;
    // The file is named relative to the temporary working folder, so the log line shows the name
    // exactly as given.
    test::ScopedCwd cwd(tmp.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        write_bytes(tmp / "infos.txt", c.bytes);
        RecordingLogger log;
        EXPECT_EQ(load_replacements("infos.txt", log).entries(), c.entries);
        // Each successful load logs exactly one INFO line with the path as passed in, whether or
        // not any pair was found.
        EXPECT_EQ(log.lines, std::vector<std::string>{"INFO: Replacements loaded from: infos.txt"});
    }
}

// A missing file, even under missing folders, gives an empty table and one ERROR line with the
// given path, and no exception.
TEST(replacements_test, missing_file_logs_file_not_found_only) {
    TempDir tmp;
    test::ScopedCwd cwd(tmp.path());
    RecordingLogger log;
    EXPECT_TRUE(load_replacements("infos.txt", log).empty());
    EXPECT_EQ(log.lines, std::vector<std::string>{"ERROR: File not found: infos.txt"});

    RecordingLogger log2;
    const std::string missing = (tmp / "no/such/infos.txt").string();
    EXPECT_TRUE(load_replacements(missing, log2).empty());
    EXPECT_EQ(log2.lines, std::vector<std::string>{"ERROR: File not found: " + missing});
}

// A folder with the file's name is not treated as missing: it throws FileError and logs nothing.
TEST(replacements_test, folder_of_that_name_throws_and_logs_nothing) {
    TempDir tmp;
    test::ScopedCwd cwd(tmp.path());
    std::filesystem::create_directory(tmp / "infos.txt");
    RecordingLogger log;
    EXPECT_THROW(load_replacements("infos.txt", log), FileError);
    EXPECT_TRUE(log.lines.empty());
}

TEST(replacements_test, unreadable_file_throws_and_logs_nothing) {
    TempDir tmp;
    write_bytes(tmp / "infos.txt", "a=k b=v\n");
    // Mode 0200 leaves only the owner's write bit. The read is done in a child as nobody, so it
    // fails with EACCES.
    ASSERT_EQ(chmod((tmp / "infos.txt").c_str(), 0200), 0);
    test::give_to_nobody(tmp.path());
    const std::string path = (tmp / "infos.txt").string();
    EXPECT_TRUE(test::passed(test::check_in_child(
        [&] {
            RecordingLogger log;
            const std::string failure =
                test::file_error_mismatch([&] { load_replacements(path, log); }, EACCES, path);
            // The error must match first; only then is the log checked to be empty.
            return failure.empty() ? test::lines_mismatch(log.lines, {}) : failure;
        },
        /*as_nobody=*/true)));
}

}  // namespace
}  // namespace varnel
