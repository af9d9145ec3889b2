// Side by side with the programs users pick instead, in one run: OSTree (`ostree pull` into a
// bare-user repository, then `ostree checkout -U` into the library folder's shape) and aria2c
// (`-i` list, `-j4`, each file's SHA-256 checked). One nginx with TLS and HTTP/2 on loopback
// serves our static export ("bin/") and an archive-mode OSTree repository of the same version
// folders ("ostree/"). Our side is the installer engine with the data folder's settings, as the
// launcher runs it, and `orvi refresh` for the catalogue. Rows, each the best of the rounds:
//   install:     version 1.0.0.0 (N files, one library among them) into an empty folder
//   update:      1.0.0.0 -> 1.1.0.0, a tenth of the files changed by small edits
//   disk:        both versions installed, du -s (each block once)
//   small-files: many small files through a proxy that adds a round trip
//   refresh:     a static-host refresh through that proxy against one curl GET of the
//                catalogue; then one with nothing changed, read from nginx's log (304?)
// The load (`uptime`) is printed at the start and at the end; a missed target fails nothing.
// Usage: peers_bench [--files N] [--total-mib M] [--library-mib L] [--small-files N]
//                    [--small-kib K] [--delay-ms D (each way)] [--rounds R] [--dir FOLDER]
#include "BenchEngine.h"
#include "BenchOptions.h"
#include "BenchServer.h"
#include "LatencyProxy.h"
#include "NginxServer.h"
#include "PublishFolder.h"
#include "StaticExport.h"
#include "catalogue/DigestCache.h"
#include "installer/CatalogueRefresh.h"
#include "net/CatalogueSignature.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

struct Published
{
    QString path; // below the version folder
    QByteArray sha256;
};

struct Options
{
    int files = 200;
    qint64 totalMiB = 500;
    qint64 libraryMiB = 50;
    int smallFiles = 2000;
    int smallKiB = 16;
    int delayMs = 25;
    int rounds = 3;
    QString dir;
};

Options ParseOptions(const QStringList& args)
{
    Options o;
    ReadBenchOptions(
        args,
        {{"--files", [&](const QString& v) { o.files = std::max(2, v.toInt()); }},
         {"--total-mib", [&](const QString& v) { o.totalMiB = std::max<qint64>(2, v.toLongLong()); }},
         {"--library-mib", [&](const QString& v) { o.libraryMiB = std::max<qint64>(1, v.toLongLong()); }},
         {"--small-files", [&](const QString& v) { o.smallFiles = std::max(0, v.toInt()); }},
         {"--small-kib", [&](const QString& v) { o.smallKiB = std::max(1, v.toInt()); }},
         {"--delay-ms", [&](const QString& v) { o.delayMs = std::max(0, v.toInt()); }},
         {"--rounds", [&](const QString& v) { o.rounds = std::max(1, v.toInt()); }},
         {"--dir", [&](const QString& v) { o.dir = v; }}});
    o.libraryMiB = std::min(o.libraryMiB, o.totalMiB - 1);
    return o;
}

// Output of a program that must succeed (set-up and measuring aids, never timed).
QByteArray Run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        qFatal("%s %s failed", qPrintable(program), qPrintable(args.join(' ')));
    return p.readAllStandardOutput();
}

void PrintUptime()
{
    std::printf("uptime: %s\n", Run("uptime", {}).trimmed().constData());
    std::fflush(stdout);
}

// KiB the folders take together, each block once (du counts a hard-linked file once).
qint64 DiskKiB(const QStringList& folders)
{
    const QList<QByteArray> lines = Run("du", QStringList{"-s", "-k", "-c"} + folders).trimmed().split('\n');
    return lines.back().split('\t').front().toLongLong();
}

// The body bytes nginx sent for requests below `prefix` in its log lines from `from` on.
qint64 BodyBytes(const NginxServer& nginx, qsizetype from, const QString& prefix)
{
    static const QRegularExpression request("\"[A-Z]+ (\\S+) HTTP/[0-9.]+\" (\\d{3}) (\\d+)");
    qint64 bytes = 0;
    const QStringList lines = nginx.accessLog();
    for (qsizetype i = from; i < lines.size(); ++i) {
        const QRegularExpressionMatch m = request.match(lines[i]);
        if (m.hasMatch() && m.captured(1).startsWith(prefix))
            bytes += m.captured(3).toLongLong();
    }
    return bytes;
}

