#pragma once

#include <QString>

class TOrviApp;

// The argument line for IconRegistrar's registration task ("create"/"remove"): key="value"
// items, each followed by one blank, then the bare flags. `dataPath` ends with "/" and
// `launcherPath` is the launcher's own executable; the overload without them uses this run's.
QString BuildRegistrationArgs(bool create, const TOrviApp* app, bool mainMenu, bool desktop);
QString BuildRegistrationArgs(bool create, const TOrviApp* app, bool mainMenu, bool desktop,
                              const QString& dataPath, const QString& launcherPath);

// The argument line for the install-folder shortcut ("createIcon"/"removeIcon").
QString BuildIconArgs(bool create, const TOrviApp* app);
QString BuildIconArgs(bool create, const TOrviApp* app, const QString& dataPath, const QString& launcherPath);

// Starts a program the way the shell's "open" ("runas" when `elevate`) verb does; the
// parameter text is split by the system's command-line rules. True when it started.
bool RunProgram(const QString& file, const QString& parameters, bool elevate);
