#include "TransCodes.h"
