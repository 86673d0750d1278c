#include "engine/settings.h"

namespace varnel {

const Settings& DEFAULT_SETTINGS() {
    static const Settings defaults;
    return defaults;
}

Settings load_settings() { return DEFAULT_SETTINGS(); }

void save_settings(const Settings&) {}

}  // namespace varnel
