// An install whose files may come from the main address or any mirror: a source that is down,
// stalls or serves wrong bytes is skipped and the files go on from another, and each server's
// own log shows which files it served.
#include "InstallEnvironment.h"
#include "RecordingHost.h"
#include "catalogue/OrviVersionMgr.h"
#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "fixtures/LatencyProxy.h"
#include "fixtures/NetTestSupport.h"
#include "fixtures/NginxServer.h"
#include "fixtures/QtPrinting.h"
#include "fixtures/TestCertificates.h"
#include "installer/OrviUpdater.h"
#include "net/HostProtocols.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

namespace {

constexpr int FileCount = 6;
constexpr int FileSize = 96 * 1024;

QString FileName(int i)
{
    return QStringLiteral("f%1.bin").arg(i, 2, 10, QLatin1Char('0'));
}

QByteArray FileBytes(int i)
{
    QByteArray bytes(FileSize, char('a' + i));
    bytes.replace(0, 4, QByteArray::number(1000 + i));
    return bytes;
}

bool CopyTree(const QString& from, const QString& to)
{
    QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString target = to + file.mid(from.size());
        if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !QFile::copy(file, target))
            return false;
    }
    return true;
}

enum class Kind
{
    Reference, // the update server of the tools
    Nginx,     // nginx serving a copy of the tree
    Folder,    // a file: address
    Down,      // nothing listens
};

// One source of the files: its own copy of the published tree and its own log.
struct Source
{
    Kind kind = Kind::Down;
    QString root;
    QString address;
    std::ofstream log;
    std::unique_ptr<LocalUpdateServer> reference;
    std::unique_ptr<NginxServer> nginx;
    std::unique_ptr<LatencyProxy> proxy;
};

struct SourceRow
{
    Kind kind;
    // Its f00.bin has other bytes of the same size.
    bool damaged = false;
    // Bytes a second through a proxy in front of it; 0 for none.
    qint64 rate = 0;
};

class MirrorDownloadTest : public ::testing::Test
{
public:
    NetTestEnvironment env;
    QString catalogueXml;
    std::vector<std::unique_ptr<Source>> sources;
    // Sources made so far: each gets a folder of its own.
    int made = 0;

    void SetUp() override
    {
        // The jobs' trace shows what a folder source read.
        env.writeSettings(
            [](TKelSettings& s) { s.SetBoolParameter(SettingsKeys::GlobalDebugSaveApiLog, true); });
        env.tree.write("pub/apps/calc/app.xml", "<app start=\"calc\" name=\"Калькулятор\"/>");
        const QString dir = "pub/apps/calc/1.0.0.1/";
        env.tree.write(dir + "version.xml", "<version start_file=\"f00.bin\"/>");
        for (int i = 0; i < FileCount; ++i)
            env.tree.write(dir + FileName(i), FileBytes(i));
        LocalUpdateServer published(env.tree.path("pub"));
        ASSERT_TRUE(published.isRunning());
        catalogueXml = published.catalogueXml();
    }

    // False when the row needs nginx and it is not installed.
    bool serve(const SourceRow& row)
    {
        if (row.kind == Kind::Nginx && NginxServer::Binary().isEmpty())
            return false;
        auto s = std::make_unique<Source>();
        const QString name = QStringLiteral("source%1").arg(made++);
        s->kind = row.kind;
        s->root = env.tree.path(name + "/bin");
        EXPECT_TRUE(CopyTree(env.tree.path("pub"), s->root));
        if (row.damaged) {
            QByteArray wrong = FileBytes(0);
            wrong[FileSize / 2] = '#';
            QFile::remove(s->root + "/apps/calc/1.0.0.1/f00.bin");
            env.tree.write(name + "/bin/apps/calc/1.0.0.1/f00.bin", wrong);
        }
        int port = 0;
        switch (row.kind) {
        case Kind::Reference:
            s->log.open(env.tree.path(name + ".log").toStdString());
            s->log << std::unitbuf;
            s->reference = std::make_unique<LocalUpdateServer>(s->root, &s->log);
            EXPECT_TRUE(s->reference->isRunning());
            port = s->reference->port();
            break;
        case Kind::Nginx:
            s->nginx = std::make_unique<NginxServer>(env.tree.path(name), env.tree.path(name + "-nginx"));
            EXPECT_TRUE(s->nginx->isRunning()) << s->nginx->error().toStdString();
            port = s->nginx->port();
            break;
        case Kind::Folder:
            s->address = QUrl::fromLocalFile(s->root + "/").toString();
            break;
        case Kind::Down:
            port = ClosedPort();
            break;
        }
        if (row.rate > 0) {
            s->proxy = std::make_unique<LatencyProxy>(port, 0, row.rate);
            port = s->proxy->port();
        }
        if (s->address.isEmpty())
            s->address = QStringLiteral("https://127.0.0.1:%1/bin/").arg(port);
        sources.push_back(std::move(s));
        return true;
    }

