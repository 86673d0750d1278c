/*
 * Reads, checks and saves the settings record kept in settings.json. load_settings parses the file
 * as it stands, or gives the defaults when it is missing. load_usable_settings wraps that call and
 * turns any exception or unusable record into the defaults plus a reason. create_backups and
 * set_create_backups check the record through unusable_reason before touching its member.
 * save_settings writes the JSON with platform line ends through write_file_whole.
 */
#include "engine/settings.h"

#include <cerrno>
#include <stdexcept>

#include "engine/errors.h"
#include "engine/line_ends.h"
#include "engine/platform.h"
#include "engine/safe_write.h"
#include "engine/text_file.h"

namespace varnel {

namespace {

// Members are set in this order, so a saved default record lists create_backups before
// backup_directory.
Settings make_defaults() {
    Json::Object members;
    members.set("create_backups", Json::boolean(false));
    members.set("backup_directory", Json::string_from_ascii("backups"));
    return Json::object(std::move(members));
}

// Why the system cannot use the record, or "" when it can.
std::string unusable_reason(const Settings& settings) {
    // Copied into a std::string so each message below can be built with +.
    const std::string file = SETTINGS_FILE;
    // The checks run in order (object, member present, boolean), and the first that fails names
    // the reason.
    if (!settings.is_object()) return file + " does not hold a JSON object.";
    const Json* flag = settings.as_object().find("create_backups");
    if (!flag) return file + " has no member \"create_backups\".";
    if (!flag->is_bool())
        return "The member \"create_backups\" of " + file + " is neither true nor false.";
    return "";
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
        // Only a missing file falls back to the defaults; any other open or read error is
        // rethrown.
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

UsableSettings load_usable_settings() {
    std::string reason;
    try {
        Settings loaded = load_settings();
        reason = unusable_reason(loaded);
        // An empty reason keeps the stored record, with any extra members it holds.
        if (reason.empty()) return {std::move(loaded), ""};
    } catch (const std::exception& e) {
        // Any std::exception from reading or parsing becomes the reason text.
        reason = e.what();
    }
    return {DEFAULT_SETTINGS(), std::move(reason)};
}

bool create_backups(const Settings& settings) {
    const std::string reason = unusable_reason(settings);
    if (!reason.empty()) throw std::invalid_argument(reason);
    // find cannot return null here, since unusable_reason checked that the member exists.
    return settings.as_object().find("create_backups")->as_bool();
}

void set_create_backups(Settings& settings, bool value) {
    // Only object-ness is required, so a non-boolean create_backups can be overwritten with a
    // proper flag.
    if (!settings.is_object()) throw std::invalid_argument(unusable_reason(settings));
    settings.as_object().set("create_backups", Json::boolean(value));
}

void save_settings(const Settings& settings) {
    const std::string bytes = to_line_ends(write_json(settings), PLATFORM_LINE_END);
    write_file_whole(SETTINGS_FILE, bytes);
}

}  // namespace varnel
