/*
 * Tests the settings store, which reads and writes settings.json in the current folder. Each test
 * runs in a fresh temporary folder that the fixture makes the working directory. load_settings
 * parses the file, or gives the defaults when the file is missing, and save_settings writes it
 * back in a fixed layout that keeps the members' order. load_usable_settings gives the defaults
 * and a reason when the file is unusable, and create_backups and set_create_backups read and
 * change one member. The tests that drop to nobody in a child process are skipped unless the tests
 * run as root.
 */
#include "engine/settings.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/errors.h"
#include "tests/engine/test_support.h"

namespace fs = std::filesystem;

namespace varnel {
namespace {

// The defaults with create_backups set to true, as a save writes them: four-space indent and no
// line break after the closing brace.
const std::string DEFAULTS_WITH_BACKUPS_ON =
    "{\n    \"create_backups\": true,\n    \"backup_directory\": \"backups\"\n}";

// The error text of load_settings, or "" when it succeeded.
std::string load_error() {
    // Any std::exception is caught, so both open failures and parse failures come back as their
    // message.
    try {
        load_settings();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// The error text of save_settings, or "" when it succeeded; like load_error, it catches any
// std::exception.
std::string save_error(const Settings& settings) {
    try {
        save_settings(settings);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// cwd is declared after dir, so it is built once the folder exists and is destroyed before the
// folder is. SETTINGS_FILE is relative, so it resolves inside the folder.
class settings_test : public ::testing::Test {
protected:
    test::TempDir dir;
    test::ScopedCwd cwd{dir.path()};
};

// symlink_status makes even a dangling link count as something created.
TEST_F(settings_test, a_missing_file_gives_the_defaults_and_creates_nothing) {
    const Settings settings = load_settings();
    ASSERT_TRUE(settings.is_object());
    const auto& members = settings.as_object();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members.begin()->first, U"create_backups");
    EXPECT_EQ(members.begin()->second, Json::boolean(false));
    EXPECT_EQ(std::next(members.begin())->first, U"backup_directory");
    EXPECT_EQ(std::next(members.begin())->second, Json::string(U"backups"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(SETTINGS_FILE)));
}

TEST_F(settings_test,
       saving_the_defaults_with_backups_on_writes_four_lines_and_no_final_line_break) {
    Settings settings = load_settings();
    set_create_backups(settings, true);
    save_settings(settings);
    EXPECT_EQ(test::read_bytes(SETTINGS_FILE), DEFAULTS_WITH_BACKUPS_ON);
    // The defaults must still say false after the loaded settings were changed and saved.
    EXPECT_TRUE(DEFAULT_SETTINGS().as_object().find("create_backups")->as_bool() == false);
    EXPECT_EQ(load_settings(), settings);
}

TEST_F(settings_test, a_one_line_file_keeps_its_member_order_and_values_through_a_save) {
    test::write_bytes(SETTINGS_FILE,
                      "{\"backup_directory\": \"backups\", \"create_backups\": false, "
                      "\"numbers\": [1, 2.50, 1E2, {}], \"title\": \"Caf\\u00E9\"}");
    Settings settings = load_settings();
    std::u32string names;
    for (const auto& [name, value] : settings.as_object())
        names += name + U",";
    EXPECT_EQ(names, U"backup_directory,create_backups,numbers,title,");

    set_create_backups(settings, true);
    save_settings(settings);
    EXPECT_EQ(test::read_bytes(SETTINGS_FILE),
              "{\n"
              "    \"backup_directory\": \"backups\",\n"
              "    \"create_backups\": true,\n"
              "    \"numbers\": [\n"
              "        1,\n"
              "        2.5,\n"
              "        100.0,\n"
              "        {}\n"
              "    ],\n"
              "    \"title\": \"Caf\\u00e9\"\n"
              "}");
}

// The member keeps the place of its first occurrence but the value of its last, so create_backups
// comes first and is false.
TEST_F(settings_test, a_repeated_create_backups_keeps_one_member_with_the_last_value) {
    test::write_bytes(
        SETTINGS_FILE,
        R"({"create_backups": true, "backup_directory": "b", "create_backups": false})");
    const Settings settings = load_settings();
    ASSERT_EQ(settings.as_object().size(), 2u);
    EXPECT_EQ(settings.as_object().begin()->second, Json::boolean(false));
    save_settings(settings);
    EXPECT_EQ(test::read_bytes(SETTINGS_FILE),
              "{\n    \"create_backups\": false,\n    \"backup_directory\": \"b\"\n}");
}

// The store returns what the file holds; judging it is the caller's business.
TEST_F(settings_test, a_document_that_is_not_an_object_loads_unchanged) {
    // The last case shows that load_settings does not check the type of create_backups.
    const struct {
        std::string text;
        Json value;
    } cases[] = {
        {"[]", Json::array({})},
        {"true", Json::boolean(true)},
        {" 42 ", Json::integer("42")},
        {"\"text\"", Json::string(U"text")},
        {"{\"create_backups\": \"yes\"}", parse_json("{\"create_backups\": \"yes\"}")},
    };
    for (const auto& c : cases) {
        test::write_bytes(SETTINGS_FILE, c.text);
        EXPECT_EQ(load_settings(), c.value) << c.text;
    }
}

// Columns count from 1. In the second case the object takes 25 characters and a space follows, so
// the '/' is at column 27. In the third case the comma is at 25 and the '}' at 26.
TEST_F(settings_test, a_file_that_cannot_be_read_or_parsed_fails_naming_the_file_and_the_reason) {
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "settings.json: empty document at line 1, column 1"},
        {"{\"create_backups\": false} // note",
         "settings.json: unexpected character '/' after the value at line 1, column 27"},
        {"{\"create_backups\": false,}",
         "settings.json: expected a member name in double quotes but found character '}' at line "
         "1, column 26"},
        {"{}\n{}", "settings.json: unexpected character '{' after the value at line 2, column 1"},
        {"\xEF\xBB\xBF{}", "settings.json: byte-order mark at the start at line 1, column 1"},
        {"{\"backup_directory\": \"caf\xE9\"}",
         "settings.json: invalid UTF-8 byte 0xE9 at line 1, column 26"},
    };
    for (const auto& c : cases) {
        test::write_bytes(SETTINGS_FILE, c.text);
        EXPECT_EQ(load_error(), c.message) << c.text;
    }

    // With a folder in the file's place, load and save both fail at the open, with the system's
    // text for the error.
    fs::remove(SETTINGS_FILE);
    fs::create_directory(SETTINGS_FILE);
    EXPECT_EQ(load_error(), "Cannot open for reading 'settings.json': Is a directory");
    EXPECT_EQ(save_error(DEFAULT_SETTINGS()),
              "Cannot open for writing 'settings.json': Is a directory");
}

// Mode 0200 leaves nobody, who is neither owner nor in the group, no read permission. The check
// runs as nobody because root would be let through.
TEST_F(settings_test, an_unreadable_file_fails_to_load) {
    if (!test::running_as_root()) GTEST_SKIP() << "needs root to hand the folder to nobody";
    test::write_bytes(SETTINGS_FILE, "{}");
    test::give_to_nobody(dir.path());
    ASSERT_EQ(::chmod(SETTINGS_FILE, 0200), 0);
    EXPECT_TRUE(test::passed(test::check_in_child(
        [] {
            return test::text_mismatch(
                "the error", load_error(),
                "Cannot open for reading 'settings.json': Permission denied");
        },
        /*as_nobody=*/true)));
}

// Nobody may read the 0444 file, so the load succeeds and only the save's open fails.
TEST_F(settings_test, saving_over_a_read_only_file_fails_and_leaves_it_unchanged) {
    if (!test::running_as_root()) GTEST_SKIP() << "needs root to hand the folder to nobody";
    test::write_bytes(SETTINGS_FILE, "{\"create_backups\": false}");
    test::give_to_nobody(dir.path());
    ASSERT_EQ(::chmod(SETTINGS_FILE, 0444), 0);
    EXPECT_TRUE(test::passed(test::check_in_child(
        [] {
            Settings settings = load_settings();
            set_create_backups(settings, true);
            return test::text_mismatch(
                "the error", save_error(settings),
                "Cannot open for writing 'settings.json': Permission denied");
        },
        /*as_nobody=*/true)));
    EXPECT_EQ(test::read_bytes(SETTINGS_FILE), "{\"create_backups\": false}");
}

// The old content fits under the 1000-byte limit, but the new content, with over 4000 characters
// of notes, does not. The limit is set in the child after the load, so only the save meets it.
TEST_F(settings_test, a_save_that_fails_for_lack_of_room_leaves_the_old_file_whole) {
    const std::string old_content = DEFAULTS_WITH_BACKUPS_ON;
    test::write_bytes(SETTINGS_FILE, old_content);
    EXPECT_TRUE(test::passed(test::check_in_child([&]() -> std::string {
        Settings settings = load_settings();
        settings.as_object().set("notes", Json::string(std::u32string(4000, U'x')));
        const rlimit size_limit{1000, 1000};
        if (setrlimit(RLIMIT_FSIZE, &size_limit) != 0)
            return std::string("cannot limit the file size: ") + std::strerror(errno);
        return test::text_mismatch("the error", save_error(settings),
                                   "Cannot write 'settings.json': File too large");
    })));
    EXPECT_EQ(test::read_bytes(SETTINGS_FILE), old_content);
}

// Start-up needs an object with a boolean create_backups; anything else gives the defaults and
// says why, and leaves the file as it is.
TEST_F(settings_test, an_unusable_file_gives_the_defaults_with_the_reason) {
    // Each case is checked with starts_with, so the truncated object is matched only by the file
    // name prefix, whatever the parser adds after it.
    const struct {
        const char* text;  // nullptr: settings.json is a folder
        std::string reason;
    } cases[] = {
        {"[true]", "settings.json does not hold a JSON object."},
        {"\"text\"", "settings.json does not hold a JSON object."},
        {"{\"backup_directory\": \"backups\"}", "settings.json has no member \"create_backups\"."},
        {"{\"create_backups\": 1}",
         "The member \"create_backups\" of settings.json is neither true nor false."},
        {"{\"create_backups\": null}",
         "The member \"create_backups\" of settings.json is neither true nor false."},
        {"{\"create_backups\": true,", "settings.json: "},
        {nullptr, "Cannot open for reading 'settings.json': Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "a folder");
        // remove_all is used because the case before may have left a folder.
        fs::remove_all(SETTINGS_FILE);
        if (c.text)
            test::write_bytes(SETTINGS_FILE, c.text);
        else
            fs::create_directory(SETTINGS_FILE);
        const UsableSettings loaded = load_usable_settings();
        EXPECT_EQ(loaded.settings, DEFAULT_SETTINGS());
        EXPECT_TRUE(loaded.unusable_reason.starts_with(c.reason)) << loaded.unusable_reason;
        if (c.text) {
            // The unusable file is read back to show it was left unchanged.
            EXPECT_EQ(test::read_bytes(SETTINGS_FILE), c.text);
        }
    }
    // create_backups throws for a non-object, a missing member or a non-boolean member.
    for (const char* text : {"[true]", "{}", "{\"create_backups\": 0}"})
        EXPECT_THROW(create_backups(parse_json(text)), std::invalid_argument) << text;
}

// A missing file gives the defaults, no reason, and create_backups false.
TEST_F(settings_test, a_usable_or_missing_file_loads_without_a_reason) {
    UsableSettings loaded = load_usable_settings();
    EXPECT_EQ(loaded.settings, DEFAULT_SETTINGS());
    EXPECT_EQ(loaded.unusable_reason, "");
    EXPECT_FALSE(create_backups(loaded.settings));

    // The unknown member zeta is kept ahead of create_backups through the save, so
    // set_create_backups changes the value where it stands instead of moving the member.
    test::write_bytes(SETTINGS_FILE, R"({"zeta": 1, "create_backups": true})");
    loaded = load_usable_settings();
    EXPECT_EQ(loaded.unusable_reason, "");
    EXPECT_TRUE(create_backups(loaded.settings));
    set_create_backups(loaded.settings, false);
    EXPECT_FALSE(create_backups(loaded.settings));
    save_settings(loaded.settings);
    EXPECT_EQ(test::read_bytes(SETTINGS_FILE),
              "{\n    \"zeta\": 1,\n    \"create_backups\": false\n}");

    // set_create_backups throws on anything that is not an object.
    Settings not_an_object = Json::array({});
    EXPECT_THROW(set_create_backups(not_an_object, true), std::invalid_argument);
}

}  // namespace
}  // namespace varnel
