#include "engine/settings.h"

namespace varnel {

// Placeholder until the settings store lands: the defaults, never read from or written to a file.
const Settings& DEFAULT_SETTINGS() {
    static const Settings defaults = [] {
        Json::Object members;
        members.set("create_backups", Json::boolean(false));
        members.set("backup_directory", Json::string_from_ascii("backups"));
        return Json::object(std::move(members));
    }();
    return defaults;
}

Settings load_settings() { return DEFAULT_SETTINGS(); }

void save_settings(const Settings&) {}

}  // namespace varnel
