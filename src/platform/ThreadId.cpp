#include "ThreadId.h"
