// The install sequence with several files fetched at once, through a link with round trips:
// the visible sequence is the one-file-at-a-time one, line for line.
#include "InstallEnvironment.h"
#include "RecordingHost.h"
#include "catalogue/OrviVersionMgr.h"
#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "core/SettingsSchema.h"
#include "fixtures/LatencyProxy.h"
#include "fixtures/NetTestSupport.h"
#include "fixtures/NginxServer.h"
#include "fixtures/QtPrinting.h"
#include "installer/OrviUpdater.h"
#include "installer/Staging.h"
#include "net/HostProtocols.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

QByteArray FileBytes(int i, int size)
{
    QByteArray bytes(size, char('a' + i % 26));
    bytes.replace(0, 4, QByteArray::number(1000 + i));
    return bytes;
}

QString FileName(int i)
{
    return QStringLiteral("f%1.bin").arg(i, 2, 10, QLatin1Char('0'));
}

class ParallelDownloadTest : public ::testing::Test
{
public:
    NetTestEnvironment env;
    std::unique_ptr<LocalUpdateServer> server;
    int fileCount = 24;
    int fileSize = 16 * 1024;
    // A job's receive queue; 0 for the default.
    qint64 receiveQueue = 0;
    QString catalogueXml;

    void publish()
    {
        env.writeSettings();
        env.tree.write("pub/apps/calc/app.xml", "<app start=\"calc\" name=\"Калькулятор\"/>");
        const QString dir = "pub/apps/calc/1.0.0.1/";
        env.tree.write(dir + "version.xml", "<version start_file=\"f00.bin\"/>");
        for (int i = 0; i < fileCount; ++i)
            env.tree.write(dir + FileName(i), FileBytes(i, fileSize));
        server = std::make_unique<LocalUpdateServer>(env.tree.path("pub"));
        ASSERT_TRUE(server->isRunning());
        // As published: a file broken later does not change it.
        catalogueXml = server->catalogueXml();
    }

    // nginx serving the publish folder; the files' addresses are "<server>/bin/apps/...".
    std::unique_ptr<NginxServer> servePublishedFolderWithNginx()
    {
        QDir().mkpath(env.tree.path("site"));
        QFile::link(env.tree.path("pub"), env.tree.path("site/bin"));
        return std::make_unique<NginxServer>(env.tree.path("site"), env.tree.path("nginx"));
    }

    QString pubFile(int i) const { return env.tree.path("pub/apps/calc/1.0.0.1/" + FileName(i)); }

    struct Run
    {
        QStringList lines;
        QStringList errors;
        QString versionFolder;
        QString staging;
        int connections = 0;
        qint64 delivered = 0;
        // The most file transfers on their way at once, as the engine saw them, and the protocol
        // it learnt the server speaks.
        int inFlight = 0;
        HostProtocols::TProtocol protocol = HostProtocols::TProtocol::Unknown;
    };

    // Installs into a library folder of its own through a proxy with `delayMs` each way.
    // `upstreamPort`: the server behind the proxy; 0 for the update server.
    Run install(const QString& libName, int parallel, int delayMs, qint64 rate = 0,
                const std::function<void(TOrviUpdater&, LatencyProxy&)>& onWait = {}, int upstreamPort = 0,
                const std::optional<TNetworkSettings>& network = std::nullopt)
    {
        const QString lib = env.tree.path(libName);
        env.tree.write("data/OrVi/starter_config.xml",
                       "\xEF\xBB\xBF<orvi_start_cfg lib_path=\"" + lib.toUtf8() + "\"/>");
        TOrviVersionMgr catalogue;
        EXPECT_TRUE(catalogue.initConfig(env.dataDir() + "starter_config.xml"));
        EXPECT_TRUE(catalogue.initWebConfig(catalogueXml));
        auto package = catalogue.getApp("calc")->getVersion("1.0.0.1", false)->createInstallPackage();
        LatencyProxy proxy(upstreamPort ? upstreamPort : server->port(), delayMs, rate);
        TUpdaterEnvironment e =
            InstallEnvironment(env, QStringLiteral("https://127.0.0.1:%1/bin/").arg(proxy.port()));
        e.parallelDownloads = parallel;
        e.network = network;
        if (receiveQueue > 0)
            e.limits.receiveQueueBytes = receiveQueue;
        RecordingHost host;
        // A proxy may take the port of an earlier one: its server's protocol is learnt afresh.
        HostProtocols::ForgetAll();
        TOrviUpdater engine(host, e);
        if (onWait)
            host.onWait = [&] { onWait(engine, proxy); };
        engine.setInstallPackage(true, package.get());
        engine.RunInstall();
        return {host.lines,
                host.errors,
                lib + "/orvi.calc/1.0.0.1",
                TStaging(package.get()).root(),
                proxy.connectionsAccepted(),
                proxy.bytesDelivered(),
                HostProtocols::MostInFlight(e.serverAddress),
                HostProtocols::Of(e.serverAddress)};
    }
};

