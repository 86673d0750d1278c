#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// Runs body in a forked child and returns its exit status (or 128 + signal). When
// as_nobody is true the child drops root privileges first, so file permissions apply.
// The child's gtest failures do not reach the parent: have body return non-zero via _exit.
int run_in_child(const std::function<int()>& body, bool as_nobody = false);

// True when the process runs as root (permission tests then drop privileges in a child).
bool running_as_root();

// The uid/gid of "nobody"; makes path and everything under it owned by nobody so the
// unprivileged child can work there.
void give_to_nobody(const std::filesystem::path& path);

}  // namespace varnel::test
