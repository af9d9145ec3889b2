#include "cli/OrviCli.h"

#include <QApplication>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>
#include <memory>
#include <unistd.h>

int main(int argc, char** argv)
{
    // An application library may open windows: `run` hosts it in a GUI application when there
    // is somewhere to show them.
    const bool gui = qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY") ||
                     qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
    std::unique_ptr<QCoreApplication> app;
    if (gui && argc > 1 && qstrcmp(argv[1], "run") == 0)
        app = std::make_unique<QApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orvi"));
    QTextStream out(stdout);
    QTextStream err(stderr);
    TCliIo io;
    io.out = &out;
    io.err = &err;
    io.terminal = isatty(STDERR_FILENO) != 0;
    return RunOrviCli(QCoreApplication::arguments().mid(1), io);
}