// An aria2c input file: each URL with the file it becomes and its digest.
QString WriteAria2List(const QString& listFile, const QString& baseUrl, const QList<Published>& files)
{
    QByteArray list;
    for (const Published& f : files)
        list += (baseUrl + f.path).toUtf8() + "\n  out=" + f.path.toUtf8() +
                "\n  checksum=sha-256=" + f.sha256 + "\n";
    Write(listFile, list);
    return listFile;
}

double Aria2Fetch(const QString& list, const QString& into, const QString& ca)
{
    QDir(into).removeRecursively();
    const double seconds = Spawn(
        {"aria2c", "-q", "-j4", "--ca-certificate=" + ca.toUtf8(), "-d", into.toUtf8(), "-i", list.toUtf8()});
    QDir(into).removeRecursively();
    return seconds;
}

// The client side of OSTree: a bare-user repository with the remote "peer" at `url` (no GPG,
// our CA), and its checkouts in the library folder's shape.
class OstreeClient
{
public:
    OstreeClient(QString repo, QString lib, const QString& url, const QString& ca)
        : m_repo(std::move(repo)), m_lib(std::move(lib))
    {
        QDir(m_repo).removeRecursively();
        QDir(m_lib).removeRecursively();
        Run("ostree", {"init", "--repo=" + m_repo, "--mode=bare-user"});
        Run("ostree", {"remote", "add", "--repo=" + m_repo, "--set=gpg-verify=false",
                       "--set=tls-ca-path=" + ca, "peer", url});
    }
    ~OstreeClient()
    {
        QDir(m_repo).removeRecursively();
        QDir(m_lib).removeRecursively();
    }
    OstreeClient(const OstreeClient&) = delete;
    OstreeClient& operator=(const OstreeClient&) = delete;

    // `ostree pull` of app/version (from `url` when given) and `ostree checkout -U` into
    // <lib>/orvi.apps/orvi.<app>/<version>; the time of both.
    double install(const QString& app, const QString& version, const QString& url = QString()) const
    {
        const QString ref = app + '/' + version;
        const QString into = m_lib + "/orvi.apps/orvi." + app;
        QDir().mkpath(into);
        std::vector<QByteArray> pull{"ostree", "pull", "--repo=" + m_repo.toUtf8()};
        if (!url.isEmpty())
            pull.push_back("--url=" + url.toUtf8());
        pull.insert(pull.end(), {"peer", ref.toUtf8()});
        return Spawn(pull) + Spawn({"ostree", "checkout", "--repo=" + m_repo.toUtf8(), "-U",
                                    ("peer:" + ref).toUtf8(), (into + '/' + version).toUtf8()});
    }
    qint64 diskKiB() const { return DiskKiB({m_repo, m_lib}); }

private:
    QString m_repo;
    QString m_lib;
};

// The same version folders as an archive-mode repository, one branch "<app>/<version>" each.
void CommitToOstree(const QString& repo, const QString& pub, const QStringList& appVersions)
{
    Run("ostree", {"init", "--repo=" + repo, "--mode=archive"});
    for (const QString& appVersion : appVersions)
        Run("ostree", {"commit", "--repo=" + repo, "--branch=" + appVersion, "--no-xattrs",
                       "--subject=" + appVersion, "--tree=dir=" + pub + "/apps/" + appVersion});
    Run("ostree", {"summary", "-u", "--repo=" + repo});
}

// A new validator for the catalogue and its signature, as a re-export of changed files gives:
// nginx's ETag and Last-Modified come from the modification time, in whole seconds.
void TouchCatalogue(const QString& exported, int step)
{
    for (const QString name : {"apps.php", "apps.php.sig"}) {
        QFile f(exported + name);
        const QDateTime when = QDateTime::currentDateTimeUtc().addSecs(-3600 + step);
        if (!f.open(QIODevice::ReadWrite) || !f.setFileTime(when, QFileDevice::FileModificationTime))
            qFatal("cannot touch %s", qPrintable(f.fileName()));
    }
}

// What the log lines from `from` on say about the catalogue and its signature file.
QString CatalogueRequests(const NginxServer& nginx, qsizetype from)
{
    static const QRegularExpression request(
        "\"([A-Z]+) /bin/(apps\\.php(?:\\.sig)?)\\S* HTTP/[0-9.]+\" (\\d{3}) (\\d+)");
    // Repeats in a row (attempts of one request) are counted, not listed.
    QList<std::pair<QString, int>> seen;
    const QStringList lines = nginx.accessLog();
    for (qsizetype i = from; i < lines.size(); ++i) {
        const QRegularExpressionMatch m = request.match(lines[i]);
        if (!m.hasMatch())
            continue;
        const QString text =
            m.captured(1) + ' ' + m.captured(2) + ' ' + m.captured(3) + " (" + m.captured(4) + " bytes)";
        if (!seen.isEmpty() && seen.back().first == text)
            ++seen.back().second;
        else
            seen.append({text, 1});
    }
    QStringList said;
    for (const auto& [text, times] : seen)
        said << (times > 1 ? QString::number(times) + " x " + text : text);
    return said.join(", ");
}