QStringList ExpectedGoodLog(int fileCount = 24)
{
    QStringList lines{"Проверка соединения...", "Соединение установлено", ""};
    for (int i = 0; i < fileCount; ++i)
        lines << QStringLiteral("Загружаем [%1]").arg(i + 1) + FileName(i) + "... OK";
    lines << "Загрузка файлов завершена."
          << ""
          << "Установка успешно завершена";
    return lines;
}

TEST_F(ParallelDownloadTest, ManyFilesOverRoundTripsKeepTheSequenceAndAtMostOneConnectionPerTransfer)
{
    publish();
    for (const int parallel : {1, 4}) {
        SCOPED_TRACE(parallel);
        const Run run = install(QStringLiteral("lib%1").arg(parallel), parallel, 10);
        EXPECT_EQ(run.errors, QStringList());
        EXPECT_EQ(run.lines, ExpectedGoodLog());
        for (int i = 0; i < fileCount; ++i)
            EXPECT_EQ(ReadFile(run.versionFolder + "/" + FileName(i)), FileBytes(i, fileSize));
        // Connections are kept open from file to file: one per transfer running at once.
        EXPECT_GE(run.connections, 1);
        EXPECT_LE(run.connections, parallel);
        EXPECT_FALSE(QFileInfo::exists(run.staging));
    }
}

// How many files travel at once: by default the protocol the server answered over decides
// (dozens of streams of one HTTP/2 connection from nginx, six connections to the update server,
// which speaks HTTP/1.1), and a value the user sets bounds either. The visible sequence is the
// one-file-at-a-time one whatever the count.
TEST_F(ParallelDownloadTest, TheServersProtocolDecidesHowManyFilesTravelAtOnceAndTheSettingBoundsIt)
{
    if (NginxServer::Binary().isEmpty())
        GTEST_SKIP() << NginxServer::MissingMessage().toStdString();
    // More files than the streams run at once.
    fileCount = 48;
    publish();
    const auto nginx = servePublishedFolderWithNginx();
    ASSERT_TRUE(nginx->isRunning()) << nginx->error().toStdString();
    const struct
    {
        const char* name;
        bool http2;
        int setting;
        int connectionsAtMost;
        // Transfers on their way at once: more than the first, at most the second.
        int inFlightAbove;
        int inFlightAtMost;
    } cases[] = {
        // More than the six a server that has not answered yet gets: the protocol was learnt.
        {"HTTP/2, automatic", true, 0, 1, 6, 32},
        {"HTTP/2, at most 4", true, 4, 1, 0, 4},
        {"HTTP/1.1, automatic", false, 0, 6, 4, 6},
        {"HTTP/1.1, at most 3", false, 3, 3, 0, 3},
        {"HTTP/1.1, more than it takes", false, 64, 6, 4, 6},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype answeredBefore = nginx->accessLog().size();
        // A slow link with round trips: a file's transfer lasts long enough for the next ones to
        // join it, however slowly this machine starts them.
        const Run run = install(QStringLiteral("lib-%1").arg(round++), c.setting, 25, 512 * 1024, {},
                                c.http2 ? nginx->port() : 0);
        EXPECT_EQ(run.errors, QStringList());
        EXPECT_EQ(run.lines, ExpectedGoodLog(fileCount));
        for (int i = 0; i < fileCount; ++i)
            EXPECT_EQ(ReadFile(run.versionFolder + "/" + FileName(i)), FileBytes(i, fileSize)) << i;
        EXPECT_FALSE(QFileInfo::exists(run.staging));
        EXPECT_GE(run.connections, 1);
        EXPECT_LE(run.connections, c.connectionsAtMost);
        EXPECT_EQ(run.protocol,
                  c.http2 ? HostProtocols::TProtocol::Streams : HostProtocols::TProtocol::OneAtATime);
        EXPECT_GT(run.inFlight, c.inFlightAbove);
        EXPECT_LE(run.inFlight, c.inFlightAtMost);
        const QStringList answered = nginx->accessLog().mid(answeredBefore);
        EXPECT_EQ(answered.filter(QStringLiteral("HTTP/2.0\" 200")).size(), c.http2 ? fileCount : 0)
            << answered.join('\n').toStdString();
    }
}

