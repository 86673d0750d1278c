#pragma once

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

// Replaces the whole content of settings.json with the record (line breaks as
// PLATFORM_LINE_END) through write_file_whole. Throws FileError; a failure leaves the old file
// whole.
void save_settings(const Settings& settings);

}  // namespace varnel
