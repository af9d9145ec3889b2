#include "catalogue/DigestCache.h"

#include "CatalogueFixture.h"
#include "catalogue/OrviVersionMgr.h"
#include "fixtures/QtPrinting.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <sys/stat.h>

namespace {

constexpr qint64 Second = 1'000'000'000;
const QByteArray Original = "original content";
const QByteArray Altered = "altered content!"; // the same size

// Sets a file's modification time as `touch -d` does; its change time becomes now.
void SetMtime(const QString& path, qint64 mtimeNs)
{
    const timespec times[2] = {{0, UTIME_OMIT}, {mtimeNs / Second, mtimeNs % Second}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

class DigestCacheCheck : public ::testing::Test, public CatalogueFixture
{
public:
    static constexpr int FileCount = 3;

    // Application "app", version 1.0.0.0 with start.so, data.bin and extra.bin.
    void SetUp() override
    {
        writeConfig(
            "<app start=\"app\" name=\"App\"><version value=\"1.0.0.0\" start_file=\"start.so\"><files>" +
            file("orvi.app/1.0.0.0", "start.so", "library") + file("orvi.app/1.0.0.0", "data.bin", Original) +
            file("orvi.app/1.0.0.0", "extra.bin", "extra") + "</files></version></app>");
    }

    QString installed(const QString& name) const { return libPath() + "/orvi.app/1.0.0.0/" + name; }

    // data.bin replaced by a new file (a new inode: both exist at once) with its mtime.
    void replaceData(const QByteArray& content) const
    {
        const qint64 mtime = FileStampOf(installed("data.bin"))->mtimeNs;
        ASSERT_TRUE(TempTree::writeFile(installed("data.new"), content));
        SetMtime(installed("data.new"), mtime);
        ASSERT_EQ(::rename(QFile::encodeName(installed("data.new")).constData(),
                           QFile::encodeName(installed("data.bin")).constData()),
                  0);
    }
    QString cacheFile(const QString& dataDir = "data") const
    {
        return tree.path(dataDir + "/" + DigestCacheFileName);
    }
    QString dataDir() const { return QFileInfo(configPath()).absolutePath(); }

    // A check dated `ahead` from now, so that files written by the test count as settled.
    static bool load(TOrviVersionMgr& mgr, const QString& config, TIntegrityCheck check, qint64 ahead)
    {
        mgr.setClock([ahead] { return WallClockNs() + ahead; });
        return mgr.initConfig(config, check);
    }

    static QStringList keptFiles(const TOrviVersionMgr& mgr)
    {
        QStringList names;
        TOrviApp* app = mgr.getApp(QStringLiteral("app"));
        TOrviAppVersion* version = app ? app->getVersion(QStringLiteral("1.0.0.0"), true) : nullptr;
        for (int i = 0; version && i < version->getFilesCount(); ++i)
            names << version->getFile(i)->getName();
        return names;
    }

    // A cache of the current files claiming each holds what the catalogue records.
    void writeCache(qint64 checkStartNs) const
    {
        TDigestCache cache(dataDir(), libPath(), checkStartNs);
        for (const auto& [name, content] : {std::pair<QString, QByteArray>{"start.so", "library"},
                                            {"data.bin", Original},
                                            {"extra.bin", "extra"}})
            cache.insert(installed(name), *FileStampOf(installed(name)), md5(content));
        ASSERT_TRUE(cache.save(cacheFile()));
    }
};

struct CacheCase
{
    const char* name;
    std::function<void(DigestCacheCheck&)> change;
    bool dataKept;
    int readWithCache; // files the cached check reads (start.so always among them)
};

void PrintTo(const CacheCase& c, std::ostream* os)
{
    *os << c.name;
}

class CachedAgainstFull : public DigestCacheCheck,
                          public ::testing::WithParamInterface<std::tuple<CacheCase, TIntegrityCheck>>
{};

// Each change gives the cached check the result of the full check; only the reading differs.
TEST_P(CachedAgainstFull, SameCatalogueAndDeletions)
{
    const auto& [c, mode] = GetParam();
    TOrviVersionMgr first;
    ASSERT_TRUE(load(first, configPath(), TIntegrityCheck::Cached, 10 * Second));
    ASSERT_TRUE(QFile::exists(cacheFile()));
    c.change(*this);

    TOrviVersionMgr second;
    ASSERT_TRUE(load(second, configPath(), mode, 10 * Second));
    const QStringList expected =
        c.dataKept ? QStringList{"start.so", "data.bin", "extra.bin"} : QStringList{"start.so", "extra.bin"};
    EXPECT_EQ(keptFiles(second), expected);
    EXPECT_EQ(QFile::exists(installed("data.bin")), c.dataKept) << "a damaged file is deleted";
    EXPECT_EQ(second.isModified(), !c.dataKept);
    const int read = mode == TIntegrityCheck::Full ? FileCount : c.readWithCache;
    EXPECT_EQ(second.integrityStats().filesRead, read);
    EXPECT_EQ(second.integrityStats().filesFromCache, FileCount - read);

    // What was read is remembered: the next start reads only the start file.
    TOrviVersionMgr third;
    ASSERT_TRUE(load(third, configPath(), TIntegrityCheck::Cached, 20 * Second));
    EXPECT_EQ(keptFiles(third), expected);
    EXPECT_EQ(third.integrityStats().filesRead, 1);
}

const CacheCase CacheCases[] = {
    {"Unchanged", [](DigestCacheCheck&) {}, true, 1},
    {"RewrittenWithTheSameSizeAndItsMtimeSetBack",
     [](DigestCacheCheck& t) {
         const qint64 mtime = FileStampOf(t.installed("data.bin"))->mtimeNs;
         ASSERT_TRUE(TempTree::writeFile(t.installed("data.bin"), Altered));
         SetMtime(t.installed("data.bin"), mtime);
         ASSERT_EQ(FileStampOf(t.installed("data.bin"))->mtimeNs, mtime);
     },
     false, 2},
    {"ReplacedByAnotherFileOfTheSameSize", [](DigestCacheCheck& t) { t.replaceData(Altered); }, false, 2},
    {"ReplacedByACopyOfItself", [](DigestCacheCheck& t) { t.replaceData(Original); }, true, 2},
    {"DamagedCache",
     [](DigestCacheCheck& t) {
         QByteArray bytes = t.tree.read("data/" + DigestCacheFileName);
         bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);
         ASSERT_TRUE(TempTree::writeFile(t.cacheFile(), bytes));
     },
     true, DigestCacheCheck::FileCount},
    {"TruncatedCache",
     [](DigestCacheCheck& t) {
         const QByteArray bytes = t.tree.read("data/" + DigestCacheFileName);
         ASSERT_TRUE(TempTree::writeFile(t.cacheFile(), bytes.left(bytes.size() - 1)));
     },
     true, DigestCacheCheck::FileCount},
    {"CacheOfAnotherDataDirectoryOnTheSameLibrary",
     [](DigestCacheCheck& t) {
         ASSERT_TRUE(TempTree::writeFile(t.tree.path("other/starter_config.xml"),
                                         t.tree.read("data/starter_config.xml")));
         TOrviVersionMgr other;
         ASSERT_TRUE(DigestCacheCheck::load(other, t.tree.path("other/starter_config.xml"),
                                            TIntegrityCheck::Full, 10 * Second));
         QFile::remove(t.cacheFile());
         ASSERT_TRUE(QFile::copy(t.cacheFile("other"), t.cacheFile()));
     },
     true, DigestCacheCheck::FileCount},
};

INSTANTIATE_TEST_SUITE_P(Changes, CachedAgainstFull,
                         ::testing::Combine(::testing::ValuesIn(CacheCases),
                                            ::testing::Values(TIntegrityCheck::Cached,
                                                              TIntegrityCheck::Full)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == TIntegrityCheck::Full ? "_Full" : "_Cached");
                         });

// A cache that vouches for data.bin's current stamp although its content changed: only the
// racily-clean rule stands between it and a damaged file kept. The last row shows that such a
// cache is otherwise believed.
TEST_F(DigestCacheCheck, AFileChangedInTheTimeStepOfTheCheckIsReadAgain)
{
    struct Row
    {
        const char* what;
        qint64 mtimeBack;  // how far the modification time is set back
        qint64 checkAfter; // check start after the file's change time
        bool trusted;
    } rows[] = {
        {"written in the same step", 0, Second / 2, false},
        {"mtime set back, changed in the same step", 3600 * Second, Second / 2, false},
        {"settled", 3600 * Second, 10 * Second, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(TempTree::writeFile(installed("data.bin"), Altered));
        if (row.mtimeBack)
            SetMtime(installed("data.bin"), WallClockNs() - row.mtimeBack);
        writeCache(FileStampOf(installed("data.bin"))->ctimeNs + row.checkAfter);

        TOrviVersionMgr mgr;
        ASSERT_TRUE(load(mgr, configPath(), TIntegrityCheck::Cached, 0));
        EXPECT_EQ(keptFiles(mgr).contains("data.bin"), row.trusted);
        EXPECT_EQ(QFile::exists(installed("data.bin")), row.trusted);
        if (row.trusted)
            EXPECT_EQ(mgr.integrityStats().filesFromCache, FileCount - 1) << "all but start.so";
    }
}

// The same for the start file: it is what runs, and a write through a shared mapping (tmpfs)
// changes neither of its times, so no remembered digest stands for it.
TEST_F(DigestCacheCheck, TheStartFileIsReadAtEveryCheck)
{
    struct Row
    {
        const char* what;
        QByteArray content; // of start.so, the size of "library"
        bool kept;
    } rows[] = {
        {"intact", "library", true},
        {"altered under a stamp the cache vouches for", "LIBRARY", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(TempTree::writeFile(installed("start.so"), row.content));
        SetMtime(installed("start.so"), WallClockNs() - 3600 * Second);
        writeCache(FileStampOf(installed("start.so"))->ctimeNs + 10 * Second);

        TOrviVersionMgr mgr;
        ASSERT_TRUE(load(mgr, configPath(), TIntegrityCheck::Cached, 0));
        EXPECT_EQ(mgr.integrityStats().filesRead, 1);
        EXPECT_EQ(mgr.integrityStats().filesFromCache, FileCount - 1);
        EXPECT_EQ(QFile::exists(installed("start.so")), row.kept);
        // Without its start file the version is dropped.
        EXPECT_EQ(keptFiles(mgr),
                  row.kept ? QStringList({"start.so", "data.bin", "extra.bin"}) : QStringList());
    }
}

// A check that takes long: a file written just before it started lies within a time step of its
// start but long before its end. Dated by its end, the check would vouch for such a file.
TEST_F(DigestCacheCheck, ACheckIsDatedByItsStart)
{
    qint64 newest = 0;
    for (const QString name : {"start.so", "data.bin", "extra.bin"})
        newest = std::max(newest, FileStampOf(installed(name))->ctimeNs);
    TOrviVersionMgr first;
    // The clock runs ten seconds on as soon as the check has looked at a file.
    first.setClock([&first, newest] {
        const TIntegrityStats& seen = first.integrityStats();
        return newest + (seen.filesRead + seen.filesFromCache > 0 ? 10 * Second : 0);
    });
    ASSERT_TRUE(first.initConfig(configPath(), TIntegrityCheck::Cached));
    ASSERT_EQ(first.integrityStats().filesRead, FileCount);
    EXPECT_EQ(TDigestCache::load(cacheFile(), dataDir(), libPath()).checkStartNs(), newest);

    TOrviVersionMgr second;
    ASSERT_TRUE(load(second, configPath(), TIntegrityCheck::Cached, 0));
    EXPECT_EQ(second.integrityStats().filesRead, FileCount) << "no file was settled when the check began";
}

TEST_F(DigestCacheCheck, ARememberedDigestNeverCondemnsAFile)
{
    TDigestCache cache(dataDir(), libPath(), WallClockNs() + 10 * Second);
    for (const QString name : {"start.so", "data.bin", "extra.bin"})
        cache.insert(installed(name), *FileStampOf(installed(name)), md5("something else"));
    ASSERT_TRUE(cache.save(cacheFile()));

    TOrviVersionMgr mgr;
    ASSERT_TRUE(load(mgr, configPath(), TIntegrityCheck::Cached, 0));
    EXPECT_EQ(keptFiles(mgr), QStringList({"start.so", "data.bin", "extra.bin"}));
    EXPECT_EQ(mgr.integrityStats().filesRead, FileCount);
    EXPECT_FALSE(mgr.isModified());
}

TEST_F(DigestCacheCheck, WrittenOnlyWhenItChangesAndOnlyForCatalogueFiles)
{
    TOrviVersionMgr first;
    ASSERT_TRUE(load(first, configPath(), TIntegrityCheck::Cached, 10 * Second));
    EXPECT_EQ(TDigestCache::load(cacheFile(), dataDir(), libPath()).size(), FileCount - 1)
        << "start.so is read at every check";
    const QByteArray written = tree.read("data/" + DigestCacheFileName);

    // Another check date would show in the bytes had the file been written again.
    TOrviVersionMgr warm;
    ASSERT_TRUE(load(warm, configPath(), TIntegrityCheck::Cached, 20 * Second));
    EXPECT_EQ(warm.integrityStats().filesFromCache, FileCount - 1);
    EXPECT_EQ(tree.read("data/" + DigestCacheFileName), written);

    // The version leaves the catalogue (its files stay on disk): so do its entries.
    writeConfig("<app start=\"app\" name=\"App\"><version value=\"2.0.0.0\" start_file=\"start.so\"><files>" +
                file("orvi.app/2.0.0.0", "start.so", "two") + file("orvi.app/2.0.0.0", "data.bin", "data") +
                "</files></version></app>");
    TOrviVersionMgr shrunk;
    ASSERT_TRUE(load(shrunk, configPath(), TIntegrityCheck::Cached, 30 * Second));
    const TDigestCache after = TDigestCache::load(cacheFile(), dataDir(), libPath());
    EXPECT_EQ(after.size(), 1);
    EXPECT_FALSE(after
                     .lookup(libPath() + "/orvi.app/2.0.0.0/data.bin",
                             *FileStampOf(libPath() + "/orvi.app/2.0.0.0/data.bin"))
                     .isEmpty());
}

// --- The cache file on its own ---------------------------------------------------------------

TEST(DigestCache, LookupNeedsTheSameStampAndSettledTimes)
{
    const qint64 start = 1'700'000'000 * Second;
    const TFileStamp stamp{100, 7, 3, start - 3 * Second, start - 3 * Second};
    TDigestCache cache("/data", "/data/lib", start);
    const QString digest = Md5Hex("x");
    cache.insert("/data/lib/f", stamp, digest);
    ASSERT_EQ(cache.lookup("/data/lib/f", stamp), digest);
    EXPECT_TRUE(cache.lookup("/data/lib/g", stamp).isEmpty());

    struct Row
    {
        const char* what;
        std::function<void(TFileStamp&)> change;
    } rows[] = {
        {"size", [](TFileStamp& s) { s.size += 1; }},
        {"inode", [](TFileStamp& s) { s.inode += 1; }},
        {"device", [](TFileStamp& s) { s.device += 1; }},
        {"mtime by a nanosecond", [](TFileStamp& s) { s.mtimeNs += 1; }},
        {"ctime by a nanosecond", [](TFileStamp& s) { s.ctimeNs -= 1; }},
    };
    for (const Row& row : rows) {
        TFileStamp other = stamp;
        row.change(other);
        EXPECT_TRUE(cache.lookup("/data/lib/f", other).isEmpty()) << row.what;
    }

    // Times exactly one step before the check are not settled yet.
    const qint64 edge = start - TDigestCache::TimestampGranularityNs;
    for (const auto& [mtime, ctime, settled] : {std::tuple{edge - 1, edge - 1, true},
                                                {edge, edge - 1, false},
                                                {edge - 1, edge, false},
                                                {start + Second, start + Second, false}}) {
        TDigestCache c("/data", "/data/lib", start);
        const TFileStamp s{100, 7, 3, mtime, ctime};
        c.insert("/data/lib/f", s, digest);
        EXPECT_EQ(!c.lookup("/data/lib/f", s).isEmpty(), settled) << mtime - start << " " << ctime - start;
    }
}

TEST(DigestCache, AnyDamageOrAnotherOwnerGivesAnEmptyCache)
{
    const qint64 start = 1'700'000'000 * Second;
    const TFileStamp stamp{100, 7, 3, start - 9 * Second, start - 9 * Second};
    TDigestCache cache("/data", "/data/lib", start);
    cache.insert("/data/lib/a", stamp, Md5Hex("a"));
    cache.insert("/data/lib/ä/b", stamp, Md5Hex("b").toLower());
    cache.insert("/data/lib/not-a-digest", stamp, "XYZ");
    const QByteArray bytes = cache.toBytes();

    const TDigestCache again = TDigestCache::fromBytes(bytes, "/data", "/data/lib");
    EXPECT_EQ(again.size(), 2);
    EXPECT_EQ(again.checkStartNs(), start);
    EXPECT_EQ(again.lookup("/data/lib/a", stamp), Md5Hex("a"));
    EXPECT_EQ(again.lookup("/data/lib/ä/b", stamp), Md5Hex("b"));

    EXPECT_EQ(TDigestCache::fromBytes(bytes, "/other", "/data/lib").size(), 0);
    EXPECT_EQ(TDigestCache::fromBytes(bytes, "/data", "/other/lib").size(), 0);
    for (qsizetype n = 0; n < bytes.size(); ++n)
        ASSERT_EQ(TDigestCache::fromBytes(bytes.left(n), "/data", "/data/lib").size(), 0) << n;
    EXPECT_EQ(TDigestCache::fromBytes(bytes + '\0', "/data", "/data/lib").size(), 0);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        QByteArray flipped = bytes;
        flipped[i] = char(flipped[i] ^ 0x10);
        ASSERT_EQ(TDigestCache::fromBytes(flipped, "/data", "/data/lib").size(), 0) << i;
    }

    TempTree t;
    EXPECT_EQ(TDigestCache::load(t.path("missing"), "/data", "/data/lib").size(), 0);
    EXPECT_EQ(TDigestCache::load(t.path(), "/data", "/data/lib").size(), 0) << "a folder";
    ASSERT_TRUE(cache.save(t.path("cache")));
    EXPECT_EQ(TDigestCache::load(t.path("cache"), "/data", "/data/lib").size(), 2);
}

} // namespace

namespace {

// The bytes of a cache in the first format, without a flag byte per entry.
QByteArray FirstFormatCache(qint64 start, const QString& path, const TFileStamp& s, const QByteArray& digest)
{
    QByteArray out("ORVIDGST");
    const auto put = [&out](auto value) {
        char bytes[sizeof(value)];
        qToLittleEndian(value, bytes);
        out.append(bytes, sizeof(value));
    };
    const auto text = [&](const QString& t) {
        put(quint32(t.toUtf8().size()));
        out.append(t.toUtf8());
    };
    put(quint32(1));
    put(start);
    text("/data");
    text("/data/lib");
    put(quint32(1));
    text(path);
    put(s.size);
    put(s.inode);
    put(s.device);
    put(s.mtimeNs);
    put(s.ctimeNs);
    out.append(digest);
    return out + QCryptographicHash::hash(out, QCryptographicHash::Sha256);
}

} // namespace

// A new name of a file moves the change time of all its names and nothing else: the names the
// cache knows follow it, so the next check reads none of them, and any write still shows.
TEST(DigestCache, ALinkMovesTheChangeTimeOfEveryNameButNotTheContent)
{
    const qint64 start = 1'700'000'000 * Second;
    const TFileStamp before{100, 7, 3, start - 9 * Second, start - 9 * Second};
    TFileStamp after = before;
    after.ctimeNs = start + 5 * Second; // the link came after the check
    const TFileStamp other{100, 8, 3, start - 9 * Second, start - 9 * Second};
    const QString digest = Md5Hex("x");
    const auto filled = [&] {
        TDigestCache cache("/data", "/data/lib", start);
        cache.insert("/data/lib/1/a", before, digest);
        cache.insert("/data/lib/0/a", before, digest);
        cache.insert("/data/lib/1/other", other, Md5Hex("o"));
        return cache;
    };

    TDigestCache cache = filled();
    EXPECT_EQ(cache.recordLinked(before, after, {"/data/lib/1/a", "/data/lib/2/a"}, digest), 3);
    for (const QString name : {"/data/lib/0/a", "/data/lib/1/a", "/data/lib/2/a"}) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(cache.lookup(name, after), digest);
        EXPECT_TRUE(cache.lookup(name, before).isEmpty());
        TFileStamp written = after;
        written.mtimeNs = after.ctimeNs;
        EXPECT_TRUE(cache.lookup(name, written).isEmpty()) << "a write moves the modification time";
    }
    EXPECT_EQ(cache.lookup("/data/lib/1/other", other), Md5Hex("o"));
    // Without the mark, a change time after the check is as unsettled as ever.
    TDigestCache plain("/data", "/data/lib", start);
    plain.insert("/data/lib/1/a", after, digest);
    EXPECT_TRUE(plain.lookup("/data/lib/1/a", after).isEmpty());
    // The mark survives the file.
    const TDigestCache again = TDigestCache::fromBytes(cache.toBytes(), "/data", "/data/lib");
    EXPECT_EQ(again.lookup("/data/lib/2/a", after), digest);
    EXPECT_TRUE(again.linked("/data/lib/2/a", after));
    EXPECT_FALSE(again.linked("/data/lib/1/other", other));

