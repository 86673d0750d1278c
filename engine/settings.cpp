#include "engine/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/errors.h"
#include "engine/platform.h"
#include "engine/safe_write.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace varnel {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The file's bytes, or nothing when it does not exist. Throws FileError on any other failure.
bool read_settings_bytes(std::string& bytes) {
    // Non-blocking so that a FIFO of that name is refused instead of hanging start-up.
    FileDescriptor file(::open(SETTINGS_FILE, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) {
        if (errno == ENOENT) return false;
        throw_file_error(errno, "cannot open", SETTINGS_FILE);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) throw_file_error(errno, "cannot read", SETTINGS_FILE);
    if (S_ISDIR(info.st_mode)) throw_file_error(EISDIR, "cannot read", SETTINGS_FILE);
    if (!S_ISREG(info.st_mode))
        throw FileError(EINVAL,
                        std::string("cannot read '") + SETTINGS_FILE + "': not a regular file");
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            throw_file_error(errno, "cannot read", SETTINGS_FILE);
        }
        if (count == 0) return true;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

// The platform's default text encoding to UTF-8. Here that is UTF-8 already, checked strictly
// by the reader.
std::string decode_default_encoding(std::string bytes) {
#ifdef _WIN32
    // The ANSI code page; a byte it does not map fails the read.
    if (bytes.empty()) return bytes;
    const int wide_size = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(),
                                              static_cast<int>(bytes.size()), nullptr, 0);
    if (wide_size == 0) throw JsonError("a byte cannot be decoded in the system's code page");
    std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
    MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                        wide.data(), wide_size);
    const int utf8_size =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(utf8_size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, utf8.data(), utf8_size, nullptr,
                        nullptr);
    return utf8;
#else
    return bytes;
#endif
}

Settings make_defaults() {
    Json::Object members;
    members.set("create_backups", Json::boolean(false));
    members.set("backup_directory", Json::string_from_ascii("backups"));
    return Json::object(std::move(members));
}

}  // namespace

const Settings& DEFAULT_SETTINGS() {
    static const Settings defaults = make_defaults();
    return defaults;
}

Settings load_settings() {
    std::string bytes;
    if (!read_settings_bytes(bytes)) return DEFAULT_SETTINGS();
    try {
        return parse_json(decode_default_encoding(std::move(bytes)));
    } catch (const JsonError& error) {
        throw JsonError(std::string(SETTINGS_FILE) + ": " + error.what());
    }
}

void save_settings(const Settings& settings) {
    const std::string text = write_json(settings);
    std::string bytes;
    bytes.reserve(text.size());
    for (const char c : text) {
        if (c == '\n')
            bytes += PLATFORM_LINE_END;
        else
            bytes += c;
    }
    write_file_whole(SETTINGS_FILE, bytes);
}

}  // namespace varnel
