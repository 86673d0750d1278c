#pragma once

// The conversion engine: settings store, rename pass, replacement file, rewrite pass, backup.
#include "engine/app_log.h"
#include "engine/backup.h"
#include "engine/errors.h"
#include "engine/logger.h"
#include "engine/rename.h"
#include "engine/replacements.h"
#include "engine/rewrite.h"
#include "engine/run_conversion.h"
#include "engine/settings.h"
#include "engine/walk.h"
