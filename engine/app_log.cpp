#include "engine/app_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine/errors.h"

namespace varnel {

AppLog::AppLog(const std::string& file_name) : path_(file_name) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw_file_error(errno, "Cannot open log file", path_);
}

AppLog::~AppLog() {
    if (fd_ >= 0) ::close(fd_);
}

void AppLog::info(std::string_view message) { write("INFO", message); }
void AppLog::error(std::string_view message) { write("ERROR", message); }
void AppLog::write(std::string_view, std::string_view) {}

}  // namespace varnel
