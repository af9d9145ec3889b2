// Installs one version through the installer engine from the command line, for tests that
// kill it halfway or make its writes fail:
//   install_runner <config file> <server address> <application> <version>
// The catalogue is the configuration file merged with the server's catalogue; it is not saved.
// Exit status: 0 when the install ended well, 1 when it ended with an error, 2 on bad use.
#include "catalogue/OrviVersionMgr.h"
#include "installer/CatalogueRefresh.h"
#include "installer/OrviUpdater.h"
#include "net/Download.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>

namespace {

class ConsoleHost : public TUpdaterHost
{
public:
    int errors = 0;
    void LogLine(const QString& line) override { std::printf("%s\n", line.toLocal8Bit().constData()); }
    void LogAppendOk() override { std::printf("OK\n"); }
    void ShowError(const QString& message, const QString& details) override
    {
        ++errors;
        std::fprintf(stderr, "%s\n%s\n", message.toLocal8Bit().constData(),
                     details.toLocal8Bit().constData());
    }
    void RefreshProgress() override {}
    void SetSizeLabelsVisible(bool) override {}
    void ResetTotalProgress() override {}
    void SetProgressTimerActive(bool) override {}
    TUpdaterChoices Choices() const override { return {}; }
    void ProcessEvents() override
    {
        QCoreApplication::processEvents();
        QThread::msleep(2);
    }
    void SequenceFinished() override { std::fflush(stdout); }
    void Close() override {}
};

} // namespace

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
    if (!MergeWebCatalogue(&catalogue, TWebCatalogueAnswer::FromJob(get)).merged)
        return 2;
    TOrviApp* application = catalogue.getApp(args[3]);
    TOrviAppVersion* version = application ? application->getVersion(args[4], false) : nullptr;
    if (!version)
        return 2;
    auto package = version->createInstallPackage();
    ConsoleHost host;
    TOrviUpdater engine(host, TUpdaterEnvironment::ForThisRun(args[2]));
    engine.setInstallPackage(true, package.get());
    std::printf("started\n");
    std::fflush(stdout);
    engine.RunInstall();
    return host.errors == 0 ? 0 : 1;
}
