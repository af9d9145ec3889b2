#pragma once

// The three entry points every application library exports for the launcher.
#include <cstdint>

#define ORVI_APP_EXPORT extern "C" __attribute__((visibility("default")))

ORVI_APP_EXPORT void setAppParams(const char16_t* openFile, const char16_t* helpFile);
ORVI_APP_EXPORT void runApp();
ORVI_APP_EXPORT int32_t exitApp();