    // Anything but the change time moved, or content not settled at the check: nothing recorded.
    TFileStamp rewritten = after;
    rewritten.mtimeNs += 1;
    TFileStamp fresh = before;
    fresh.mtimeNs = start - Second;
    TFileStamp freshAfter = fresh;
    freshAfter.ctimeNs = after.ctimeNs;
    TFileStamp backwards = before;
    backwards.ctimeNs -= 1;
    const struct
    {
        const char* what;
        TFileStamp from, to;
        qint64 checkStart;
    } refused[] = {
        {"the modification time moved", before, rewritten, start},
        {"the change time went back", before, backwards, start},
        {"the content was not settled at the check", fresh, freshAfter, start},
        {"no check at all", before, after, 0},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        TDigestCache c = filled();
        if (r.checkStart == 0)
            c = TDigestCache();
        EXPECT_EQ(c.recordLinked(r.from, r.to, {"/data/lib/2/a"}, digest), 0);
        EXPECT_TRUE(c.lookup("/data/lib/2/a", r.to).isEmpty());
    }

    // A cache of the first format is still read, without marks.
    const TDigestCache first = TDigestCache::fromBytes(
        FirstFormatCache(start, "/data/lib/a", before, QByteArray::fromHex(digest.toLatin1())), "/data",
        "/data/lib");
    EXPECT_EQ(first.size(), 1);
    EXPECT_EQ(first.lookup("/data/lib/a", before), digest);
}
