// Time from starting `OrviLauncher app=<code>` to the application library's runApp, with
// catalogues of 10 and 1,000 installed files, against a bare Qt program that loads the same
// library, plus the time the start-up integrity check needs to hash those files.
#include "catalogue/FileDigest.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

qint64 NowNs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void Write(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(path.section('/', 0, -2));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

QString Entry(const QString& name, const QByteArray& content)
{
    return QString("<file name=\"%1\" size=\"%2\" hash=\"%3\"/>")
        .arg(name)
        .arg(content.size())
        .arg(QString(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex()));
}

struct Setup
{
    QTemporaryDir home;
    QStringList files;
    QProcessEnvironment env;
};

// A data folder whose catalogue holds `fileCount` installed files, the start library among them.
void Prepare(Setup& s, int fileCount)
{
    const QString data = s.home.path() + "/.local/share/OrVi";
    const QString version = data + "/orvi.apps/orvi.bench/1.0.0.0";
    QFile lib(ORVI_TIMESTAMP_APP);
    lib.open(QIODevice::ReadOnly);
    const QByteArray start = lib.readAll();
    Write(version + "/start.so", start);
    s.files << version + "/start.so";
    QString entries = Entry("start.so", start);
    for (int i = 1; i < fileCount; ++i) {
        QByteArray content(16 * 1024, char('a' + i % 26));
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
    s.env.insert("HOME", s.home.path());
    s.env.insert("XDG_DATA_HOME", s.home.path() + "/.local/share");
    s.env.insert("XDG_CONFIG_HOME", s.home.path() + "/.config");
    s.env.insert("XDG_CACHE_HOME", s.home.path() + "/.cache");
    s.env.insert("QT_QPA_PLATFORM", "offscreen");
    s.env.insert("ORVI_BENCH_STAMP", s.home.path() + "/stamp");
}

// Milliseconds from the start of `program` to the stamp its runApp writes; best of `rounds`.
double StartToRun(const Setup& s, const QString& program, const QStringList& args, int rounds)
{
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        QFile::remove(s.home.path() + "/stamp");
        QProcess p;
        p.setProcessEnvironment(s.env);
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const qint64 t0 = NowNs();
        p.start(program, args);
        if (!p.waitForFinished(60000))
            qFatal("%s did not finish", qPrintable(program));
        QFile stamp(s.home.path() + "/stamp");
        if (!stamp.open(QIODevice::ReadOnly))
            qFatal("%s did not run the library", qPrintable(program));
        best = std::min(best, double(stamp.readAll().trimmed().toLongLong() - t0) / 1e6);
    }
    return best;
}

double HashMs(const QStringList& files, int rounds)
{
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer t;
        t.start();
        for (const QString& f : files)
            GetFileMD5(f);
        best = std::min(best, double(t.nsecsElapsed()) / 1e6);
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int rounds = 7;
    for (int count : {10, 1000}) {
        Setup s;
        Prepare(s, count);
        const double ours = StartToRun(s, ORVI_LAUNCHER, {"app=bench"}, rounds);
        const double bare = StartToRun(s, ORVI_BARE_HOST, {s.files.first()}, rounds);
        const double hash = HashMs(s.files, rounds);
        std::printf("%4d files: launcher %.1f ms, bare Qt host %.1f ms, hashing %.1f ms, ratio %.2f "
                    "(launcher / (bare + hashing), target <= 1.5)\n",
                    count, ours, bare, hash, ours / (bare + hash));
    }
    return 0;
}
