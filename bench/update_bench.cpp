// Side-by-side measurement of an update against a full install of the same version, in one run.
// A published application of 200 files (500 MiB by default) has version 1.0.0.0 installed;
// version 1.0.0.1 changes 10 % of the files by a few small edits each and rebuilds one 50 MiB
// library (thousands of scattered small edits). The update copies the unchanged files from the
// installed version and applies the server's patches; the full install fetches every file of
// 1.0.0.1 into an empty library folder. Both through the installer engine (no window) from
// orvi-update-server on loopback over TLS 1.2. Prints the bytes that travelled and the times as
// ratios, and the process's peak memory. Loopback makes fetching nearly free, so a last row
// times one more update and full install through a proxy that limits the link (100 Mbit/s and a
// 10 ms round trip by default), as a user's connection would.
// Usage: update_bench [--files N] [--total-mib M] [--library-mib L] [--dir FOLDER] [--rounds R]
//                     [--link-mbit MBIT (0: no link row)]
#include "BenchEngine.h"
#include "BenchOptions.h"
#include "BenchServer.h"
#include "LatencyProxy.h"
#include "net/Download.h"
#include "platform/DataPath.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <cstdio>

namespace {

// The process's peak resident memory since the last ResetPeak (VmHWM).
long PeakRssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').front().toLong();
    }
    return -1;
}

// What the benchmark itself held while it made the files does not count.
void ResetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
        qFatal("cannot reset the peak memory");
}

