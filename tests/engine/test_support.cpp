/*
 * Gives engine tests scratch folders, a working-folder guard, byte-level file helpers, a logger
 * that keeps its lines, and a way to run a check in a forked child, optionally as the user nobody.
 * check_in_child forks, and the child runs the check and writes any complaint into a close-on-exec
 * pipe. The parent reads that pipe to its end, then reaps the child and turns its exit status or
 * signal into a ChildOutcome. passed turns that outcome into a gtest assertion.
 * file_error_mismatch, text_mismatch and lines_mismatch return the texts a check sends back, empty
 * meaning nothing is wrong, and throws_file_error wraps the first for use in the parent.
 */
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

#include <cstring>

#include <gtest/gtest.h>

#include "engine/errors.h"
#include "engine/posix_file.h"

namespace fs = std::filesystem;

namespace varnel::test {

TempDir::TempDir() {
    // mkdtemp overwrites the trailing six X's in place, so the pattern string is also the buffer
    // that receives the created folder's name.
    std::string pattern = (fs::temp_directory_path() / "varnel-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    // Clears the group and other write bits, so only the owner, such as nobody after
    // give_to_nobody, can add or remove entries.
    fs::permissions(path_, fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
}

TempDir::~TempDir() {
    // Errors go into ec throughout, so the destructor never throws, even when the tree is half
    // gone.
    std::error_code ec;
    // Restore write and search rights that a test took away, so removal succeeds.
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links, so the is_symlink test keeps a link's target outside the
        // tree from being chmodded; the iterator itself does not descend through folder links.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // A removal that still fails leaves the folder behind silently rather than throwing from a
    // destructor.
    fs::remove_all(path_, ec);
}

// previous_ is taken in the initializer before the change; if the change throws, nothing was
// altered and no destructor runs.
ScopedCwd::ScopedCwd(const fs::path& folder) : previous_(fs::current_path()) {
    fs::current_path(folder);
}

ScopedCwd::~ScopedCwd() {
    std::error_code ec;
    // The error_code overload keeps a vanished previous folder from throwing during unwinding; the
    // working folder then stays where it was.
    fs::current_path(previous_, ec);
}

void write_bytes(const fs::path& path, std::string_view bytes) {
    // A bare file name has no parent path and is written in the current folder.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A non-fatal gtest failure, so the calling test carries on and reports its own checks too.
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    // Reads raw bytes through the stream buffer, so NULs, CRs and high bytes come back unchanged.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> entries_of(const fs::path& folder) {
    std::set<std::string> names;
    // directory_iterator without an error_code throws when the folder cannot be listed; the set
    // returns names sorted.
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
    // getpwnam returns storage that later lookups may reuse, so callers read the ids at once.
    const passwd* pw = getpwnam("nobody");
    if (!pw) throw std::runtime_error("no user nobody");
    return pw;
}

// In a child: gives up root for nobody's ids; false when that fails.
bool drop_to_nobody() {
    // A process that is not root is already unprivileged, so nothing changes and this counts as
    // success.
    if (geteuid() != 0) return true;
    const passwd* pw = nobody();
    // Supplementary groups and the gid go first because once the uid is nobody the process may no
    // longer change them; && stops at the first failing call.
    return setgroups(0, nullptr) == 0 && setgid(pw->pw_gid) == 0 && setuid(pw->pw_uid) == 0;
}

// In a child: runs check after dropping privileges when asked.
std::string run_check_as(bool as_nobody, const std::function<std::string()>& check) {
    // The complaint names the privilege drop so a failure here is not mistaken for a failure of
    // the check itself.
    if (as_nobody && !drop_to_nobody()) return "cannot drop root privileges for nobody";
    return check();
}

}  // namespace

void give_to_nobody(const fs::path& path) {
    const passwd* pw = nobody();
    // lchown re-owns a link itself, not its target.
    if (lchown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0)
        throw std::runtime_error("lchown failed");
    std::error_code ec;
    // symlink_status keeps a top that is a link from being descended into; only a real folder has
    // its entries re-owned.
    if (fs::is_directory(fs::symlink_status(path)))
        for (auto& entry : fs::recursive_directory_iterator(path, ec))
            if (lchown(entry.path().c_str(), pw->pw_uid, pw->pw_gid) != 0)
                throw std::runtime_error("lchown failed");
}

ChildOutcome check_in_child(const std::function<std::string()>& check, bool as_nobody) {
    int pipe_fds[2];
    // O_CLOEXEC keeps both pipe ends out of any program the check might exec.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The child's words come back through the pipe; its status says whether it got to say them.
    const int report = pipe_fds[1];
    ChildOutcome outcome;
    // Flushing before fork stops stdio buffers from being copied into the child and printed twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::string failure;
        try {
            failure = run_check_as(as_nobody, check);
        } catch (const std::exception& e) {
            failure = std::string("uncaught exception: ") + e.what();
        }
        std::size_t written = 0;
        write_fully(report, failure, written);
        std::fflush(nullptr);
        // _exit skips atexit handlers and static destructors, so the child's copy of the test
        // framework does not report or tear down; stdio is flushed just before because _exit does
        // not.
        _exit(failure.empty() ? 0 : 1);
    }
    ::close(report);
    char block[4096];
    // Reads until end of file, which comes only once every write end is closed; the parent closed
    // its copy, so this ends when the child exits. EINTR retries, any other error stops with what
    // was read.
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], block, sizeof block);
        if (n > 0) {
            outcome.failure.append(block, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipe_fds[0]);
    int status = 0;
    // waitpid is retried on EINTR; only another error throws.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    // A signal is folded in above 128: a child killed by signal 9 gets status 137.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

::testing::AssertionResult passed(const ChildOutcome& outcome) {
    // Both are needed: a check could leave the child with a nonzero status and no words, or words
    // with status 0.
    if (outcome.status == 0 && outcome.failure.empty()) return ::testing::AssertionSuccess();
    auto result = ::testing::AssertionFailure() << "the child ended with status " << outcome.status;
    // With 137 the message reads "status 137 (signal 9)".
    if (outcome.status > 128) result << " (signal " << outcome.status - 128 << ")";
    if (!outcome.failure.empty()) result << ": " << outcome.failure;
    return result;
}

std::string file_error_mismatch(const std::function<void()>& action, int code,
                                std::string_view path) {
    // The FileError handler is tried first, so such an error is judged on its number and text
    // before the generic handler.
    try {
        action();
    } catch (const FileError& e) {
        const std::string what = e.what();
        if (e.code() != code)
            return "error number " + std::to_string(e.code()) + " (" + std::strerror(e.code()) +
                   ") where " + std::to_string(code) + " (" + std::strerror(code) +
                   ") was expected: " + what;
        // The path must appear somewhere in the message text, as a plain substring.
        if (what.find(path) == std::string::npos)
            return "the error does not name '" + std::string(path) + "': " + what;
        return "";
    } catch (const std::exception& e) {
        return std::string("not a file error: ") + e.what();
    }
    // Reached only when action returned without throwing.
    return "no error where one naming '" + std::string(path) + "' was expected";
}

std::string text_mismatch(std::string_view what, std::string_view got, std::string_view want) {
    // An empty result means a match, as the other mismatch helpers and check_in_child expect.
    if (got == want) return "";
    return std::string(what) + " is '" + std::string(got) + "' where '" + std::string(want) +
           "' was expected";
}

std::string lines_mismatch(const std::vector<std::string>& got,
                           const std::vector<std::string>& want) {
    if (got == want) return "";
    // Each line is printed on its own line, indented two spaces, got first and then want.
    std::string text = "the lines are:";
    for (const std::string& line : got)
        text += "\n  " + line;
    text += "\nwhere these were expected:";
    for (const std::string& line : want)
        text += "\n  " + line;
    return text;
}

::testing::AssertionResult throws_file_error(const std::function<void()>& action, int code,
                                             std::string_view path) {
    const std::string failure = file_error_mismatch(action, code, path);
    // The empty-means-success rule of the child helpers becomes a gtest result here, with the
    // mismatch text as its message.
    if (failure.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << failure;
}

}  // namespace varnel::test
