/*
 * Follows binary patches between published versions of a file from the maker through the cache and
 * the catalogue to the update server and the static export. The base fixture publishes one
 * application in a temporary tree. Scan lists its versions and counts the patches still wanted,
 * MakePatches fills the cache and completes that scan, and CatalogueXml writes out what the scan
 * holds. Two derived fixtures put a running HTTPS server or an export folder on top of the same
 * application, so the same version numbers and counts recur. Patches are judged from the client's
 * side, by decoding them with plain libzstd and comparing the bytes.
 */
#include "PatchCache.h"
#include "PatchMaker.h"
#include "PublishFolder.h"
#include "StaticExport.h"
#include "UpdateServer.h"
#include "catalogue/OrviVersionMgr.h"
#include "fixtures/NetTestSupport.h"
#include "fixtures/QtPrinting.h"
#include "net/CatalogueSignature.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>
#include <httplib.h>
#define ZSTD_STATIC_LINKING_ONLY // the frame header, as a client reads it
#include <functional>
#include <optional>
#include <sstream>
#include <unistd.h>
#include <zstd.h>

// Failure messages name the texts as they were.
inline std::ostream& operator<<(std::ostream& os, const QString& text)
{
    // The operator stands in the global namespace, where QString lives, so that argument-dependent
    // lookup finds it from inside gtest.
    return os << text.toStdString();
}

namespace {

// Bytes that do not compress on their own, so that only a patch can make them small.
QByteArray Noise(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // An xorshift generator whose state is zero yields nothing but zeros; the + 1 keeps seed 0
    // away from that. The same seed gives the same bytes on each call, which lets tests recompute
    // a published file instead of storing it.
    quint32 x = seed * 2654435761u + 1;
    for (qsizetype i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x & 0xff);
    }
    return bytes;
}

// `bytes` with a few bytes changed at scattered places, as a rebuilt library differs.
QByteArray Edited(QByteArray bytes, int edits)
{
    // Positions depend only on i and the size, so a larger count repeats the smaller count's edits
    // and adds more. For 131072 bytes, edit 0 hits byte 13 and edit 1 byte 56420. The flip is an
    // XOR, so editing the same byte a second time restores it. `bytes` must not be empty, since
    // its size is the divisor.
    for (int i = 0; i < edits; ++i)
        bytes[qsizetype((quint64(i) * 7919 * 104729 + 13) % quint64(bytes.size()))] ^= 0x5a;
    return bytes;
}

// Lower-case hex, the form in which the digests of published files and patches are compared.
QString Sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Rebuilds the new file from the base and a patch with plain libzstd, as a client does;
// nothing when the patch does not decode.
std::optional<QByteArray> Apply(const QByteArray& base, const QByteArray& patch)
{
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    // The decoder refuses windows above a default limit; raising it to the library's maximum lets
    // patches for large files decode too.
    ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound);
    // The prefix is referenced, not copied, so `base` has to outlive the decoding. It holds for
    // the next frame only, which is enough for a patch of one frame.
    ZSTD_DCtx_refPrefix(dctx, base.constData(), size_t(base.size()));
    QByteArray result;
    std::vector<char> out(ZSTD_DStreamOutSize());
    ZSTD_inBuffer in{patch.constData(), size_t(patch.size()), 0};
    // Starts nonzero so that an empty patch, which never enters the loop, counts as undecodable.
    size_t left = 1;
    while (in.pos < in.size) {
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        // Returns 0 once a frame is completely decoded and flushed, an error code, or otherwise a
        // hint of how much input is still expected.
        left = ZSTD_decompressStream(dctx, &o, &in);
        if (ZSTD_isError(left))
            break;
        result.append(out.data(), qsizetype(o.pos));
    }
    ZSTD_freeDCtx(dctx);
    // A patch cut off in the middle raises no error but leaves `left` above 0, so both conditions
    // are needed.
    if (ZSTD_isError(left) || left != 0)
        return std::nullopt;
    return result;
}

// What a client checks before it decompresses: one frame, no dictionary id, the content size
// given and equal to the file's, a window no larger than twice the larger file (rounded up to a
// power of two), and a checksum.
void ExpectClientAcceptsFrame(const QByteArray& patch, qint64 baseSize, qint64 fileSize)
{
    ZSTD_frameHeader header = {};
    // A positive result means the header is incomplete, and an error code is nonzero too, so 0 is
    // the only success. A failed ASSERT leaves just this helper; the caller goes on.
    ASSERT_EQ(ZSTD_getFrameHeader(&header, patch.constData(), size_t(patch.size())), 0u);
    EXPECT_EQ(header.frameType, ZSTD_frame);
    EXPECT_EQ(header.dictID, 0u);
    EXPECT_EQ(header.frameContentSize, quint64(fileSize));
    EXPECT_TRUE(header.checksumFlag);
    quint64 power = 1;
    while (power < quint64(std::max(baseSize, fileSize)))
        power *= 2;
    // For two files of 131072 bytes, power is 131072 and twice that is 262144, so the floor of 1
    // MiB is the limit that applies. The doubled size takes over only once the larger file exceeds
    // 512 KiB.
    EXPECT_LE(header.windowSize, std::max<quint64>(1 << 20, 2 * power));
    // The first frame fills the whole patch, so nothing is appended after it.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(patch.constData(), size_t(patch.size())), size_t(patch.size()));
}

