#include "DataPath.h"
