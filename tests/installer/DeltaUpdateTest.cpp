// Updates that take bytes from what is installed: files copied from another installed version,
// patches applied against one, and the whole file whenever either does not fit.
#include "InstallEnvironment.h"
#include "catalogue/OrviVersionMgr.h"
#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "core/SettingsSchema.h"
#include "core/TransCodes.h"
#include "fixtures/HttpsTestServer.h"
#include "fixtures/NetTestSupport.h"
#include "fixtures/PatchFrames.h"
#include "fixtures/QtPrinting.h"
#include "fixtures/ScopedEnvironment.h"
#include "fixtures/TestCertificates.h"
#include "installer/DeltaPatch.h"
#include "installer/OrviUpdater.h"
#include "installer/Staging.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class RecordingHost : public TUpdaterHost
{
public:
    QStringList lines;
    QStringList errors;
    TOrviUpdater* engine = nullptr;
    // Every look at the figures: what is done and the total never go back.
    qint64 lastDone = 0;
    qint64 lastTotal = 0;
    qint64 totalAtStart = -1;
    bool wentBack = false;
    // The cancel button, pressed as the files begin.
    bool cancelAtStart = false;

    void LogLine(const QString& line) override { lines << line; }
    void LogAppendOk() override { lines.last() += QStringLiteral(" OK"); }
    void ShowError(const TInstallOutcome& error) override { errors << error.message + ": " + error.details; }
    void ProgressEvent(TDownloadProgress event) override
    {
        if (!engine)
            return;
        const TOrviUpdater::Progress p = engine->progress();
        if (event == TDownloadProgress::FilesBegin) {
            totalAtStart = p.totalSize;
            if (cancelAtStart)
                engine->Cancel();
        }
        if (event == TDownloadProgress::FilesEnd)
            return; // the figures start again from nothing
        // The finished files' part: what the current file shows on top of it is the job's.
        const qint64 done = p.totalDone;
        wentBack = wentBack || done < lastDone || p.totalSize < lastTotal || done > p.totalSize;
        lastDone = done;
        lastTotal = p.totalSize;
    }
    TUpdaterChoices Choices() const override { return {}; }
    void ProcessEvents() override
    {
        QCoreApplication::processEvents();
        QThread::msleep(1);
        ProgressEvent(TDownloadProgress::Changed);
    }
    void Finished(bool) override {}
};

QByteArray RandomBytes(int size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& c : bytes)
        c = char(random.bounded(256));
    return bytes;
}

// The base with a few small edits at scattered places, a little longer.
QByteArray Edited(QByteArray bytes, quint32 seed)
{
    QRandomGenerator random(seed);
    for (int i = 0; i < 20; ++i)
        bytes[random.bounded(bytes.size())] = char(random.bounded(256));
    return bytes + "tail of the new build";
}

QString Hex(const QByteArray& bytes, QCryptographicHash::Algorithm algorithm)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, algorithm).toHex());
}

const QByteArray LibOld = RandomBytes(200000, 1);
const QByteArray LibNew = Edited(LibOld, 2);
const QByteArray Same = RandomBytes(70000, 3);
const QByteArray Fresh = RandomBytes(30000, 4);
const QByteArray GoodPatch = PatchBytes(LibOld, LibNew);

struct Entry
{
    QString name;
    QByteArray bytes;
    // The patch as the catalogue lists it (from, bytes it describes); none when `from` is empty.
    QString patchFrom;
    QByteArray listedPatch;
};

QString FileElement(const Entry& e)
{
    QString xml = QStringLiteral("<file name=\"%1\" size=\"%2\" hash=\"%3\" sha256=\"%4\"")
                      .arg(e.name)
                      .arg(e.bytes.size())
                      .arg(Hex(e.bytes, QCryptographicHash::Md5), Hex(e.bytes, QCryptographicHash::Sha256));
    if (e.patchFrom.isEmpty())
        return xml + "/>";
    return xml + QStringLiteral("><patch from=\"%1\" size=\"%2\" sha256=\"%3\"/></file>")
                     .arg(e.patchFrom)
                     .arg(e.listedPatch.size())
                     .arg(Hex(e.listedPatch, QCryptographicHash::Sha256));
}

QString VersionElement(const QString& version, const QList<Entry>& files)
{
    QString xml = QStringLiteral("<version value=\"%1\" start_file=\"lib.so\"><files>").arg(version);
    for (const Entry& e : files)
        xml += FileElement(e);
    return xml + "</files></version>";
}

class DeltaUpdateTest : public ::testing::Test
{
public:
    NetTestEnvironment env;
    HttpsTestServer server{TestCertificates::Get().server};
    std::mutex lock;
    std::map<std::string, QByteArray> served;
    std::unique_ptr<TOrviVersionMgr> catalogue;
    int libraries = 0;
    // "UPDATES_SHARE_FILES" of the installs.
    bool share = true;
    // The installs' main address (empty: the server) and mirrors.
    QString mainAddress;
    QStringList mirrors;