// A power of two keeps the positions chosen by Edited apart: their step is odd, so no edit lands
// on an earlier one and undoes it.
constexpr qsizetype LibrarySize = 128 * 1024;

// An application "calc" with versions 1.0.0.1 to 1.0.0.5: "lib/core.so" changes a little from
// each version to the next, "same.dat" never changes, "noise.bin" is new bytes every time.
class PatchTest : public ::testing::Test
{
protected:
    NetTestEnvironment env;
    const QByteArray library = Noise(LibrarySize, 1);

    QString root() const { return env.tree.path("pub"); }
    // The place TPublishFolder uses when it is given no cache folder. It lies inside the published
    // root but outside "apps".
    QString cache() const { return root() + "/.patches"; }
    void put(const QString& relative, const QByteArray& bytes) const
    {
        env.tree.write("pub/" + relative, bytes);
    }
    QByteArray content(const QString& relative) const { return env.tree.read("pub/" + relative); }
    QByteArray coreOf(int version) const { return Edited(library, version * 3); }

    // Writes a complete version folder. The fixed seed 7 makes same.dat identical in each version,
    // while 100 + version gives noise.bin unrelated bytes. Calling it later with a new number
    // simulates a release made while a server is running.
    void publish(int version)
    {
        const QString dir = QString("apps/calc/1.0.0.%1/").arg(version);
        put(dir + "version.xml", "<version start_file=\"lib/core.so\"/>");
        put(dir + "lib/core.so", coreOf(version));
        put(dir + "same.dat", Noise(20000, 7));
        put(dir + "noise.bin", Noise(20000, 100 + version));
    }

    void SetUp() override
    {
        put("apps/calc/app.xml", "<app start=\"calc\" name=\"Калькулятор\" app_icon=\"app.png\"/>");
        put("apps/calc/app.png", Noise(30000, 3));
        for (int v = 1; v <= 5; ++v)
            publish(v);
    }

    // Looks only in the first application, the one this fixture publishes. The pointer leads into
    // `scan` and is void once that scan is assigned again, so tests fetch it anew after a rescan.
    static const TPublishedVersion* version(const TPublishedCatalogue& scan, const QString& value)
    {
        if (scan.apps.isEmpty())
            return nullptr;
        for (const TPublishedVersion& v : scan.apps.first().versions)
            if (v.value == value)
                return &v;
        return nullptr;
    }
    static const TPublishedFile* file(const TPublishedCatalogue& scan, const QString& value,
                                      const QString& name)
    {
        const TPublishedVersion* v = version(scan, value);
        if (!v)
            return nullptr;
        for (const TPublishedFile& f : v->files)
            if (f.name == name)
                return &f;
        return nullptr;
    }
    // Keeps the catalogue's order, which tests compare as well. A file that is not found gives an
    // empty list too, the same as a file without patches.
    static QStringList bases(const TPublishedCatalogue& scan, const QString& value, const QString& name)
    {
        QStringList froms;
        if (const TPublishedFile* f = file(scan, value, name))
            for (const TPublishedPatch& p : f->patches)
                froms << p.from;
        return froms;
    }

    // The patch of `name` in `value` from `from`, checked the way a client checks it and applied.
    void expectPatchRebuilds(TPublishFolder& folder, const TPublishedCatalogue& scan, const QString& value,
                             const QString& from, const QString& name)
    {
        SCOPED_TRACE((value + " from " + from + ": " + name).toStdString());
        const TPublishedFile* f = file(scan, value, name);
        ASSERT_NE(f, nullptr);
        // A file can list several patches, so the one with the wanted base version is picked out.
        // It is dereferenced below, hence the ASSERT on finding it.
        const auto it = std::find_if(f->patches.begin(), f->patches.end(),
                                     [&](const TPublishedPatch& p) { return p.from == from; });
        ASSERT_NE(it, f->patches.end());
        QFile in(folder.PatchFile(*it));
        ASSERT_TRUE(in.open(QIODevice::ReadOnly)) << in.fileName();
        const QByteArray patch = in.readAll();
        // The cached file has to match its catalogue entry in size and digest, since those are
        // what a client compares its download with.
        EXPECT_EQ(patch.size(), it->size);
        EXPECT_EQ(Sha256(patch), it->sha256);
        // The rule for listing a patch: for a library of 131072 bytes it must stay below 65536.
        EXPECT_LT(2 * patch.size(), f->size);
        const QByteArray base = content("apps/calc/" + from + "/" + name);
        const QByteArray target = content("apps/calc/" + value + "/" + name);
        ExpectClientAcceptsFrame(patch, base.size(), target.size());
        const std::optional<QByteArray> rebuilt = Apply(base, patch);
        ASSERT_TRUE(rebuilt.has_value());
        // Compared inside EXPECT_TRUE so that a failure does not print two whole files.
        EXPECT_TRUE(*rebuilt == target);
    }

