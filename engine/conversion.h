#pragma once

// The conversion engine: settings store, rename pass, replacement file, rewrite pass, backup,
// the files of the editor, and the strict UTF-8 test the window shows names with.
#include "engine/app_log.h"
#include "engine/backup.h"
#include "engine/editor_files.h"
#include "engine/errors.h"
#include "engine/logger.h"
#include "engine/rename.h"
#include "engine/replacements.h"
#include "engine/rewrite.h"
#include "engine/run_conversion.h"
#include "engine/settings.h"
#include "engine/utf8.h"
#include "engine/walk.h"
