/*
 * Tests the application log in two parts. The first is format_record: its time stamp must cut the
 * milliseconds and never round them, and it must translate line ends. The second is AppLog on real
 * files: it must empty an older file when made and write each record at once under an absolute
 * path. It must also drop and report messages that are not whole UTF-8, leave nothing of a failed
 * write, and throw FileError for a path it cannot open, FIFOs included. Cases that set limits,
 * signals or privileges run in a child process.
 */
#include "engine/app_log.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "engine/errors.h"
#include "tests/engine/test_support.h"

namespace varnel {
namespace {

using namespace std::chrono;
using test::read_bytes;
using test::TempDir;

// The local time 2025-01-31 09:05:07 plus `fraction`.
system_clock::time_point local_time(microseconds fraction) {
    std::tm local{};
    local.tm_year = 2025 - 1900;
    local.tm_mon = 0;
    local.tm_mday = 31;
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_sec = 7;
    // A tm_isdst of -1 lets mktime decide whether daylight saving applies, so the same wall-clock
    // time results in any time zone.
    local.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&local)) + fraction;
}

TEST(app_log_test, cuts_milliseconds_off_never_rounds) {
    // 999,600 µs is the case that tells cutting from rounding: rounding would give ,1000 or carry
    // into second 08, while cutting gives ,999; only a full second reaches 09:05:08,000.
    const struct {
        microseconds fraction;
        const char* stamp;
    } cases[] = {
        {microseconds(0), "2025-01-31 09:05:07,000"},
        {microseconds(42'000), "2025-01-31 09:05:07,042"},
        {microseconds(999'600), "2025-01-31 09:05:07,999"},
        {microseconds(999'999), "2025-01-31 09:05:07,999"},
        {microseconds(1'000'000), "2025-01-31 09:05:08,000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            format_record(local_time(c.fraction), "INFO", "Backup setting updated: True", "\n"),
            std::string(c.stamp) + " - INFO - Backup setting updated: True\n")
            << c.stamp;
    }
}

TEST(app_log_test, writes_the_message_unchanged_with_line_ends_translated) {
    const auto when = local_time(microseconds(5'000));
    const std::string stamp = "2025-01-31 09:05:07,005";
    // Placeholders are not expanded; a CR stays a CR; only LF becomes the line end.
    EXPECT_EQ(format_record(when, "ERROR", "100% done %s %(message)s {}", "\n"),
              stamp + " - ERROR - 100% done %s %(message)s {}\n");
    EXPECT_EQ(format_record(when, "INFO", "first\nsecond\r\nthird", "\n"),
              stamp + " - INFO - first\nsecond\r\nthird\n");
    // Each LF becomes CR LF and the record adds its own line end after the message, so a message
    // that ends in LF gives two line ends in a row.
    EXPECT_EQ(format_record(when, "INFO", "first\nsecond\n", "\r\n"),
              stamp + " - INFO - first\r\nsecond\r\n\r\n");
    EXPECT_EQ(format_record(when, "INFO", "", "\r\n"), stamp + " - INFO - \r\n");
}

TEST(app_log_test, empties_an_older_file_and_writes_each_record_at_once) {
    TempDir dir;
    test::write_bytes(dir / "app.log", "an older run\n");
    AppLog log((dir / "app.log").string());
    // The older content is gone as soon as the log is made, before any record is written.
    EXPECT_EQ(read_bytes(dir / "app.log"), "");

    log.info("Backup setting updated: True");
    log.error("two\nlines 100%");
    // Read back while the log is still open: nothing may wait in a buffer.
    const std::string text = read_bytes(dir / "app.log");
    const std::regex expected(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - INFO - Backup setting updated: True\n)"
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - ERROR - two\nlines 100%\n)");
    // regex_match must cover the whole text, so any leftover of the older run would make it fail.
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST(app_log_test, keeps_its_path_when_the_working_folder_changes) {
    TempDir first, second;
    std::string path;
    {
        test::ScopedCwd cwd(first.path());
        AppLog log("app.log");
        path = log.path();
        // The working folder changes while the log stays open; the record must still land in the
        // first folder, so the relative name is resolved when the log is made.
        test::ScopedCwd elsewhere(second.path());
        log.info("after the move");
    }
    EXPECT_EQ(std::filesystem::path(path), first / "app.log");
    EXPECT_NE(read_bytes(first / "app.log").find(" - INFO - after the move\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(second / "app.log"));
}

TEST(app_log_test, drops_a_message_that_is_not_utf8_whole_and_goes_on) {
    TempDir dir;
    AppLog log((dir / "app.log").string());
    const char* bad_messages[] = {
        "Renamed: caf\xE9.bgt",         // a Latin-1 byte in a file name
        "lone surrogate \xED\xA0\x80",  // U+D800 in UTF-8 form
        "overlong \xC0\xAF",
        "cut short \xE2\x82",
    };
    testing::internal::CaptureStderr();
    for (const char* message : bad_messages)
        log.info(message);
    // Valid two- and four-byte sequences must pass, so only the invalid messages are dropped.
    log.info("caf\xC3\xA9 \xF0\x9F\x8C\x90 is fine");
    const std::string reports = testing::internal::GetCapturedStderr();

    const std::string text = read_bytes(dir / "app.log");
    EXPECT_EQ(text.find("Renamed"), std::string::npos) << text;
    // The only line break is the last byte, so exactly the one valid record was written.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "exactly one record expected:\n" << text;
    EXPECT_NE(text.find(" - INFO - caf\xC3\xA9 \xF0\x9F\x8C\x90 is fine\n"), std::string::npos);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), '\n'), 4) << reports;
    EXPECT_NE(reports.find("not valid UTF-8"), std::string::npos) << reports;
}

TEST(app_log_test, a_failed_write_leaves_nothing_of_the_record_and_is_reported) {
    TempDir dir;
    const std::string path = (dir / "app.log").string();
    // A file-size limit makes the write stop part-way through the second record.
    ASSERT_TRUE(test::passed(test::check_in_child([&]() -> std::string {
        // Ignoring SIGXFSZ makes a write beyond the limit fail with an error instead of ending the
        // process.
        std::signal(SIGXFSZ, SIG_IGN);
        AppLog log(path);
        log.info("first");
        const auto first_length = std::filesystem::file_size(path);
        // A record is a 23-byte stamp, a 10-byte " - INFO - ", the message and LF: "third" needs
        // 39 bytes and fits in the 60 left, while the 200-byte message needs 234.
        const rlimit limit{static_cast<rlim_t>(first_length + 60),
                           static_cast<rlim_t>(first_length + 60)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return std::string("cannot limit the file size: ") + std::strerror(errno);
        log.info(std::string(200, 'x'));
        const auto length = std::filesystem::file_size(path);
        // The file must be back at its earlier length, with no part of the cut record left.
        if (length != first_length)
            return "the log is " + std::to_string(length) + " bytes after the failed write, not " +
                   std::to_string(first_length) + ":\n" + read_bytes(path);
        log.info("third");  // short enough to fit: later records go on as usual
        return "";
    })));
    const std::string text = read_bytes(path);
    EXPECT_EQ(text.find("xx"), std::string::npos) << text;
    EXPECT_NE(text.find(" - INFO - first\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" - INFO - third\n"), std::string::npos) << text;
}

TEST(app_log_test, a_device_that_refuses_writes_does_not_reach_the_caller) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    AppLog log("/dev/full");
    testing::internal::CaptureStderr();
    // Writes to /dev/full fail for lack of space; error must not throw, and the loss must be
    // reported on standard error.
    log.error("lost");
    const std::string reports = testing::internal::GetCapturedStderr();
    EXPECT_NE(reports.find("log record dropped"), std::string::npos) << reports;
}

TEST(app_log_test, cannot_be_created_where_the_file_cannot_be_written) {
    TempDir dir;
    std::filesystem::create_directory(dir / "app.log");
    EXPECT_THROW(AppLog((dir / "app.log").string()), FileError);
    // Root ignores permissions, so the read-only cases run unprivileged.
    test::write_bytes(dir / "ro" / "app.log", "old");
    std::filesystem::create_directory(dir / "empty_ro");
    EXPECT_TRUE(test::passed(test::check_in_child(
        [&]() -> std::string {
            // Both an existing file and one that would be new must be refused, and each error must
            // name its path.
            for (const char* name : {"ro/app.log", "empty_ro/app.log"}) {
                try {
                    AppLog log((dir / name).string());
                    return std::string("the log ") + name + " was opened";
                } catch (const FileError& e) {
                    if (std::string(e.what()).find(name) == std::string::npos)
                        return std::string("the error does not name ") + name + ": " + e.what();
                }
            }
            return "";
        },
        /*as_nobody=*/true)));
    EXPECT_EQ(read_bytes(dir / "ro" / "app.log"), "old");
}

// A FIFO named app.log would hold the open until something reads it: it is refused at once,
// with or without a reader, like any log file that cannot be opened, and left as it is.
TEST(app_log_test, a_fifo_named_app_log_is_refused_without_waiting) {
    TempDir dir;
    const std::string path = (dir / "app.log").string();
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    for (const bool with_reader : {false, true}) {
        SCOPED_TRACE(with_reader ? "with a reader" : "without a reader");
        EXPECT_TRUE(test::passed(test::check_in_child([&]() -> std::string {
            alarm(10);  // an open that waits would otherwise hang the test
            // With O_NONBLOCK, a read-only open of a FIFO returns at once even with no writer,
            // giving the log's open a reader on the other end.
            const int reader = with_reader ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
            if (with_reader && reader < 0)
                return std::string("cannot open a reader: ") + std::strerror(errno);
            // The wanted message is the same in both cases, so the FIFO is refused by its type,
            // not by whether the open would block.
            const std::string want = "Cannot open log file '" + path + "': not a regular file";
            try {
                AppLog log(path);
                return "the FIFO was opened as the log";
            } catch (const FileError& e) {
                return test::text_mismatch("the error", e.what(), want);
            }
        })));
    }
    EXPECT_TRUE(std::filesystem::is_fifo(path));
}

}  // namespace
}  // namespace varnel
