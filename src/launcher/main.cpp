#include "launcher/LaunchLoop.h"
#include "ui/QtTranslations.h"

#include <QApplication>
#include <QFileInfo>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("OrviLauncher"));
    InstallQtTranslations(app);
    // Windows come and go between runs; the loop decides when the program ends.
    app.setQuitOnLastWindowClosed(false);
    return RunOrviLauncher(app.arguments().mid(1), DefaultLauncherHooks(),
                           QFileInfo(QCoreApplication::applicationFilePath()).fileName());
}
