#include "KelSettings.h"
