// Side-by-side measurements of the catalogue:
//  1. start-up integrity check (initConfig) against `md5sum` over the same files: the full
//     check, the first start (no remembered digests) and a later start (digests remembered);
//  2. web merge into an equal catalogue against parsing the same text;
//  3. web merge of one application with many versions, numbers and names shuffled together
//     (the order of such a list is sorted with the mixed rule), against parsing the same text;
//  4. peak memory of the largest catalogues the limits let through (as many elements as
//     allowed, one attribute as long as the text may be), with the copies of the text the
//     fetch holds beside the merge (target: 256 MiB in all).
// Usage: catalogue_bench [--files N] [--total-mib M] [--dir FOLDER] [--apps A] [--versions V]
#include "LargestCatalogues.h"
#include "catalogue/CatalogueLimits.h"
#include "catalogue/DigestCache.h"
#include "catalogue/OrviVersionMgr.h"
#include "core/KelXMLParser.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <malloc.h>
#include <sys/resource.h>
#include <vector>

namespace {

long PeakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Sizes from 4 KiB to 200 MiB whose sum is about `total`: a few large files, many small ones.
std::vector<qint64> MakeSizes(int count, qint64 total)
{
    QRandomGenerator rng(42);
    std::vector<double> weights(static_cast<size_t>(count));
    double sum = 0;
    for (double& w : weights) {
        const double u = rng.generateDouble();
        w = u * u * u * u * u * u; // heavy tail
        sum += w;
    }
    std::vector<qint64> sizes;
    for (double w : weights)
        sizes.push_back(std::clamp<qint64>(static_cast<qint64>(w / sum * double(total)), 4096, 200LL << 20));
    return sizes;
}

QString WriteFile(const QString& path, qint64 size, quint32 seed)
{
    QDir().mkpath(path.section('/', 0, -2));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    QCryptographicHash md5(QCryptographicHash::Md5);
    QByteArray block(1 << 20, Qt::Uninitialized);
    QRandomGenerator rng(seed);
    rng.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
    for (qint64 left = size; left > 0;) {
        const qint64 n = std::min<qint64>(left, block.size());
        f.write(block.constData(), n);
        md5.addData(QByteArrayView(block.constData(), n));
        left -= n;
        block[0] = char(block[0] + 1); // no two blocks alike
    }
    return QString::fromLatin1(md5.result().toHex().toUpper());
}

double TimeMs(const std::function<void()>& fn)
{
    QElapsedTimer t;
    t.start();
    fn();
    return double(t.nsecsElapsed()) / 1e6;
}

void IntegrityBench(const QString& dir, int fileCount, qint64 total)
{
    const QString lib = dir + "/lib";
    const std::vector<qint64> sizes = MakeSizes(fileCount, total);
    QString body;
    QStringList paths;
    qint64 written = 0;
    const int perVersion = 10;
    std::printf("generating %d files (%.0f MiB)...\n", fileCount, double(total) / 1048576.0);
    for (int i = 0; i < fileCount; ++i) {
        const int app = i / (perVersion * 4);
        const int version = (i / perVersion) % 4;
        if (i % (perVersion * 4) == 0)
            body += QString("<app start=\"a%1\" name=\"App %1\" remote_dir=\"a%1\">").arg(app);
        if (i % perVersion == 0)
            body += QString("<version value=\"1.0.%1.0\" start_file=\"f%2\"><files>").arg(version).arg(i);
        const QString path = QString("%1/orvi.a%2/1.0.%3.0/f%4").arg(lib).arg(app).arg(version).arg(i);
        const QString hash = WriteFile(path, sizes[static_cast<size_t>(i)], static_cast<quint32>(i));
        written += sizes[static_cast<size_t>(i)];
        paths << path;
        body += QString("<file name=\"f%1\" size=\"%2\" hash=\"%3\"/>")
                    .arg(i)
                    .arg(sizes[static_cast<size_t>(i)])
                    .arg(hash);
        if (i % perVersion == perVersion - 1 || i == fileCount - 1)
            body += "</files></version>";
        if (i % (perVersion * 4) == perVersion * 4 - 1 || i == fileCount - 1)
            body += "</app>";
    }
    const QString config = dir + "/starter_config.xml";
    {
        QFile f(config);
        f.open(QIODevice::WriteOnly);
        f.write("\xEF\xBB\xBF<orvi_start_cfg lib_path=\"" + lib.toUtf8() + "\">" + body.toUtf8() +
                "</orvi_start_cfg>");
    }
    std::printf("%lld bytes in %d files\n", static_cast<long long>(written), fileCount);

    auto runMd5sum = [&] {
        QProcess p;
        p.setProgram("md5sum");
        p.setArguments(paths);
        p.setStandardOutputFile(QProcess::nullDevice());
        p.start();
        p.waitForFinished(-1);
    };
    const qint64 generated = WallClockNs();
    const QString cacheFile = dir + "/" + DigestCacheFileName;
    auto check = [&](TIntegrityCheck mode, int expectRead) {
        TOrviVersionMgr mgr;
        if (!mgr.initConfig(config, mode) || mgr.getAppsCount(true) == 0)
            qFatal("initConfig failed");
        if (expectRead >= 0 && mgr.integrityStats().filesRead != expectRead)
            qFatal("the check read %d files, not %d", mgr.integrityStats().filesRead, expectRead);
    };
    auto runFull = [&] { check(TIntegrityCheck::Full, fileCount); };
    auto runCold = [&] {
        QFile::remove(cacheFile);
        check(TIntegrityCheck::Cached, fileCount);
    };
    // Each version's start file is read at every check.
    auto runWarm = [&] { check(TIntegrityCheck::Cached, (fileCount + perVersion - 1) / perVersion); };
    runMd5sum(); // warm the page cache for both
    // Files written within a timestamp step of a check are read again by the next one.
    const qint64 settle = generated + TDigestCache::TimestampGranularityNs + 100'000'000 - WallClockNs();
    if (settle > 0)
        QThread::usleep(static_cast<unsigned long>(settle / 1000));
    const long rssBefore = PeakRssKiB();
    double full = 1e300, cold = 1e300, warm = 1e300, peer = 1e300;
    for (int round = 0; round < 3; ++round) {
        peer = std::min(peer, TimeMs(runMd5sum));
        full = std::min(full, TimeMs(runFull));
        cold = std::min(cold, TimeMs(runCold));
    }
    for (int round = 0; round < 5; ++round)
        warm = std::min(warm, TimeMs(runWarm));
    std::printf("integrity check: full %.0f ms, md5sum %.0f ms, ratio %.2f (target <= 1.0, stretch <= 0.6)\n",
                full, peer, full / peer);
    std::printf("first start, nothing remembered: %.0f ms, ratio to md5sum %.2f (target <= 0.6)\n", cold,
                cold / peer);
    std::printf("later start, digests remembered: %.1f ms, ratio to the full check %.3f, to md5sum %.3f\n",
                warm, warm / full, warm / peer);
    std::printf("peak RSS: %.1f MiB before, %.1f MiB after the checks (must not grow with file sizes)\n",
                double(rssBefore) / 1024.0, double(PeakRssKiB()) / 1024.0);
}

double BestOfThreeMs(const std::function<void()>& fn)
{
    double best = 1e300;
    for (int round = 0; round < 3; ++round)
        best = std::min(best, TimeMs(fn));
    return best;
}

double ParseMs(const QString& web)
{
    return BestOfThreeMs([&] {
        K_XMLParser doc;
        doc.parse_string(web);
    });
}

void MergeBench(int apps)
{
    QString web = "<apps mgr_version=\"1.0.0.0\">";
    for (int a = 0; a < apps; ++a) {
        web += QString(
                   "<app start=\"app%1\" name=\"Приложение %1\" remote_dir=\"app%1\" file_extension=\"e%1\">")
                   .arg(a);
        for (int v = 0; v < 10; ++v) {
            web += QString("<version value=\"1.%1.0.%2\" start_file=\"f0.so\"><files>").arg(9 - v).arg(a);
            for (int f = 0; f < 10; ++f)
                web += QString("<file name=\"f%1.so\" size=\"%2\" hash=\"%3\"/>")
                           .arg(f)
                           .arg(1000 + f)
                           .arg(QString(QCryptographicHash::hash(QByteArray::number(a * 100 + v * 10 + f),
                                                                 QCryptographicHash::Md5)
                                            .toHex()
                                            .toUpper()));
            web += "</files><whatsnew><![CDATA[Что нового в этой версии]]></whatsnew></version>";
        }
        web += "</app>";
    }
    web += "</apps>";

    TOrviVersionMgr mgr;
    if (!mgr.initWebConfig(web)) // builds the equal local catalogue
        qFatal("merge failed");
    const double parse = ParseMs(web);
    const double merge = BestOfThreeMs([&] {
        if (!mgr.initWebConfig(web))
            qFatal("merge failed");
    });
    const double mergeOnly = merge - parse;
    std::printf(
        "merge of %d apps x 10 versions x 10 files (%.1f MB text): whole merge %.0f ms, parse %.0f ms, "
        "merge itself %.0f ms, ratio %.2f (target <= 1.0)\n",
        apps, double(web.size()) * 2 / 1e6, merge, parse, mergeOnly, mergeOnly / parse);
}

void MixedVersionsBench(int versions)
{
    QString web = "<apps><app start=\"calc\" name=\"Calc\" remote_dir=\"calc\">";
    QStringList values;
    for (int v = 0; v < versions; ++v)
        values << (v % 2 ? QString("%1.%2.%3.%4").arg(v % 7).arg(v % 13).arg(v % 101).arg(v)
                         : QString("build%1").arg(v));
    std::shuffle(values.begin(), values.end(), *QRandomGenerator::global());
    for (const QString& value : values)
        web +=
            "<version value=\"" + value + "\" start_file=\"f0\"><files><file name=\"f0\"/></files></version>";
    web += "</app></apps>";
    const double parse = ParseMs(web);
    const double merge = BestOfThreeMs([&] {
        TOrviVersionMgr mgr;
        if (!mgr.initWebConfig(web))
            qFatal("merge failed");
    });
    std::printf("merge of one application with %d versions, numbers and names mixed: whole merge %.0f ms, "
                "parse %.0f ms, ratio %.2f\n",
                versions, merge, parse, merge / parse);
}

// kB of a "/proc/self/status" line, -1 when unknown.
long StatusKiB(const char* field)
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(QByteArray(field) + ':'))
            return line.mid(qsizetype(std::strlen(field)) + 1).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

