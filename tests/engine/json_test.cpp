/*
 * Tests the JSON reader and writer directly and through the settings files. The conformance part
 * reads expected.tsv tables into Verdict rows and checks that rejected files throw JsonError and
 * accepted ones save back exactly as expected. Further tests build texts in code: nesting at and
 * just past JSON_MAX_DEPTH on a thread with a small stack, the exact text and place of each parse
 * error, and how object members are set, found, ordered and overwritten.
 */
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/json.h"
#include "engine/settings.h"
#include "tests/engine/test_support.h"

namespace fs = std::filesystem;

namespace varnel {
namespace {

// A parsed expected.tsv row: the file's path, whether it must load, and for a loadable file its
// exact save output.
struct Verdict {
    fs::path file;
    bool accept = false;
    std::string saved;  // the exact save output for an accepted file
};

// The third field is a JSON string in which only \n, \" and \\ occur.
std::string decode_expected(const std::string& field) {
    std::string text;
    // A field without the surrounding quotes is reported and decodes to an empty text, so the
    // comparison with the saved file fails as well.
    if (field.size() < 2 || field.front() != '"' || field.back() != '"') {
        ADD_FAILURE() << "malformed expected text: " << field.substr(0, 80);
        return text;
    }
    for (std::size_t i = 1; i + 1 < field.size(); ++i) {
        if (field[i] != '\\') {
            text += field[i];
            continue;
        }
        // Reads the escape letter and moves i past it, so "x\\y" in quotes becomes x, backslash,
        // y.
        const char escaped = field[++i];
        if (escaped == 'n')
            text += '\n';
        else if (escaped == '"' || escaped == '\\')
            text += escaped;
        else
            ADD_FAILURE() << "unexpected escape \\" << escaped << " in expected text";
    }
    return text;
}

std::vector<Verdict> read_verdicts(const fs::path& folder) {
    std::vector<Verdict> verdicts;
    // Opened in binary so the fields reach the decoder byte for byte.
    std::ifstream table(folder / "expected.tsv", std::ios::binary);
    EXPECT_TRUE(table) << "cannot read " << folder / "expected.tsv";
    std::string line;
    while (std::getline(table, line)) {
        const auto tab1 = line.find('\t');
        const auto tab2 = line.find('\t', tab1 + 1);
        Verdict verdict;
        verdict.file = folder / line.substr(0, tab1);
        // The kind is the text between the first and second tab, or up to the end of the line when
        // there is no second tab.
        const std::string kind =
            line.substr(tab1 + 1, tab2 == std::string::npos ? std::string::npos : tab2 - tab1 - 1);
        verdict.accept = kind == "accept";
        // Rows whose kind is not "accept" are kept as rejects, but any kind other than "reject" is
        // reported as a bad row.
        if (verdict.accept)
            verdict.saved = decode_expected(line.substr(tab2 + 1));
        else
            EXPECT_EQ(kind, "reject") << line.substr(0, 80);
        verdicts.push_back(std::move(verdict));
    }
    return verdicts;
}

// Every file of the public suite and of our own cases, loaded as settings.json and saved back.
TEST(json_test, every_listed_file_loads_and_saves_as_expected) {
    const fs::path data = VARNEL_TESTDATA_DIR;
    std::vector<Verdict> verdicts = read_verdicts(data / "json-suite");
    const std::vector<Verdict> extra = read_verdicts(data / "json-extra");
    verdicts.insert(verdicts.end(), extra.begin(), extra.end());
    // Guards against an empty or cut-off table that would check almost nothing.
    ASSERT_GT(verdicts.size(), 318u);

    test::TempDir dir;
    // Everything the loop writes goes into the temporary working folder.
    test::ScopedCwd cwd(dir.path());
    for (const Verdict& verdict : verdicts) {
        const std::string name =
            verdict.file.parent_path().filename().string() + "/" + verdict.file.filename().string();
        // The target is removed first because copy_file fails by default when the target already
        // exists.
        fs::remove(SETTINGS_FILE);
        fs::copy_file(verdict.file, SETTINGS_FILE);
        if (!verdict.accept) {
            EXPECT_THROW(load_settings(), JsonError) << name;
            continue;
        }
        // Load, save and read back. Any exception is recorded under the file's name, and the rest
        // of the list still runs.
        try {
            const Settings loaded = load_settings();
            save_settings(loaded);
            const std::string saved = test::read_bytes(SETTINGS_FILE);
            if (saved != verdict.saved)
                ADD_FAILURE() << name << ": saved\n"
                              << saved.substr(0, 400) << "\nexpected\n"
                              << verdict.saved.substr(0, 400);
        } catch (const std::exception& error) {
            ADD_FAILURE() << name << ": " << error.what();
        }
    }
}

// Gives depth opening brackets followed by as many closing ones; depth 3 gives [[[]]].
std::string nested_arrays(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Returns the text of the JsonError that parse_json throws, or "(accepted)" when it throws none,
// so tests can compare messages as plain strings.
std::string error_of(std::string_view text) {
    try {
        parse_json(text);
    } catch (const JsonError& error) {
        return error.what();
    }
    return "(accepted)";
}

// Runs body on a thread with a 256 KB stack: deep values must not need the call stack.
void on_small_stack(const std::function<void()>& body) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
    pthread_t thread;
    // A lambda with no captures converts to the plain function pointer that pthread_create needs;
    // it calls the std::function passed through the void* argument.
    auto run = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    // The const_cast only fits body's address to pthread_create's void* parameter; run reads it
    // back as a const pointer.
    ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)),
              0);
    // Joining before returning keeps body and everything it captures by reference alive for the
    // whole run.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// The deepest document the reader takes can be read, copied, compared, written and destroyed
