#include "ui/main_frame.h"
int main() { return 0; }
