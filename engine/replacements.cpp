#include "engine/replacements.h"
