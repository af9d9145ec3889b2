// The plan of an update's transfers, decided from the catalogue and the installed files alone.
#include "installer/TransferPlan.h"

#include "catalogue/OrviVersionMgr.h"
#include "fixtures/QtPrinting.h"
#include "fixtures/TempTree.h"
#include "installer/Staging.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <optional>

namespace {

using Source = TFilePlan::Source;

QByteArray Bytes(int size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(seed + i * 7 + i / 251);
    return bytes;
}

const QByteArray LibOld = Bytes(5000, 1);
const QByteArray LibNew = Bytes(5200, 2);
const QByteArray Same = Bytes(3000, 3);
const QByteArray Fresh = Bytes(2000, 4);
// Of the size of `Same`, with other content: an installed file changed on disk.
const QByteArray SameChanged = Bytes(3000, 5);
const QString PatchSha256(64, u'a');

QString Hex(const QByteArray& bytes, QCryptographicHash::Algorithm algorithm)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, algorithm).toHex());
}

struct Case
{
    const char* name;
    bool delta = true;
    // An identical installed file is linked rather than copied.
    bool share = false;
    // The update lists SHA-256 digests for its files.
    bool sha256 = true;
    // The listed patch of lib.so: its size (0: none listed) and the version it applies to.
    int patchSize = 100;
    QString patchFrom = QStringLiteral("1.0.0.1");
    // What 1.0.0.1 has on disk for lib.so and same.dat.
    QByteArray libOnDisk = LibOld;
    QByteArray sameOnDisk = Same;
    // The remembered digests give same.dat the catalogue's MD5 for the stamp it has on disk.
    bool remembered = false;
    // Another application has a file with the content of new.dat installed.
    bool otherApp = false;
    // The version the package installs.
    QString install = QStringLiteral("1.0.0.2");
    // By file of the package, in its order.
    std::vector<Source> kinds;
    qint64 travel = 0;
};

QString FileXml(const QString& name, const QByteArray& bytes, bool sha256, const QString& patch = QString())
{
    QString xml = QStringLiteral("<file name=\"%1\" size=\"%2\" hash=\"%3\"")
                      .arg(name)
                      .arg(bytes.size())
                      .arg(Hex(bytes, QCryptographicHash::Md5));
    if (sha256)
        xml += QStringLiteral(" sha256=\"%1\"").arg(Hex(bytes, QCryptographicHash::Sha256));
    return patch.isEmpty() ? xml + "/>" : xml + ">" + patch + "</file>";
}

// A library folder with calc 1.0.0.1 installed (and, when the case says so, another
// application), the catalogue that lists calc 1.0.0.2 besides, and the plan for the case's package.
class TransferPlanFixture
{
public:
    TempTree tree;
    TOrviVersionMgr catalogue;

    QString installed(const QString& app, const QString& version, const QString& name) const
    {
        return tree.path("lib/orvi." + app + "/" + version + "/" + name);
    }

    bool load(const Case& c)
    {
        tree.write("data/starter_config.xml",
                   "\xEF\xBB\xBF<orvi_start_cfg lib_path=\"" + tree.path("lib").toUtf8() + "\"/>");
        tree.write("lib/orvi.calc/1.0.0.1/lib.so", c.libOnDisk);
        tree.write("lib/orvi.calc/1.0.0.1/same.dat", c.sameOnDisk);
        if (c.otherApp)
            tree.write("lib/orvi.other/3.0.0.0/fresh.bin", Fresh);
        const QString patch = c.patchSize == 0
                                  ? QString()
                                  : QStringLiteral("<patch from=\"%1\" size=\"%2\" sha256=\"%3\"/>")
                                        .arg(c.patchFrom)
                                        .arg(c.patchSize)
                                        .arg(PatchSha256);
        const QString xml = "<apps><app start=\"calc\" name=\"Calc\" remote_dir=\"calc\">"
                            "<version value=\"1.0.0.2\" start_file=\"lib.so\"><files>" +
                            FileXml("lib.so", LibNew, c.sha256, patch) + FileXml("same.dat", Same, c.sha256) +
                            FileXml("new.dat", Fresh, c.sha256) +
                            "</files></version>"
                            "<version value=\"1.0.0.1\" start_file=\"lib.so\"><files>" +
                            FileXml("lib.so", LibOld, true) + FileXml("same.dat", Same, true) +
                            "</files></version></app>"
                            "<app start=\"other\" name=\"Other\" remote_dir=\"other\">"
                            "<version value=\"3.0.0.0\" start_file=\"fresh.bin\"><files>" +
                            FileXml("fresh.bin", Fresh, true) + "</files></version></app></apps>";
        return catalogue.initConfig(tree.path("data/starter_config.xml")) && catalogue.initWebConfig(xml);
    }

    TTransferPlan plan(const Case& c)
    {
        TDigestCache cache(tree.path("data"), tree.path("lib"),
                           WallClockNs() + 10 * TDigestCache::TimestampGranularityNs);
        const QString same = installed("calc", "1.0.0.1", "same.dat");
        if (c.remembered)
            cache.insert(same, *FileStampOf(same), Hex(Same, QCryptographicHash::Md5));
        auto package = catalogue.getApp("calc")->getVersion(c.install, false)->createInstallPackage();
        return PlanTransfers(*package, c.delta, c.share, cache);
    }
};

} // namespace