    void SetUp() override
    {
        env.writeSettings();
        server.Get("/bin/(apps|patches)/.*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard guard(lock);
            // No connection kept open: the server stops at once when the test ends.
            res.set_header("Connection", "close");
            const auto it = served.find(req.path);
            if (it == served.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second.toStdString(), "application/octet-stream");
        });
    }

    void serve(const QString& path, const QByteArray& bytes)
    {
        std::lock_guard guard(lock);
        served[("/bin/" + path).toStdString()] = bytes;
    }

    // A folder holding what the server serves now, as a file: address.
    QString folderMirror(const QString& name)
    {
        std::lock_guard guard(lock);
        for (const auto& [path, bytes] : served)
            env.tree.write(name + QString::fromStdString(path), bytes);
        return QUrl::fromLocalFile(env.tree.path(name + "/bin") + "/").toString();
    }

    QList<Entry> oldFiles() const { return {{"lib.so", LibOld, {}, {}}, {"same.dat", Same, {}, {}}}; }
    QList<Entry> newFiles(const QString& patchFrom, const QByteArray& listedPatch) const
    {
        return {{"lib.so", LibNew, patchFrom, listedPatch},
                {"same.dat", Same, {}, {}},
                {"new.dat", Fresh, {}, {}}};
    }

    // A library folder of its own with 1.0.0.1 installed from the server, and the catalogue that
    // lists `newVersion` (1.0.0.2) besides.
    void installOld(const QList<Entry>& newVersion)
    {
        const QString lib = env.tree.path(QStringLiteral("lib%1").arg(++libraries));
        env.tree.write("data/OrVi/starter_config.xml",
                       "\xEF\xBB\xBF<orvi_start_cfg lib_path=\"" + lib.toUtf8() + "\"/>");
        for (const Entry& e : oldFiles())
            serve("apps/calc/1.0.0.1/" + e.name, e.bytes);
        for (const Entry& e : newVersion)
            serve("apps/calc/1.0.0.2/" + e.name, e.bytes);
        const QString xml = "<apps><app start=\"calc\" name=\"Calc\" remote_dir=\"calc\">" +
                            VersionElement("1.0.0.2", newVersion) + VersionElement("1.0.0.1", oldFiles()) +
                            "</app></apps>";
        catalogue = std::make_unique<TOrviVersionMgr>();
        ASSERT_TRUE(catalogue->initConfig(env.dataDir() + "starter_config.xml"));
        ASSERT_TRUE(catalogue->initWebConfig(xml));
        const Run run = install("1.0.0.1");
        ASSERT_EQ(run.errors, QStringList());
        ASSERT_TRUE(version("1.0.0.1")->isInstalled());
    }

    TOrviAppVersion* version(const QString& text)
    {
        return catalogue->getApp("calc")->getVersion(text, false);
    }
    QString installedPath(const QString& v, const QString& name) const
    {
        return catalogue->getAppsPath() + "/orvi.calc/" + v + "/" + name;
    }

    struct Run
    {
        QStringList lines;
        QStringList errors;
        QStringList requests;
        TOrviUpdater::Transferred transferred;
        qint64 totalAtStart = -1;
        bool progressWentBack = false;
    };

    Run install(const QString& text, bool delta = true, bool cancelAtStart = false)
    {
        const int before = server.requestCount();
        auto package = version(text)->createInstallPackage();
        TUpdaterEnvironment e =
            InstallEnvironment(env, mainAddress.isEmpty() ? server.url("/bin/") : mainAddress);
        e.mirrors = mirrors;
        e.tracing = true;
        e.delta = delta;
        e.shareFiles = share;
        RecordingHost host;
        host.cancelAtStart = cancelAtStart;
        TOrviUpdater engine(host, e);
        host.engine = &engine;
        engine.setInstallPackage(true, package.get());
        engine.RunInstall();
        Run run{host.lines, host.errors, {}, engine.transferred(), host.totalAtStart, host.wentBack};
        const QList<RecordedRequest> all = server.requests();
        for (int i = before; i < all.size(); ++i)
            run.requests << QString::fromStdString(all[i].path);
        run.requests.sort();
        if (!cancelAtStart)
            EXPECT_FALSE(QFileInfo::exists(catalogue->getAppsPath() + "/.staging"))
                << "staging is left behind";
        return run;
    }

    void expectNewVersionInPlace()
    {
        for (const auto& [name, bytes] :
             {std::pair{"lib.so", LibNew}, {"same.dat", Same}, {"new.dat", Fresh}}) {
            QFile f(installedPath("1.0.0.2", name));
            ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name;
            EXPECT_TRUE(f.readAll() == bytes) << name;
        }
        EXPECT_TRUE(version("1.0.0.2")->isInstalled());
    }

    QString trace() const { return env.traceBodies().join('\n'); }

    // Removes `text` as the manager window's removal of one version does; its error lines.
    QStringList uninstall(const QString& text)
    {
        auto package = version(text)->createUninstallPackage();
        TUpdaterEnvironment e;
        e.dataPath = env.dataDir();
        e.runProgram = [](const QString&, const QString&, bool) { return true; };
        e.runScript = [](const QString&, const QString&, bool) { return true; };
        RecordingHost host;
        TOrviUpdater engine(host, e);
        engine.setInstallPackage(false, package.get());
        engine.RunUninstall();
        return host.errors;
    }
};

struct stat StatOf(const QString& path)
{
    struct stat st = {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st;
}

bool Writable(const QString& path)
{
    return (StatOf(path).st_mode & 0222) != 0;
}

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

// Writes into the file itself, as an application (or root) that ignores its mode would: every
// name of it sees the change.
void WriteThrough(const QString& path, const QByteArray& bytes)
{
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite)); // no truncation: the same inode, the same size
    ASSERT_EQ(f.write(bytes), bytes.size());
}

