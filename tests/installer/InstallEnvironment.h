#pragma once

// The engine's environment for a test: the data folder of `env`, a launcher and IconRegistrar
// that are never there, and helper programs and scripts that succeed without running.
#include "fixtures/NetTestSupport.h"
#include "installer/OrviUpdater.h"

inline TUpdaterEnvironment InstallEnvironment(NetTestEnvironment& env, const QString& serverAddress)
{
    TUpdaterEnvironment e;
    e.serverAddress = serverAddress;
    e.dataPath = env.dataDir();
    e.launcherPath = env.tree.path("launcher/OrviLauncher");
    e.iconRegistrar = env.tree.path("launcher/IconRegistrar");
    e.runProgram = [](const QString&, const QString&, bool) { return true; };
    e.runScript = [](const QString&, const QString&, bool) { return true; };
    return e;
}
