#include "engine/app_log.h"
