#pragma once

#include <string>

#include "engine/json.h"

namespace varnel {

// The settings record: a JSON object holding create_backups and backup_directory, and any other
// members the file holds, kept in place.
using Settings = Json;

inline constexpr const char* SETTINGS_FILE = "settings.json";

// create_backups false, then backup_directory "backups".
const Settings& DEFAULT_SETTINGS();

// Reads settings.json from the working folder and returns the document unchanged, whatever its
// kind; DEFAULT_SETTINGS() when the file is missing, and then creates nothing. Throws FileError
// when it cannot be opened or read and JsonError when it cannot be decoded or parsed; both texts
// name settings.json and the reason.
Settings load_settings();

// What start-up works with: the stored record when the system can use it, otherwise the defaults
// and the reason the stored one cannot be used.
struct UsableSettings {
    Settings settings;
    std::string unusable_reason;  // empty when settings.json was usable or missing
};

// load_settings, with every failure turned into the defaults and its reason. A record is usable
// when it is a JSON object whose create_backups member holds true or false. Nothing is written.
UsableSettings load_usable_settings();

// The create_backups flag of a usable record. Throws std::invalid_argument with the reason when
// the record is not usable.
bool create_backups(const Settings& settings);

// Stores the flag as the record's create_backups member, in its place (appended when missing).
// Throws std::invalid_argument when the record is not a JSON object.
void set_create_backups(Settings& settings, bool value);

// Replaces the whole content of settings.json with the record (line breaks as
// PLATFORM_LINE_END) through write_file_whole. Throws FileError; a failure leaves the old file
// whole.
void save_settings(const Settings& settings);

}  // namespace varnel
