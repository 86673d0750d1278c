#include "engine/rename.h"
