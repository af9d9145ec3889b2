// Time from starting `OrviLauncher app=<code>` to the application library's runApp against a
// bare Qt program that loads the same library: with 10 installed files, and with 2,000 files of
// 2 GiB in all, there also the first start (no digests remembered) against `md5sum`.
// Usage: launch_bench [--total-mib M]
#include "catalogue/DigestCache.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

// Builds a throwaway home folder with an installed application and measures how long a program
// takes to reach the library's runApp. Prepare fills a Setup with files, catalogue and
// environment; StartToRun starts a program in that environment and subtracts its own start time
// from the stamp the library leaves in the home folder. Both times must therefore be nanoseconds
// of the same real-time clock, and a clock step during a run would distort the result. Settle has
// to come between Prepare and the first start, or the digests of the fresh files would not be
// kept.
qint64 NowNs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void Write(const QString& path, const QByteArray& bytes)
{
    // Dropping the last section leaves the parent folder: "/a/b/c.bin" gives "/a/b".
    QDir().mkpath(path.section('/', 0, -2));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// Size and digest come from the same bytes that Prepare writes, so the catalogue agrees with the
// disk. The name goes in unescaped and through chained arg() calls, so it must hold no XML special
// characters and no %1-style markers.
QString Entry(const QString& name, const QByteArray& content)
{
    return QString("<file name=\"%1\" size=\"%2\" hash=\"%3\"/>")
        .arg(name)
        .arg(content.size())
        .arg(QString(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex()));
}

// Owns the temporary home, which is deleted with it. QTemporaryDir can't be copied, so a Setup is
// passed by reference.
struct Setup
{
    QTemporaryDir home;
    // Absolute paths with the start library first; main hands files.first() to the bare host.
    QStringList files;
    QProcessEnvironment env;
};

// A data folder whose catalogue holds `fileCount` installed files of `totalBytes` in all, the
// start library among them.
void Prepare(Setup& s, int fileCount, qint64 totalBytes)
{
    // Must match DataDir and the XDG_DATA_HOME set below, or the launcher would look for its
    // catalogue elsewhere.
    const QString data = s.home.path() + "/.local/share/OrVi";
    const QString version = data + "/orvi.apps/orvi.bench/1.0.0.0";
    QFile lib(ORVI_TIMESTAMP_APP);
    lib.open(QIODevice::ReadOnly);
    const QByteArray start = lib.readAll();
    Write(version + "/start.so", start);
    s.files << version + "/start.so";
    QString entries = Entry("start.so", start);
    // The library is not counted in the total. For 2,048 MiB and 2,000 files this is 2,147,483,648
    // / 1,999 = 1,074,278 bytes; the inner max avoids a division by zero for a single file.
    const qint64 each = std::max<qint64>(16 * 1024, totalBytes / std::max(1, fileCount - 1));
    QByteArray block(each, Qt::Uninitialized);
    // k * 131 alone repeats every 256 bytes. Adding k >> 12 shifts the pattern by one for each 4
    // KiB: byte 0 is 0, byte 4096 is 1.
    for (qsizetype k = 0; k < block.size(); ++k)
        block[k] = char((k * 131 + (k >> 12)) & 0xFF);
    for (int i = 1; i < fileCount; ++i) {
        QByteArray content = block;
        // The index makes each file's content and digest unique. It adds one byte to file 7 and
        // four to file 1999.
        content.append(QByteArray::number(i));
        const QString name = QString("data/f%1.bin").arg(i);
        Write(version + "/" + name, content);
        s.files << version + "/" + name;
        entries += Entry(name, content);
    }
    Write(data + "/starter_config.xml",
          "\xEF\xBB\xBF<orvi_start_cfg lib_path=\"" + (data + "/orvi.apps").toUtf8() +
              "\"><app start=\"bench\" name=\"Bench\" start_version=\"1.0.0.0\"><version value=\"1.0.0.0\" "
              "start_file=\"start.so\"><files>" +
              entries.toUtf8() + "</files></version></app></orvi_start_cfg>");

    s.env = QProcessEnvironment::systemEnvironment();
    // The XDG folders are set as well as HOME, because inherited values would take precedence over
    // it and lead to the user's own data.
    s.env.insert("HOME", s.home.path());
    s.env.insert("XDG_DATA_HOME", s.home.path() + "/.local/share");
    s.env.insert("XDG_CONFIG_HOME", s.home.path() + "/.config");
    s.env.insert("XDG_CACHE_HOME", s.home.path() + "/.cache");
    s.env.insert("QT_QPA_PLATFORM", "offscreen");
    s.env.insert("ORVI_BENCH_STAMP", s.home.path() + "/stamp");
}

QString DataDir(const Setup& s)
{
    return s.home.path() + "/.local/share/OrVi";
}

// Milliseconds from the start of `program` to the stamp its runApp writes; best of `rounds`.
// `forget`: every start finds no remembered digests.
double StartToRun(const Setup& s, const QString& program, const QStringList& args, int rounds,
                  bool forget = false)
{
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        if (forget)
            QFile::remove(DataDir(s) + "/" + DigestCacheFileName);
        // A stamp left by the round before would otherwise hide a program that never reached the
        // library.
        QFile::remove(s.home.path() + "/stamp");
        QProcess p;
        p.setProcessEnvironment(s.env);
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Taken before start(), so creating the process counts. Shutdown does not, since the end
        // time comes from the stamp.
        const qint64 t0 = NowNs();
        p.start(program, args);
        if (!p.waitForFinished(60000))
            qFatal("%s did not finish", qPrintable(program));
        QFile stamp(s.home.path() + "/stamp");
        if (!stamp.open(QIODevice::ReadOnly))
            qFatal("%s did not run the library", qPrintable(program));
        // Subtracts as integers first, because nanoseconds since 1970 exceed what a double holds
        // exactly. A difference of 85,000,000 ns gives 85 ms.
        best = std::min(best, double(stamp.readAll().trimmed().toLongLong() - t0) / 1e6);
    }
    return best;
}

