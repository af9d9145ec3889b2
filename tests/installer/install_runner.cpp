// Installs one version through the installer engine from the command line, for tests that
// kill it halfway or make its writes fail:
//   install_runner <config file> <server address> <application> <version>
// The catalogue is the configuration file merged with the server's catalogue; it is not saved.
// Exit status: 0 when the install ended well, 1 when it ended with an error, 2 on bad use.
#include "catalogue/OrviVersionMgr.h"
#include "cli/ConsoleHost.h"
#include "core/KelSettings.h"
#include "installer/CatalogueRefresh.h"
#include "installer/OrviUpdater.h"
#include "net/Download.h"
#include "platform/DataPath.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5)
        return 2;
    TOrviVersionMgr catalogue;
    if (!catalogue.initConfig(args[1]))
        return 2;
    TDownloadThread get(TDownloadThread::do_get_inet_text);
    get.SetURL(WebCatalogueUrl(args[2]));
    get.start();
    get.wait();
    if (!MergeWebCatalogue(&catalogue, TWebCatalogueAnswer::FromJob(get)).ok())
        return 2;
    TOrviApp* application = catalogue.getApp(args[3]);
    TOrviAppVersion* version = application ? application->getVersion(args[4], false) : nullptr;
    if (!version)
        return 2;
    auto package = version->createInstallPackage();
    QTextStream out(stdout);
    QTextStream err(stderr);
    TConsoleHost host(out, err, false, TUpdaterChoices());
    TKelSettings settings;
    SettingsSchema::OpenGlobalSettings(settings, GetDataPath(false));
    TUpdaterEnvironment env = TUpdaterEnvironment::ForThisRun(settings);
    env.serverAddress = args[2];
    TOrviUpdater engine(host, env);
    engine.setInstallPackage(true, package.get());
    host.setEngine(&engine);
    out << "started\n";
    out.flush();
    engine.RunInstall();
    return host.errors().isEmpty() ? 0 : 1;
}
