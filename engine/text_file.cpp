#include "engine/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "engine/errors.h"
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
    buffer_.resize(block_size_);
    const std::size_t n = read_some(fd_.get(), buffer_.data(), block_size_, path_);
    buffer_.resize(n);
    pos_ = 0;
    if (n == 0) eof_ = true;
    return n > 0;
}

bool LineReader::next(std::string& line) {
    line.clear();
    if (pending_cr_) {
        // The last line ended in CR: an LF right after it, perhaps in the next block, belongs
        // to the same line end.
        if (pos_ == buffer_.size() && !fill()) return false;
        if (buffer_[pos_] == '\n') ++pos_;
        pending_cr_ = false;
    }
    for (;;) {
        if (pos_ == buffer_.size() && !fill()) return !line.empty();
        const std::size_t end = buffer_.find_first_of("\r\n", pos_);
        if (end == std::string::npos) {
            line.append(buffer_, pos_, std::string::npos);
            pos_ = buffer_.size();
            continue;
        }
        line.append(buffer_, pos_, end - pos_);
        line += '\n';
        pending_cr_ = buffer_[end] == '\r';
        pos_ = end + 1;
        return true;
    }
}

void ByteBuffer::allocate(std::size_t capacity) {
    char* data = static_cast<char*>(std::malloc(capacity));
    if (data == nullptr) throw std::bad_alloc();
    data_.reset(data);
    capacity_ = capacity;
}

char* ByteBuffer::grow(std::size_t size, std::size_t keep) {
    if (size <= capacity_) return data_.get();
    const std::size_t capacity = std::max(size, capacity_ + capacity_ / 2);
    if (keep == 0) return room(capacity);
    // realloc keeps every byte; a large block is moved by remapping its pages, not by copying.
    char* data = static_cast<char*>(std::realloc(data_.get(), capacity));
    if (data == nullptr) throw std::bad_alloc();
    static_cast<void>(data_.release());
    data_.reset(data);
    capacity_ = capacity;
    return data;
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
