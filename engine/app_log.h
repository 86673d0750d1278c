#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "engine/logger.h"
#include "engine/posix_file.h"

namespace varnel {

// "YYYY-MM-DD HH:MM:SS,mmm - LEVEL - message" in local time, milliseconds cut off, with every LF
// of the record (the message's and the final one) written as line_end.
std::string format_record(std::chrono::system_clock::time_point when, std::string_view level,
                          std::string_view message, std::string_view line_end);

// The program's log: app.log made absolute at creation, emptied, each record written whole and
// flushed. A record that cannot be written is dropped whole with a report on standard error.
class AppLog : public Logger {
public:
    // Throws FileError when the file cannot be created or emptied.
    explicit AppLog(const std::string& file_name = "app.log");
    ~AppLog() override;
    AppLog(const AppLog&) = delete;
    AppLog& operator=(const AppLog&) = delete;

    void info(std::string_view message) override;
    void error(std::string_view message) override;
    const std::string& path() const { return path_; }

private:
    void write(std::string_view level, std::string_view message);

    std::string path_;
    FileDescriptor fd_;
    long long end_ = 0;  // where the next record starts: the size of what was written whole
};

}  // namespace varnel
