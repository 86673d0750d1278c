#include "engine/backup.h"
