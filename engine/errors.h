#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace varnel {

// A failed file-system operation; what() names the operation, the path and the OS reason.
class FileError : public std::runtime_error {
public:
    FileError(int errno_value, const std::string& what_text)
        : std::runtime_error(what_text), code_(errno_value) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

// Throws FileError for errno_value: "<operation> '<path>': <strerror>".
[[noreturn]] void throw_file_error(int errno_value, std::string_view operation,
                                   const std::string& path);

// The OS's own text for errno_value.
std::string error_text(int errno_value);

}  // namespace varnel
