// Side-by-side measurement of a whole version install through the installer engine (no window)
// against one curl process that fetches the same files in order over one connection, followed
// by md5sum of all of them: the engine hashes while it downloads, the peer reads everything
// twice. Both fetch from orvi-update-server on loopback over TLS 1.2 and write to the same disk.
// Prints the time ratio and the engine's peak memory.
// A last row, "latency:", fetches many small files through a proxy that adds a round trip
// (25 ms each way): the engine against curl --parallel --parallel-max 4 over the same proxy
// (the ratio) and against the engine fetching one file at a time (the speed-up).
// Usage: install_bench [--files N] [--total-mib M] [--dir FOLDER] [--rounds R]
//                      [--parallel P (0: automatic)] [--latency-files N] [--latency-kib K] [--delay-ms D]
#include "BenchEngine.h"
#include "BenchOptions.h"
#include "BenchServer.h"
#include "LatencyProxy.h"
#include "core/SettingsKeys.h"
#include "net/Download.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

namespace {

// Generates an application on disk, serves it from a child process, and times whole installs
// against curl followed by md5sum. The steps in main build on each other: publish, start the
// server, write settings that name it, fetch the catalogue, warm the page cache, then measure. The
// catalogue text is fetched once and handed to each install, so both applications have to be
// published before that. Memory is read for this process alone, so the curl and md5sum children do
// not count towards it.
long PeakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is in KiB and is a high-water mark: it never falls again while the
    // process lives.
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int files = 200;
    qint64 totalMiB = 500;
    int rounds = 2;
    int latencyFiles = 2000;
    int latencyKiB = 16;
    int delayMs = 25;
    int parallel = 0; // the launcher's own default: as many as the server's protocol takes
    QString dirArg;
    const QStringList args = app.arguments();
    // Text that is no number reads as 0 and is then clamped: "--files abc" gives 1 file, while
    // "--latency-files abc" gives 0 and turns the latency part off.
    ReadBenchOptions(
        args, {{"--files", [&](const QString& v) { files = std::max(1, v.toInt()); }},
               {"--total-mib", [&](const QString& v) { totalMiB = std::max<qint64>(1, v.toLongLong()); }},
               {"--dir", [&](const QString& v) { dirArg = v; }},
               {"--rounds", [&](const QString& v) { rounds = std::max(1, v.toInt()); }},
               {"--latency-files", [&](const QString& v) { latencyFiles = std::max(0, v.toInt()); }},
               {"--latency-kib", [&](const QString& v) { latencyKiB = std::max(1, v.toInt()); }},
               {"--parallel", [&](const QString& v) { parallel = std::clamp(v.toInt(), 0, 64); }},
               {"--delay-ms", [&](const QString& v) { delayMs = std::max(0, v.toInt()); }}});
    // The X's become a unique suffix, and the folder goes away with `temp`. --dir chooses the disk
    // that the published files, the installs and curl's copies share.
    QTemporaryDir temp(dirArg.isEmpty() ? QDir::tempPath() + "/install-bench-XXXXXX"
                                        : dirArg + "/install-bench-XXXXXX");
    if (!temp.isValid())
        qFatal("no temporary folder");
    const QString dir = temp.path();

    std::printf("publishing %d files, %lld MiB in all...\n", files, totalMiB);
    const QString version = dir + "/pub/apps/bench/1.0.0.1/";
    Write(dir + "/pub/apps/bench/app.xml", "<app start=\"bench\" name=\"Bench\"/>");
    Write(version + "version.xml", "<version start_file=\"f0000.bin\"/>");
    // The division drops the remainder. By default (500 << 20) / 200 gives 2,621,440 bytes for
    // each file.
    const qint64 each = (totalMiB << 20) / files;
    QByteArray block(int(each), Qt::Uninitialized);
    // A fixed seed gives the same bytes on each run, so results of separate runs stay comparable.
    QRandomGenerator rng(11);
    rng.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
    QStringList names;
    for (int i = 0; i < files; ++i) {
        // Padding to four digits makes the first name f0000.bin, which version.xml above names as
        // its start file.
        const QString name = QStringLiteral("f%1.bin").arg(i, 4, 10, QLatin1Char('0'));
        // Without the index in the first two bytes all files would be identical and share one
        // digest. File 300 (0x012C) gets 0x2C, then 0x01; the pairs stay distinct up to 65,536
        // files.
        block[0] = char(i);
        block[1] = char(i >> 8);
        Write(version + name, block);
        names << name;
    }