using Outcome = TBenchInstall;

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int files = 200;
    qint64 totalMiB = 500;
    qint64 libraryMiB = 50;
    int rounds = 2;
    int linkMbit = 100;
    QString dirArg;
    const QStringList args = app.arguments();
    ReadBenchOptions(
        args, {{"--files", [&](const QString& v) { files = std::max(2, v.toInt()); }},
               {"--total-mib", [&](const QString& v) { totalMiB = std::max<qint64>(2, v.toLongLong()); }},
               {"--library-mib", [&](const QString& v) { libraryMiB = std::max<qint64>(1, v.toLongLong()); }},
               {"--dir", [&](const QString& v) { dirArg = v; }},
               {"--rounds", [&](const QString& v) { rounds = std::max(1, v.toInt()); }},
               {"--link-mbit", [&](const QString& v) { linkMbit = std::max(0, v.toInt()); }}});
    libraryMiB = std::min(libraryMiB, totalMiB - 1);
    QTemporaryDir temp(dirArg.isEmpty() ? QDir::tempPath() + "/update-bench-XXXXXX"
                                        : dirArg + "/update-bench-XXXXXX");
    if (!temp.isValid())
        qFatal("no temporary folder");
    const QString dir = temp.path();

    std::printf("publishing 2 versions of %d files, %lld MiB each (a %lld MiB library)...\n", files, totalMiB,
                libraryMiB);
    QRandomGenerator rng(26);
    Write(dir + "/pub/apps/bench/app.xml", "<app start=\"bench\" name=\"Bench\"/>");
    const QString oldDir = dir + "/pub/apps/bench/1.0.0.0/";
    const QString newDir = dir + "/pub/apps/bench/1.0.0.1/";
    for (const QString& v : {oldDir, newDir})
        Write(v + "version.xml", "<version start_file=\"lib.so\"/>");
    {
        const QByteArray library = RandomBytes(libraryMiB << 20, rng);
        Write(oldDir + "lib.so", library);
        Write(newDir + "lib.so", Edited(library, 3000, 8, rng));
    }
    const qint64 each = ((totalMiB - libraryMiB) << 20) / (files - 1);
    const int changed = std::max(1, (files - 1) / 10);
    for (int i = 1; i < files; ++i) {
        const QString name = QStringLiteral("data/f%1.bin").arg(i, 4, 10, QLatin1Char('0'));
        const QByteArray bytes = RandomBytes(each, rng);
        Write(oldDir + name, bytes);
        Write(newDir + name, i <= changed ? Edited(bytes, 4, 16, rng) : bytes);
    }

    std::printf("starting the server (it makes its patches first)...\n");
    QProcess server;
    const QString ca = dir + "/ca.pem";
    const QString address = StartBenchServer(server, dir + "/pub", ca);
    WriteBenchSettings(dir + "/data", ca, address);
    // The server serves at once and makes its patches meanwhile: wait until the catalogue lists
    // one for each changed file and the library.
    QString catalogueText;
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        TDownloadThread get(TDownloadThread::do_get_inet_text);
        get.SetURL(address + "apps.php?bla=1");
        get.start();
        get.wait();
        if (!get.ThreadResult)
            qFatal("cannot fetch the catalogue: %s", qPrintable(get.Outcome.TraceText()));
        catalogueText = get.StringDownloaded;
        if (catalogueText.count(QStringLiteral("<patch ")) >= changed + 1)
            break;
        if (waited.elapsed() > 3600 * 1000)
            qFatal("the server made no patches within an hour");
        QThread::msleep(500);
    }
    std::printf("patches made in %.1f s\n", double(waited.elapsed()) / 1000);
    const int patches = int(catalogueText.count(QStringLiteral("<patch ")));
    std::printf("the catalogue lists %d patches\n", patches);

    const QString config = dir + "/data/OrVi/starter_config.xml";
    // One install of `version` into `lib`, read afresh as the launcher would at its start.
    const auto installOnce = [&](const QString& version, const QString& serverAddress) {
        return InstallThroughEngine(config, catalogueText, "bench", version, serverAddress, files);
    };
    const auto useLibrary = [&](const QString& lib) {
        QDir(lib).removeRecursively();
        Write(config, "\xEF\xBB\xBF<orvi_start_cfg lib_path=\"" + lib.toUtf8() + "\"/>");
        QFile::remove(dir + "/data/OrVi/" + DigestCacheFileName);
    };

    ResetPeak();
    Outcome bestFull, bestUpdate;
    bestFull.seconds = bestUpdate.seconds = 1e30;
    for (int round = 0; round < rounds; ++round) {
        const QString lib = dir + QStringLiteral("/lib%1").arg(round);
        useLibrary(lib);
        const Outcome full = installOnce("1.0.0.1", address);

        useLibrary(lib);
        installOnce("1.0.0.0", address);
        // As installed a while ago and seen by one start of the launcher since: the start's
        // check remembers the digests of files that have settled.
        QThread::sleep(3);
        {
            TOrviVersionMgr start;
            start.initConfig(config);
        }
        const Outcome update = installOnce("1.0.0.1", address);
        QDir(lib).removeRecursively();
        std::printf("round %d: update %.2f s, %.3f MiB; full install %.2f s, %.1f MiB\n", round + 1,
                    update.seconds, double(update.fetched) / (1 << 20), full.seconds,
                    double(full.fetched) / (1 << 20));
        if (full.seconds < bestFull.seconds)
            bestFull = full;
        if (update.seconds < bestUpdate.seconds)
            bestUpdate = update;
    }
    const long peak = PeakRssKiB();

    // The same through a limited link: the transfers of one install share it.
    Outcome linkFull, linkUpdate;
    if (linkMbit > 0) {
        const std::int64_t perConnection = std::int64_t(linkMbit) * 1000 * 1000 / 8 / 4;
        const auto throughLink = [&](const QString& version) {
            LatencyProxy link(QUrl(address).port(), 5, perConnection);
            return installOnce(version, QStringLiteral("https://127.0.0.1:%1/bin/").arg(link.port()));
        };
        const QString lib = dir + "/lib-link";
        useLibrary(lib);
        linkFull = throughLink("1.0.0.1");
        useLibrary(lib);
        installOnce("1.0.0.0", address);
        QThread::sleep(3);
        {
            TOrviVersionMgr start;
            start.initConfig(config);
        }
        linkUpdate = throughLink("1.0.0.1");
        QDir(lib).removeRecursively();
    }
    server.terminate();
    server.waitForFinished();
    std::printf(
        "%d files, %lld MiB (%d changed, a %lld MiB library rebuilt), TLS 1.2 on loopback, best of %d\n",
        files, totalMiB, changed, libraryMiB, rounds);
    std::printf("bytes:  update %.3f MiB, full install %.1f MiB, ratio %.4f (target <= 0.15)\n",
                double(bestUpdate.fetched) / (1 << 20), double(bestFull.fetched) / (1 << 20),
                double(bestUpdate.fetched) / double(bestFull.fetched));
    std::printf("time:   update %.2f s, full install %.2f s, ratio %.3f (target <= 0.3)\n",
                bestUpdate.seconds, bestFull.seconds, bestUpdate.seconds / bestFull.seconds);
    std::printf("memory: peak %.0f MiB (target <= 128 MiB)\n", double(peak) / 1024);
    if (linkMbit > 0)
        std::printf("link:   %d Mbit/s, 10 ms round trip (a quarter of it per connection): update %.2f s, "
                    "full install "
                    "%.2f s, ratio %.3f (target <= 0.3)\n",
                    linkMbit, linkUpdate.seconds, linkFull.seconds, linkUpdate.seconds / linkFull.seconds);
    return 0;
}