// Files larger than a job's receive queue: a stream of the shared HTTP/2 connection is paused
// while its queue is full and resumed later, without losing or repeating a byte or stalling the
// streams beside it.
TEST_F(ParallelDownloadTest, OverHttp2LargeFilesPausedForTheirWritersArriveWhole)
{
    if (NginxServer::Binary().isEmpty())
        GTEST_SKIP() << NginxServer::MissingMessage().toStdString();
    fileSize = 3 * 1024 * 1024 + 17;
    // A queue this short fills with every burst the connection brings.
    receiveQueue = 16 * 1024;
    publish();
    const auto nginx = servePublishedFolderWithNginx();
    ASSERT_TRUE(nginx->isRunning()) << nginx->error().toStdString();

    const Run run = install(QStringLiteral("lib-h2-large"), 4, 1, 0, {}, nginx->port());
    EXPECT_EQ(run.errors, QStringList());
    EXPECT_EQ(run.lines, ExpectedGoodLog());
    for (int i = 0; i < fileCount; ++i)
        EXPECT_EQ(ReadFile(run.versionFolder + "/" + FileName(i)), FileBytes(i, fileSize)) << i;
    EXPECT_EQ(run.connections, 1);
}

// A file that fails while files after it are already fetched: reported where the sequence
// reaches it, exactly as one file at a time would, and nothing after it is moved into place.
TEST_F(ParallelDownloadTest, AFailedFileIsReportedInSequenceOrderAndNothingLaterIsInstalled)
{
    publish();
    struct Case
    {
        const char* name;
        std::function<void()> breakFile;
    };
    const QList<Case> cases{
        {"missing on the server", [&] { ASSERT_TRUE(QFile::remove(pubFile(5))); }},
        {"other bytes of the same size", [&] { TempTree::writeFile(pubFile(5), FileBytes(99, fileSize)); }},
        {"larger than the catalogue says",
         [&] { TempTree::writeFile(pubFile(5), FileBytes(5, fileSize + 1)); }},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.breakFile();
        Run runs[2];
        for (int i = 0; i < 2; ++i) {
            // One after the other, and as many as the server's protocol takes.
            const int parallel = i == 0 ? 1 : 0;
            runs[i] = install(QStringLiteral("lib-%1-%2").arg(round).arg(parallel), parallel, 2);
            EXPECT_FALSE(QFileInfo::exists(runs[i].versionFolder)) << parallel;
            EXPECT_FALSE(QFileInfo::exists(runs[i].staging)) << parallel;
        }
        EXPECT_EQ(runs[1].lines, runs[0].lines);
        EXPECT_EQ(runs[1].errors, runs[0].errors);
        ASSERT_EQ(runs[0].errors.size(), 1);
        EXPECT_TRUE(runs[0].lines.contains("ОШИБКА: " + runs[0].errors[0]));
        EXPECT_TRUE(runs[0].lines.contains("Загружаем [6]" + FileName(5) + "..."));
        EXPECT_EQ(runs[0].lines.mid(runs[0].lines.size() - 2), QStringList({"", "Установка отменена"}));
        TempTree::writeFile(pubFile(5), FileBytes(5, fileSize));
        ++round;
    }
}

