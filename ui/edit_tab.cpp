#include "ui/main_frame.h"
