/*
 * Supports the window tests with a message-box recorder, a switch that lets dialogs show for real,
 * a fixture that builds the main frame in a fresh working folder, an app.log parser, an X11
 * watcher for mapped windows, and helpers that start and wait for child processes. BoxRecorder's
 * Enter fills shown while the recorder is registered, and each one_box call takes that list and
 * leaves its single box in last. rerun_current_test_as_nobody ties the process helpers together.
 * It starts this same binary as nobody, filtered to the current test, waits for it, and judges it
 * by its exit status and captured output.
 */
#include "tests/ui/ui_test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

// Last: Xlib defines macros (None, Status, True, ...) that clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// start_program copies every entry of this to build the child's environment.
extern char** environ;

namespace varnel::test {

// gtest prints a ShownBox in assertion messages through this. std::dec restores decimal output so
// later numbers on the stream are not printed in hex.
void PrintTo(const ShownBox& box, std::ostream* os) {
    *os << "{caption \"" << box.caption << "\", message \"" << box.message << "\", icon 0x"
        << std::hex << box.icon << std::dec << "}";
}

// A recorder catches dialogs for exactly its lifetime. As a member of frame_test, it is already
// registered when make_frame builds the frame.
BoxRecorder::BoxRecorder() {
    Register();
}

BoxRecorder::~BoxRecorder() {
    Unregister();
}

namespace {
// This is a count rather than a flag, so overlapping DialogsShownForReal objects keep dialogs real
// until the last of them ends.
int dialogs_shown_for_real = 0;
}  // namespace

DialogsShownForReal::DialogsShownForReal() {
    ++dialogs_shown_for_real;
}

DialogsShownForReal::~DialogsShownForReal() {
    --dialogs_shown_for_real;
}

bool DialogsShownForReal::active() {
    return dialogs_shown_for_real > 0;
}

// Returning wxID_NONE lets wx show the dialog normally. Any other value becomes the dialog's
// result without showing it. A non-message dialog gets wxID_CANCEL, so the code under test sees it
// dismissed instead of waiting. Message boxes are recorded with only the icon bits of their style,
// then answered with wxID_OK.
int BoxRecorder::Enter(wxDialog* dialog) {
    if (DialogsShownForReal::active()) return wxID_NONE;
    auto* box = dynamic_cast<wxMessageDialog*>(dialog);
    if (!box) {
        ADD_FAILURE() << "unexpected dialog: " << dialog->GetTitle().utf8_string();
        return wxID_CANCEL;
    }
    shown.push_back({box->GetCaption().utf8_string(), box->GetMessage().utf8_string(),
                     box->GetMessageDialogStyle() & wxICON_MASK});
    return wxID_OK;
}

namespace {

// The boxes, one a line, for a failure message.
std::string listed(const std::vector<ShownBox>& boxes) {
    // Each box goes on its own indented line. With no boxes the text is " none", so the failure
    // reads "shown: none".
    std::ostringstream text;
    for (const ShownBox& box : boxes) {
        text << "\n  ";
        PrintTo(box, &text);
    }
    return boxes.empty() ? " none" : text.str();
}

}  // namespace

testing::AssertionResult BoxRecorder::one_box(const std::string& caption, long icon,
                                              std::initializer_list<std::string> parts) {
    // shown is emptied before any check, so every call consumes the boxes whether it passes or
    // fails, and the next call sees only newer ones. last is the final box taken, or an empty
    // ShownBox when there was none.
    const std::vector<ShownBox> taken = std::exchange(shown, {});
    last = taken.empty() ? ShownBox{} : taken.back();
    // Zero boxes or two or more fail here, even when one of them would match.
    if (taken.size() != 1)
        return testing::AssertionFailure() << "expected one box, shown:" << listed(taken);
    const ShownBox& box = taken.front();
    // Each part must occur somewhere in the message. An empty parts list checks only the caption
    // and the icon.
    bool matches = box.caption == caption && box.icon == icon;
    for (const std::string& part : parts)
        matches = matches && box.message.find(part) != std::string::npos;
    if (matches) return testing::AssertionSuccess();
    // The failure names the wanted caption, icon and parts, then lists every box that was taken.
    auto failure = testing::AssertionFailure();
    std::ostringstream wanted;
    wanted << "expected a box {caption \"" << caption << "\", icon 0x" << std::hex << icon
           << "} whose message holds";
    failure << wanted.str();
    for (const std::string& part : parts)
        failure << " \"" << part << "\"";
    return failure << ", shown:" << listed(taken);
}

testing::AssertionResult BoxRecorder::one_error(std::initializer_list<std::string> parts) {
    return one_box("Error", wxICON_ERROR, parts);
}

// The whole expected message passes as the single part, so the substring check runs first and
// equality is then checked on last. For example, an expected "File saved" passes the substring
// check against "File saved twice" but fails the equality test.
testing::AssertionResult BoxRecorder::one_box(const ShownBox& expected) {
    testing::AssertionResult result = one_box(expected.caption, expected.icon, {expected.message});
    if (result && last.message != expected.message)
        return testing::AssertionFailure() << "expected exactly the message \"" << expected.message
                                           << "\", shown:" << listed({last});
    return result;
}

// ProcessWindowEvent runs the handlers of the control and its parents before returning, so their
// effects can be checked right after. The id and event object are the control's, so handlers that
// test the event's source match it.
void send_command(wxWindow* control, wxEventType type, int number, const wxString& text) {
    wxCommandEvent event(type, control->GetId());
    event.SetEventObject(control);
    event.SetInt(number);
    event.SetString(text);
    control->ProcessWindowEvent(event);
}

// work_ is declared before cwd_, so the folder exists before it is made the working directory.
frame_test::frame_test() : cwd_(std::make_unique<ScopedCwd>(work_.path())) {}

frame_test::~frame_test() {
    if (frame) {
        frame->Destroy();
        wxYield();  // runs the deferred delete, closing app.log before the folder goes
    }
    cwd_.reset();
}

// The yield lets events queued while the frame was built run before the test acts on it.
MainFrame& frame_test::make_frame() {
    frame = new MainFrame(nullptr, MAIN_TITLE);
    wxYield();
    return *frame;
}

// The absolute path reads the log from the work folder, whatever the current directory is.
std::string frame_test::app_log() const {
    return read_bytes(work_.path() / "app.log");
}

std::vector<std::string> log_records(const std::string& log_text) {
    // The pattern is a four-digit year, the date, a time with comma-separated milliseconds, then "
    // - ". The capture is the rest, for example "INFO - text". regex_match must cover the whole
    // line. The static regex is compiled once.
    static const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (.*))");
    std::vector<std::string> records;
    std::istringstream lines(log_text);
    std::string line;
    // A final newline yields no extra line, but an empty line inside the text fails as a
    // non-record.
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_match(line, match, stamped))
            records.push_back(match[1]);
        else
            ADD_FAILURE() << "not a log record: \"" << line << "\"";
    }
    return records;
}

