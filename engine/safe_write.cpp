#include "engine/safe_write.h"