TEST_F(ParallelDownloadTest, CancelWhileFourTransfersRunAbortsThemAllAndTheNextInstallContinues)
{
    fileSize = 512 * 1024;
    publish();
    bool asked = false;
    const Run run =
        install(QStringLiteral("lib"), 4, 5, 64 * 1024, [&](TOrviUpdater& engine, LatencyProxy& proxy) {
            // Four connections: the current file and three fetched ahead are all on their way.
            if (!asked && proxy.connectionsAccepted() >= 4 && engine.progress().received > 0) {
                asked = true;
                engine.Cancel();
            }
        });
    EXPECT_TRUE(asked);
    EXPECT_EQ(run.errors, QStringList({"Установка прервана пользователем"}));
    EXPECT_EQ(run.lines, QStringList({"Проверка соединения...", "Соединение установлено", "",
                                      "Загружаем [1]f00.bin...", "ОШИБКА: Установка прервана пользователем",
                                      "", "Откатываем изменения", "", "Установка отменена"}));
    EXPECT_FALSE(QFileInfo::exists(run.versionFolder));
    // Every transfer was cut short: less than one file reached the client (at 64 KiB/s a
    // connection, any one file would need eight seconds).
    EXPECT_GT(run.delivered, 0);
    EXPECT_LT(run.delivered, fileSize);

    // What arrived waits in staging, each part a true beginning of its file.
    qint64 held = 0;
    int parts = 0;
    for (QDirIterator it(run.staging, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
         it.hasNext();) {
        const QFileInfo part = it.nextFileInfo();
        const int i = part.fileName().mid(1, 2).toInt();
        const QByteArray bytes = ReadFile(part.filePath());
        EXPECT_EQ(bytes, FileBytes(i, fileSize).left(bytes.size())) << part.filePath().toStdString();
        held += bytes.size();
        ++parts;
    }
    EXPECT_GE(parts, 1);
    EXPECT_GT(held, 0);

    // The next install sends only what is missing. A fresh server counts only its bytes: the
    // old one may still be counting what it sent into the cancelled connections.
    server.reset();
    server = std::make_unique<LocalUpdateServer>(env.tree.path("pub"));
    ASSERT_TRUE(server->isRunning());
    const Run again = install(QStringLiteral("lib"), 4, 5);
    EXPECT_EQ(again.errors, QStringList());
    EXPECT_EQ(again.lines, ExpectedGoodLog());
    for (int i = 0; i < fileCount; ++i)
        EXPECT_EQ(ReadFile(again.versionFolder + "/" + FileName(i)), FileBytes(i, fileSize));
    EXPECT_EQ(server->server().FileBytesSent(), qint64(fileCount) * fileSize - held);
    EXPECT_FALSE(QFileInfo::exists(again.staging));
}

// Every job of a run, the connection check included, goes by the settings the run started with:
// a proxy switched on in the file after the start (nothing listens on it) changes nothing.
TEST_F(ParallelDownloadTest, TheJobsOfARunUseItsSettingsNotTheFileAsItIsNow)
{
    publish();
    const TNetworkSettings atStart = TNetworkSettings::Now(env.dataDir());
    ASSERT_FALSE(atStart.caFile.isEmpty());
    env.writeSettings([](TKelSettings& file) {
        file.SetBoolParameter(SettingsKeys::UseProxyServer, true);
        file.SetStrParameter(SettingsKeys::ProxyServerAddress, "127.0.0.1");
        file.SetIntParameter(SettingsKeys::ProxyServerPort, 1);
    });
    const Run run = install(QStringLiteral("lib"), 4, 0, 0, {}, 0, atStart);
    EXPECT_EQ(run.errors, QStringList());
    EXPECT_EQ(run.lines, ExpectedGoodLog());
    EXPECT_FALSE(QFileInfo::exists(run.staging));
}

// The run's settings are those of the object the caller hands in, never the file on disk (which
// says otherwise here); a value of the wrong type, out of the row's range or refused by its check
// reads as the row's default.
TEST(UpdaterEnvironmentSettings, TakenFromTheObjectHandedInWithinTheRanges)
{
    using namespace SettingsKeys;
    NetTestEnvironment env;
    env.writeSettings([](TKelSettings& file) {
        file.SetIntParameter(UpdatesParallelDownloads, 9);
        file.SetIntParameter(UpdatesDelta, 0);
        file.SetStrParameter(UpdatesServerAddress, "https://from-the-file/bin/");
    });
    const struct
    {
        const QString* key; // null: nothing set
        const char* text;   // stored as a number when it reads as one, else as text
        int parallel;
        bool delta;
        bool accepted; // by the settings check, as a user's input
    } cases[] = {
        {nullptr, nullptr, 0, true, true},
        {&UpdatesParallelDownloads, "1", 1, true, true},
        {&UpdatesParallelDownloads, "64", 64, true, true},
        {&UpdatesParallelDownloads, "7", 7, true, true},
        {&UpdatesParallelDownloads, "0", 0, true, true},
        {&UpdatesParallelDownloads, "65", 0, true, false},
        {&UpdatesParallelDownloads, "-3", 0, true, false},
        {&UpdatesParallelDownloads, "many", 0, true, false},
        {&UpdatesDelta, "0", 0, false, true},
        {&UpdatesDelta, "1", 0, true, true},
        {&UpdatesDelta, "2", 0, true, false},
        {&UpdatesDelta, "-1", 0, true, false},
        {&UpdatesDelta, "0x0", 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key ? (*c.key + "=" + c.text).toStdString() : "(not set)");
        TKelSettings settings;
        settings.SetStrParameter(UpdatesServerAddress, "https://from-the-object/bin/");
        if (c.key) {
            bool number = false;
            const int n = QString::fromLatin1(c.text).toInt(&number);
            if (number)
                settings.SetIntParameter(*c.key, n);
            else
                settings.SetStrParameter(*c.key, QString::fromLatin1(c.text));
        }
        const TUpdaterEnvironment run = TUpdaterEnvironment::ForThisRun(settings);
        EXPECT_EQ(run.parallelDownloads, c.parallel);
        EXPECT_EQ(run.delta, c.delta);
        EXPECT_EQ(run.serverAddress, QStringLiteral("https://from-the-object/bin/"));
        EXPECT_EQ(run.network->serverAddress, QStringLiteral("https://from-the-object/bin/"));
        // What the reader takes is what `orvi settings` would take from a user.
        if (c.key)
            EXPECT_EQ(SettingsSchema::Accepts(*c.key, QString::fromLatin1(c.text)), c.accepted);
    }
    // Built by hand, an environment starts from the same defaults.
    EXPECT_EQ(TUpdaterEnvironment().parallelDownloads, 0);
    EXPECT_TRUE(TUpdaterEnvironment().delta);
}

} // namespace