const QStringList GoodLog{"Проверка соединения...",
                          "Соединение установлено",
                          "",
                          "Загружаем [1]lib.so... OK",
                          "Загружаем [2]same.dat... OK",
                          "Загружаем [3]new.dat... OK",
                          "Загрузка файлов завершена.",
                          "",
                          "Установка успешно завершена"};

} // namespace

TEST_F(DeltaUpdateTest, AnUpdateLinksOrCopiesWhatIsInstalledAndPatchesTheRest)
{
    for (const bool sharing : {true, false}) {
        SCOPED_TRACE(sharing ? "sharing" : "copies");
        share = sharing;
        installOld(newFiles("1.0.0.1", GoodPatch));
        serve("patches/calc/1.0.0.2/1.0.0.1/lib.so.zst", GoodPatch);
        const Run run = install("1.0.0.2");
        EXPECT_EQ(run.errors, QStringList());
        EXPECT_EQ(run.lines, GoodLog);
        // The shared file is not asked for; the patched one only as its patch.
        EXPECT_EQ(run.requests, (QStringList{"/bin/apps/calc/1.0.0.2/new.dat",
                                             "/bin/patches/calc/1.0.0.2/1.0.0.1/lib.so.zst"}));
        expectNewVersionInPlace();
        EXPECT_EQ(run.transferred.fetched, GoodPatch.size() + Fresh.size());
        EXPECT_EQ(run.transferred.whole, LibNew.size() + Same.size() + Fresh.size());
        // The total is what travels, known before the first file.
        EXPECT_EQ(run.totalAtStart, GoodPatch.size() + Fresh.size());
        EXPECT_FALSE(run.progressWentBack);
        const QString t = trace();
        const QString source = installedPath("1.0.0.1", "same.dat");
        EXPECT_TRUE(t.contains(sharing ? "same.dat linked to the installed " + source
                                       : "same.dat copied from the installed " + source))
            << t.toStdString();
        EXPECT_TRUE(t.contains("lib.so patched from version 1.0.0.1")) << t.toStdString();
        // One file on the disk for both versions: the unchanged one has two names, the others one.
        const struct stat shared = StatOf(installedPath("1.0.0.2", "same.dat"));
        EXPECT_EQ(shared.st_ino == StatOf(source).st_ino, sharing);
        EXPECT_EQ(shared.st_nlink, sharing ? 2u : 1u);
        for (const QString name : {"lib.so", "new.dat"}) {
            EXPECT_EQ(StatOf(installedPath("1.0.0.2", name)).st_nlink, 1u) << name.toStdString();
            // Package files are read-only only where files are shared.
            EXPECT_EQ(Writable(installedPath("1.0.0.2", name)), !sharing) << name.toStdString();
        }
        EXPECT_EQ(Writable(installedPath("1.0.0.2", "same.dat")), !sharing);
        // The installed version is untouched.
        EXPECT_TRUE(ReadAll(installedPath("1.0.0.1", "lib.so")) == LibOld);
        EXPECT_TRUE(ReadAll(source) == Same);
    }
}

// A patch comes from a mirror as from the main address: one that is down or serves a wrong
// patch is skipped, and the file is still patched rather than fetched whole.
TEST_F(DeltaUpdateTest, APatchComesFromAMirrorWhenTheMainAddressFails)
{
    QByteArray corrupted = GoodPatch;
    corrupted[corrupted.size() / 2] = char(corrupted[corrupted.size() / 2] ^ 1);
    for (const bool down : {false, true}) {
        SCOPED_TRACE(down ? "main address down" : "wrong patch at the main address");
        mainAddress.clear();
        mirrors.clear();
        installOld(newFiles("1.0.0.1", GoodPatch));
        serve("patches/calc/1.0.0.2/1.0.0.1/lib.so.zst", GoodPatch);
        mirrors << folderMirror(QStringLiteral("mirror%1").arg(libraries));
        serve("patches/calc/1.0.0.2/1.0.0.1/lib.so.zst", corrupted);
        if (down)
            mainAddress = QStringLiteral("https://127.0.0.1:%1/bin/").arg(ClosedPort());
        const Run run = install("1.0.0.2");
        EXPECT_EQ(run.errors, QStringList());
        EXPECT_EQ(run.lines, GoodLog);
        expectNewVersionInPlace();
        // The main address is asked for the patch only; the rest comes from the mirror.
        EXPECT_EQ(run.requests,
                  down ? QStringList() : QStringList{"/bin/patches/calc/1.0.0.2/1.0.0.1/lib.so.zst"});
        const QString t = trace();
        EXPECT_TRUE(t.contains("INSTALL - lib.so goes on from " + mirrors.front())) << t.toStdString();
        EXPECT_TRUE(t.contains("lib.so patched from version 1.0.0.1")) << t.toStdString();
        EXPECT_FALSE(t.contains("the whole file is fetched")) << t.toStdString();
    }
}

