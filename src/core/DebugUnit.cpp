#include "DebugUnit.h"