double Md5sumMs(const QStringList& files, int rounds)
{
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer t;
        t.start();
        QProcess p;
        p.setProgram("md5sum");
        p.setArguments(files);
        p.setStandardOutputFile(QProcess::nullDevice());
        p.start();
        // No time limit, as reading gigabytes may take long. Process start and exit are part of
        // this time.
        if (!p.waitForFinished(-1) || p.exitCode() != 0)
            qFatal("md5sum failed");
        best = std::min(best, double(t.nsecsElapsed()) / 1e6);
    }
    return best;
}

// Files written within a timestamp step of a check are read again by the next start.
void Settle()
{
    // Nanoseconds become microseconds, plus a margin of 100 ms: a granularity of 4,000,000 ns
    // would give 104,000 µs.
    QThread::usleep(static_cast<unsigned long>(TDigestCache::TimestampGranularityNs / 1000 + 100'000));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Line buffering shows each result at once even when the output goes to a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    qint64 totalMiB = 2048;
    const QStringList args = app.arguments();
    // Reads option and value in pairs; a last option without a value is ignored.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--total-mib")
            totalMiB = args[i + 1].toLongLong();
    }
    {
        // The block's end deletes this home before the large one is generated.
        Setup s;
        Prepare(s, 10, 10 * 16 * 1024);
        Settle();
        StartToRun(s, ORVI_LAUNCHER, {"app=bench"}, 1); // remembers the digests
        const double ours = StartToRun(s, ORVI_LAUNCHER, {"app=bench"}, 7);
        const double bare = StartToRun(s, ORVI_BARE_HOST, {s.files.first()}, 7);
        std::printf("  10 files: launcher %.1f ms, bare Qt host %.1f ms, ratio %.2f (target <= 1.15)\n", ours,
                    bare, ours / bare);
    }
    {
        Setup s;
        std::printf("generating 2000 files (%lld MiB)...\n", static_cast<long long>(totalMiB));
        Prepare(s, 2000, totalMiB << 20);
        Settle();
        const double md5sum = Md5sumMs(s.files, 3); // also warms the page cache
        // "First" means without remembered digests, not without cached pages, since md5sum has
        // just read the files. The digests are removed before each round and not after the last,
        // so the later starts below find them.
        const double cold = StartToRun(s, ORVI_LAUNCHER, {"app=bench"}, 3, true);
        const double warm = StartToRun(s, ORVI_LAUNCHER, {"app=bench"}, 7);
        const double bare = StartToRun(s, ORVI_BARE_HOST, {s.files.first()}, 7);
        std::printf("2000 files: first start %.0f ms, md5sum %.0f ms, ratio %.2f (target <= 0.5)\n", cold,
                    md5sum, cold / md5sum);
        std::printf("2000 files: later start %.1f ms, bare Qt host %.1f ms, ratio %.2f (target <= 1.2)\n",
                    warm, bare, warm / bare);
    }
    return 0;
}
