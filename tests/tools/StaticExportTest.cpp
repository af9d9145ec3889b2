/*
 * Tests the export of a publish folder into plain files that are meant to answer as the update
 * server does. The fixture lays out a small folder under `pub`, exportTree() writes it to
 * `site/bin`, and the tests then change one side or the other, export again, and compare files,
 * inode numbers and the returned counts. Because an export works on what the previous one left,
 * the steps inside a test build on each other and cannot be reordered. Time and signing key are
 * passed in as arguments, so serials and expiry are exact numbers. The last test runs the server
 * program itself and judges it by exit code, output and files.
 */
#include "StaticExport.h"

#include "PublishFolder.h"
#include "UpdateServer.h"
#include "fixtures/NetTestSupport.h"
#include "fixtures/QtPrinting.h"
#include "net/CatalogueSignature.h"
#include "net/Download.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <ostream>
#include <sys/stat.h>

// Failure messages name the texts as they were.
inline std::ostream& operator<<(std::ostream& os, const QString& text)
{
    return os << text.toStdString();
}

// Stands at global scope, next to QByteArray itself, because gtest's templates find a printer by
// argument-dependent lookup, which does not look into the anonymous namespace below.
inline std::ostream& operator<<(std::ostream& os, const QByteArray& bytes)
{
    return os << bytes.toStdString();
}

namespace {

class StaticExportTest : public ::testing::Test
{
protected:
    NetTestEnvironment env;
    // Made anew for each test, since gtest builds a new fixture object per test. It signs nothing
    // until a test passes its address to exportTree().
    CatalogueSignature::TKeyPair key = CatalogueSignature::GenerateKey();

    // Five of these files are exported: the icon, two calc.so, table.bin and empty.dat. The XML
    // files only feed the catalogue, and `notes` has no file of its own, so it adds a catalogue
    // entry and nothing to copy. Tests that expect counts rely on this.
    void SetUp() override
    {
        put("launcher.xml", "<launcher mgr_version=\"2.2.14.0\"/>");
        put("apps/calc/app.xml",
            "<app start=\"calc\" name=\"Калькулятор &amp; Ко\" app_icon=\"icons/app.png\"/>");
        put("apps/calc/icons/app.png", "PNG app icon");
        put("apps/calc/1.0.0.1/version.xml",
            "<version start_file=\"calc.so\"><whatsnew>Первая</whatsnew></version>");
        put("apps/calc/1.0.0.1/calc.so", "ELF library 1");
        put("apps/calc/1.0.0.1/data/table.bin", QByteArray(70000, '\x07'));
        put("apps/calc/1.0.0.1/empty.dat", "");
        put("apps/calc/1.0.0.2/version.xml", "<version start_file=\"calc.so\"/>");
        put("apps/calc/1.0.0.2/calc.so", "ELF library 2");
        put("apps/notes/app.xml", "<app start=\"notes\" name=\"Заметки\"/>");
    }

    QString root() const { return env.tree.path("pub"); }
    QString out(const QString& relative = QString()) const { return env.tree.path("site/bin/" + relative); }
    void put(const QString& relative, const QByteArray& bytes) const
    {
        env.tree.write("pub/" + relative, bytes);
    }

    // Builds a new TPublishFolder for each call, so nothing one scan keeps in memory can reach the
    // next export. A signature made here runs for 604,800 seconds from `now`; the fixed default
    // for `now` keeps results independent of the real clock.
    TExportResult exportTree(const CatalogueSignature::TKeyPair* signWith = nullptr, qint64 now = 1000000)
    {
        TPublishFolder folder(root());
        return ExportStaticTree(folder, out(), signWith, 7 * 24 * 3600, now);
    }

