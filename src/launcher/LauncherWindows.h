#pragma once

#include "launcher/LaunchLoop.h"

// The launcher's windows behind the launch loop and the background check: message boxes, the
// manager window, its refresh after a check and the updates-found dialog. Only OrviLauncher
// links them; orvi and the launch loop itself stay free of widgets.
TLauncherHooks DefaultLauncherHooks();
