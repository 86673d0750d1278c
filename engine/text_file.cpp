#include "engine/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/errors.h"
#include "engine/line_ends.h"
#include "engine/posix_file.h"

namespace varnel {

namespace {

// Opens a file for reading and refuses anything but a regular file, whose status is left in st.
// O_NONBLOCK keeps a FIFO (or a device) with a taken name from blocking the open forever; it has
// no effect on a regular file.
FileDescriptor open_regular_for_reading(const std::string& path, struct stat& st) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_file_error(errno, "Cannot open for reading", path);
    FileDescriptor file(fd);
    if (::fstat(fd, &st) != 0) throw_file_error(errno, "Cannot examine", path);
    if (!S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) throw_file_error(EISDIR, "Cannot open for reading", path);
        throw FileError(EINVAL, "Cannot open for reading '" + path + "': not a regular file");
    }
    return file;
}

// Reads up to size bytes, fewer only at the end of the file. Throws FileError.
std::size_t read_some(int fd, char* data, std::size_t size, const std::string& path) {
    std::size_t got = 0;
    if (const int error = read_fully(fd, data, size, got); error != 0)
        throw_file_error(error, "Cannot read", path);
    return got;
}

}  // namespace

LineReader::LineReader(const std::string& path, std::size_t block_size)
    : path_(path), block_size_(block_size == 0 ? 1 : block_size) {
    struct stat st;
    fd_ = open_regular_for_reading(path_, st);
}

LineReader::~LineReader() = default;

bool LineReader::fill() {
    if (eof_) return false;
    // A CR at the end of a block waits for the next one, where an LF may follow it.
    raw_.resize(block_size_ + 1);
    std::size_t size = 0;
    if (carried_cr_) raw_[size++] = '\r';
    const std::size_t n = read_some(fd_.get(), raw_.data() + size, block_size_, path_);
    size += n;
    eof_ = n == 0;
    carried_cr_ = !eof_ && size > 0 && raw_[size - 1] == '\r';
    if (carried_cr_) --size;
    buffer_.resize(size);
    buffer_.resize(static_cast<std::size_t>(
        copy_translating(buffer_.data(), std::string_view(raw_.data(), size), "\n") -
        buffer_.data()));
    pos_ = 0;
    return !(eof_ && buffer_.empty());
}

bool LineReader::next(std::string& line) {
    line.clear();
    for (;;) {
        if (pos_ == buffer_.size() && !fill()) return !line.empty();
        const std::size_t end = buffer_.find('\n', pos_);
        if (end == std::string::npos) {
            line.append(buffer_, pos_, std::string::npos);
            pos_ = buffer_.size();
            continue;
        }
        line.append(buffer_, pos_, end + 1 - pos_);
        pos_ = end + 1;
        return true;
    }
}

InputFile::InputFile(const std::string& path) : path_(path) {
    struct stat st;
    fd_ = open_regular_for_reading(path, st);
    device_ = static_cast<std::uint64_t>(st.st_dev);
    inode_ = static_cast<std::uint64_t>(st.st_ino);
    size_ = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

InputFile::~InputFile() = default;

std::string_view InputFile::read_all(ByteBuffer& buffer) {
    // The size is only a hint: read until the end, however long the file has become. One byte
    // beyond it lets the read that meets the end need no more room.
    char* data = buffer.room(size_ + 1);
    std::size_t room = buffer.capacity();
    std::size_t size = 0;
    for (;;) {
        if (size == room) {
            room += std::max<std::size_t>(room / 2, 64 * 1024);
            data = buffer.grow(room, size);
        }
        const std::size_t n = read_some(fd_.get(), data + size, room - size, path_);
        size += n;
        if (size < room) break;  // the end of the file
    }
    return std::string_view(data, size);
}

std::string_view read_file_bytes(const std::string& path, ByteBuffer& buffer) {
    return InputFile(path).read_all(buffer);
}

std::string read_file_bytes(const std::string& path) {
    ByteBuffer buffer;
    return std::string(read_file_bytes(path, buffer));
}

std::string read_text_file(const std::string& path) {
    return translate_line_ends(read_file_bytes(path));
}

}  // namespace varnel