// without deep recursion; one level more is refused with a clear message, and so are 100000
// opening brackets.
TEST(json_test, nesting_up_to_the_limit_is_accepted_and_beyond_it_refused) {
    const std::string message = "nesting deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels";
    std::string objects;
    // Builds JSON_MAX_DEPTH + 1 nested objects, one level past the limit; with a limit of 2 this
    // would be {"a":{"a":{"a":1}}}.
    for (int i = 0; i <= JSON_MAX_DEPTH; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(JSON_MAX_DEPTH + 1, '}');

    std::string written;
    std::vector<std::string> errors;
    on_small_stack([&] {
        // Every step on this thread (parse, copy, compare, write, parse again) runs with the
        // deepest accepted value on a 256 KB stack.
        const Json deepest = parse_json(nested_arrays(JSON_MAX_DEPTH));
        Json copy = deepest;
        if (!(copy == deepest)) errors.push_back("copy differs");
        written = write_json(copy);
        if (!(parse_json(written) == deepest))
            errors.push_back("written text reads back differently");
        // Replacing the copy destroys its deep value here on the small stack, not after the thread
        // ends.
        copy = Json::integer("1");
        for (const std::string& text :
             {nested_arrays(JSON_MAX_DEPTH + 1), objects, std::string(100000, '[')})
            errors.push_back(error_of(text));
    });
    // The written text puts each nested array on its own line, indented four spaces per level.
    EXPECT_EQ(written.substr(0, 7), "[\n    [");
    // Exactly the three refusals are expected; any extra entry is a copy or round-trip failure,
    // and the first entry is printed to show it.
    ASSERT_EQ(errors.size(), 3u) << errors.front();
    for (const std::string& error : errors)
        EXPECT_NE(error.find(message), std::string::npos) << error;
}

// Each message names the fault and then gives a 1-based line and column. Columns count characters,
// not bytes: in ["é", "\xE9"] the two-byte é takes one column, so the bad byte is at column 8. A
// bad literal such as tru is reported at its first letter, and a bad UTF-8 sequence at its lead
// byte. That covers overlong, surrogate, beyond U+10FFFF and cut-off forms.
TEST(json_test, errors_name_the_fault_and_its_place) {
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "empty document at line 1, column 1"},
        {" \t\r\n", "empty document at line 2, column 1"},
        {"{\n  \"a\": tru\n}", "unexpected character 't' at line 2, column 8"},
        {"[1,]", "unexpected character ']' at line 1, column 4"},
        {"[1] [2]", "unexpected character '[' after the value at line 1, column 5"},
        {"{\"a\" 1}", "expected ':' but found character '1' at line 1, column 6"},
        {"[1 2]", "expected ',' or ']' but found character '2' at line 1, column 4"},
        {"\"ab", "unterminated string at line 1, column 1"},
        {"\"a\tb\"", "raw control character 0x09 in a string at line 1, column 3"},
        {"\"\\x\"", "invalid escape in a string at line 1, column 2"},
        {"\"\\u12g4\"", "invalid \\u escape (four hexadecimal digits needed) at line 1, column 2"},
        {"[-]", "invalid number at line 1, column 2"},
        {"[1.]", "invalid number at line 1, column 2"},
        {"[\"\xC3\xA9\", \"\xE9\"]", "invalid UTF-8 byte 0xE9 at line 1, column 8"},
        {"\"\xC0\xAF\"", "invalid UTF-8 byte 0xC0 at line 1, column 2"},
        {"\"\xED\xA0\x80\"", "invalid UTF-8 byte 0xED at line 1, column 2"},
        {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 byte 0xF4 at line 1, column 2"},
        {"\"\xE2\x82\"", "invalid UTF-8 byte 0xE2 at line 1, column 2"},
        {"\xEF\xBB\xBF{}", "byte-order mark at the start at line 1, column 1"},
    };
    // error_of returns "(accepted)" when no error is thrown, so a text that wrongly parses fails
    // here with that word.
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

// The window code edits the record through these; a replaced member keeps its place.
TEST(json_test, set_replaces_in_place_and_appends_new_names) {
    // The parsed object keeps the members' order: a, create_backups, b.
    Json record = parse_json(R"({"a": 1, "create_backups": false, "b": [2]})");
    ASSERT_TRUE(record.is_object());
    // Setting an existing name changes only its value and keeps its second place; a new name goes
    // to the end, as the written text shows.
    record.as_object().set("create_backups", Json::boolean(true));
    record.as_object().set("z", Json::string_from_ascii("new"));
    const Json* flag = record.as_object().find("create_backups");
    ASSERT_NE(flag, nullptr);
    EXPECT_TRUE(flag->is_bool() && flag->as_bool());
    // find gives a null pointer for an absent name rather than throwing.
    EXPECT_EQ(record.as_object().find("missing"), nullptr);
    EXPECT_EQ(write_json(record),
              "{\n    \"a\": 1,\n    \"create_backups\": true,\n    \"b\": [\n        2\n    ],\n"
              "    \"z\": \"new\"\n}");
}

// Many members, some repeated: first place, last value, also once the name index is in use.
TEST(json_test, repeated_names_in_a_large_object_keep_first_place_and_last_value) {
    // Builds 100 members k0 to k99 with values 0 to 99, then repeats k3, k99 and k0 with new
    // values.
    std::string text = "{";
    for (int i = 0; i < 100; ++i)
        text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    text += "\"k3\": \"late\", \"k99\": {\"x\": 1}, \"k0\": null}";
    const Json value = parse_json(text);
    const auto& object = value.as_object();
    // The repeats add no members: 100 distinct names remain.
    ASSERT_EQ(object.size(), 100u);
    auto it = object.begin();
    // k0 keeps first place but holds the last value given for it, null.
    EXPECT_TRUE(it->second.is_null());
    std::advance(it, 3);
    // Member names are kept as UTF-32 strings, while find takes a narrow name.
    EXPECT_EQ(it->first, U"k3");
    EXPECT_EQ(it->second, Json::string(U"late"));
    EXPECT_TRUE(object.find("k99")->is_object());
    // Integers keep their digits as text, so k50 holds the digits "50".
    EXPECT_EQ(object.find("k50")->as_integer().digits, "50");
}

}  // namespace
}  // namespace varnel
