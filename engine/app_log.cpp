#include "engine/app_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <utility>

#include "engine/errors.h"
#include "engine/platform.h"
#include "engine/posix_file.h"
#include "engine/utf8.h"

namespace varnel {

namespace {

void report_dropped(const std::string& path, const std::string& reason) {
    // One line, one write: nothing else in the program reports to standard error meanwhile.
    const std::string line =
        "varnel_converter: log record dropped (" + path + "): " + reason + "\n";
    std::size_t written = 0;
    write_fully(STDERR_FILENO, line, written);  // a failure here has nowhere left to go
}

}  // namespace

std::string format_record(std::chrono::system_clock::time_point when, std::string_view level,
                          std::string_view message, std::string_view line_end) {
    using namespace std::chrono;
    // floor, not duration_cast: the fraction is cut off, never rounded, also before 1970.
    const auto since_epoch = floor<milliseconds>(when.time_since_epoch());
    const auto whole_seconds = floor<seconds>(since_epoch);
    const auto millis = static_cast<int>((since_epoch - whole_seconds).count());
    const std::time_t seconds_value = static_cast<std::time_t>(whole_seconds.count());
    std::tm local{};
    localtime_r(&seconds_value, &local);

    char stamp[64];
    const std::size_t stamp_length =
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char millis_text[8];
    std::snprintf(millis_text, sizeof millis_text, ",%03d", millis);

    std::string record(stamp, stamp_length);
    record += millis_text;
    record += " - ";
    record += level;
    record += " - ";
    record.reserve(record.size() + message.size() + line_end.size());
    for (const char c : message) {
        if (c == '\n')
            record += line_end;
        else
            record += c;
    }
    record += line_end;
    return record;
}

AppLog::AppLog(const std::string& file_name) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(file_name, ec);
    if (ec) throw_file_error(ec.value(), "Cannot open log file", file_name);
    path_ = absolute.string();
    // Opened by the name as given: the file stays open for the whole run, so a later change of
    // folder cannot move it, and a working folder deeper than PATH_MAX still gets its log.
    // O_NONBLOCK: a FIFO of that name fails the open (no reader: ENXIO) or is refused below,
    // instead of holding start-up until something reads it. A device such as /dev/null is taken.
    const std::string not_regular = "Cannot open log file '" + path_ + "': not a regular file";
    FileDescriptor file(
        ::open(file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
    if (file.get() < 0) {
        if (errno == ENXIO) throw FileError(EINVAL, not_regular);
        throw_file_error(errno, "Cannot open log file", path_);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) throw_file_error(errno, "Cannot open log file", path_);
    if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) throw FileError(EINVAL, not_regular);
    if (::fcntl(file.get(), F_SETFL, 0) != 0)
        throw_file_error(errno, "Cannot open log file", path_);
    fd_ = std::move(file);
}

AppLog::~AppLog() = default;

void AppLog::info(std::string_view message) {
    write("INFO", message);
}

void AppLog::error(std::string_view message) {
    write("ERROR", message);
}

void AppLog::write(std::string_view level, std::string_view message) {
    if (!is_valid_utf8(message)) {
        report_dropped(path_, "the message is not valid UTF-8");
        return;
    }
    const std::string record =
        format_record(std::chrono::system_clock::now(), level, message, PLATFORM_LINE_END);

    const FileSizeSignalGuard file_size_signal;  // a log past the size limit drops the record
    std::size_t written = 0;
    if (const int error = write_fully(fd_.get(), record, written); error != 0) {
        // Nothing of a failed record may stay in the file: cut back what reached it.
        if (written > 0) {
            [[maybe_unused]] const int cut = ::ftruncate(fd_.get(), static_cast<off_t>(end_));
            ::lseek(fd_.get(), static_cast<off_t>(end_), SEEK_SET);
        }
        report_dropped(path_, error_text(error));
        return;
    }
    end_ += static_cast<long long>(written);
}

}  // namespace varnel