void LimitsMemoryBench()
{
    const std::vector<TLargestCatalogue> cases = LargestCataloguesWithinLimits();
    for (const auto& c : cases) {
        QFile reset("/proc/self/clear_refs");
        if (!reset.open(QIODevice::WriteOnly) || reset.write("5") != 1) {
            std::printf("limits memory: the peak resident memory cannot be reset here\n");
            return;
        }
        reset.close();
        malloc_trim(0); // what earlier cases freed must not be reused unseen
        const long before = StatusKiB("VmRSS");
        {
            TOrviVersionMgr mgr;
            if (!mgr.initWebConfig(c.xml))
                qFatal("merge failed");
        }
        const double merge = double(StatusKiB("VmHWM") - before) / 1024.0;
        // The fetch holds the answer's bytes and two decoded copies beside the merge.
        const double held = 5.0 * double(c.xml.size()) / (1024.0 * 1024.0);
        std::printf("limits memory, %s (%.1f M characters): merge %.0f MiB + text held %.0f MiB = %.0f MiB "
                    "(target <= 256)\n",
                    c.name, double(c.xml.size()) / 1e6, merge, held, merge + held);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // lines appear as they are measured
    int files = 2000;
    qint64 totalMiB = 2048;
    int apps = 1000;
    int versions = 100000;
    QString base = QDir::tempPath();
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--files")
            files = args[i + 1].toInt();
        else if (args[i] == "--total-mib")
            totalMiB = args[i + 1].toLongLong();
        else if (args[i] == "--dir")
            base = args[i + 1];
        else if (args[i] == "--apps")
            apps = args[i + 1].toInt();
        else if (args[i] == "--versions")
            versions = args[i + 1].toInt();
    }
    QTemporaryDir dir(base + "/orvi-catalogue-bench-XXXXXX");
    IntegrityBench(dir.path(), files, totalMiB << 20);
    MergeBench(apps);
    MixedVersionsBench(versions);
    LimitsMemoryBench();
    return 0;
}
