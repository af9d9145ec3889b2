#include "catalogue/CatalogueLimits.h"
#include "catalogue/OrviVersionMgr.h"
#include "fixtures/LargestCatalogues.h"
#include "fixtures/QtPrinting.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <malloc.h>
#include <random>

namespace {

// Puts the launcher's limits back after a test that shrank them.
struct ScopedLimits
{
    explicit ScopedLimits(const TWebCatalogueLimits& limits) { SetWebCatalogueLimits(limits); }
    ~ScopedLimits() { SetWebCatalogueLimits(m_saved); }
    TWebCatalogueLimits m_saved = WebCatalogueLimits();
};

QString Version(const QString& value, int files = 1, const QString& inside = QString())
{
    QString text = "<version value=\"" + value + "\" start_file=\"f0\"><files>";
    for (int i = 0; i < files; ++i)
        text += QStringLiteral("<file name=\"f%1\"/>").arg(i);
    return text + "</files>" + inside + "</version>";
}

QString Catalogue(const QString& versions)
{
    return "<apps><app start=\"calc\" name=\"Calc\" remote_dir=\"calc\">" + versions + "</app></apps>";
}

// kB of a "/proc/self/status" line.
qint64 StatusKb(const char* field)
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpression line(QStringLiteral("^%1:\\s+(\\d+) kB").arg(field),
                                  QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = line.match(QString::fromLatin1(status.readAll()));
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

// How far resident memory rose above where it stood while `fn` ran, in bytes; -1 when the
// system cannot tell.
qint64 PeakGrowth(const std::function<void()>& fn)
{
    QFile reset("/proc/self/clear_refs");
    if (!reset.open(QIODevice::WriteOnly) || reset.write("5") != 1)
        return -1;
    reset.close();
    const qint64 before = StatusKb("VmRSS");
    fn();
    const qint64 peak = StatusKb("VmHWM");
    return before < 0 || peak < 0 ? -1 : (peak - before) * 1024;
}

// Sanitizers keep freed memory aside and pad every allocation: resident memory says nothing
// about the code then (bench/catalogue_bench.cpp prints the figures of a plain build).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool MemoryIsPadded = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool MemoryIsPadded = true;
#else
constexpr bool MemoryIsPadded = false;
#endif
#else
constexpr bool MemoryIsPadded = false;
#endif

} // namespace

TEST(WebCatalogueLimitsTest, EachLimitRefusesTheCatalogueThatPassesItAndTakesOneAtIt)
{
    TWebCatalogueLimits small;
    small.maxElements = 40;
    small.freeElements = 40;
    small.maxDepth = 8;
    small.maxVersionsPerApp = 3;
    small.maxFilesPerList = 4;
    const ScopedLimits scoped(small);
    const auto versions = [](int count, int files) {
        QString text;
        for (int i = 0; i < count; ++i)
            text += Version(QStringLiteral("1.0.0.%1").arg(i), files);
        return text;
    };
    // apps, app, version: three levels above the nest inside the version.
    const auto nested = [](int levels) {
        QString open, close;
        for (int i = 0; i < levels; ++i) {
            open += QStringLiteral("<x%1>").arg(i);
            close = QStringLiteral("</x%1>").arg(i) + close;
        }
        return Version("1.0.0.1", 1, open + close);
    };
    const struct
    {
        const char* name;
        QString atLimit;
        QString overLimit;
        const char* error;
    } cases[] = {
        {"versions of one application", Catalogue(versions(3, 1)), Catalogue(versions(4, 1)),
         "more than 3 versions"},
        {"files of one version", Catalogue(versions(1, 4)), Catalogue(versions(1, 5)), "more than 4 files"},
        // apps, app, 3 versions of (version, files, file): 11; then a list and what it holds.
        {"elements in all", Catalogue(versions(3, 1) + "<files>" + QString("<y/>").repeated(28) + "</files>"),
         Catalogue(versions(3, 1) + "<files>" + QString("<y/>").repeated(29) + "</files>"),
         "more than 40 elements"},
        {"depth", Catalogue(nested(5)), Catalogue(nested(6)), "deeper than 8 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WebCatalogueLimitError(c.atLimit), QString());
        TOrviVersionMgr taken;
        EXPECT_TRUE(taken.initWebConfig(c.atLimit));
        EXPECT_NE(taken.getApp("calc"), nullptr);

        EXPECT_TRUE(WebCatalogueLimitError(c.overLimit).contains(c.error))
            << WebCatalogueLimitError(c.overLimit).toStdString();
        TOrviVersionMgr refused;
        EXPECT_FALSE(refused.initWebConfig(c.overLimit));
        EXPECT_EQ(refused.getApp("calc"), nullptr);
    }
}

TEST(WebCatalogueLimitsTest, AnswerOfEmptyElementsIsRefusedWithoutAnyTreeBuilt)
{
    const TWebCatalogueLimits& limits = WebCatalogueLimits();
    const struct
    {
        const char* name;
        QString element;
        qsizetype count;
        QString error;
    } cases[] = {
        {"more elements than any catalogue", "<a b=\"1234567890123456789\"/>", limits.maxElements + 1,
         QStringLiteral("more than %1 elements").arg(limits.maxElements)},
        {"more elements than its length allows", "<a/>", 400'000, "elements in 1600013 characters"},
        {"longer than any catalogue", "<a/>", limits.maxCharacters / 4,
         QStringLiteral("longer than %1 characters").arg(limits.maxCharacters)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString xml = "<apps>" + c.element.repeated(c.count) + "</apps>";
        EXPECT_TRUE(WebCatalogueLimitError(xml).contains(c.error))
            << WebCatalogueLimitError(xml).toStdString();
        bool merged = true;
        const qint64 growth = PeakGrowth([&] {
            TOrviVersionMgr mgr;
            merged = mgr.initWebConfig(xml);
        });
        EXPECT_FALSE(merged);
        if (growth < 0)
            GTEST_SKIP() << "the peak resident memory cannot be reset here";
        // A tree of these elements takes hundreds of bytes each.
        EXPECT_LT(growth, xml.size() * qint64(sizeof(QChar))) << growth << " bytes";
    }
}

TEST(WebCatalogueLimitsTest, ListsThatMixNumbersWithOtherTextsKeepTheOrderOfAdjacentSwaps)
{
    // Numbers compare as numbers, a number and another text as texts: no total order, so only
    // insertion by adjacent swaps gives the catalogue's order (and with it the newest version).
    const struct
    {
        QStringList web;
        QStringList expected;
    } cases[] = {
        {{"2.0.0.0", "1.5", "1.0.0.0"}, {"1.5", "2.0.0.0", "1.0.0.0"}},
        {{"1.0.0.0", "1.5", "2.0.0.0"}, {"1.0.0.0", "1.5", "2.0.0.0"}},
        {{"10.0.0.0", "9.0.0.0", "3b", "2.0.0.0"}, {"10.0.0.0", "3b", "9.0.0.0", "2.0.0.0"}},
        {{"1.0.0.0", "beta", "2.0.0.0"}, {"2.0.0.0", "1.0.0.0", "beta"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.web.join(' ').toStdString());
        QString versions;
        for (const QString& v : c.web)
            versions += Version(v);
        TOrviVersionMgr mgr;
        ASSERT_TRUE(mgr.initWebConfig(Catalogue(versions)));
        const TOrviApp* app = mgr.getApp("calc");
        ASSERT_NE(app, nullptr);
        QStringList got;
        for (int i = 0; i < app->getChildrenCount(); ++i)
            got << static_cast<const TOrviAppVersion*>(app->getChild(i))->getVersion();
        EXPECT_EQ(got, c.expected);
    }
}

TEST(WebCatalogueLimitsTest, HundredThousandMixedVersionsSortNewestFirstThenNamesEachStable)
{
    // Version numbers (some the same number written differently) and names, shuffled: the
    // order of the catalogue is numbers from the highest down, then names upwards ignoring
    // case, equal ones as they came.
    struct Entry
    {
        QString value;
        qint64 number = -1; // a version's number as one integer; -1 for names
        QString upper;
    };
    std::vector<Entry> entries;
    std::mt19937 random(22);
    for (int i = 0; i < 50'000; ++i) {
        const int a = int(random() % 40), b = int(random() % 40), c = int(random() % 40),
                  d = int(random() % 40);
        // A leading zero gives a new text for the same number.
        const QString first = random() % 4 == 0 ? "0" + QString::number(a) : QString::number(a);
        entries.push_back({QStringLiteral("%1.%2.%3.%4").arg(first).arg(b).arg(c).arg(d),
                           ((qint64(a) * 100 + b) * 100 + c) * 100 + d,
                           {}});
    }
    for (int i = 0; i < 50'000; ++i) {
        QString name = QStringLiteral("build%1").arg(random() % 1'000'000);
        if (random() % 2)
            name = name.toUpper();
        entries.push_back({name, -1, name.toUpper()});
    }
    std::shuffle(entries.begin(), entries.end(), random);
    // Versions with the same text merge into one entry; keep the first of each.
    QSet<QString> seen;
    std::vector<Entry> unique;
    QString versions;
    for (const Entry& e : entries) {
        if (seen.contains(e.value))
            continue;
        seen.insert(e.value);
        unique.push_back(e);
        versions += Version(e.value);
    }
    ASSERT_GT(unique.size(), size_t(90'000));

    TOrviVersionMgr mgr;
    ASSERT_TRUE(mgr.initWebConfig(Catalogue(versions)));
    TOrviApp* app = mgr.getApp("calc");
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(size_t(app->getVersionsCount(false)), unique.size());

    std::vector<Entry> expected = unique;
    std::stable_sort(expected.begin(), expected.end(), [](const Entry& x, const Entry& y) {
        if ((x.number < 0) != (y.number < 0))
            return x.number >= 0; // every number starts with a digit, every name with a letter
        return x.number >= 0 ? x.number > y.number : x.upper < y.upper;
    });
    int wrong = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const QString got = static_cast<TOrviAppVersion*>(app->getChild(int(i)))->getVersion();
        if (got != expected[i].value && wrong++ < 5)
            ADD_FAILURE() << "position " << i << ": " << got.toStdString() << " instead of "
                          << expected[i].value.toStdString();
    }
    EXPECT_EQ(wrong, 0);
}

TEST(WebCatalogueLimitsTest, TheLargestCataloguesTheLimitsLetThroughStayWithin256MiB)
{
    const std::vector<TLargestCatalogue> cases = LargestCataloguesWithinLimits();
    QString unmeasured;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(WebCatalogueLimitError(c.xml), QString()) << "within the limits";
        bool merged = false;
        // What the case before freed would otherwise stay resident and be reused unseen.
        malloc_trim(0);
        const qint64 growth = PeakGrowth([&] {
            TOrviVersionMgr mgr;
            merged = mgr.initWebConfig(c.xml);
        });
        EXPECT_TRUE(merged);
        if (MemoryIsPadded || growth < 0) {
            unmeasured = MemoryIsPadded ? "resident memory is padded by the sanitizer"
                                        : "the peak resident memory cannot be reset here";
            continue;
        }
        // While the merge runs, the fetch holds the answer's bytes and two decoded copies (the
        // answer's text, and the text of the signed bytes): five bytes a character.
        const qint64 held = 5 * qint64(c.xml.size());
        EXPECT_LE(held + growth, 256LL * 1024 * 1024)
            << growth / (1024 * 1024) << " MiB for the merge beside " << held / (1024 * 1024) << " MiB held";
    }
    if (!unmeasured.isEmpty())
        GTEST_SKIP() << unmeasured.toStdString();
}