    // Every file below the export folder, relative to it.
    QStringList exportedFiles() const
    {
        QStringList files;
        // Hidden files are asked for because the marker `.orvi-export` and half-written leftovers
        // start with a dot and would otherwise be missed.
        QDirIterator it(out(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << QDir(out()).relativeFilePath(it.next());
        // The iterator gives no fixed order, and the expected list is compared element by element.
        files.sort();
        return files;
    }

    // Tells a file left alone from one replaced by a new file with the same bytes. Gives 0 when
    // stat fails, so two missing files would compare equal.
    static ino_t inode(const QString& path)
    {
        struct stat st = {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
    }
};

TEST_F(StaticExportTest, TheTreeAnswersWhatTheServerAnswers)
{
    const TExportResult result = exportTree();
    ASSERT_TRUE(result.ok()) << result.error;
    // The count covers published files only: seven files end up in the folder, but the marker and
    // apps.php are not among the five.
    EXPECT_EQ(result.written, 5);

    // The catalogue, byte for byte the server's answer.
    LocalUpdateServer server(root());
    ASSERT_TRUE(server.isRunning());
    env.writeSettings();
    TDownloadThread job(TDownloadThread::do_get_inet_text);
    job.SetURL(server.address() + "apps.php?bla=1");
    ASSERT_TRUE(RunJob(job));
    ASSERT_TRUE(job.ThreadResult) << job.Outcome.Details();
    // Compared with the raw response body and not the decoded text, so a difference in encoding or
    // line ends would show too.
    EXPECT_EQ(env.tree.read("site/bin/apps.php"), job.ResponseBody);

    // Every published file at its URL path, and nothing else: no metadata, no signature.
    EXPECT_EQ(exportedFiles(), QStringList({".orvi-export", "apps.php", "apps/calc/1.0.0.1/calc.so",
                                            "apps/calc/1.0.0.1/data/table.bin", "apps/calc/1.0.0.1/empty.dat",
                                            "apps/calc/1.0.0.2/calc.so", "apps/calc/icons/app.png"}));
    for (const QString& file :
         {"calc/1.0.0.1/data/table.bin", "calc/icons/app.png", "calc/1.0.0.1/empty.dat"})
        EXPECT_EQ(env.tree.read("site/bin/apps/" + file), env.tree.read("pub/apps/" + file)) << file;
}

TEST_F(StaticExportTest, AReExportTouchesOnlyWhatChangedAndRemovesWhatWentAway)
{
    ASSERT_TRUE(exportTree().ok());
    const ino_t table = inode(out("apps/calc/1.0.0.1/data/table.bin"));
    const QDateTime tableTime = QFileInfo(out("apps/calc/1.0.0.1/data/table.bin")).lastModified();
    const ino_t catalogue = inode(out("apps.php"));

    // Nothing changed: not one file is written, the catalogue neither.
    TExportResult again = exportTree();
    ASSERT_TRUE(again.ok()) << again.error;
    EXPECT_EQ(again.written, 0);
    EXPECT_EQ(again.removed, 0);
    EXPECT_EQ(inode(out("apps.php")), catalogue);

    // A version goes, one comes, an icon changes.
    ASSERT_TRUE(QDir(root() + "/apps/calc/1.0.0.2").removeRecursively());
    put("apps/calc/1.0.0.3/version.xml", "<version start_file=\"calc.so\"/>");
    put("apps/calc/1.0.0.3/calc.so", "ELF library 3");
    put("apps/calc/icons/app.png", "new icon");
    // Leftovers of an export that was killed half way.
    env.tree.write("site/bin/apps/calc/.calc.so.export-99", "half");
    again = exportTree();
    ASSERT_TRUE(again.ok()) << again.error;
    EXPECT_EQ(again.written, 2);
    EXPECT_EQ(again.removed, 2);
    EXPECT_FALSE(QFileInfo::exists(out("apps/calc/1.0.0.2")));
    EXPECT_FALSE(QFileInfo::exists(out("apps/calc/.calc.so.export-99")));
    EXPECT_EQ(env.tree.read("site/bin/apps/calc/1.0.0.3/calc.so"), "ELF library 3");
    EXPECT_EQ(env.tree.read("site/bin/apps/calc/icons/app.png"), "new icon");
    EXPECT_EQ(inode(out("apps/calc/1.0.0.1/data/table.bin")), table);
    EXPECT_EQ(QFileInfo(out("apps/calc/1.0.0.1/data/table.bin")).lastModified(), tableTime);
    const QString text = QString::fromUtf8(env.tree.read("site/bin/apps.php"));
    EXPECT_TRUE(text.contains("1.0.0.3")) << text;
    EXPECT_FALSE(text.contains("1.0.0.2")) << text;

    // A file whose content differs from its source is replaced even with the same size.
    env.tree.write("site/bin/apps/calc/1.0.0.3/calc.so", "ELF library X");
    again = exportTree();
    ASSERT_TRUE(again.ok()) << again.error;
    // Both texts are 13 bytes long, so an export that compared sizes alone would report 0 here.
    EXPECT_EQ(again.written, 1);
    EXPECT_EQ(env.tree.read("site/bin/apps/calc/1.0.0.3/calc.so"), "ELF library 3");
}

TEST_F(StaticExportTest, RefusesAndLeavesTheTreeAsItWas)
{
    ASSERT_TRUE(exportTree().ok());
    const QByteArray catalogue = env.tree.read("site/bin/apps.php");
    // `arrange` spoils something, `run` exports, and `error` is a fragment that the returned text
    // must contain, so each row proves its own reason for the refusal and not just any failure.
    struct Case
    {
        const char* name;
        std::function<void()> arrange;
        std::function<TExportResult()> run;
        QString error;
    };
    const auto plain = [this] { return exportTree(); };
    const Case cases[] = {
        {"a version without its start file",
         [&] { put("apps/calc/1.0.0.4/version.xml", "<version start_file=\"missing.so\"/>"); }, plain,
         "the publish folder has problems"},
        {"an application whose app.xml is no XML", [&] { put("apps/bad/app.xml", "<app"); }, plain,
         "the publish folder has problems"},
        {"a folder of other files", [&] { env.tree.write("other/keep.txt", "mine"); },
         [&] {
             // The target `other` has never been exported to and holds a file of its own. After
             // the loop that file must still have its content.
             TPublishFolder folder(root());
             return ExportStaticTree(folder, env.tree.path("other"));
         },
         "holds files but no earlier export"},
        {"the export folder inside the publish folder", [] {},
         [&] {
             TPublishFolder folder(root());
             return ExportStaticTree(folder, root() + "/apps/calc/site");
         },
         "must not contain each other"},
        {"a publish folder that is not there", [] {},
         [&] {
             TPublishFolder folder(env.tree.path("nowhere"));
             return ExportStaticTree(folder, out());
         },
         "does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const TExportResult result = c.run();
        EXPECT_FALSE(result.ok());
        EXPECT_TRUE(result.error.contains(c.error)) << result.error;
        EXPECT_EQ(env.tree.read("site/bin/apps.php"), catalogue);
        EXPECT_FALSE(QFileInfo::exists(out("apps/calc/1.0.0.4")));
        EXPECT_FALSE(QFileInfo::exists(root() + "/apps/calc/site"));
        // Undo the arrangement for the next row.
        QFile::remove(root() + "/apps/calc/1.0.0.4/version.xml");
        // Without this the faults of the first two rows would stay in the publish folder, and a
        // later row could fail for them instead of for its own reason.
        QDir(root() + "/apps/calc/1.0.0.4").removeRecursively();
        QDir(root() + "/apps/bad").removeRecursively();
    }
    EXPECT_EQ(env.tree.read("other/keep.txt"), "mine");
    // The problems are named, one line each.
    put("apps/calc/1.0.0.4/version.xml", "<version start_file=\"missing.so\"/>");
    const TExportResult refused = exportTree();
    ASSERT_FALSE(refused.problems.isEmpty());
    EXPECT_TRUE(refused.problems.join('\n').contains("missing.so")) << refused.problems.join('\n');
}

TEST_F(StaticExportTest, TheSignatureFileSignsTheCatalogueAndItsSerialNeverGoesBack)
{
    ASSERT_TRUE(exportTree(&key, 5000).ok());
    const QByteArray body = env.tree.read("site/bin/apps.php");
    const auto file = CatalogueSignature::SignatureFileLines(env.tree.read("site/bin/apps.php.sig"));
    ASSERT_TRUE(file.ok()) << file.error().message;
    const QList<QByteArray> lines = *file;
    // The 0 is the last serial accepted so far and 5001 the time of the check. The serial equals
    // the export's clock, 5000, and the statement ends at 5000 + 604,800 = 609,800, which already
    // counts as expired.
    const auto check = CatalogueSignature::Verify(body, lines, {key.publicKey}, 0, 5001);
    ASSERT_TRUE(check.ok()) << check.error().details;
    EXPECT_EQ(*check, 5000);
    // Valid for the days asked for, not a second longer.
    EXPECT_EQ(CatalogueSignature::Verify(body, lines, {key.publicKey}, 0, 5000 + 7 * 24 * 3600).kind(),
              CatalogueSignature::TRefusal::Expired);
    EXPECT_EQ(CatalogueSignature::Verify(body + " ", lines, {key.publicKey}, 0, 5001).kind(),
              CatalogueSignature::TRefusal::BadSignature);

    // A clock set back does not give a serial the launchers would refuse as a rollback.
    ASSERT_TRUE(exportTree(&key, 4000).ok());
    // Checked as a launcher that has already accepted serial 5000 would, with the clock at 4001. A
    // serial taken straight from the export's clock would be 4000 and be refused. An unreadable
    // signature file turns into an empty list, so it fails the check below.
    const auto again = CatalogueSignature::Verify(
        env.tree.read("site/bin/apps.php"),
        CatalogueSignature::SignatureFileLines(env.tree.read("site/bin/apps.php.sig")).valueOr({}),
        {key.publicKey}, 5000, 4001);
    EXPECT_TRUE(again.ok()) << again.error().details;

    // Exported without a key, no stale signature stays beside the catalogue.
    ASSERT_TRUE(exportTree().ok());
    EXPECT_FALSE(QFileInfo::exists(out("apps.php.sig")));
}

// A signature that cannot be written fails the export before the catalogue is replaced:
// clients go on with the old catalogue rather than a new one without its signature.
TEST_F(StaticExportTest, ASignatureThatCannotBeWrittenFailsTheExportAndKeepsTheCatalogue)
{
    ASSERT_TRUE(exportTree(&key, 5000).ok());
    const QByteArray catalogue = env.tree.read("site/bin/apps.php");
    // The new version makes the next catalogue differ from the old one; otherwise the comparison
    // at the end could not tell whether apps.php had been replaced.
    put("apps/calc/1.0.0.3/version.xml", "<version start_file=\"calc.so\"/>");
    put("apps/calc/1.0.0.3/calc.so", "ELF library 3");
    // A folder that is not empty cannot be replaced by a file.
    ASSERT_TRUE(QFile::remove(out("apps.php.sig")));
    env.tree.write("site/bin/apps.php.sig/in-the-way", "x");

    const TExportResult result = exportTree(&key, 6000);
    EXPECT_FALSE(result.ok());
    EXPECT_TRUE(result.error.contains("cannot write")) << result.error;
    EXPECT_EQ(env.tree.read("site/bin/apps.php"), catalogue);
}

TEST_F(StaticExportTest, TheProgramExportsSignedAndRefusesAFolderWithProblems)
{
    const QString keyFile = env.tree.path("key.pem");
    QProcess keygen;
    keygen.start(UPDATE_SERVER_PROGRAM, {"keygen", keyFile});
    ASSERT_TRUE(keygen.waitForFinished(30000));
    ASSERT_EQ(keygen.exitCode(), 0);

    QProcess program;
    program.start(UPDATE_SERVER_PROGRAM,
                  {"export", "--root", root(), "--out", out(), "--sign-key", keyFile, "--sign-days", "2"});
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError();
    EXPECT_TRUE(QString::fromLocal8Bit(program.readAllStandardOutput()).contains("5 written"));
    EXPECT_TRUE(QFileInfo::exists(out("apps.php.sig")));

    put("apps/calc/1.0.0.4/version.xml", "<version start_file=\"missing.so\"/>");
    // Taken after the signed export and after the folder was spoilt, as the state that none of the
    // refused commands below may change.
    const QByteArray before = env.tree.read("site/bin/apps.php");
    struct Case
    {
        QStringList args;
        int code;
        QString message;
    };
    // Exit code 1 means that the command line was understood but the export failed, 2 that the
    // command line itself was refused.
    const Case cases[] = {
        {{"export", "--root", root(), "--out", out()}, 1, "missing.so"},
        {{"export", "--root", root()}, 2, "export needs --root and --out"},
        {{"export", "--root", root(), "--out", out(), "--sign-days", "0"}, 2, "--sign-days"},
        {{"export", "--root", root(), "--out", out(), "--listen", "1"}, 2, "unknown argument: --listen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        // One QProcess serves all rows; it can be started again because the previous run has been
        // waited for.
        program.start(UPDATE_SERVER_PROGRAM, c.args);
        ASSERT_TRUE(program.waitForFinished(30000));
        EXPECT_EQ(program.exitCode(), c.code);
        const QString err = QString::fromLocal8Bit(program.readAllStandardError());
        EXPECT_TRUE(err.contains(c.message)) << err;
    }
    EXPECT_EQ(env.tree.read("site/bin/apps.php"), before);
}

} // namespace