namespace {
// display_ is a void* so the header need not include Xlib. This casts it back.
Display* x_display(void* display) {
    return static_cast<Display*>(display);
}
}  // namespace

// SubstructureNotifyMask on the root delivers MapNotify for every child of the root, so for each
// top-level window. XSync makes the selection take effect before the constructor returns, so no
// window mapped afterwards is missed.
MappedWindowWatcher::MappedWindowWatcher() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("cannot open the X display");
    Display* d = x_display(display_);
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XSync(d, False);
}

MappedWindowWatcher::~MappedWindowWatcher() {
    XCloseDisplay(x_display(display_));
}

void MappedWindowWatcher::poll() {
    Display* d = x_display(display_);
    // XSync first, so the events the server has produced so far are queued here before XPending
    // counts them.
    XSync(d, False);
    while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        // Other structure events, such as creation and unmapping, are read and discarded.
        if (event.type != MapNotify) continue;
        std::string title;
        char* name = nullptr;
        // A window without a name is recorded with an empty title. A window mapped twice appears
        // twice.
        if (XFetchName(d, event.xmap.window, &name) && name) {
            title = name;
            XFree(name);
        }
        mapped_.emplace_back(event.xmap.window, title);
    }
}

std::vector<std::string> MappedWindowWatcher::mapped_titles() {
    poll();
    std::vector<std::string> titles;
    for (const auto& window : mapped_)
        titles.push_back(window.second);
    return titles;
}