TEST(TransferPlan, DecidesForEachFileWhereItsBytesComeFrom)
{
    const qint64 libNew = LibNew.size();
    const qint64 same = Same.size();
    const qint64 fresh = Fresh.size();
    const Case cases[] = {
        {.name = "an installed identical file is copied, the rest patched or fetched",
         .kinds = {Source::Patch, Source::Installed, Source::Server},
         .travel = 100 + fresh},
        {.name = "delta off: every file whole",
         .delta = false,
         .kinds = {Source::Server, Source::Server, Source::Server},
         .travel = libNew + same + fresh},
        {.name = "a patch no smaller than the file is not fetched",
         .patchSize = int(LibNew.size()),
         .kinds = {Source::Server, Source::Installed, Source::Server},
         .travel = libNew + fresh},
        {.name = "no patch listed",
         .patchSize = 0,
         .kinds = {Source::Server, Source::Installed, Source::Server},
         .travel = libNew + fresh},
        {.name = "a patch against a version that is not installed",
         .patchFrom = QStringLiteral("1.0.0.0"),
         .kinds = {Source::Server, Source::Installed, Source::Server},
         .travel = libNew + fresh},
        {.name = "the patch's base has another size on disk",
         .libOnDisk = Bytes(4000, 9),
         .kinds = {Source::Server, Source::Installed, Source::Server},
         .travel = libNew + fresh},
        // The base is not read: the patched result's digests decide (and then the file comes whole).
        {.name = "a patch's base of the listed size with other bytes is still the base",
         .libOnDisk = Bytes(5000, 9),
         .kinds = {Source::Patch, Source::Installed, Source::Server},
         .travel = 100 + fresh},
        {.name = "the installed copy changed on disk",
         .sameOnDisk = SameChanged,
         .kinds = {Source::Patch, Source::Server, Source::Server},
         .travel = 100 + same + fresh},
        // The start-up check's digest stands for a file whose stamp is unchanged: it is not read.
        {.name = "a remembered digest is taken for the file",
         .sameOnDisk = SameChanged,
         .remembered = true,
         .kinds = {Source::Patch, Source::Installed, Source::Server},
         .travel = 100 + fresh},
        {.name = "without SHA-256 in the catalogue nothing is taken from elsewhere",
         .sha256 = false,
         .kinds = {Source::Server, Source::Server, Source::Server},
         .travel = libNew + same + fresh},
        {.name = "an identical file of another application is copied",
         .otherApp = true,
         .kinds = {Source::Patch, Source::Installed, Source::Installed},
         .travel = 100},
        {.name = "sharing links an installed identical file instead of copying it",
         .share = true,
         .kinds = {Source::Patch, Source::Link, Source::Server},
         .travel = 100 + fresh},
        {.name = "sharing links a file of another application too",
         .share = true,
         .otherApp = true,
         .kinds = {Source::Patch, Source::Link, Source::Link},
         .travel = 100},
        {.name = "sharing never links a file that changed on disk",
         .share = true,
         .sameOnDisk = SameChanged,
         .kinds = {Source::Patch, Source::Server, Source::Server},
         .travel = 100 + same + fresh},
        {.name = "sharing with delta off: every file whole",
         .delta = false,
         .share = true,
         .kinds = {Source::Server, Source::Server, Source::Server},
         .travel = libNew + same + fresh},
        {.name = "a reinstall fetches the version's own files afresh",
         .install = QStringLiteral("1.0.0.1"),
         .kinds = {Source::Server, Source::Server},
         .travel = LibOld.size() + same},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransferPlanFixture f;
        ASSERT_TRUE(f.load(c));
        const TTransferPlan plan = f.plan(c);
        std::vector<Source> kinds;
        for (const TFilePlan& file : plan.files)
            kinds.push_back(file.kind);
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_EQ(plan.travel, c.travel);
        qint64 sum = 0;
        for (const TFilePlan& file : plan.files)
            sum += file.travel;
        EXPECT_EQ(sum, plan.travel);
    }
}

// What a copy and a patch start from: the installed file, as it was verified.
TEST(TransferPlan, NamesTheInstalledSourceAndThePatch)
{
    TransferPlanFixture f;
    const Case c{.name = "update", .otherApp = true};
    ASSERT_TRUE(f.load(c));
    const TTransferPlan plan = f.plan(c);
    ASSERT_EQ(plan.files.size(), 3u);
    const TFilePlan& lib = plan.files[0];
    EXPECT_EQ(lib.source, f.installed("calc", "1.0.0.1", "lib.so"));
    EXPECT_EQ(lib.patch.from, "1.0.0.1");
    EXPECT_EQ(lib.patch.size, 100);
    EXPECT_EQ(lib.travel, 100);
    EXPECT_EQ(lib.stamp, *FileStampOf(lib.source));
    EXPECT_EQ(plan.files[1].source, f.installed("calc", "1.0.0.1", "same.dat"));
    EXPECT_EQ(plan.files[1].travel, 0);
    EXPECT_EQ(plan.files[2].source, f.installed("other", "3.0.0.0", "fresh.bin"));
}

// A linked file is no job's: nothing fetches it ahead, and its source is the verified file.
TEST(TransferPlan, ALinkNamesItsSourceAndNoJobTarget)
{
    TransferPlanFixture f;
    const Case c{.name = "update", .share = true};
    ASSERT_TRUE(f.load(c));
    const TTransferPlan plan = f.plan(c);
    ASSERT_EQ(plan.files.size(), 3u);
    const TFilePlan& same = plan.files[1];
    ASSERT_EQ(same.kind, Source::Link);
    EXPECT_EQ(same.source, f.installed("calc", "1.0.0.1", "same.dat"));
    EXPECT_EQ(same.stamp, *FileStampOf(same.source));
    auto package = f.catalogue.getApp("calc")->getVersion("1.0.0.2", false)->createInstallPackage();
    const TStaging staging(package.get());
    EXPECT_TRUE(JobTarget(staging, package->getFiles()[1], same).isEmpty());
    EXPECT_EQ(JobTarget(staging, package->getFiles()[2], plan.files[2]),
              staging.partialPath(package->getFiles()[2]));
}
