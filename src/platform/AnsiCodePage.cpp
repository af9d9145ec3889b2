#include "AnsiCodePage.h"