double Ratio(double ours, double peer)
{
    return peer > 0 ? ours / peer : 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const Options o = ParseOptions(app.arguments());
    QTemporaryDir temp((o.dir.isEmpty() ? QDir::tempPath() : o.dir) + "/peers-bench-XXXXXX");
    if (!temp.isValid())
        qFatal("no temporary folder");
    const QString dir = temp.path();
    // Nothing of ours or of the peers reads or writes the user's own folders.
    for (const char* name :
         {"HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        const QString folder = dir + "/home/" + QString::fromLatin1(name).toLower();
        QDir().mkpath(folder);
        qputenv(name, folder.toUtf8());
    }
    if (NginxServer::Binary().isEmpty())
        qFatal("%s", qPrintable(NginxServer::MissingMessage()));
    PrintUptime();

    // Two versions of one application: a library and data files, a tenth of them edited in the
    // second; and an application of many small files.
    const int changed = std::max(1, o.files / 10);
    std::printf(
        "publishing 2 versions of %d files, %lld MiB each (a %lld MiB library, %d files changed), and "
        "%d files of %d KiB...\n",
        o.files, o.totalMiB, o.libraryMiB, changed, o.smallFiles, o.smallKiB);
    const QString pub = dir + "/pub";
    QList<Published> benchFiles, smallFiles;
    {
        QRandomGenerator rng(36);
        const auto publish = [&](const QString& version, const QString& path, const QByteArray& bytes) {
            Write(pub + "/apps/" + version + '/' + path, bytes);
            if (version == "bench/1.0.0.0")
                benchFiles.append(
                    {path, QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()});
            else if (version.startsWith("small/"))
                smallFiles.append(
                    {path, QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()});
        };
        Write(pub + "/apps/bench/app.xml", "<app start=\"bench\" name=\"Bench\"/>");
        for (const QString version : {"bench/1.0.0.0", "bench/1.1.0.0"})
            Write(pub + "/apps/" + version + "/version.xml", "<version start_file=\"lib.so\"/>");
        const QByteArray library = RandomBytes(o.libraryMiB << 20, rng);
        publish("bench/1.0.0.0", "lib.so", library);
        publish("bench/1.1.0.0", "lib.so", Edited(library, 3000, 8, rng));
        const qint64 each = ((o.totalMiB - o.libraryMiB) << 20) / (o.files - 1);
        for (int i = 1; i < o.files; ++i) {
            const QString path = QStringLiteral("data/f%1.bin").arg(i, 4, 10, QLatin1Char('0'));
            const QByteArray bytes = RandomBytes(each, rng);
            publish("bench/1.0.0.0", path, bytes);
            publish("bench/1.1.0.0", path, i <= changed - 1 ? Edited(bytes, 4, 16, rng) : bytes);
        }
        if (o.smallFiles > 0) {
            Write(pub + "/apps/small/app.xml", "<app start=\"small\" name=\"Small\"/>");
            Write(pub + "/apps/small/1.0.0.0/version.xml", "<version start_file=\"s0000.bin\"/>");
            QByteArray small = RandomBytes(qint64(o.smallKiB) * 1024, rng);
            for (int i = 0; i < o.smallFiles; ++i) {
                small[0] = char(i);
                small[1] = char(i >> 8);
                publish("small/1.0.0.0", QStringLiteral("s%1.bin").arg(i, 4, 10, QLatin1Char('0')), small);
            }
        }
    }

    std::printf("exporting (with patches) and committing to OSTree...\n");
    const CatalogueSignature::TKeyPair key = CatalogueSignature::GenerateKey();
    const QString exported = dir + "/site/bin/";
    {
        TPublishFolder folder(pub);
        const TExportResult result =
            ExportStaticTree(folder, exported, &key, 7 * 86400, QDateTime::currentSecsSinceEpoch());
        if (!result.ok())
            qFatal("export failed: %s %s", qPrintable(result.error), qPrintable(result.problems.join('\n')));
    }
    QStringList committed{"bench/1.0.0.0", "bench/1.1.0.0"};
    if (o.smallFiles > 0)
        committed << "small/1.0.0.0";
    CommitToOstree(dir + "/site/ostree", pub, committed);
    QDir(pub).removeRecursively();

    NginxServer nginx(dir + "/site", dir + "/nginx");
    if (!nginx.isRunning())
        qFatal("%s", qPrintable(nginx.error()));
    const QString ca = dir + "/ca.pem";
    Write(ca, NginxServer::caPem());
    const QString address = nginx.url("bin/");
    const QString ostreeUrl = nginx.url("ostree");
    WriteBenchSettings(dir + "/data", ca, address);
    QFile catalogueFile(exported + "apps.php");
    if (!catalogueFile.open(QIODevice::ReadOnly))
        qFatal("the export has no catalogue");
    const QString catalogueText = WebCatalogueText(catalogueFile.readAll());

    const QString config = dir + "/data/OrVi/starter_config.xml";
    const auto useLibrary = [&](const QString& lib) {
        QDir(lib).removeRecursively();
        Write(config, "\xEF\xBB\xBF<orvi_start_cfg lib_path=\"" + lib.toUtf8() + "\"/>");
        QFile::remove(dir + "/data/OrVi/" + DigestCacheFileName);
    };
    const QString benchList =
        WriteAria2List(dir + "/aria2-bench.txt", address + "apps/bench/1.0.0.0/", benchFiles);
    const auto throughProxy = [](const LatencyProxy& proxy, const QString& path) {
        return QStringLiteral("https://127.0.0.1:%1/").arg(proxy.port()) + path;
    };

    double installOurs = 1e30, installOstree = 1e30, installAria = 1e30;
    double updateOurs = 1e30, updateOstree = 1e30;
    qint64 updateOursBytes = 0, updateOstreeBytes = 0, diskOurs = 0, diskOstree = 0;
    double smallOurs = 1e30, smallOstree = 1e30, smallAria = 1e30;
    for (int round = 0; round < o.rounds; ++round) {
        const QString lib = dir + "/lib";
        useLibrary(lib);
        const double ours =
            InstallThroughEngine(config, catalogueText, "bench", "1.0.0.0", address, o.files).seconds;
        // As installed a while ago and seen by one start of the launcher since: the start's
        // check remembers the digests of files that have settled.
        QThread::sleep(3);
        {
            TOrviVersionMgr start;
            start.initConfig(config);
        }
        qsizetype mark = nginx.accessLog().size();
        const double oursUpdate =
            InstallThroughEngine(config, catalogueText, "bench", "1.1.0.0", address, o.files).seconds;
        updateOursBytes = BodyBytes(nginx, mark, "/bin/");
        if (round == 0)
            diskOurs = DiskKiB({lib});
        QDir(lib).removeRecursively();

        double ostree = 0, ostreeUpdate = 0;
        {
            const OstreeClient client(dir + "/orepo", dir + "/olib", ostreeUrl, ca);
            ostree = client.install("bench", "1.0.0.0");
            mark = nginx.accessLog().size();
            ostreeUpdate = client.install("bench", "1.1.0.0");
            updateOstreeBytes = BodyBytes(nginx, mark, "/ostree/");
            if (round == 0)
                diskOstree = client.diskKiB();
        }
        const double aria = Aria2Fetch(benchList, dir + "/aria", ca);
        std::printf("round %d: install ours %.2f s, OSTree %.2f s, aria2c %.2f s; update ours %.2f s, OSTree "
                    "%.2f s\n",
                    round + 1, ours, ostree, aria, oursUpdate, ostreeUpdate);
        installOurs = std::min(installOurs, ours);
        installOstree = std::min(installOstree, ostree);
        installAria = std::min(installAria, aria);
        updateOurs = std::min(updateOurs, oursUpdate);
        updateOstree = std::min(updateOstree, ostreeUpdate);

        if (o.smallFiles == 0)
            continue;
        // A proxy of its own for each: no connection outlives its measurement.
        double smallRound[3] = {};
        {
            const LatencyProxy proxy(nginx.port(), o.delayMs);
            useLibrary(dir + "/small-lib");
            smallRound[0] = InstallThroughEngine(config, catalogueText, "small", "1.0.0.0",
                                                 throughProxy(proxy, "bin/"), o.smallFiles)
                                .seconds;
            QDir(dir + "/small-lib").removeRecursively();
        }
        {
            const LatencyProxy proxy(nginx.port(), o.delayMs);
            const OstreeClient client(dir + "/orepo", dir + "/olib", ostreeUrl, ca);
            smallRound[1] = client.install("small", "1.0.0.0", throughProxy(proxy, "ostree"));
        }
        {
            const LatencyProxy proxy(nginx.port(), o.delayMs);
            smallRound[2] =
                Aria2Fetch(WriteAria2List(dir + "/aria2-small.txt",
                                          throughProxy(proxy, "bin/apps/small/1.0.0.0/"), smallFiles),
                           dir + "/aria", ca);
        }
        std::printf("round %d: small files ours %.2f s, OSTree %.2f s, aria2c %.2f s\n", round + 1,
                    smallRound[0], smallRound[1], smallRound[2]);
        smallOurs = std::min(smallOurs, smallRound[0]);
        smallOstree = std::min(smallOstree, smallRound[1]);
        smallAria = std::min(smallAria, smallRound[2]);
    }

    // The refresh as a user runs it, a program of its own as curl is, through one proxy: the
    // first run learns what kind of host it is, and is not timed.
    const LatencyProxy refreshProxy(nginx.port(), o.delayMs);
    const QString refreshAddress = throughProxy(refreshProxy, "bin/");
    useLibrary(dir + "/refresh-lib");
    WriteBenchSettings(dir + "/data", ca, refreshAddress, QString::fromLatin1(key.publicKey.toBase64()));
    const std::vector<QByteArray> refresh{ORVI_PROGRAM, "refresh"};
    Spawn(refresh);
    double refreshOurs = 1e30, refreshCurl = 1e30;
    for (int round = 0; round < o.rounds; ++round) {
        TouchCatalogue(exported, round);
        refreshOurs = std::min(refreshOurs, Spawn(refresh));
        refreshCurl =
            std::min(refreshCurl, Spawn({"curl", "-s", "-f", "--cacert", ca.toUtf8(), "-o", "/dev/null",
                                         (refreshAddress + "apps.php?bla=1").toUtf8()}));
    }
    const qsizetype mark = nginx.accessLog().size();
    const double unchanged = Spawn(refresh);
    const QString unchangedRequests = CatalogueRequests(nginx, mark);
    static const QRegularExpression notModified("apps\\.php 304");
    static const QRegularExpression catalogueBody("apps\\.php 200 \\([1-9]");
    const bool shows304 = unchangedRequests.contains(notModified);
    const bool bodyFetched = unchangedRequests.contains(catalogueBody);

    std::printf("%d files, %lld MiB, from nginx (TLS, HTTP/2) on loopback, best of %d\n", o.files, o.totalMiB,
                o.rounds);
    std::printf("install: %d files, %lld MiB: ours %.2f s, OSTree pull+checkout %.2f s, aria2c -j4 %.2f s; "
                "ratio ours/OSTree %.3f (target <= 0.8), ours/aria2c %.3f\n",
                o.files, o.totalMiB, installOurs, installOstree, installAria,
                Ratio(installOurs, installOstree), Ratio(installOurs, installAria));
    std::printf("update: 1.0.0.0 -> 1.1.0.0, %d of %d files changed: ours %.2f s, %.1f KiB fetched; OSTree "
                "pull+checkout %.2f s, %.1f KiB fetched; ratio ours/OSTree %.3f (target <= 0.3)\n",
                changed, o.files, updateOurs, double(updateOursBytes) / 1024, updateOstree,
                double(updateOstreeBytes) / 1024, Ratio(updateOurs, updateOstree));
    std::printf("disk: both versions: ours %.1f MiB (library folder), OSTree %.1f MiB (repository + two "
                "checkouts); ratio ours/OSTree %.3f (target <= 1.0)\n",
                double(diskOurs) / 1024, double(diskOstree) / 1024,
                Ratio(double(diskOurs), double(diskOstree)));
    if (o.smallFiles > 0)
        std::printf(
            "small-files: %d x %d KiB, %d ms round trip, default settings: ours %.2f s, OSTree %.2f s, "
            "aria2c -j4 %.2f s; ratio ours/OSTree %.3f (target <= 0.5), ours/aria2c %.3f\n",
            o.smallFiles, o.smallKiB, 2 * o.delayMs, smallOurs, smallOstree, smallAria,
            Ratio(smallOurs, smallOstree), Ratio(smallOurs, smallAria));
    std::printf("refresh: static host, %d ms round trip: orvi refresh %.3f s, curl GET %.3f s; ratio %.3f "
                "(target <= 1.5); unchanged: %.3f s, %s, %s (%s)\n",
                2 * o.delayMs, refreshOurs, refreshCurl, Ratio(refreshOurs, refreshCurl), unchanged,
                shows304 ? "304 in the log" : "no 304 in the log",
                bodyFetched ? "catalogue body fetched" : "no catalogue body", qPrintable(unchangedRequests));
    PrintUptime();
    return 0;
}