    QStringList cacheFiles() const
    {
        // Hidden entries are included, so a file left under a dotted name would show up as well.
        QStringList files = QDir(cache()).entryList(QDir::Files | QDir::Hidden);
        files.sort();
        return files;
    }
};

} // namespace

TEST_F(PatchTest, PatchesAreListedOnlyWhereTheyPayAndRebuildTheNewFile)
{
    TPublishFolder folder(root());
    TPublishedCatalogue scan = folder.Scan();
    ASSERT_EQ(scan.warnings, QStringList());
    // A scan makes nothing: the patches are only wanted. lib/core.so and noise.bin, each from
    // 1, 2, 3 and 3 older versions.
    const int wanted = 2 * (1 + 2 + 3 + 3);
    EXPECT_EQ(scan.patchesPending, wanted);
    EXPECT_EQ(bases(scan, "1.0.0.5", "lib/core.so"), QStringList());

    // MakePatches takes the scan by reference and adds the finished patches to it, so the checks
    // below need no second scan.
    const TPatchReport report = folder.MakePatches(scan);
    EXPECT_EQ(report.problems, QStringList());
    // Counts patches computed, not patches listed: nine for lib/core.so and nine for noise.bin.
    // The latter turn out too large and are missing from `offered` further down.
    EXPECT_EQ(report.made, wanted);
    EXPECT_EQ(report.reused, 0);
    EXPECT_EQ(scan.patchesPending, 0);

    const struct
    {
        const char* version;
        const char* name;
        QStringList from;
    } cases[] = {
        // Up to three older versions, newest first; 1.0.0.1 is one too many for 1.0.0.5.
        {"1.0.0.5", "lib/core.so", {"1.0.0.4", "1.0.0.3", "1.0.0.2"}},
        {"1.0.0.3", "lib/core.so", {"1.0.0.2", "1.0.0.1"}},
        {"1.0.0.2", "lib/core.so", {"1.0.0.1"}},
        {"1.0.0.1", "lib/core.so", {}},
        // Unchanged: the client has it already.
        {"1.0.0.5", "same.dat", {}},
        // A patch at least half the file is no gain.
        {"1.0.0.5", "noise.bin", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.name);
        EXPECT_EQ(bases(scan, c.version, c.name), c.from);
        // With an empty list this loop does nothing, and the comparison above is the whole check.
        for (const QString& from : c.from)
            expectPatchRebuilds(folder, scan, c.version, from, c.name);
    }
    EXPECT_EQ(report.offered, 1 + 2 + 3 + 3) << report.Line(); // lib/core.so only
    // The application's own files have no versions to be patched from.
    for (const TPublishedFile& f : scan.apps[0].files)
        EXPECT_TRUE(f.patches.isEmpty()) << f.name;

    // The catalogue lists them under the version's file, and the next scan finds them.
    const QString xml = TPublishFolder::CatalogueXml(folder.Scan());
    // This entry comes from the scan that MakePatches completed, the XML from a fresh one; equal
    // size and digest show that the cache gives back the same patch.
    const TPublishedFile* core = file(scan, "1.0.0.5", "lib/core.so");
    ASSERT_NE(core, nullptr);
    const TPublishedPatch& newest = core->patches.first();
    EXPECT_TRUE(xml.contains(
        QString("<patch from=\"1.0.0.4\" size=\"%1\" sha256=\"%2\"/>").arg(newest.size).arg(newest.sha256)))
        << xml;
}

