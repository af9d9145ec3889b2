// Side-by-side measurement of the file download job against the curl command line: both fetch
// the same file from orvi-update-server on loopback over TLS 1.2 and write it to the same disk;
// prints the time ratio and the peak memory of this process while it streams to disk. A last
// row shows the in-memory mode (the whole file in memory) for comparison.
// Usage: download_bench [--mib N] [--dir FOLDER] [--rounds R]
#include "BenchServer.h"
#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "net/Download.h"
#include "platform/DataPath.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

namespace {

long PeakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

QByteArray WriteFile(const QString& path, qint64 size)
{
    QDir().mkpath(path.section('/', 0, -2));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    QCryptographicHash md5(QCryptographicHash::Md5);
    QByteArray block(1 << 20, Qt::Uninitialized);
    QRandomGenerator rng(7);
    rng.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
    for (qint64 left = size; left > 0;) {
        const qint64 n = std::min<qint64>(left, block.size());
        if (f.write(block.constData(), n) != n)
            qFatal("cannot write %s", qPrintable(path));
        md5.addData(QByteArrayView(block.constData(), n));
        left -= n;
        block[0] = char(block[0] + 1);
    }
    return md5.result();
}

struct CurlRun
{
    double seconds = 0;
    bool ok = false;
};

CurlRun RunCurl(const QString& url, const QString& caFile,
                const QString& output = QStringLiteral("/dev/null"))
{
    const QByteArray u = url.toUtf8();
    const QByteArray ca = caFile.toUtf8();
    const QByteArray out = output.toUtf8();
    const char* argv[] = {"curl",      "-s",        "-o",  out.constData(), "--cacert",    ca.constData(),
                          "--tlsv1.2", "--tls-max", "1.2", "--http1.1",     u.constData(), nullptr};
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return {};
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return {};
    CurlRun run;
    run.seconds = double(timer.nsecsElapsed()) / 1e9;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// md5sum of `path`, its output discarded; its time in seconds, or -1.
double RunMd5sum(const QString& path)
{
    const QByteArray p = path.toUtf8();
    const char* argv[] = {"md5sum", p.constData(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, "md5sum", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (started != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return double(timer.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qint64 mib = 1024;
    int rounds = 2;
    QString dirArg;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--mib")
            mib = args[i + 1].toLongLong();
        else if (args[i] == "--dir")
            dirArg = args[i + 1];
        else if (args[i] == "--rounds")
            rounds = std::max(1, args[i + 1].toInt());
    }
    QTemporaryDir temp(dirArg.isEmpty() ? QDir::tempPath() + "/download-bench-XXXXXX"
                                        : dirArg + "/download-bench-XXXXXX");
    if (!temp.isValid())
        qFatal("no temporary folder");
    const QString dir = temp.path();
    const qint64 size = mib << 20;

    std::printf("writing a %lld MiB file...\n", mib);
    QDir().mkpath(dir + "/pub/apps/bench/1.0.0.1");
    QFile app_xml(dir + "/pub/apps/bench/app.xml");
    app_xml.open(QIODevice::WriteOnly);
    app_xml.write("<app start=\"bench\" name=\"Bench\"/>");
    app_xml.close();
    QFile version_xml(dir + "/pub/apps/bench/1.0.0.1/version.xml");
    version_xml.open(QIODevice::WriteOnly);
    version_xml.write("<version start_file=\"big.bin\"/>");
    version_xml.close();
    const QByteArray digest = WriteFile(dir + "/pub/apps/bench/1.0.0.1/big.bin", size);

    QProcess server;
    const QString ca = dir + "/ca.pem";
    const QString url = StartBenchServer(server, dir + "/pub", ca) + "apps/bench/1.0.0.1/big.bin?bla=45000";
    WriteBenchSettings(dir + "/data", ca, QString());

    // Warm the page cache with one untimed transfer.
    if (!RunCurl(url, ca).ok)
        qFatal("curl cannot fetch %s", qPrintable(url));

    const long rssBefore = PeakRssKiB();
    double best = 1e30;
    double bestCurl = 1e30;
    double bestVerifiedPeer = 1e30;
    const QString ours = dir + "/ours.bin.part";
    const QString theirs = dir + "/curl.bin";
    for (int round = 0; round < rounds; ++round) {
        QFile::remove(ours);
        QElapsedTimer timer;
        timer.start();
        {
            TDownloadThread job(TDownloadThread::do_get_inet_file);
            job.SetURL(url);
            job.SetMaxFileSize(size);
            job.SetTargetFile(ours);
            job.start();
            job.wait();
            const double seconds = double(timer.nsecsElapsed()) / 1e9;
            if (!job.ThreadResult || job.FileSize != size)
                qFatal("the download job failed: %s", qPrintable(job.Outcome.TraceText()));
            if (job.FileDigest != digest)
                qFatal("the downloaded file differs");
            best = std::min(best, seconds);
            std::printf("round %d: ours %.2f s", round + 1, seconds);
        }
        QFile::remove(ours);
        QFile::remove(theirs);
        const CurlRun curl = RunCurl(url, ca, theirs);
        if (!curl.ok)
            qFatal("curl failed");
        // The peer that verifies as we do: the file read once more for its digest.
        const double md5 = RunMd5sum(theirs);
        if (md5 < 0)
            qFatal("md5sum failed");
        QFile::remove(theirs);
        bestCurl = std::min(bestCurl, curl.seconds);
        bestVerifiedPeer = std::min(bestVerifiedPeer, curl.seconds + md5);
        std::printf(", curl -o FILE %.2f s, + md5sum FILE %.2f s\n", curl.seconds, md5);
    }
    const long peakStreaming = PeakRssKiB();

    // The in-memory mode, for comparison: the whole file is held by the job.
    QElapsedTimer timer;
    timer.start();
    double inMemory = 0;
    {
        TDownloadThread job(TDownloadThread::do_get_inet_file);
        job.SetURL(url);
        job.SetMaxFileSize(size);
        job.start();
        job.wait();
        inMemory = double(timer.nsecsElapsed()) / 1e9;
        if (!job.ThreadResult || !job.FileStream || job.FileStream->GetSize() != size)
            qFatal("the in-memory download failed");
    }
    const long peakInMemory = PeakRssKiB();
    server.terminate();
    server.waitForFinished();

    const double fileMiB = double(size) / (1 << 20);
    std::printf("file %.0f MiB over TLS 1.2 on loopback, best of %d\n", fileMiB, rounds);
    std::printf("to disk:   ours %.2f s, curl -o FILE %.2f s, ratio %.3f (target <= 1.05)\n", best, bestCurl,
                best / bestCurl);
    std::printf("verified:  ours (MD5 and SHA-256 on the way) %.2f s, curl -o FILE + md5sum FILE %.2f s, "
                "ratio %.3f (target <= 0.85)\n",
                best, bestVerifiedPeer, best / bestVerifiedPeer);
    std::printf("memory:    ours peak %.0f MiB while streaming (%.0f MiB before), target <= 64 MiB\n",
                double(peakStreaming) / 1024, double(rssBefore) / 1024);
    std::printf("in memory: ours %.2f s, ratio %.3f against curl -o FILE, peak %.0f MiB\n", inMemory,
                inMemory / bestCurl, double(peakInMemory) / 1024);
    return 0;
}
