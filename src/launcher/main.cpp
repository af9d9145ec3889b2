#include "core/FileVersion.h"
#include "launcher/LaunchLoop.h"
#include "launcher/LauncherWindows.h"
#include "platform/ProcessList.h"
#include "ui/QtTranslations.h"

#include <QApplication>
#include <QFileInfo>

#include <cstdio>
#include <cstring>
#include <future>
#include <system_error>

namespace {

// Answered before any window system is touched, so that it works without a display.
int PrintVersion(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString version = GetExeFileVersion(QCoreApplication::applicationFilePath());
    if (version.isEmpty()) {
        std::fputs("OrviLauncher: no version information\n", stderr);
        return 1;
    }
    std::printf("OrviLauncher %s\n", version.toUtf8().constData());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
        return PrintVersion(argc, argv);
    // The process list needs no GUI: it is read on another core while the GUI comes up.
    std::future<std::optional<QStringList>> running;
    try {
        running = std::async(std::launch::async, [] { return RunningProcessNames(); });
    } catch (const std::system_error&) {
        // no thread to spare: the list is taken later on this one
    }
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("OrviLauncher"));
    InstallQtTranslations(app);
    // Windows come and go between runs; the loop decides when the program ends.
    app.setQuitOnLastWindowClosed(false);
    return RunOrviLauncher(app.arguments().mid(1), DefaultLauncherHooks(),
                           QFileInfo(QCoreApplication::applicationFilePath()).fileName(), std::move(running));
}