unsigned long MappedWindowWatcher::wait_for(const std::string& title,
                                            std::chrono::milliseconds timeout) {
    // Matching covers every window mapped since construction, not only new ones. The check runs at
    // least once even with a zero timeout, since the deadline is tested after it.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        poll();
        for (const auto& [window, window_title] : mapped_)
            if (window_title == title) return window;
        // A 0 result is X's "no window", so it cannot be mistaken for a found one.
        if (std::chrono::steady_clock::now() > end) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// This is a WM_PROTOCOLS client message with the WM_DELETE_WINDOW atom and a current-time stamp.
// It is sent straight to the window with an empty event mask, and XSync delivers it before
// returning.
void MappedWindowWatcher::request_close(unsigned long window) {
    Display* d = x_display(display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &event);
    XSync(d, False);
}

pid_t start_program(const std::string& program, const std::filesystem::path& folder,
                    const std::filesystem::path& stderr_path, bool as_nobody,
                    const std::vector<std::string>& args) {
    // Everything the child needs is prepared here: after fork only plain system calls follow.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        // For nobody, both variables are dropped, and XAUTHORITY is added back below, pointing at
        // a copy nobody can read.
        if (as_nobody && (text.starts_with("XAUTHORITY=") || text.starts_with("XDG_RUNTIME_DIR=")))
            continue;
        environment.emplace_back(text);
    }
    environment.emplace_back("NO_AT_BRIDGE=1");  // no accessibility bus to wait for
    const passwd* nobody = as_nobody ? getpwnam("nobody") : nullptr;
    if (as_nobody && !nobody) throw std::runtime_error("no user nobody");
    if (as_nobody) {
        // The X server's cookie file is readable by root only: give nobody its own copy.
        if (const char* cookie = std::getenv("XAUTHORITY"); cookie && *cookie) {
            // The static folder lives until process exit, so it outlives the child. Later calls
            // reuse it and overwrite the copy.
            static TempDir cookie_folder;
            const auto copy = cookie_folder / "Xauthority";
            std::filesystem::copy_file(cookie, copy,
                                       std::filesystem::copy_options::overwrite_existing);
            give_to_nobody(cookie_folder.path());
            environment.push_back("XAUTHORITY=" + copy.string());
        }
    }
    // envp points into environment's strings, so environment must not grow or change after this.
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program_path = program;
    if (as_nobody) {
        // The build folder may lie where nobody cannot reach (a home folder): run a copy.
        static TempDir program_folder;
        const auto copy = program_folder / std::filesystem::path(program).filename();
        std::filesystem::copy_file(program, copy,
                                   std::filesystem::copy_options::overwrite_existing);
        give_to_nobody(program_folder.path());
        program_path = copy.string();
    }
    // words[0] serves as both argv[0] and the path execve runs.
    std::vector<std::string> words{program_path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string folder_text = folder.string();

    // O_TRUNC drops output from an earlier run. O_CLOEXEC keeps this descriptor out of the exec'd
    // program, while the dup2 copies onto 1 and 2 stay open across it.
    const int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0) throw std::runtime_error("cannot create " + stderr_path.string());
    // Buffered stdio output is written out before fork, so the child's copy of the buffers holds
    // nothing.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Groups and the group id are changed before setuid, because afterwards the process may no
        // longer change them. Exit codes 125, 126 and 127 tell apart a failed privilege drop, a
        // failed chdir or redirection, and a failed exec.
        if (nobody && (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
                       setuid(nobody->pw_uid) != 0))
            _exit(125);
        if (chdir(folder_text.c_str()) != 0 || dup2(err, STDERR_FILENO) < 0 ||
            dup2(err, STDOUT_FILENO) < 0)
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    ::close(err);
    return pid;
}

std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        // WNOHANG polls every 20 ms. On timeout, SIGKILL and a blocking waitpid reap the child so
        // no zombie stays.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Death by a signal is encoded above 128; for example, SIGSEGV, signal 11, gives 139.
    return 128 + WTERMSIG(status);
}

std::string describe_exit(const std::optional<int>& status) {
    if (!status) return "did not end in time and was killed";
    // Any value above 128 is read as a signal, matching wait_for_exit's encoding; for example, 139
    // gives "was killed by signal 11".
    if (*status > 128) return "was killed by signal " + std::to_string(*status - 128);
    return "ended with exit status " + std::to_string(*status);
}

namespace {

// What the one test wrote in a test run's output, its failures among it, without the toolkit's
// warnings about the home folder that nobody may not use.
std::string test_report(const std::string& output) {
    // The report starts at gtest's RUN line, or at the top when that line is missing. It skips
    // empty lines and GLib-style "(prog:pid): ... **: " warnings. It stops after the test's FAILED
    // or OK line, which is kept.
    std::size_t start = output.find("[ RUN      ]");
    if (start == std::string::npos) start = 0;
    std::istringstream lines(output.substr(start));
    std::string report;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || (line.starts_with("(") && line.find(" **: ") != std::string::npos))
            continue;
        report += line + "\n";
        if (line.starts_with("[  FAILED  ]") || line.starts_with("[       OK ]")) break;
    }
    return report;
}

}  // namespace

bool rerun_current_test_as_nobody() {
    // Only an effective uid of 0 reruns. Everyone else continues the test in this process.
    if (::geteuid() != 0) return false;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    TempDir scratch;
    // nobody needs the scratch folder as its working directory and to create output.txt there.
    give_to_nobody(scratch.path());
    const pid_t pid =
        start_program(std::filesystem::read_symlink("/proc/self/exe").string(), scratch.path(),
                      scratch / "output.txt", /*as_nobody=*/true, {filter});
    const std::optional<int> status = wait_for_exit(pid, std::chrono::seconds(60));
    const std::string output = read_bytes(scratch / "output.txt");
    // Exit status 0 alone is not enough. Requiring gtest's one-test summary keeps a run whose
    // filter matched no test from counting as a pass.
    const bool passed =
        status == std::optional<int>(0) && output.find("[  PASSED  ] 1 test.") != std::string::npos;
    EXPECT_TRUE(passed) << "run again as nobody, the test " << describe_exit(status)
                        << "; what it reported there:\n"
                        << test_report(output);
    // true even on failure: the test already ran in the child, and the caller must return.
    return true;
}

}  // namespace varnel::test