    const QString smallVersion = dir + "/pub/apps/small/1.0.0.1/";
    QStringList smallNames;
    // The measuring half further down tests the same condition, so with 0 files the "small"
    // application is neither published nor installed.
    if (latencyFiles > 0) {
        Write(dir + "/pub/apps/small/app.xml", "<app start=\"small\" name=\"Small\"/>");
        Write(smallVersion + "version.xml", "<version start_file=\"s0000.bin\"/>");
        QByteArray small = block.left(latencyKiB * 1024);
        for (int i = 0; i < latencyFiles; ++i) {
            const QString name = QStringLiteral("s%1.bin").arg(i, 4, 10, QLatin1Char('0'));
            small[0] = char(i);
            small[1] = char(i >> 8);
            Write(smallVersion + name, small);
            smallNames << name;
        }
    }

    QProcess server;
    const QString ca = dir + "/ca.pem";
    // The address is joined directly with relative paths, so it must end in a slash. The file `ca`
    // goes to the settings and to curl alike.
    const QString address = StartBenchServer(server, dir + "/pub", ca);
    WriteBenchSettings(dir + "/data", ca, address);
    QString catalogueText;
    {
        TDownloadThread get(TDownloadThread::do_get_inet_text);
        get.SetURL(address + "apps.php?bla=1");
        get.start();
        // The download thread fills its result fields, so they are read only after wait() has
        // returned.
        get.wait();
        if (!get.ThreadResult)
            qFatal("cannot fetch the catalogue: %s", qPrintable(get.Outcome.TraceText()));
        catalogueText = get.StringDownloaded;
    }

    // Warm the page cache once.
    {
        std::vector<QByteArray> curl{"curl",      "-s",        "--cacert", ca.toUtf8(),
                                     "--tlsv1.2", "--tls-max", "1.2",      "--http1.1"};
        // Each -o belongs to the URL that follows it. One curl process takes the whole list and
        // can keep its connection from file to file.
        for (const QString& name : names)
            curl.insert(curl.end(), {"-o", "/dev/null", (address + "apps/bench/1.0.0.1/" + name).toUtf8()});
        Spawn(curl);
    }

    // Being a high-water mark, this already holds the peak of the set-up, the random block
    // included. It is the baseline printed beside the final peak.
    const long rssBefore = PeakRssKiB();
    double best = 1e30;
    double bestPeer = 1e30;
    double bestCurl = 0, bestMd5 = 0;
    // One install of `appName` from `serverAddress` with `parallel` files at once; its time.
    const auto installOnce = [&](const QString& appName, const QString& serverAddress, int parallel,
                                 const QString& lib, int expectedFiles) {
        // Rewriting the configuration before each install leaves a library path and no installed
        // application in it, so an earlier round can't shorten a later one.
        Write(dir + "/data/OrVi/starter_config.xml",
              "\xEF\xBB\xBF<orvi_start_cfg lib_path=\"" + lib.toUtf8() + "\"/>");
        const double seconds =
            InstallThroughEngine(dir + "/data/OrVi/starter_config.xml", catalogueText, appName, "1.0.0.1",
                                 serverAddress, expectedFiles, parallel)
                .seconds;
        // The time is already taken, so deleting the files costs the measurement nothing and frees
        // the disk for the next run.
        QDir(lib).removeRecursively();
        return seconds;
    };