    // "name status" of every file the source served, in order; "name read" for a folder.
    QStringList served(Source& s) const
    {
        QStringList lines;
        QRegularExpression pattern;
        switch (s.kind) {
        case Kind::Reference:
            s.reference->server().FlushLog();
            lines = QString::fromUtf8(env.tree.read(QFileInfo(s.root).dir().dirName() + ".log")).split('\n');
            pattern.setPattern(R"re( GET /bin/apps/calc/1\.0\.0\.1/(f\d+\.bin)\S* (\d+) )re");
            break;
        case Kind::Nginx:
            lines = s.nginx->accessLog();
            pattern.setPattern(R"re("GET /bin/apps/calc/1\.0\.0\.1/(f\d+\.bin)\S* [^"]*" (\d+) )re");
            break;
        case Kind::Folder:
            lines = env.traceBodies();
            pattern.setPattern("reading " + QRegularExpression::escape(s.root) +
                               R"re(/apps/calc/1\.0\.0\.1/(f\d+\.bin)$)re");
            break;
        case Kind::Down:
            return {};
        }
        QStringList found;
        for (const QString& line : lines) {
            const QRegularExpressionMatch m = pattern.match(line);
            if (m.hasMatch())
                found << m.captured(1) + ' ' +
                             (s.kind == Kind::Folder ? QStringLiteral("read") : m.captured(2));
        }
        return found;
    }

    struct Run
    {
        QStringList lines;
        QStringList errors;
        QStringList skipped;
        QString versionFolder;
    };

    // Installs one file after the other unless `parallel` says otherwise, so that which source
    // serves what is decided alone by the order of the sources and what they do.
    Run install(const QString& libName, const TDownloadLimits& limits = {}, int parallel = 1)
    {
        const QString lib = env.tree.path(libName);
        env.tree.write("data/OrVi/starter_config.xml",
                       "\xEF\xBB\xBF<orvi_start_cfg lib_path=\"" + lib.toUtf8() + "\"/>");
        TOrviVersionMgr catalogue;
        EXPECT_TRUE(catalogue.initConfig(env.dataDir() + "starter_config.xml"));
        EXPECT_TRUE(catalogue.initWebConfig(catalogueXml));
        auto package = catalogue.getApp("calc")->getVersion("1.0.0.1", false)->createInstallPackage();
        TUpdaterEnvironment e = InstallEnvironment(env, sources.front()->address);
        for (size_t i = 1; i < sources.size(); ++i)
            e.mirrors << sources[i]->address;
        e.parallelDownloads = parallel;
        e.tracing = true;
        e.limits = limits;
        HostProtocols::ForgetAll();
        RecordingHost host;
        TOrviUpdater engine(host, e);
        engine.setInstallPackage(true, package.get());
        engine.RunInstall();
        return {host.lines, host.errors, host.skipped, lib + "/orvi.calc/1.0.0.1"};
    }
};

QStringList ExpectedGoodLog()
{
    QStringList lines{"Проверка соединения...", "Соединение установлено", ""};
    for (int i = 0; i < FileCount; ++i)
        lines << QStringLiteral("Загружаем [%1]").arg(i + 1) + FileName(i) + "... OK";
    lines << "Загрузка файлов завершена."
          << ""
          << "Установка успешно завершена";
    return lines;
}

QStringList Served(int from, const QString& status)
{
    QStringList names;
    for (int i = from; i < FileCount; ++i)
        names << FileName(i) + ' ' + status;
    return names;
}

} // namespace