// Both versions keep their own names: a repair of one never changes the other's bytes, and
// removing either leaves the other intact and verified.
TEST_F(DeltaUpdateTest, AVersionSharingFilesIsRepairedAndRemovedWithoutTheOther)
{
    QByteArray damaged = Same;
    damaged[10] = char(damaged[10] ^ 0x20);
    for (const auto& [keep, drop] : {std::pair<QString, QString>{"1.0.0.2", "1.0.0.1"},
                                     std::pair<QString, QString>{"1.0.0.1", "1.0.0.2"}}) {
        SCOPED_TRACE("keep " + keep.toStdString());
        installOld(newFiles({}, {}));
        ASSERT_EQ(install("1.0.0.2").errors, QStringList());
        const QString kept = installedPath(keep, "same.dat");
        const QString dropped = installedPath(drop, "same.dat");
        ASSERT_EQ(StatOf(kept).st_ino, StatOf(dropped).st_ino);
        // The shared file is damaged under both names; the repair reinstalls one version.
        WriteThrough(kept, damaged);
        ASSERT_FALSE(version(keep)->getFile("same.dat")->compareHash());
        ASSERT_TRUE(ReadAll(dropped) == damaged);
        const Run repair = install(keep);
        EXPECT_EQ(repair.errors, QStringList());
        EXPECT_TRUE(repair.requests.contains("/bin/apps/calc/" + keep + "/same.dat"))
            << "nothing intact to link";
        EXPECT_TRUE(ReadAll(kept) == Same);
        EXPECT_TRUE(ReadAll(dropped) == damaged) << "the repair wrote through the shared file";
        EXPECT_EQ(StatOf(kept).st_nlink, 1u);

        EXPECT_EQ(uninstall(drop), QStringList());
        for (const QString name : {"lib.so", "same.dat"})
            EXPECT_FALSE(QFileInfo::exists(installedPath(drop, name))) << name.toStdString();
        const TOrviAppVersion* v = version(keep);
        for (int i = 0; i < v->getFilesCount(); ++i)
            EXPECT_TRUE(v->getFile(i)->compareHash()) << v->getFile(i)->getName().toStdString();
        EXPECT_TRUE(ReadAll(kept) == Same);
    }
}

// Removing either of two versions that share a file unlinks its own names only.
TEST_F(DeltaUpdateTest, RemovingEitherVersionLeavesTheSharedFileToTheOther)
{
    for (const auto& [keep, drop] : {std::pair<QString, QString>{"1.0.0.2", "1.0.0.1"},
                                     std::pair<QString, QString>{"1.0.0.1", "1.0.0.2"}}) {
        SCOPED_TRACE("keep " + keep.toStdString());
        installOld(newFiles({}, {}));
        ASSERT_EQ(install("1.0.0.2").errors, QStringList());
        ASSERT_EQ(StatOf(installedPath(keep, "same.dat")).st_nlink, 2u);
        EXPECT_EQ(uninstall(drop), QStringList());
        EXPECT_FALSE(QFileInfo::exists(installedPath(drop, "same.dat")));
        EXPECT_EQ(StatOf(installedPath(keep, "same.dat")).st_nlink, 1u);
        const TOrviAppVersion* v = version(keep);
        for (int i = 0; i < v->getFilesCount(); ++i)
            EXPECT_TRUE(v->getFile(i)->compareHash()) << v->getFile(i)->getName().toStdString();
    }
}

// A link moves the change time of every name of the file, and so does a removed name. The
// install and the removal record the new stamp of each name they know, so the next start reads
// none of them again, yet a write still shows.
TEST_F(DeltaUpdateTest, TheNextStartReadsNoSharedFileAgainAndStillCatchesADamagedOne)
{
    installOld(newFiles("1.0.0.1", GoodPatch));
    serve("patches/calc/1.0.0.2/1.0.0.1/lib.so.zst", GoodPatch);
    const QString config = env.dataDir() + "starter_config.xml";
    ASSERT_TRUE(catalogue->saveConfig(config));
    const auto start = [&](qint64 at) {
        auto mgr = std::make_unique<TOrviVersionMgr>();
        mgr->setClock([at] { return at; });
        EXPECT_TRUE(mgr->initConfig(config, TIntegrityCheck::Cached));
        return mgr;
    };
    // A start dated right after the installed files settled: what follows comes after it, as
    // in a real run.
    const auto settled = [&] {
        qint64 newest = 0;
        for (QDirIterator it(catalogue->getAppsPath(), QDir::Files, QDirIterator::Subdirectories);
             it.hasNext();)
            newest = std::max(newest, FileStampOf(it.next())->ctimeNs);
        return newest + TDigestCache::TimestampGranularityNs + 1;
    };
    ASSERT_EQ(start(settled())->integrityStats().filesRead, 2);

    ASSERT_EQ(install("1.0.0.2").errors, QStringList());
    ASSERT_EQ(StatOf(installedPath("1.0.0.2", "same.dat")).st_nlink, 2u);
    ASSERT_TRUE(catalogue->saveConfig(config));
    const auto next = start(settled());
    // Read: the two start files (always) and the new file; both names of the shared one are not.
    EXPECT_EQ(next->integrityStats().filesRead, 3);
    EXPECT_EQ(next->integrityStats().filesFromCache, 2);
    for (const QString v : {"1.0.0.1", "1.0.0.2"})
        EXPECT_TRUE(next->getApp("calc")->getVersion(v, true)) << v.toStdString();

    ASSERT_EQ(uninstall("1.0.0.1"), QStringList());
    ASSERT_EQ(StatOf(installedPath("1.0.0.2", "same.dat")).st_nlink, 1u);
    ASSERT_TRUE(catalogue->saveConfig(config));
    constexpr qint64 Second = 1'000'000'000;
    const auto afterRemoval = start(WallClockNs() + 10 * Second);
    EXPECT_EQ(afterRemoval->integrityStats().filesRead, 1) << "the start file";
    EXPECT_EQ(afterRemoval->integrityStats().filesFromCache, 2);

    QByteArray damaged = Same;
    damaged[0] = char(damaged[0] ^ 1);
    WriteThrough(installedPath("1.0.0.2", "same.dat"), damaged);
    const auto later = start(WallClockNs() + 20 * Second);
    EXPECT_EQ(later->integrityStats().filesRead, 2);
    EXPECT_FALSE(QFileInfo::exists(installedPath("1.0.0.2", "same.dat")));
    EXPECT_FALSE(later->getApp("calc")->getVersion("1.0.0.2", false)->getFile("same.dat"));
}

