#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/byte_buffer.h"
#include "engine/posix_file.h"

namespace varnel {

// Latin-1 text files: every byte is one character, so text is kept as bytes in std::string.

// Reads a file block by block and hands out its lines with their line ends translated to LF
// (a CR LF split across two blocks is still one line end). Each line keeps its LF; a last line
// without a line end has none; an empty file gives no line. Throws FileError on open/read.
class LineReader {
public:
    explicit LineReader(const std::string& path, std::size_t block_size = 64 * 1024);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Sets line to the next line and returns true, or returns false at the end.
    bool next(std::string& line);

private:
    bool fill();

    std::string path_;
    FileDescriptor fd_;
    std::size_t block_size_;
    std::string raw_;     // the block as read
    std::string buffer_;  // the block with its line ends made LF
    std::size_t pos_ = 0;
    bool eof_ = false;
    bool carried_cr_ = false;  // the last block ended in a CR, held back
};

// Reads the whole file as bytes. Throws FileError.
std::string read_file_bytes(const std::string& path);

// A regular file open for reading (anything else is refused), with its identity and its size
// when opened. Throws FileError.
class InputFile {
public:
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    std::uint64_t device() const { return device_; }
    std::uint64_t inode() const { return inode_; }
    std::size_t size() const { return size_; }

    // Reads the rest of the file into buffer and returns its bytes, valid until the buffer's next
    // use. Throws FileError.
    std::string_view read_all(ByteBuffer& buffer);

private:
    std::string path_;
    FileDescriptor fd_;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    std::size_t size_ = 0;
};

// Reads the whole file into buffer and returns its bytes, valid until the buffer's next use.
// Throws FileError.
std::string_view read_file_bytes(const std::string& path, ByteBuffer& buffer);

// Reads the whole file as Latin-1 text with line ends translated to LF. Throws FileError.
std::string read_text_file(const std::string& path);

}  // namespace varnel
