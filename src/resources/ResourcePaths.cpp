// The library's own source: the pictures themselves are compiled in by qt_add_resources.
#include "resources/ResourcePaths.h"