    for (int round = 0; round < rounds; ++round) {
        const QString lib = dir + QStringLiteral("/lib%1").arg(round);
        const double seconds = installOnce("bench", address, parallel, lib, files);
        best = std::min(best, seconds);

        const QString peerDir = dir + QStringLiteral("/peer%1/").arg(round);
        QDir().mkpath(peerDir);
        std::vector<QByteArray> curl{"curl",      "-s",        "--cacert", ca.toUtf8(),
                                     "--tlsv1.2", "--tls-max", "1.2",      "--http1.1"};
        std::vector<QByteArray> md5{"md5sum"};
        for (const QString& name : names) {
            curl.insert(curl.end(),
                        {"-o", (peerDir + name).toUtf8(), (address + "apps/bench/1.0.0.1/" + name).toUtf8()});
            md5.push_back((peerDir + name).toUtf8());
        }
        // md5sum reads the files curl has just written, so the two run one after the other and
        // their times add up to the peer's time.
        const double curlSeconds = Spawn(curl);
        const double md5Seconds = Spawn(md5);
        QDir(peerDir).removeRecursively();
        // Both parts come from the round with the smallest sum, so the printed parts match the
        // printed total. A round of 3.0 + 2.0 s beats one of 2.8 + 2.5 s, although curl was faster
        // in the second.
        if (curlSeconds + md5Seconds < bestPeer) {
            bestPeer = curlSeconds + md5Seconds;
            bestCurl = curlSeconds;
            bestMd5 = md5Seconds;
        }
        std::printf("round %d: engine %.2f s, curl %.2f s + md5sum %.2f s\n", round + 1, seconds, curlSeconds,
                    md5Seconds);
    }
    // Read before the latency runs, so the printed peak covers the set-up and the "bench" installs
    // but not the small files.
    const long peak = PeakRssKiB();

    double latencyOurs = 0, latencyOne = 0, latencyCurl = 0;
    if (latencyFiles > 0) {
        const int serverPort = QUrl(address).port();
        // Only the port varies. The path /bin/ is written out here, not taken from `address`, so
        // the two have to agree.
        const auto throughProxy = [&](LatencyProxy& proxy) {
            return QStringLiteral("https://127.0.0.1:%1/bin/").arg(proxy.port());
        };
        {
            LatencyProxy proxy(serverPort, delayMs);
            // The lambda's own `parallel` parameter hides the option of that name: this run uses 4
            // and the next one 1, whatever --parallel says. The 4 matches curl's --parallel-max
            // below.
            latencyOurs = installOnce("small", throughProxy(proxy), 4, dir + "/lat4", latencyFiles);
        }
        {
            LatencyProxy proxy(serverPort, delayMs);
            // With one file at a time the delays add up: at one round trip of 50 ms for each file,
            // 2,000 files wait 100 s in all.
            latencyOne = installOnce("small", throughProxy(proxy), 1, dir + "/lat1", latencyFiles);
        }
        {
            // Each measurement has a proxy of its own, which ends with its block, so no connection
            // through it carries over to the next.
            LatencyProxy proxy(serverPort, delayMs);
            const QString peerDir = dir + "/latpeer/";
            QDir().mkpath(peerDir);
            std::vector<QByteArray> curl{"curl",      "-s",  "--cacert",  ca.toUtf8(),  "--tlsv1.2",
                                         "--tls-max", "1.2", "--http1.1", "--parallel", "--parallel-max",
                                         "4"};
            for (const QString& name : smallNames)
                curl.insert(curl.end(), {"-o", (peerDir + name).toUtf8(),
                                         (throughProxy(proxy) + "apps/small/1.0.0.1/" + name).toUtf8()});
            latencyCurl = Spawn(curl);
            QDir(peerDir).removeRecursively();
        }
    }
    server.terminate();
    // Waiting here lets the server end before `temp` removes the folder it serves.
    server.waitForFinished();
    std::printf("%d files, %lld MiB over TLS 1.2 on loopback, best of %d\n", files, totalMiB, rounds);
    // Below 1 the engine is faster: 4.0 s against 5.0 s gives 0.8. The targets are only printed; a
    // missed one leaves the exit code at 0.
    std::printf("time:   engine %.2f s, curl + md5sum %.2f s (%.2f + %.2f), ratio %.3f (target <= 0.8)\n",
                best, bestPeer, bestCurl, bestMd5, best / bestPeer);
    std::printf("memory: engine peak %.0f MiB (%.0f MiB before the installs), target <= 64 MiB\n",
                double(peak) / 1024, double(rssBefore) / 1024);
    // The delay applies in each direction, hence twice delayMs for the round trip. The speed-up
    // divides the one-at-a-time time by the parallel one: 100 s against 10 s gives 10.
    if (latencyFiles > 0)
        std::printf("latency: %d files of %d KiB, %d ms round trip: engine %.2f s, curl --parallel "
                    "--parallel-max 4 %.2f s, ratio R %.3f (target <= 1.1); one file at a time %.2f s, "
                    "speed-up S %.2f (target >= 5)\n",
                    latencyFiles, latencyKiB, 2 * delayMs, latencyOurs, latencyCurl,
                    latencyOurs / latencyCurl, latencyOne, latencyOne / latencyOurs);
    return 0;
}
