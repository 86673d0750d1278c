#include "engine/rewrite.h"
