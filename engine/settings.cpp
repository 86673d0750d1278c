#include "engine/settings.h"

#include <cerrno>

#include "engine/errors.h"
#include "engine/platform.h"
#include "engine/safe_write.h"
#include "engine/text_file.h"

namespace varnel {

namespace {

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
    // The default encoding here is UTF-8, which the reader checks strictly.
    try {
        return parse_json(std::move(bytes));
    } catch (const JsonError& error) {
        throw JsonError(std::string(SETTINGS_FILE) + ": " + error.what());
    }
}

void save_settings(const Settings& settings) {
    const std::string bytes = to_line_ends(write_json(settings), PLATFORM_LINE_END);
    write_file_whole(SETTINGS_FILE, bytes);
}

}  // namespace varnel
