#include "KelXMLParser.h"
