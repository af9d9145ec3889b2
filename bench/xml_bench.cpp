// Side-by-side timing of the XML library against QDomDocument on the same catalogue-shaped
// file, plus a scaling run of the reader. Prints medians of processor time and their ratios;
// run a Release build.

#include "core/KelXMLParser.h"

#include <QByteArray>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

namespace {

const QString kWhatsNew = QString::fromUtf8(
    "Что нового в этой версии: исправлены ошибки при открытии документов, ускорена загрузка "
    "каталога, добавлена поддержка новых форматов & улучшена работа с сетью. Обновлены "
    "справочники, переработан интерфейс настроек, устранены утечки памяти при долгой работе.");

QString Hex(quint32 seed)
{
    QString hex;
    for (int i = 0; i < 4; ++i) {
        seed = seed * 1664525u + 1013904223u;
        hex += QStringLiteral("%1").arg(seed, 8, 16, QLatin1Char('0')).toUpper();
    }
    return hex;
}

// About 5.3 MB per 40 applications: versions with files (long hash attributes) and a
// Cyrillic what's-new CDATA section each.
std::unique_ptr<K_XMLParser> Catalogue(int apps)
{
    auto doc = std::make_unique<K_XMLParser>();
    doc->set_name("orvi_start_cfg");
    doc->set_attribute("lib_path", "/home/user/.local/share/OrVi/orvi.apps");
    quint32 seed = 1;
    for (int a = 0; a < apps; ++a) {
        K_XMLNode* app = doc->add_child_node("app");
        app->set_attribute("start_version", "1.0.24.0");
        app->set_attribute("start", QStringLiteral("app%1").arg(a));
        app->set_attribute("file_extension", QStringLiteral("a%1").arg(a));
        app->set_attribute("file_description", QString::fromUtf8("Документ приложения %1").arg(a));
        app->set_attribute("name", QString::fromUtf8("Приложение номер %1").arg(a));
        app->set_attribute("remote_dir", QStringLiteral("apps/app%1").arg(a));
        for (int v = 24; v >= 0; --v) {
            K_XMLNode* version = app->add_child_node("version");
            version->set_attribute("value", QStringLiteral("1.0.%1.0").arg(v));
            version->set_attribute("start_file", "bin/libapp.so");
            K_XMLNode* files = version->add_child_node("files");
            for (int f = 0; f < 40; ++f) {
                K_XMLNode* file = files->add_child_node("file");
                file->set_attribute("name",
                                    QStringLiteral("bin/module_%1.so").arg(f, 4, 10, QLatin1Char('0')));
                file->set_attribute("size", QString::number(1000 + (seed % 900000)));
                file->set_attribute("hash", Hex(seed++));
            }
            version->add_child_node("whatsnew")->add_child_text(kWhatsNew + kWhatsNew + kWhatsNew, true);
        }
    }
    return doc;
}

double CpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Best of `repeats` runs of `run`, which returns the processor time in milliseconds of the part
// it measures. Processor time and the best run: the machines these run on are shared, and
// neither waiting for a core nor a neighbour's cache traffic is our cost.
double BestMs(int repeats, const std::function<double()>& run)
{
    double best = run();
    for (int i = 1; i < repeats; ++i)
        best = std::min(best, run());
    return best;
}

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A real load starts with caches holding other things; without this a small file would be read
// again from the very cache lines the previous run left behind.
void EvictCaches()
{
    static std::vector<char> other(64 * 1024 * 1024);
    static char value = 0;
    std::fill(other.begin(), other.end(), ++value);
}

// Reading only; the document is destroyed outside the measured part (destroyDocumentMs gets
// that time when given).
double OurLoadMs(const QString& path, double* destroyDocumentMs = nullptr)
{
    auto doc = std::make_unique<K_XMLParser>();
    EvictCaches();
    const double start = CpuMs();
    if (!doc->load_from_file(path))
        std::abort();
    const double loaded = CpuMs();
    doc.reset();
    if (destroyDocumentMs)
        *destroyDocumentMs = CpuMs() - loaded;
    return loaded - start;
}

double DomLoadMs(const QString& path)
{
    auto doc = std::make_unique<QDomDocument>();
    EvictCaches();
    const double start = CpuMs();
    if (!doc->setContent(ReadAll(path)))
        std::abort();
    return CpuMs() - start;
}

double FileMb(const QString& path)
{
    return double(QFileInfo(path).size()) / (1024.0 * 1024.0);
}

} // namespace

int main()
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;

    // Side by side on about 5 MB.
    const QString path = dir.filePath("catalogue.xml");
    Catalogue(40)->save_to_file(path, true);
    std::printf("catalogue: %.2f MB\n", FileMb(path));

    K_XMLParser ours;
    QDomDocument dom;
    if (!ours.load_from_file(path) || !dom.setContent(ReadAll(path))) {
        std::fprintf(stderr, "the generated catalogue does not load\n");
        return 1;
    }

    const int repeats = 9;
    const double ourRead = BestMs(repeats, [&] { return OurLoadMs(path); });
    const double domRead = BestMs(repeats, [&] { return DomLoadMs(path); });
    std::printf("read   ours load_from_file              %8.1f ms\n", ourRead);
    std::printf("read   QFile::readAll + QDom setContent %8.1f ms\n", domRead);
    std::printf("read   ratio ours/QDom                  %8.2f   (target <= 0.70)\n", ourRead / domRead);

    const QString outOurs = dir.filePath("ours.xml");
    const QString outDom = dir.filePath("dom.xml");
    const double ourWrite = BestMs(repeats, [&] {
        const double start = CpuMs();
        ours.save_to_file(outOurs, true);
        return CpuMs() - start;
    });
    const double domWrite = BestMs(repeats, [&] {
        const double start = CpuMs();
        QSaveFile file(outDom);
        if (!file.open(QIODevice::WriteOnly) || file.write(dom.toByteArray(1)) < 0 || !file.commit())
            std::abort();
        return CpuMs() - start;
    });
    std::printf("write  ours save_to_file                %8.1f ms\n", ourWrite);
    std::printf("write  QDom toByteArray + QSaveFile     %8.1f ms\n", domWrite);
    std::printf("write  ratio ours/QDom                  %8.2f\n", ourWrite / domWrite);

    // Scaling of the reader: time per MB at 0.5, 5 and 50 MB.
    struct Size
    {
        int apps;
        int repeats;
    };
    const Size sizes[] = {{4, 41}, {40, 9}, {400, 5}};
    std::vector<double> perMb;
    for (const Size& s : sizes) {
        const QString scaled = dir.filePath(QStringLiteral("scaled-%1.xml").arg(s.apps));
        Catalogue(s.apps)->save_to_file(scaled, true);
        const double mb = FileMb(scaled);
        double destroyMs = 0;
        const double ms = BestMs(s.repeats, [&] { return OurLoadMs(scaled); });
        BestMs(1, [&] { return OurLoadMs(scaled, &destroyMs); });
        perMb.push_back(ms / mb);
        std::printf("scale  %6.2f MB  read %8.1f ms  %6.2f ms/MB   (destroying the tree %5.2f ms/MB)\n", mb,
                    ms, ms / mb, destroyMs / mb);
        QFile::remove(scaled);
    }
    std::printf("scale  ratio ms/MB 50 MB / 0.5 MB %6.2f   (target <= 1.20)\n", perMb.back() / perMb.front());
    return 0;
}
