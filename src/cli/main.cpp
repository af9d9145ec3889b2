#include "cli/OrviCli.h"

#include <QApplication>
#include <QCoreApplication>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>

int main(int argc, char** argv)
{
    // A reader that goes away (`orvi install x | head`) must not end an install half-way: the
    // write fails instead, and the run ends with an output error once its work is done.
    std::signal(SIGPIPE, SIG_IGN);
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
    io.terminalFd = STDERR_FILENO;
    int code = RunOrviCli(QCoreApplication::arguments().mid(1), io);
    out.flush();
    if (out.status() != QTextStream::Ok || std::fflush(stdout) != 0 || std::ferror(stdout)) {
        err << QStringLiteral("orvi: не удалось вывести результат (стандартный вывод закрыт)\n");
        err.flush();
        if (code == 0)
            code = 1;
    }
    return code;
}
