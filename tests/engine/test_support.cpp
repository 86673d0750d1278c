#include "tests/engine/test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace varnel::test {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "varnel-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    fs::permissions(path_, fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore write and search rights that a test took away, so removal succeeds.
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

ScopedCwd::ScopedCwd(const fs::path& folder) : previous_(fs::current_path()) {
    fs::current_path(folder);
}

ScopedCwd::~ScopedCwd() {
    std::error_code ec;
    fs::current_path(previous_, ec);
}

void write_bytes(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> entries_of(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

void RecordingLogger::info(std::string_view message) {
    lines.push_back("INFO: " + std::string(message));
}

void RecordingLogger::error(std::string_view message) {
    lines.push_back("ERROR: " + std::string(message));
}

bool running_as_root() {
    return geteuid() == 0;
}

namespace {
const passwd* nobody() {
    const passwd* pw = getpwnam("nobody");
    if (!pw) throw std::runtime_error("no user nobody");
    return pw;
}
}  // namespace

void give_to_nobody(const fs::path& path) {
    const passwd* pw = nobody();
    if (lchown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0)
        throw std::runtime_error("lchown failed");
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(path)))
        for (auto& entry : fs::recursive_directory_iterator(path, ec))
            if (lchown(entry.path().c_str(), pw->pw_uid, pw->pw_gid) != 0)
                throw std::runtime_error("lchown failed");
}

int run_in_child(const std::function<int()>& body, bool as_nobody) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (as_nobody && geteuid() == 0) {
            const passwd* pw = nobody();
            if (setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
                _exit(125);
        }
        int status = 126;
        try {
            status = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child: uncaught %s\n", e.what());
            status = 124;
        }
        std::fflush(nullptr);
        _exit(status);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

}  // namespace varnel::test
