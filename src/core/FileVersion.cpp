#include "FileVersion.h"
