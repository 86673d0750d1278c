/*
 * Builds FileError messages as "operation 'path': reason", the reason being strerror's text for
 * the errno value.
 */
#include "engine/errors.h"

#include <cstring>

namespace varnel {

std::string error_text(int errno_value) {
    return std::strerror(errno_value);
}

void throw_file_error(int errno_value, std::string_view operation, const std::string& path) {
    std::string text(operation);
    text += " '";
    text += path;
    text += "': ";
    text += error_text(errno_value);
    throw FileError(errno_value, text);
}

}  // namespace varnel
