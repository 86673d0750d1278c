#include "engine/settings.h"

#include <cerrno>

#include "engine/errors.h"
#include "engine/platform.h"
#include "engine/safe_write.h"
#include "engine/text_file.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace varnel {

namespace {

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
    try {
        bytes = read_file_bytes(SETTINGS_FILE);
    } catch (const FileError& error) {
        if (error.code() == ENOENT) return DEFAULT_SETTINGS();
        throw;
    }
    try {
        return parse_json(decode_default_encoding(std::move(bytes)));
    } catch (const JsonError& error) {
        throw JsonError(std::string(SETTINGS_FILE) + ": " + error.what());
    }
}

void save_settings(const Settings& settings) {
    const std::string bytes = to_line_ends(write_json(settings), PLATFORM_LINE_END);
    write_file_whole(SETTINGS_FILE, bytes);
}

}  // namespace varnel