TEST_F(MirrorDownloadTest, AFailingSourceIsSkippedAndTheFilesGoOnFromAnother)
{
    // The slow source crawls far below the speed a transfer must keep, so its first file stalls
    // partway and is continued elsewhere.
    constexpr qint64 Crawl = 12 * 1024;
    TDownloadLimits stallSoon;
    stallSoon.lowSpeedBytesPerSecond = 64 * 1024;
    stallSoon.lowSpeedWindowSeconds = 1;
    struct Case
    {
        const char* name;
        std::vector<SourceRow> rows;
        // What each source served, in order.
        std::vector<QStringList> served;
        // The sources skipped, by position.
        std::vector<int> skipped;
    };
    const QString ok200 = QStringLiteral("200");
    const std::vector<Case> cases{
        {"damaged file at the main address, nginx mirror",
         {{Kind::Reference, true}, {Kind::Nginx}},
         {{"f00.bin 200"}, Served(0, ok200)},
         {0}},
        {"damaged file at an nginx main address, folder mirror",
         {{Kind::Nginx, true}, {Kind::Folder}},
         {{"f00.bin 200"}, Served(0, "read")},
         {0}},
        {"main address down, a folder mirror with a damaged file, then the update server",
         {{Kind::Down}, {Kind::Folder, true}, {Kind::Reference}},
         {{}, {"f00.bin read"}, Served(0, ok200)},
         {0, 1}},
        {"main address down, nginx mirror", {{Kind::Down}, {Kind::Nginx}}, {{}, Served(0, ok200)}, {0}},
        // The part that arrived is continued: the mirror answers the rest of the first file.
        {"main address stalls mid-file, nginx mirror",
         {{Kind::Reference, false, Crawl}, {Kind::Nginx}},
         {{"f00.bin 200"}, QStringList{"f00.bin 206"} + Served(1, ok200)},
         {0}},
        {"main address stalls mid-file, update server mirror",
         {{Kind::Reference, false, Crawl}, {Kind::Reference}},
         {{"f00.bin 200"}, QStringList{"f00.bin 206"} + Served(1, ok200)},
         {0}},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sources.clear();
        bool up = true;
        for (const SourceRow& row : c.rows)
            up = up && serve(row);
        if (!up) {
            std::cout << "skipped without nginx: " << c.name << '\n';
            continue;
        }
        const Run run = install(QStringLiteral("lib%1").arg(round++), stallSoon);
        EXPECT_EQ(run.errors, QStringList());
        EXPECT_EQ(run.lines, ExpectedGoodLog());
        for (int i = 0; i < FileCount; ++i)
            EXPECT_TRUE(ReadFile(run.versionFolder + "/" + FileName(i)) == FileBytes(i))
                << FileName(i).toStdString();
        QStringList skipped;
        for (const int i : c.skipped)
            skipped << sources[size_t(i)]->address;
        EXPECT_EQ(run.skipped, skipped);
        const QString trace = env.traceBodies().join('\n');
        for (const QString& address : skipped)
            EXPECT_TRUE(trace.contains("INSTALL - source " + address + " skipped for the rest of the run"))
                << address.toStdString();
        // A server logs an answer just after it sent it.
        for (size_t i = 0; i < sources.size(); ++i) {
            WaitUntil([&] { return served(*sources[i]).size() >= c.served[i].size(); });
            EXPECT_EQ(served(*sources[i]), c.served[i]) << "source " << i;
        }
    }
}

// With every source down the run ends as it does with the main address alone: the same lines
// and the same errors, nothing installed.
TEST_F(MirrorDownloadTest, EverySourceDownGivesTheErrorOfTheMainAddressAlone)
{
    serve({Kind::Down});
    const Run alone = install(QStringLiteral("lib-alone"));
    ASSERT_FALSE(alone.errors.isEmpty());
    EXPECT_EQ(alone.errors.front(), QStringLiteral("Не получилось загрузить файл"));

    serve({Kind::Down});
    serve({Kind::Folder});
    // The folder source is gone too.
    QDir(sources.back()->root).removeRecursively();
    const Run all = install(QStringLiteral("lib-all"));
    EXPECT_EQ(all.lines, alone.lines);
    EXPECT_EQ(all.errors, alone.errors);
    EXPECT_FALSE(QFileInfo::exists(all.versionFolder + "/" + FileName(0)));
}

// Files fetched at once go to the sources that answer, not all to the first: each file travels
// once, from one of them, and both serve some.
TEST_F(MirrorDownloadTest, FilesFetchedAtOnceAreSpreadOverTheSources)
{
    if (NginxServer::Binary().isEmpty())
        GTEST_SKIP() << NginxServer::MissingMessage().toStdString();
    serve({Kind::Reference});
    serve({Kind::Nginx});
    const Run run = install(QStringLiteral("lib"), {}, 4);
    EXPECT_EQ(run.errors, QStringList());
    EXPECT_EQ(run.lines, ExpectedGoodLog());
    EXPECT_EQ(run.skipped, QStringList());
    QStringList all;
    WaitUntil([&] { return served(*sources[0]).size() + served(*sources[1]).size() >= FileCount; });
    for (const auto& s : sources) {
        const QStringList files = served(*s);
        EXPECT_FALSE(files.isEmpty()) << s->address.toStdString();
        all += files;
    }
    all.sort();
    EXPECT_EQ(all, Served(0, "200"));
}
