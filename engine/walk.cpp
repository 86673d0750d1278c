#include "engine/walk.h"