// With sharing off, a name that an interrupted run linked into staging is not taken for the
// version's own file: the application may write into it.
TEST_F(DeltaUpdateTest, WithoutSharingAStagedLinkIsNotReused)
{
    installOld(newFiles({}, {}));
    const QString staged = catalogue->getAppsPath() + "/.staging/orvi.calc/1.0.0.2/same.dat";
    ASSERT_TRUE(QDir().mkpath(QFileInfo(staged).path()));
    ASSERT_EQ(::link(QFile::encodeName(installedPath("1.0.0.1", "same.dat")).constData(),
                     QFile::encodeName(staged).constData()),
              0);
    share = false;
    const Run run = install("1.0.0.2");
    EXPECT_EQ(run.errors, QStringList());
    expectNewVersionInPlace();
    EXPECT_EQ(StatOf(installedPath("1.0.0.2", "same.dat")).st_nlink, 1u);
    EXPECT_EQ(StatOf(installedPath("1.0.0.1", "same.dat")).st_nlink, 1u);
    EXPECT_TRUE(Writable(installedPath("1.0.0.2", "same.dat")));
}

// A file that cannot take one more name is copied instead, and the trace says why.
TEST_F(DeltaUpdateTest, AFileThatCannotBeLinkedIsCopied)
{
    installOld(newFiles({}, {}));
    const QString source = installedPath("1.0.0.1", "same.dat");
    // Names in a folder of no application, until the file system's limit of links is reached.
    const QString filler = catalogue->getAppsPath() + "/filler/";
    ASSERT_TRUE(QDir().mkpath(filler));
    bool full = false;
    for (int i = 0; i < 70000 && !full; ++i) {
        if (::link(QFile::encodeName(source).constData(),
                   QFile::encodeName(filler + QString::number(i)).constData()) != 0) {
            ASSERT_EQ(errno, EMLINK);
            full = true;
        }
    }
    if (!full)
        GTEST_SKIP() << "this file system has no limit of links below 70000";
    const Run run = install("1.0.0.2");
    EXPECT_EQ(run.errors, QStringList());
    EXPECT_EQ(run.lines, GoodLog);
    EXPECT_FALSE(run.requests.contains("/bin/apps/calc/1.0.0.2/same.dat"));
    const QString t = trace();
    EXPECT_TRUE(t.contains("same.dat not linked to " + source)) << t.toStdString();
    EXPECT_TRUE(t.contains("; copied instead")) << t.toStdString();
    EXPECT_TRUE(t.contains("same.dat copied from the installed " + source)) << t.toStdString();
    EXPECT_EQ(StatOf(installedPath("1.0.0.2", "same.dat")).st_nlink, 1u);
    expectNewVersionInPlace();
    QDir(filler).removeRecursively();
}

TEST_F(DeltaUpdateTest, ASettingOfZeroSwitchesSharingOff)
{
    const auto opened = [&] {
        TKelSettings settings;
        SettingsSchema::OpenGlobalSettings(settings, env.dataDir());
        return TUpdaterEnvironment::ForThisRun(settings);
    };
    EXPECT_TRUE(opened().shareFiles);
    EXPECT_TRUE(TUpdaterEnvironment().shareFiles);
    env.writeSettings([](TKelSettings& s) { s.SetIntParameter(SettingsKeys::UpdatesShareFiles, 0); });
    EXPECT_FALSE(opened().shareFiles);
    env.writeSettings([](TKelSettings& s) { s.SetIntParameter(SettingsKeys::UpdatesShareFiles, 2); });
    EXPECT_TRUE(opened().shareFiles) << "a value out of range reads as the default";
    // An administrator's locked policy wins over the user's value.
    env.writeSettings([](TKelSettings& s) { s.SetIntParameter(SettingsKeys::UpdatesShareFiles, 1); });
    ScopedEnvVar policyDirs("XDG_CONFIG_DIRS", env.tree.path("policy"));
    env.tree.write("policy/OrVi/global.cfg",
                   "\xEF\xBB\xBF<config><param name=\"UPDATES_SHARE_FILES\" type=\"1\" "
                   "value=\"0\" locked=\"1\"/></config>");
    EXPECT_FALSE(opened().shareFiles);
}