TEST_F(PatchTest, ACatalogueWithPatchesMergesExactlyAsOneWithout)
{
    TPublishFolder folder(root());
    TPublishedCatalogue scan = folder.Scan();
    folder.MakePatches(scan);
    const QString withPatches = TPublishFolder::CatalogueXml(scan);
    ASSERT_TRUE(withPatches.contains("<patch ")) << withPatches;
    // A copy of the same scan with only the patch lists emptied, so the two catalogues cannot
    // differ in anything else.
    TPublishedCatalogue plain = scan;
    for (TPublishedVersion& v : plain.apps[0].versions)
        for (TPublishedFile& f : v.files)
            f.patches.clear();
    const QString without = TPublishFolder::CatalogueXml(plain);
    ASSERT_FALSE(without.contains("<patch "));

    // Everything the launcher keeps of a catalogue, merged from each; twice, as a refresh does.
    const auto merged = [](const QString& xml) {
        // Each call starts with a manager of its own, so nothing from one catalogue can leak into
        // the result of the other.
        TOrviVersionMgr mgr;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda has to
        // return a list.
        EXPECT_TRUE(mgr.initWebConfig(xml));
        EXPECT_TRUE(mgr.initWebConfig(xml));
        QStringList lines;
        for (int a = 0; a < mgr.getAppsCount(false); ++a) {
            TOrviApp* app = mgr.getApp(a, false);
            lines << app->getStartCode() + " " + app->getRemoteDir();
            // Takes the base node type so that the same lines are produced for an application's
            // own files and for those of a version.
            const auto files = [&lines](TOrviXMLBaseNode* node) {
                for (int i = 0; i < node->getFilesCount(); ++i) {
                    TOrviFile* f = node->getFile(i);
                    lines << QString("  %1 %2 %3 %4")
                                 .arg(f->getName())
                                 .arg(f->getSize())
                                 .arg(f->getHash(), f->getSha256());
                }
            };
            files(app);
            for (int v = 0; v < app->getVersionsCount(false); ++v) {
                TOrviAppVersion* version = app->getVersion(v, false);
                lines << " " + version->getVersion() + " " + version->getStartFile()->getName();
                files(version);
            }
        }
        return lines;
    };
    const QStringList expected = merged(without);
    // One line for the application, one for app.png, and for each of the five versions a heading
    // plus three files: 22 in all. The count guards against two empty lists comparing equal.
    // app.xml and version.xml are not listed as files.
    EXPECT_EQ(expected.size(), 1 + 1 + 5 * 4) << expected.join('\n');
    EXPECT_EQ(merged(withPatches), expected);
}

TEST_F(PatchTest, TheCacheIsReusedAfterARestartAndNotForAChangedBase)
{
    int offered = 0;
    {
        // This folder object ends with the block, so whatever the next one knows must come from
        // the disk.
        TPublishFolder folder(root());
        TPublishedCatalogue scan = folder.Scan();
        offered = folder.MakePatches(scan).offered;
        ASSERT_GT(offered, 0);
    }
    const QString entry = cacheFiles().first();
    const QDateTime made = QFileInfo(cache() + "/" + entry).lastModified();

    // A new server on the same folder: nothing is computed again, every patch is listed.
    TPublishFolder restarted(root());
    TPublishedCatalogue scan = restarted.Scan();
    EXPECT_EQ(scan.patchesPending, 0);
    EXPECT_EQ(bases(scan, "1.0.0.5", "lib/core.so"), QStringList({"1.0.0.4", "1.0.0.3", "1.0.0.2"}));
    TPatchReport again = restarted.MakePatches(scan);
    EXPECT_EQ(again.made, 0);
    // More than the nine offered, because the outcome for pairs whose patch was not worth listing
    // is remembered as well and not worked out again.
    EXPECT_GT(again.reused, offered);
    EXPECT_EQ(again.offered, offered);
    EXPECT_EQ(again.removed, 0);
    // An unchanged time shows that the file was left alone rather than rewritten with equal
    // content.
    EXPECT_EQ(QFileInfo(cache() + "/" + entry).lastModified(), made);

    // 1.0.0.4 republished with other content: its old patches are not listed, new ones are made
    // for the new bytes, and the ones nothing names any more leave the cache.
    put("apps/calc/1.0.0.4/lib/core.so", Edited(coreOf(4), 1));
    // The extra edit hits byte 13, which coreOf(4) had already flipped, and restores it. Just one
    // byte differs and the size stays the same, so size alone could not reveal the change.
    scan = restarted.Scan();
    EXPECT_EQ(bases(scan, "1.0.0.5", "lib/core.so"), QStringList({"1.0.0.3", "1.0.0.2"}));
    EXPECT_GT(scan.patchesPending, 0);
    again = restarted.MakePatches(scan);
    EXPECT_EQ(again.made, 4) << again.Line();    // 1.0.0.4 from three, 1.0.0.5 from 1.0.0.4
    EXPECT_EQ(again.removed, 4) << again.Line(); // the same four pairs with the old bytes
    EXPECT_EQ(bases(scan, "1.0.0.5", "lib/core.so"), QStringList({"1.0.0.4", "1.0.0.3", "1.0.0.2"}));
    // The changed file is the base in this pair and the target in the next, so both roles are
    // covered.
    expectPatchRebuilds(restarted, scan, "1.0.0.5", "1.0.0.4", "lib/core.so");
    expectPatchRebuilds(restarted, scan, "1.0.0.4", "1.0.0.1", "lib/core.so");

    // A patch deleted from the cache is made again rather than listed.
    const TPublishedPatch lost = file(scan, "1.0.0.5", "lib/core.so")->patches.last();
    ASSERT_TRUE(QFile::remove(restarted.PatchFile(lost)));
    scan = restarted.Scan();
    EXPECT_EQ(bases(scan, "1.0.0.5", "lib/core.so"), QStringList({"1.0.0.4", "1.0.0.3"}));
    EXPECT_EQ(restarted.MakePatches(scan).made, 1);
    EXPECT_EQ(bases(scan, "1.0.0.5", "lib/core.so"), QStringList({"1.0.0.4", "1.0.0.3", "1.0.0.2"}));
}

