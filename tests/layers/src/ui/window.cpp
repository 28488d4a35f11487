#include "window.h"
#include "lowly.h"
#include "ui_window.h"
