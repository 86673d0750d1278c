#include "engine/file_memory.h"

#include <cerrno>

#include "engine/errors.h"

namespace varnel {

void throw_too_large(const std::string& path) {
    throw FileError(ENOMEM, "Cannot convert '" + path +
                                "': the file is too large to convert in the memory available");
}

}  // namespace varnel
