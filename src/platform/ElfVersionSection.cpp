#include "ElfVersionSection.h"