// Whatever is wrong with the patch or its base, the file comes whole and the install succeeds,
// looking exactly like a good one.
TEST_F(DeltaUpdateTest, EveryPatchThatDoesNotFitFallsBackToTheWholeFile)
{
    QByteArray otherTarget = LibNew;
    otherTarget[100] = char(otherTarget[100] ^ 0x55);
    QByteArray corrupted = GoodPatch;
    corrupted[corrupted.size() / 2] = char(corrupted[corrupted.size() / 2] ^ 1);
    const QByteArray truncated = GoodPatch.left(GoodPatch.size() - 6);
    struct Case
    {
        const char* name;
        QString from;
        // Listed in the catalogue and served; `served` empty: the same as listed, "-": nothing.
        QByteArray listed;
        QByteArray served;
        std::function<void(DeltaUpdateTest&)> beforeUpdate;
        // In the trace, when the patch was fetched; empty: it must not be asked for.
        const char* reason;
    };
    const QList<Case> cases{
        {"a result other than the file",
         "1.0.0.1",
         PatchBytes(LibOld, otherTarget),
         {},
         {},
         "the patched file differs from the catalogue"},
        {"corrupted on the way", "1.0.0.1", GoodPatch, corrupted, {}, "the patch differs from the catalogue"},
        {"missing on the server", "1.0.0.1", GoodPatch, "-", {}, "the patch was not fetched"},
        {"a huge window", "1.0.0.1", FrameWithWindow(31, quint32(LibNew.size())), {}, {}, "окно"},
        {"a truncated frame", "1.0.0.1", truncated, {}, {}, "обрезан"},
        {"garbage", "1.0.0.1", RandomBytes(5000, 9), {}, {}, "не кадр zstd"},
        {"a wrong content size", "1.0.0.1", PatchBytes(LibOld, LibNew + "x"), {}, {}, "размер результата"},
        {"two frames", "1.0.0.1", GoodPatch + GoodPatch, {}, {}, "после кадра"},
        {"a skippable frame after it", "1.0.0.1", GoodPatch + SkippableFrame("note"), {}, {}, "после кадра"},
        {"a skippable frame alone", "1.0.0.1", SkippableFrame(RandomBytes(100, 5)), {}, {}, "пропускаемый"},
        {"a base version not installed", "1.0.0.0", GoodPatch, {}, {}, ""},
        {"a base changed on disk",
         "1.0.0.1",
         GoodPatch,
         {},
         [](DeltaUpdateTest& t) {
             ASSERT_TRUE(TempTree::writeFile(t.installedPath("1.0.0.1", "lib.so"), Edited(LibOld, 7)));
         },
         ""},
        // The base is not read before the patch is fetched: the result shows it.
        {"a base of the same size with other bytes",
         "1.0.0.1",
         GoodPatch,
         {},
         [](DeltaUpdateTest& t) {
             QByteArray other = LibOld;
             other[LibOld.size() / 2] = char(~other[LibOld.size() / 2]);
             ASSERT_TRUE(TempTree::writeFile(t.installedPath("1.0.0.1", "lib.so"), other));
         },
         "is refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        installOld(newFiles(c.from, c.listed));
        const QString patchUrl = "patches/calc/1.0.0.2/" + c.from + "/lib.so.zst";
        {
            std::lock_guard guard(lock);
            served.erase(("/bin/" + patchUrl).toStdString());
        }
        if (c.served != "-")
            serve(patchUrl, c.served.isEmpty() ? c.listed : c.served);
        if (c.beforeUpdate)
            c.beforeUpdate(*this);
        const QString traceBefore = trace();
        const Run run = install("1.0.0.2");
        EXPECT_EQ(run.errors, QStringList());
        EXPECT_EQ(run.lines, GoodLog);
        expectNewVersionInPlace();
        EXPECT_FALSE(run.progressWentBack);
        QStringList expected{"/bin/apps/calc/1.0.0.2/lib.so", "/bin/apps/calc/1.0.0.2/new.dat"};
        if (*c.reason)
            expected << "/bin/" + patchUrl;
        EXPECT_EQ(run.requests, expected);
        const QString added = trace().mid(traceBefore.size());
        if (*c.reason) {
            EXPECT_TRUE(added.contains("lib.so: ")) << added.toStdString();
            EXPECT_TRUE(added.contains(c.reason)) << added.toStdString();
            EXPECT_TRUE(added.contains("the whole file is fetched")) << added.toStdString();
        }
        // What travelled: the whole file, plus the patch when it was fetched.
        const qint64 patchBytes =
            c.served == "-" || !*c.reason ? 0 : (c.served.isEmpty() ? c.listed : c.served).size();
        EXPECT_EQ(run.transferred.fetched, patchBytes + LibNew.size() + Fresh.size());
    }
}

TEST_F(DeltaUpdateTest, AnInstalledCopyThatChangedOnDiskIsFetchedInstead)
{
    installOld(newFiles({}, {}));
    QByteArray changed = Same;
    changed[0] = char(changed[0] ^ 0x7F);
    ASSERT_TRUE(TempTree::writeFile(installedPath("1.0.0.1", "same.dat"), changed));
    const Run run = install("1.0.0.2");
    EXPECT_EQ(run.errors, QStringList());
    EXPECT_EQ(run.lines, GoodLog);
    EXPECT_EQ(run.requests, (QStringList{"/bin/apps/calc/1.0.0.2/lib.so", "/bin/apps/calc/1.0.0.2/new.dat",
                                         "/bin/apps/calc/1.0.0.2/same.dat"}));
    expectNewVersionInPlace();
}

TEST(DeltaPatchTest, ApplyingGivesTheFileAndItsDigests)
{
    QByteArray out(LibNew.size(), '\0');
    const TAppliedPatch r = ApplyPatch(reinterpret_cast<const uchar*>(LibOld.constData()), LibOld.size(),
                                       reinterpret_cast<const uchar*>(GoodPatch.constData()),
                                       GoodPatch.size(), reinterpret_cast<uchar*>(out.data()), out.size());
    ASSERT_TRUE(r.ok) << r.failure.toStdString();
    EXPECT_TRUE(out == LibNew);
    EXPECT_EQ(r.md5, QCryptographicHash::hash(LibNew, QCryptographicHash::Md5));
    EXPECT_EQ(r.sha256, QCryptographicHash::hash(LibNew, QCryptographicHash::Sha256));
    // Against another base the frame's checksum fails.
    const QByteArray otherBase = Edited(LibOld, 11);
    EXPECT_FALSE(ApplyPatch(reinterpret_cast<const uchar*>(otherBase.constData()), otherBase.size(),
                            reinterpret_cast<const uchar*>(GoodPatch.constData()), GoodPatch.size(),
                            reinterpret_cast<uchar*>(out.data()), out.size())
                     .ok);
}

// A result of several stretches: each is hashed while the decoder makes the next, and the
// digests still cover every byte in order.
TEST(DeltaPatchTest, AFileOfSeveralStretchesGetsTheDigestsOfAllItsBytes)
{
    const QByteArray bigOld = RandomBytes(17 << 20, 23);
    QByteArray bigNew = bigOld;
    for (qsizetype i = 0; i < bigNew.size(); i += 65536)
        bigNew[i] = char(~bigNew[i]);
    TempTree tree;
    const QString base = tree.write("lib/base.so", bigOld);
    const QString patch = tree.write("staging/lib.so.zst", PatchBytes(bigOld, bigNew, 0, 1));
    const QString output = tree.path("staging/lib.so.part");
    int turns = 0;
    const TAppliedPatch result = ApplyPatchFile(base, patch, output, bigNew.size(), [&] { ++turns; });
    ASSERT_TRUE(result.ok) << result.failure.toStdString();
    EXPECT_GE(turns, 3);
    EXPECT_EQ(result.md5, QCryptographicHash::hash(bigNew, QCryptographicHash::Md5));
    EXPECT_EQ(result.sha256, QCryptographicHash::hash(bigNew, QCryptographicHash::Sha256));
    QFile written(output);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_TRUE(written.readAll() == bigNew);
}

TEST(DeltaPatchTest, TheWindowBoundFollowsTheLargerFile)
{
    EXPECT_EQ(MaxPatchWindow(0, 0), 1 << 20);
    EXPECT_EQ(MaxPatchWindow(1000, 300000), 1 << 20);
    EXPECT_EQ(MaxPatchWindow(50 << 20, 52428800), qint64(1) << 27);
    EXPECT_EQ(MaxPatchWindow(64 << 20, 1), qint64(1) << 27);
    EXPECT_EQ(MaxPatchWindow((64 << 20) + 1, 1), qint64(1) << 28);
    // Exactly the bound is taken, one step more is not.
    const QByteArray at = FrameWithWindow(20, 100);
    const QByteArray above = FrameWithWindow(21, 100);
    EXPECT_EQ(PatchFrameRefusal(reinterpret_cast<const uchar*>(at.constData()), at.size(), 100, 100),
              QString());
    EXPECT_TRUE(PatchFrameRefusal(reinterpret_cast<const uchar*>(above.constData()), above.size(), 100, 100)
                    .contains("окно"));
}

// A result that cannot be completed leaves nothing in staging, where the whole file comes next;
// a base that another process shortens under the decoder fails the patch, not the process.
TEST(DeltaPatchTest, AFailedApplicationLeavesNoOutput)
{
    // Past the first stride, so that the hook runs while the decoder still needs the base: an
    // edit every 4 KiB keeps the decoder from racing through the whole file in a few steps.
    const QByteArray bigOld = RandomBytes(9 << 20, 21);
    QByteArray bigNew = bigOld;
    for (qsizetype i = 0; i < bigNew.size(); i += 4096)
        bigNew[i] = char(~bigNew[i]);
    const QByteArray bigPatch = PatchBytes(bigOld, bigNew, 0, 1);
    struct Case
    {
        const char* name;
        QByteArray base, patch;
        qint64 size;
        bool shortenBase;
        const char* failure;
    };
    const Case cases[] = {
        {"another base", Edited(LibOld, 11), GoodPatch, LibNew.size(), false, "checksum"},
        {"a base shortened while it is applied", bigOld, bigPatch, bigNew.size(), true,
         "базовый файл укорочен"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        const QString base = tree.write("lib/base.so", c.base);
        const QString patch = tree.write("staging/lib.so.zst", c.patch);
        const QString output = tree.path("staging/lib.so.part");
        int turns = 0;
        const TAppliedPatch result = ApplyPatchFile(base, patch, output, c.size, [&] {
            if (c.shortenBase && turns++ == 0)
                ASSERT_EQ(::truncate(QFile::encodeName(base).constData(), 4096), 0);
        });
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.failure.contains(QString::fromUtf8(c.failure), Qt::CaseInsensitive))
            << result.failure.toStdString();
        EXPECT_FALSE(QFileInfo::exists(output)) << "the failed result is left in staging";
        if (c.shortenBase)
            EXPECT_EQ(turns, 1) << "shortened once the decoder was under way";
    }
}

TEST(PatchEntryTest, OnlyCompleteEntriesAreKept)
{
    const QString sha = QString(64, 'a');
    struct Case
    {
        QString xml;
        bool kept;
    };
    const QList<Case> cases{
        {"<patch from=\"1.0.0.1\" size=\"12\" sha256=\"" + sha + "\"/>", true},
        {"<PATCH from=\"1.0.0.1\" size=\"12\" sha256=\"" + sha + "\"/>", false},
        {"<patch size=\"12\" sha256=\"" + sha + "\"/>", false},
        {"<patch from=\"1.0.1\" size=\"12\" sha256=\"" + sha + "\"/>", false},
        {"<patch from=\"1.0.0.x\" size=\"12\" sha256=\"" + sha + "\"/>", false},
        {"<patch from=\"1.0.0.1\" sha256=\"" + sha + "\"/>", false},
        {"<patch from=\"1.0.0.1\" size=\"0\" sha256=\"" + sha + "\"/>", false},
        {"<patch from=\"1.0.0.1\" size=\"-5\" sha256=\"" + sha + "\"/>", false},
        {"<patch from=\"1.0.0.1\" size=\"12k\" sha256=\"" + sha + "\"/>", false},
        {"<patch from=\"1.0.0.1\" size=\"99999999999999999999\" sha256=\"" + sha + "\"/>", false},
        {"<patch from=\"1.0.0.1\" size=\"12\" sha256=\"" + sha.left(63) + "\"/>", false},
        {"<patch from=\"1.0.0.1\" size=\"12\" sha256=\"" + sha.left(63) + "g\"/>", false},
        {"<patch from=\"1.0.0.1\" size=\"12\"/>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml.toStdString());
        TempTree tree;
        const QString lib = tree.path("lib");
        tree.write("starter_config.xml", "\xEF\xBB\xBF<orvi_start_cfg lib_path=\"" + lib.toUtf8() + "\"/>");
        TOrviVersionMgr mgr;
        ASSERT_TRUE(mgr.initConfig(tree.path("starter_config.xml")));
        // A bad entry never fails the merge, and the file is still listed.
        ASSERT_TRUE(mgr.initWebConfig("<apps><app start=\"calc\" name=\"Calc\" remote_dir=\"calc\">"
                                      "<version value=\"1.0.0.2\" start_file=\"a.so\"><files>"
                                      "<file name=\"a.so\" size=\"100\" hash=\"00\">" +
                                      c.xml + "</file></files></version></app></apps>"));
        const TOrviFile* file = mgr.getApp("calc")->getVersion("1.0.0.2", false)->getFile("a.so");
        ASSERT_TRUE(file);
        if (c.kept)
            EXPECT_EQ(file->getPatches(), (std::vector<TOrviPatch>{{"1.0.0.1", 12, sha}}));
        else
            EXPECT_TRUE(file->getPatches().empty());
    }
}

// Patches are what the server offers now: never written to the configuration file.
TEST(PatchEntryTest, PatchesAreNotWrittenToTheConfigurationFile)
{
    TempTree tree;
    const QString lib = tree.path("lib");
    tree.write("lib/orvi.calc/1.0.0.2/a.so", "abc");
    tree.write("starter_config.xml", "\xEF\xBB\xBF<orvi_start_cfg lib_path=\"" + lib.toUtf8() + "\"/>");
    TOrviVersionMgr mgr;
    ASSERT_TRUE(mgr.initConfig(tree.path("starter_config.xml")));
    ASSERT_TRUE(
        mgr.initWebConfig("<apps><app start=\"calc\" name=\"Calc\" remote_dir=\"calc\"><version "
                          "value=\"1.0.0.2\" start_file=\"a.so\">"
                          "<files><file name=\"a.so\" size=\"3\" hash=\"900150983cd24fb0d6963f7d28e17f72\">"
                          "<patch from=\"1.0.0.1\" size=\"2\" sha256=\"" +
                          QString(64, 'b') + "\"/></file></files></version></app></apps>"));
    ASSERT_EQ(mgr.getApp("calc")->getVersion("1.0.0.2", false)->getFile("a.so")->getPatches().size(), 1u);
    ASSERT_TRUE(mgr.saveConfig(tree.path("starter_config.xml")));
    const QByteArray saved = tree.read("starter_config.xml");
    EXPECT_TRUE(saved.contains("a.so")) << saved.toStdString();
    EXPECT_FALSE(saved.contains("patch")) << saved.toStdString();
}

// Copies and patches wait for no download: the cancel button still stops the install there.
TEST_F(DeltaUpdateTest, ACancelBeforeAnyDownloadStopsAtTheNextFile)
{
    installOld(newFiles("1.0.0.1", GoodPatch));
    serve("patches/calc/1.0.0.2/1.0.0.1/lib.so.zst", GoodPatch);
    const Run run = install("1.0.0.2", true, true);
    EXPECT_EQ(run.errors, QStringList{"Установка прервана пользователем: "});
    EXPECT_EQ(run.lines, (QStringList{"Проверка соединения...", "Соединение установлено", "",
                                      "Загружаем [1]lib.so...", "ОШИБКА: Установка прервана пользователем",
                                      "", "Откатываем изменения", "", "Установка отменена"}));
    EXPECT_EQ(run.requests, QStringList());
    EXPECT_FALSE(version("1.0.0.2")->isInstalled());
    EXPECT_TRUE(version("1.0.0.1")->isInstalled());
}
