#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/logger.h"

namespace varnel::test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Makes the current working folder `folder` for the scope.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& folder);
    ~ScopedCwd();

private:
    std::filesystem::path previous_;
};

// Writes bytes to path, creating parent folders.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);
// The file's bytes; fails the test when it cannot be read.
std::string read_bytes(const std::filesystem::path& path);
// The names of the folder's entries.
std::set<std::string> entries_of(const std::filesystem::path& folder);

// Records every line passed to it, as "INFO: ..." or "ERROR: ...".
class RecordingLogger : public Logger {
public:
    void info(std::string_view message) override;
    void error(std::string_view message) override;
    std::vector<std::string> lines;
};

// What a check run in a forked child found: its exit status (or 128 + signal) and what the check
// said was wrong, empty when nothing was.
struct ChildOutcome {
    int status = 0;
    std::string failure;
};

// Runs check in a forked child, dropping root privileges first when as_nobody is true. check
// returns an empty text when everything is as it must be, else says what is not; an exception
// that leaves it is reported too.
ChildOutcome check_in_child(const std::function<std::string()>& check, bool as_nobody = false);

// Success when the child's check found nothing wrong; else its words and its exit status.
::testing::AssertionResult passed(const ChildOutcome& outcome);

// Empty when action throws a FileError with the error number code whose text names path; else
// what happened instead. For checks that run in a child.
std::string file_error_mismatch(const std::function<void()>& action, int code,
                                std::string_view path);

// The same as an assertion: EXPECT_TRUE(throws_file_error([&] { ... }, ENOENT, path)).
::testing::AssertionResult throws_file_error(const std::function<void()>& action, int code,
                                             std::string_view path);

// Empty when got equals want; else "<what> is '<got>' where '<want>' was expected", for a
// check's report.
std::string text_mismatch(std::string_view what, std::string_view got, std::string_view want);

// Empty when got equals want; else both, one line each, for a check's report.
std::string lines_mismatch(const std::vector<std::string>& got,
                           const std::vector<std::string>& want);

// True when the process runs as root (permission tests then drop privileges in a child).
bool running_as_root();

// The uid/gid of "nobody"; makes path and everything under it owned by nobody so the
// unprivileged child can work there.
void give_to_nobody(const std::filesystem::path& path);

}  // namespace varnel::test
