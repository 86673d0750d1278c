/*
 * Loops POSIX reads and writes until all bytes move, retrying calls a signal interrupted. It also
 * retries an attempt once after descriptors are freed. An offset switches to pread or pwrite.
 */
#include "engine/posix_file.h"

namespace varnel {

int write_fully(int fd, std::string_view bytes, std::size_t& written, std::optional<off_t> at) {
    written = 0;
    while (written < bytes.size()) {
        const char* data = bytes.data() + written;
        const std::size_t size = bytes.size() - written;
        // Each pass advances the offset by the bytes already written: at 100 with 40 written
        // writes from 140.
        const ssize_t count = at ? ::pwrite(fd, data, size, *at + static_cast<off_t>(written))
                                 : ::write(fd, data, size);
        if (count < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (count == 0) return EIO;
        written += static_cast<std::size_t>(count);
    }
    return 0;
}

int read_fully(int fd, char* data, std::size_t size, std::size_t& got, std::optional<off_t> at) {
    got = 0;
    while (got < size) {
        const ssize_t count =
            at ? ::pread(fd, data + got, size - got, *at + static_cast<off_t>(got))
               : ::read(fd, data + got, size - got);
        if (count < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A zero read means end of file, so got may end below size while 0 is still returned.
        if (count == 0) break;
        got += static_cast<std::size_t>(count);
    }
    return 0;
}

int with_descriptors(const std::function<int()>& attempt, const FreeDescriptors& free_descriptors) {
    const int error = attempt();
    // A second try happens only after descriptor exhaustion and a callback that freed some.
    if ((error != EMFILE && error != ENFILE) || !free_descriptors || !free_descriptors())
        return error;
    return attempt();
}

}  // namespace varnel
