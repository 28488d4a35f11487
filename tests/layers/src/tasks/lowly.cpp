#include "lowly.h"
#include "window.h"