TEST_F(PatchTest, MakerFailuresAreReportedWithAReasonAndLeaveNothingBehind)
{
    const QString base = env.tree.write("maker/base", coreOf(1));
    const QString target = env.tree.write("maker/target", coreOf(2));
    const QString baseSha = Sha256(coreOf(1));
    const QString targetSha = Sha256(coreOf(2));
    const QString out = env.tree.path("maker/out/patch.zst");
    ASSERT_TRUE(QDir().mkpath(env.tree.path("maker/out")));
    // Shortened by another process once the patch is under way, while the maker has it mapped.
    const QString shortened = env.tree.write("maker/shortened", coreOf(1));
    // Runs as the progress callback, so the file shrinks while the maker is working. Reading a
    // mapping beyond the new end of its file raises SIGBUS, which would end the whole test
    // program; the expected result is an ordinary failure instead. Further calls cut to the same
    // 100 bytes and change nothing.
    const auto shorten = [&](qint64) {
        ASSERT_EQ(::truncate(QFile::encodeName(shortened).constData(), 100), 0);
    };
    // "made" has to be the last row: its patch.zst stays in the output folder, which earlier rows
    // expect to find empty, and is decoded after the loop. The two "replaced" rows pass the other
    // file's digest, which looks to the maker like content that changed after the scan. "larger
    // than allowed" uses the same good input with a limit of 8 bytes.
    const struct
    {
        const char* name;
        QString base, target, destination, baseSha, targetSha;
        qint64 maxSize;
        TPatchResult::Outcome outcome;
        QString reason;
        std::function<void(qint64)> progress = {};
    } cases[] = {
        {"missing base", base + ".none", target, out, baseSha, targetSha, LibrarySize, TPatchResult::Failed,
         "cannot read"},
        {"missing target", base, target + ".none", out, baseSha, targetSha, LibrarySize, TPatchResult::Failed,
         "cannot read"},
        {"a folder as the base", env.tree.path("maker"), target, out, baseSha, targetSha, LibrarySize,
         TPatchResult::Failed, "not a regular file"},
        {"base replaced since the scan", base, target, out, targetSha, targetSha, LibrarySize,
         TPatchResult::Failed, "changed since"},
        {"target replaced since the scan", base, target, out, baseSha, baseSha, LibrarySize,
         TPatchResult::Failed, "changed since"},
        {"no folder for the patch", base, target, env.tree.path("maker/none/patch.zst"), baseSha, targetSha,
         LibrarySize, TPatchResult::Failed, "cannot create"},
        {"base shortened while it is mapped", shortened, target, out, baseSha, targetSha, LibrarySize,
         TPatchResult::Failed, "changed since", shorten},
        {"larger than allowed", base, target, out, baseSha, targetSha, 8, TPatchResult::TooLarge, ""},
        {"made", base, target, out, baseSha, targetSha, LibrarySize, TPatchResult::Made, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TPatchResult r = MakePatch(c.base, c.target, c.destination, c.baseSha, c.targetSha, c.maxSize,
                                         nullptr, c.progress);
        EXPECT_EQ(r.outcome, c.outcome) << r.error;
        EXPECT_TRUE(r.error.contains(c.reason)) << r.error;
        // Only a finished patch is there, and never a temporary file.
        EXPECT_EQ(QDir(env.tree.path("maker/out")).entryList(QDir::Files | QDir::Hidden),
                  c.outcome == TPatchResult::Made ? QStringList{"patch.zst"} : QStringList());
    }
    EXPECT_EQ(Apply(coreOf(1), env.tree.read("maker/out/patch.zst")), coreOf(2));

    // A cache that cannot hold its folder reports it for each patch and lists none.
    put("blocked", "a file where the cache folder would be");
    // A regular file as the parent prevents the folder from being created even for root, whom
    // permission bits would not stop.
    TPublishFolder folder(root(), root() + "/blocked/cache");
    TPublishedCatalogue scan = folder.Scan();
    const TPatchReport report = folder.MakePatches(scan);
    EXPECT_EQ(report.offered, 0);
    ASSERT_FALSE(report.problems.isEmpty());
    EXPECT_TRUE(
        report.problems.first().contains("calc/1.0.0.5/lib/core.so: no patch from 1.0.0.4: cannot create"))
        << report.problems.first();
    // Not tried again on every request while the server runs.
    EXPECT_EQ(folder.Scan().patchesPending, 0);
}

TEST_F(PatchTest, PatchCacheInsideThePublishedApplicationsIsRefused)
{
    // The default cache is accepted although it lies below the root, because it is outside "apps";
    // the root itself, which contains "apps", is refused.
    const struct
    {
        QString cache;
        bool refused;
    } cases[] = {
        {QString(), false},
        {env.tree.path("elsewhere/cache"), false},
        {root() + "/apps/calc/cache", true},
        {root() + "/apps", true},
        {root(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cache.toStdString());
        // CheckPatchCache returns a message, and an empty one means that the folder is accepted.
        EXPECT_EQ(!TPublishFolder(root(), c.cache).CheckPatchCache().isEmpty(), c.refused);
    }
    QString error;
    const auto options = ParseUpdateServerArguments(
        {"--root", root(), "--self-signed", "ca.pem", "--patch-cache", env.tree.path("elsewhere")}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->patchCache, env.tree.path("elsewhere"));
}

namespace {

class ServedPatchTest : public PatchTest
{
protected:
    // Declared before the server that writes to it, and therefore destroyed after it.
    std::ostringstream log;
    std::unique_ptr<LocalUpdateServer> local;

    void SetUp() override
    {
        // The override has to call the base version itself; the application is thus published
        // before the server starts.
        PatchTest::SetUp();
        env.writeSettings();
        local = std::make_unique<LocalUpdateServer>(root(), &log);
        ASSERT_TRUE(local->isRunning());
    }

    std::unique_ptr<httplib::SSLClient> client() const
    {
        auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", local->port());
        c->set_ca_cert_path(env.caFile().toStdString().c_str());
        c->enable_server_certificate_verification(true);
        // Sends paths exactly as written. With encoding on, the client could rewrite the "%2e%2e"
        // case before it reaches the server.
        c->set_url_encode(false);
        return c;
    }
};

} // namespace

TEST_F(ServedPatchTest, PatchesAreServedLikeFilesOnceMade)
{
    const std::unique_ptr<httplib::SSLClient> client = this->client();
    httplib::SSLClient& http = *client;
    // The path names the application, the new version, the base version and the file, with ".zst"
    // added.
    const std::string url = "/bin/patches/calc/1.0.0.5/1.0.0.4/lib/core.so.zst";
    // Not made yet: nothing to serve.
    auto res = http.Get(url);
    // Checks the transport only: `res` is false when no answer came at all, and reading its status
    // would then be invalid.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 404);

    const TPatchReport report = local->server().MakePatches();
    // Log lines may still be waiting to be written, so the stream is read only after the flush.
    local->server().FlushLog();
    EXPECT_TRUE(QString::fromStdString(log.str()).contains(report.Line())) << log.str();
    // A separate object on the same root finds the patches through the cache and supplies the
    // bytes to compare the download with.
    TPublishFolder folder(root());
    const TPublishedCatalogue scan = folder.Scan();
    const TPublishedFile* core = file(scan, "1.0.0.5", "lib/core.so");
    ASSERT_NE(core, nullptr);
    ASSERT_FALSE(core->patches.isEmpty());
    QFile in(folder.PatchFile(core->patches.first()));
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QByteArray patch = in.readAll();

    // The query has no influence on which file is served.
    res = http.Get(url + "?bla=46000,5");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(QByteArray::fromStdString(res->body) == patch);
    const std::string etag = res->get_header_value("ETag");
    EXPECT_FALSE(etag.empty());
    // Resumes a download from byte 10. With a matching If-Range the answer is 206 and the rest; a
    // different ETag would call for the whole file with 200. A patch of 500 bytes would give
    // "bytes 10-499/500" and a body of 490 bytes.
    res = http.Get(url, {{"Range", "bytes=10-"}, {"If-Range", etag}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 206);
    EXPECT_EQ(res->get_header_value("Content-Range"),
              "bytes 10-" + std::to_string(patch.size() - 1) + "/" + std::to_string(patch.size()));
    EXPECT_TRUE(QByteArray::fromStdString(res->body) == patch.mid(10));

    // 404 stands for a well-formed path for which there is no patch. 403 refuses the path itself:
    // version.xml, a parent folder in plain or encoded form, a hidden name or an empty segment.
    const struct
    {
        std::string path;
        int status;
    } cases[] = {
        {"calc/1.0.0.5/1.0.0.1/lib/core.so.zst", 404}, // one version too far back
        {"calc/1.0.0.5/1.0.0.4/same.dat.zst", 404},    // unchanged
        {"calc/1.0.0.5/1.0.0.4/noise.bin.zst", 404},   // not worth it
        {"calc/1.0.0.4/1.0.0.5/lib/core.so.zst", 404}, // from a newer version
        {"calc/1.0.0.5/1.0.0.4/lib/core.so", 404},     {"calc/1.0.0.5/1.0.0.9/lib/core.so.zst", 404},
        {"calc/1.0.0.5/1.0.0.4/version.xml.zst", 403}, {"calc/1.0.0.5/../1.0.0.4/lib/core.so.zst", 403},
        {"calc/1.0.0.5/%2e%2e/lib/core.so.zst", 403},  {"calc/1.0.0.5/1.0.0.4/.hidden.zst", 403},
        {"calc/1.0.0.5/1.0.0.4//core.so.zst", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        res = http.Get("/bin/patches/" + c.path);
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status);
    }

    // A version published while the server runs: the catalogue request that finds its patches
    // missing has them made apart from the answer, and a later answer lists them.
    publish(6);
    // This answer may lack the new patches, so only its status is checked.
    res = http.Get("/bin/apps.php?bla=1");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Without the wait, the second request could overtake the patch making and still see the old
    // list.
    local->server().WaitForPatches();
    res = http.Get("/bin/apps.php?bla=2");
    ASSERT_TRUE(res);
    const QString catalogue = QString::fromStdString(res->body);
    EXPECT_TRUE(catalogue.contains("<patch from=\"1.0.0.5\"")) << catalogue;
    res = http.Get("/bin/patches/calc/1.0.0.6/1.0.0.3/lib/core.so.zst");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(Apply(coreOf(3), QByteArray::fromStdString(res->body)), coreOf(6));
}

namespace {

// Exports the fixture's application into "site/bin" of the same temporary tree. Repeated exports
// go to the same place, so a test can change something in between and see what the next run writes
// or removes.
class ExportedPatchTest : public PatchTest
{
protected:
    QString out(const QString& relative = QString()) const { return env.tree.path("site/bin/" + relative); }

    // Without a key the catalogue is exported unsigned. The folder object is new on each call, so
    // anything reused between exports comes from the cache on disk.
    TExportResult exportTree(const CatalogueSignature::TKeyPair* key = nullptr)
    {
        TPublishFolder folder(root());
        return ExportStaticTree(folder, out(), key, 7 * 24 * 3600, 1000000);
    }

    QStringList exportedPatches() const
    {
        QStringList files;
        // The iterator promises no order, hence the sort below. Hidden files are included so that
        // leftovers would be noticed.
        QDirIterator it(out("patches"), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << QDir(out()).relativeFilePath(it.next());
        files.sort();
        return files;
    }
};

} // namespace

TEST_F(ExportedPatchTest, ExportWritesEveryListedPatchAndAReExportKeepsOrRemovesThem)
{
    const TExportResult result = exportTree();
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.patches.offered, 9) << result.patches.Line();
    EXPECT_EQ(
        exportedPatches(),
        QStringList(
            {"patches/calc/1.0.0.2/1.0.0.1/lib/core.so.zst", "patches/calc/1.0.0.3/1.0.0.1/lib/core.so.zst",
             "patches/calc/1.0.0.3/1.0.0.2/lib/core.so.zst", "patches/calc/1.0.0.4/1.0.0.1/lib/core.so.zst",
             "patches/calc/1.0.0.4/1.0.0.2/lib/core.so.zst", "patches/calc/1.0.0.4/1.0.0.3/lib/core.so.zst",
             "patches/calc/1.0.0.5/1.0.0.2/lib/core.so.zst", "patches/calc/1.0.0.5/1.0.0.3/lib/core.so.zst",
             "patches/calc/1.0.0.5/1.0.0.4/lib/core.so.zst"}));
    EXPECT_EQ(Apply(coreOf(2), env.tree.read("site/bin/patches/calc/1.0.0.5/1.0.0.2/lib/core.so.zst")),
              coreOf(5));
    // The exported catalogue is the one the server answers, patch entries and all.
    TPublishFolder folder(root());
    // Byte for byte, so the order and form of the entries count as well as their content.
    EXPECT_EQ(env.tree.read("site/bin/apps.php"), TPublishFolder::CatalogueXml(folder.Scan()).toUtf8());

    // Nothing changed: nothing written; a damaged patch is written again.
    TExportResult again = exportTree();
    ASSERT_TRUE(again.ok()) << again.error;
    // An export over an unchanged tree has to recognise its own earlier output.
    EXPECT_EQ(again.written, 0);
    EXPECT_EQ(again.patches.made, 0);
    const QString damaged = out("patches/calc/1.0.0.3/1.0.0.2/lib/core.so.zst");
    QByteArray bytes = env.tree.read("site/bin/patches/calc/1.0.0.3/1.0.0.2/lib/core.so.zst");
    // One flipped bit leaves the size as it was, so the damage can only be found by looking at the
    // content.
    bytes[5] = char(bytes[5] ^ 1);
    ASSERT_TRUE(TempTree::writeFile(damaged, bytes));
    again = exportTree();
    ASSERT_TRUE(again.ok()) << again.error;
    // Just the damaged patch; the intact files beside it are left as they are.
    EXPECT_EQ(again.written, 1);
    EXPECT_EQ(Apply(coreOf(2), env.tree.read("site/bin/patches/calc/1.0.0.3/1.0.0.2/lib/core.so.zst")),
              coreOf(3));

    // 1.0.0.1 withdrawn: its files and the patches from it go, the rest stay.
    ASSERT_TRUE(QDir(root() + "/apps/calc/1.0.0.1").removeRecursively());
    again = exportTree();
    ASSERT_TRUE(again.ok()) << again.error;
    EXPECT_EQ(again.written, 0);
    EXPECT_EQ(again.removed, 3 + 3);
    EXPECT_EQ(exportedPatches().size(), 6);
    EXPECT_FALSE(QFileInfo::exists(out("patches/calc/1.0.0.2")));
}

TEST_F(ExportedPatchTest, ASignedCatalogueCoversItsPatchEntries)
{
    const CatalogueSignature::TKeyPair key = CatalogueSignature::GenerateKey();
    const TExportResult result = exportTree(&key);
    ASSERT_TRUE(result.ok()) << result.error;
    const QByteArray body = env.tree.read("site/bin/apps.php");
    // Also guarantees that the search for the entry below finds something.
    ASSERT_TRUE(body.contains("<patch from=")) << body.toStdString();
    // An unreadable signature file becomes an empty list, which the verification below then has to
    // reject.
    const QList<QByteArray> lines =
        CatalogueSignature::SignatureFileLines(env.tree.read("site/bin/apps.php.sig")).valueOr({});
    // The untouched catalogue has to pass first; otherwise the refusal below could have another
    // cause than the edit.
    EXPECT_TRUE(CatalogueSignature::Verify(body, lines, {key.publicKey}, 0, 1000001).ok());
    // A patch entry changed after signing (another digest to fetch) fails.
    QByteArray forged = body;
    // The inner search skips the digests of files listed earlier, and 8 is the length of sha256="
    // so that `at` is the first digit of the patch's digest.
    const qsizetype at = forged.indexOf("sha256=\"", forged.indexOf("<patch from=")) + 8;
    // Swaps in another hex digit whatever stood there, so the text changes for certain and remains
    // well-formed.
    forged[at] = forged[at] == 'a' ? 'b' : 'a';
    EXPECT_EQ(CatalogueSignature::Verify(forged, lines, {key.publicKey}, 0, 1000001).kind(),
              CatalogueSignature::TRefusal::BadSignature);
}

TEST_F(ExportedPatchTest, TheProgramKeepsPatchesInTheCacheItIsGivenAndRefusesOneInsideTheApplications)
{
    const QString elsewhere = env.tree.path("cache");
    QProcess program;
    program.start(UPDATE_SERVER_PROGRAM,
                  {"export", "--root", root(), "--out", out(), "--patch-cache", elsewhere});
    // Also fails when the program could not be started; the limit is a minute.
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    EXPECT_TRUE(QString::fromLocal8Bit(program.readAllStandardOutput())
                    .contains("patches: 18 made, 0 reused, 9 offered"));
    // Fewer than the 18 made: the nine results for noise.bin leave no .zst file behind.
    EXPECT_EQ(QDir(elsewhere).entryList({"*.zst"}, QDir::Files).size(), 9);
    // Naming a cache folder replaces the default one, which must not appear beside it.
    EXPECT_FALSE(QFileInfo::exists(cache()));
    EXPECT_EQ(exportedPatches().size(), 9);

    // The same process object is started again; its output and exit code now belong to the second
    // run.
    program.start(UPDATE_SERVER_PROGRAM,
                  {"export", "--root", root(), "--out", out(), "--patch-cache", root() + "/apps/calc/cache"});
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_EQ(program.exitCode(), 1);
    EXPECT_TRUE(QString::fromLocal8Bit(program.readAllStandardError()).contains("must not be inside"));
    // The refusal has to come before anything is created, or the export would leave a folder among
    // the application's versions.
    EXPECT_FALSE(QFileInfo::exists(root() + "/apps/calc/cache"));
}
