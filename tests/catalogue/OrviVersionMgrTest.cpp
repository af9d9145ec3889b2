/*
 * Checks that the XML catalogue, the library folder and the objects in memory stay in step. A
 * typical test puts files under lib/ and a configuration under data/, lets initConfig compare the
 * listed entries with the files, then looks at the surviving applications and versions, the files
 * left on disk, or the bytes saveConfig writes. The helper file() writes a library file and
 * returns its matching entry, while fileEntry() returns an entry alone, so mixing them produces
 * missing or damaged files. These must be in place before initConfig runs, because the check is
 * part of loading. The digest and size functions are tested first, on their own.
 */
#include "catalogue/OrviVersionMgr.h"

#include "CatalogueFixture.h"
#include "catalogue/DigestCache.h"
#include "catalogue/FileDigest.h"
#include "core/KelXMLParser.h"
#include "fixtures/QtPrinting.h"
#include "fixtures/SmallTmpfs.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Google Test builds a new fixture object for each TEST_F, so a manager loaded in one test cannot
// leak applications into the next.
class Catalogue : public ::testing::Test, public CatalogueFixture
{
protected:
    TOrviVersionMgr mgr;

    // One application "viewer" with the given versions, each holding start.so with its content.
    void twoVersions()
    {
        writeConfig("<app start=\"viewer\" name=\"Просмотр\" remote_dir=\"view\" start_version=\"1.0.0.0\">"
                    "<version value=\"1.0.0.0\" start_file=\"start.so\"><files>" +
                    file("orvi.viewer/1.0.0.0", "start.so", "one") +
                    "</files></version>"
                    "<version value=\"1.10.0.0\" start_file=\"start.so\"><files>" +
                    file("orvi.viewer/1.10.0.0", "start.so", "ten") + "</files></version></app>");
    }
};

TEST(FileDigest, Md5AndSize)
{
    TempTree t;
    const QString abc = t.write("abc", "abc");
    const QString empty = t.write("empty", "");
    EXPECT_EQ(GetFileMD5(abc), "900150983CD24FB0D6963F7D28E17F72");
    // An empty file gives an empty string, not the MD5 of zero bytes. Catalogue entries follow the
    // same convention: an intact empty file is listed with size="0" and hash="".
    EXPECT_EQ(GetFileMD5(empty), QString());
    EXPECT_EQ(GetFileSizeBytes(abc), 3);
    // Zero stands for a missing file, an empty path and a folder alike, so a caller cannot tell
    // these from a file of no bytes by the size alone.
    EXPECT_EQ(GetFileSizeBytes(t.path("missing")), 0);
    EXPECT_EQ(GetFileSizeBytes(QString()), 0);
    EXPECT_EQ(GetFileSizeBytes(t.path()), 0) << "a folder is no file";

    // Larger than one read block, so the streaming loop runs several times.
    QByteArray big(3 * 1024 * 1024 + 17, 'x');
    // One differing byte near the start makes the order of the blocks matter: with nothing but
    // 'x', a loop that read one block twice and skipped another would still give the right digest.
    // The 17 extra bytes leave a short last read for any power-of-two block size.
    big[12345] = 'y';
    const QString bigPath = t.write("big", big);
    EXPECT_EQ(GetFileMD5(bigPath), CatalogueFixture::md5(big));
    const QHash<QString, QString> many = GetFilesMD5({abc, bigPath, empty, t.path("missing")}, 2);
    EXPECT_EQ(many.value(abc), GetFileMD5(abc));
    EXPECT_EQ(many.value(bigPath), GetFileMD5(bigPath));
    // Asked with contains(), since value() returns an empty string for an absent key and so could
    // not tell a path that was left out from one stored without a digest.
    EXPECT_FALSE(many.contains(t.path("missing")));

    // A FIFO must not block the reader.
    const QByteArray fifo = QFile::encodeName(t.path("fifo"));
    // Opening a FIFO for reading normally waits until someone opens it for writing, and nobody
    // does here. A reader that did not check the file type first would hang the test instead of
    // failing it.
    ASSERT_EQ(mkfifo(fifo.constData(), 0600), 0);
    EXPECT_EQ(GetFileMD5(t.path("fifo")), QString());
    EXPECT_EQ(GetFileSizeBytes(t.path("fifo")), 0);
}

TEST(FileDigest, ReadOnlyFileMeasuresItsRealSize)
{
    TempTree t;
    const QString path = t.write("ro", "12345");
    // With write permission gone, a size taken by opening the file for both reading and writing
    // would fail for an ordinary user and come out as 0.
    ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner));
    EXPECT_EQ(GetFileSizeBytes(path), 5);
}

TEST_F(Catalogue, MissingConfigurationGivesAnEmptyCatalogue)
{
    // A missing file counts as a first start, not as an error: loading succeeds, the library path
    // falls back to orvi.apps beside the configuration, and nothing is written until a save.
    ASSERT_TRUE(mgr.initConfig(configPath()));
    EXPECT_EQ(mgr.getAppsCount(false), 0);
    EXPECT_EQ(mgr.getAppsPath(), tree.path("data/orvi.apps"));
    EXPECT_FALSE(mgr.isModified());
    EXPECT_EQ(mgr.getConfigPath(), configPath());
    EXPECT_FALSE(tree.exists("data/starter_config.xml"));
}

TEST_F(Catalogue, LibPathIsRequiredWhenTheFileExists)
{
    // The fallback path is only for a missing file. Once a file exists, a lib_path made of blanks
    // is refused just like an absent one.
    tree.write("data/starter_config.xml", "<orvi_start_cfg lib_path=\"  \"><app/></orvi_start_cfg>");
    EXPECT_FALSE(mgr.initConfig(configPath()));
    tree.write("data/starter_config.xml", "<orvi_start_cfg/>");
    EXPECT_FALSE(mgr.initConfig(configPath()));
}

TEST_F(Catalogue, IntegrityTestKeepsIntactFilesAndDeletesDamagedOnes)
{
    const QByteArray good = "good content";
    tree.write("lib/orvi.app/1.0.0.0/resized", "longer than recorded");
    // Its digest matches; only the recorded size tells that it is not the listed file.
    tree.write("lib/orvi.app/1.0.0.0/wrongsize", "four");
    // Four bytes, exactly the recorded size, so only the digest gives this file away. It is the
    // counterpart of "wrongsize", which has the right digest but 4 bytes where 5 are recorded.
    tree.write("lib/orvi.app/1.0.0.0/altered", "XXXX");
    // Digits as md5sum writes them.
    tree.write("lib/orvi.app/1.0.0.0/lowercase", "md5sum");
    tree.write("lib/orvi.app/1.0.0.0/empty", "");
    const QString readOnly = tree.write("lib/orvi.app/1.0.0.0/readonly", "ro");
    ASSERT_TRUE(QFile::setPermissions(readOnly, QFileDevice::ReadOwner));
    // Eight entries go in. Those for "missing", "resized", "wrongsize" and "altered" must go; the
    // other four stay in the order of the file. The digest of "altered" is lower-case too, so
    // accepting lower-case digits must not turn into accepting any digest.
    writeConfig("<app start=\"app\" name=\"App\"><version value=\"1.0.0.0\" start_file=\"start.so\"><files>" +
                file("orvi.app/1.0.0.0", "start.so", good) + fileEntry("missing", "gone") +
                "<file name=\"resized\" size=\"4\" hash=\"" + md5("resized") + "\"/>" +
                "<file name=\"wrongsize\" size=\"5\" hash=\"" + md5("four") + "\"/>" +
                "<file name=\"altered\" size=\"4\" hash=\"" + md5("abcd").toLower() + "\"/>" +
                "<file name=\"lowercase\" size=\"6\" hash=\"" + md5("md5sum").toLower() + "\"/>" +
                "<file name=\"empty\" size=\"0\" hash=\"\"/>" + fileEntry("readonly", "ro") +
                "</files></version></app>");

    // Without a report argument, damaged files are deleted during the load itself, so the model
    // and the disk can both be examined straight afterwards.
    ASSERT_TRUE(mgr.initConfig(configPath()));
    TOrviApp* app = mgr.getApp("app");
    ASSERT_NE(app, nullptr);
    TOrviAppVersion* v = app->getVersion(0, true);
    ASSERT_NE(v, nullptr);
    QStringList kept;
    for (int i = 0; i < v->getFilesCount(); ++i)
        kept << v->getFile(i)->getName();
    EXPECT_EQ(kept, QStringList({"start.so", "lowercase", "empty", "readonly"}));
    EXPECT_FALSE(libExists("orvi.app/1.0.0.0/resized"));
    EXPECT_FALSE(libExists("orvi.app/1.0.0.0/wrongsize"));
    EXPECT_TRUE(libExists("orvi.app/1.0.0.0/lowercase"));
    EXPECT_FALSE(libExists("orvi.app/1.0.0.0/altered"));
    EXPECT_TRUE(libExists("orvi.app/1.0.0.0/readonly")) << "a read-only intact file is good";
    EXPECT_TRUE(libExists("orvi.app/1.0.0.0/start.so"));
    // The local path is built from the library path, "orvi." plus the application's start code,
    // the version and the listed name.
    EXPECT_EQ(v->getStartFile()->getFullLocalPath(), libPath() + "/orvi.app/1.0.0.0/start.so");
}

TEST_F(Catalogue, ADamagedEntryIsDeletedAndLeavesTheFileAtTheNextSave)
{
    // The file has 7 bytes and the entry records the 8 of "original", so the entry counts as
    // damaged, while start.so keeps the version itself alive.
    tree.write("lib/orvi.app/1.0.0.0/data.bin", "altered");
    writeConfig("<app start=\"app\" name=\"App\"><version value=\"1.0.0.0\" start_file=\"start.so\"><files>" +
                file("orvi.app/1.0.0.0", "start.so", "lib") + fileEntry("data.bin", "original") +
                "</files></version></app>");
    ASSERT_TRUE(mgr.initConfig(configPath()));
    EXPECT_FALSE(libExists("orvi.app/1.0.0.0/data.bin"));
    // Saved at exit, so that the next start does not find the stale entry again.
    EXPECT_TRUE(mgr.isModified());
    ASSERT_TRUE(mgr.saveConfig(configPath()));
    EXPECT_FALSE(tree.read("data/starter_config.xml").contains("data.bin"));
}

TEST_F(Catalogue, IntegrityReportListsEachProblemAndMayLeaveTheFilesAlone)
{
    tree.write("lib/orvi.app/1.0.0.0/altered", "XXXX");
    // gone.png belongs to the application and not to a version, so its problem carries an empty
    // version and a path directly under orvi.app. The application's own files are reported before
    // those of its versions, and the indexes below depend on that.
    writeConfig("<app start=\"app\" name=\"App\"><files>" + fileEntry("gone.png", "g") +
                "</files><version value=\"1.0.0.0\" start_file=\"start.so\"><files>" +
                file("orvi.app/1.0.0.0", "start.so", "good") + fileEntry("altered", "abcd") +
                "</files></version></app>");
    const QString altered = libPath() + "/orvi.app/1.0.0.0/altered";

    TIntegrityReport look;
    // Switches off the deletion only. The entry still leaves the model, so a catalogue loaded this
    // way and then saved would lose it from the file as well.
    look.deleteDamaged = false;
    ASSERT_TRUE(mgr.initConfig(configPath(), &look));
    ASSERT_EQ(look.problems.size(), 2u);
    EXPECT_EQ(look.problems[0].app, "app");
    EXPECT_EQ(look.problems[0].version, "");
    EXPECT_EQ(look.problems[0].path, libPath() + "/orvi.app/gone.png");
    EXPECT_TRUE(look.problems[0].missing);
    EXPECT_EQ(look.problems[1].version, "1.0.0.0");
    EXPECT_EQ(look.problems[1].path, altered);
    EXPECT_FALSE(look.problems[1].missing);
    EXPECT_TRUE(libExists("orvi.app/1.0.0.0/altered"));
    EXPECT_EQ(mgr.getApp("app")->getVersion(0, true)->getFilesCount(), 1)
        << "the entry is dropped all the same";

    TIntegrityReport repair;
    // A new report keeps its default, which deletes. The configuration has not been saved since
    // the first load, so the same two problems turn up again.
    ASSERT_TRUE(mgr.initConfig(configPath(), &repair));
    EXPECT_EQ(repair.problems.size(), 2u);
    EXPECT_FALSE(libExists("orvi.app/1.0.0.0/altered"));
    TIntegrityReport after;
    ASSERT_TRUE(mgr.initConfig(configPath(), &after));
    ASSERT_EQ(after.problems.size(), 2u) << "the file still lists the entry until it is saved";
    // The same entry was reported as damaged before. Its file was deleted by the previous load, so
    // now it is missing.
    EXPECT_TRUE(after.problems[1].missing);
}

TEST_F(Catalogue, DefaultVersionAfterInstallAndRemoval)
{
    twoVersions(); // 1.10.0.0 and 1.0.0.0 installed, 1.0.0.0 the default
    ASSERT_TRUE(mgr.initConfig(configPath()));
    TOrviApp* app = mgr.getApp("viewer");
    TOrviAppVersion* older = app->getVersion("1.0.0.0", true);
    TOrviAppVersion* newer = app->getVersion("1.10.0.0", true);

    EXPECT_FALSE(app->defaultAfterInstall()) << "two installed versions: the default stays";
    EXPECT_FALSE(app->defaultAfterRemoval()) << "the default is still installed";
    EXPECT_EQ(app->getStartVersion(), older);

    // A version counts as installed while its start file is on disk. Deleting that file is enough
    // to make the default invalid, although the version object is still in the list.
    older->getStartFile()->killLocalFile();
    EXPECT_TRUE(app->defaultAfterRemoval());
    EXPECT_EQ(app->getStartVersion(), newer);

    // Read again: the stored default names a version that has gone, so there is none.
    ASSERT_TRUE(mgr.initConfig(configPath()));
    // The catalogue has been read anew, so the application and version are looked up again instead
    // of reusing the pointers from the first load.
    app = mgr.getApp("viewer");
    newer = app->getVersion("1.10.0.0", true);
    ASSERT_EQ(app->getStartVersion(), nullptr);
    // The two calls split the work: defaultAfterRemoval() replaces a default that has gone but
    // never creates one, while defaultAfterInstall() sets one when a single version is installed.
    // Each returns true only if it changed the default.
    EXPECT_FALSE(app->defaultAfterRemoval()) << "without a default nothing is chosen";
    EXPECT_TRUE(app->defaultAfterInstall()) << "the one installed version";
    EXPECT_EQ(app->getStartVersion(), newer);
    EXPECT_TRUE(mgr.isModified());

    newer->getStartFile()->killLocalFile();
    EXPECT_FALSE(app->defaultAfterInstall());
    EXPECT_FALSE(app->defaultAfterRemoval()) << "nothing installed is left to take over";
}

// With more than one version left, the newest installed one takes over: not the oldest, not a
// neighbour of the one removed.
TEST_F(Catalogue, DefaultAfterRemovingItIsTheNewestVersionLeft)
{
    const struct
    {
        const char* defaultVersion; // also the one removed
        const char* expected;
    } rows[] = {{"2.0.0.0", "3.0.0.0"}, {"3.0.0.0", "2.0.0.0"}, {"1.0.0.0", "3.0.0.0"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.defaultVersion);
        QString body = QString("<app start=\"viewer\" name=\"Просмотр\" remote_dir=\"view\" "
                               "start_version=\"%1\">")
                           .arg(row.defaultVersion);
        // The versions are listed neither upwards nor downwards, so the answer cannot come from
        // the order of the file. Writing them in each round also restores the start file that the
        // round before deleted.
        for (const QString v : {"1.0.0.0", "3.0.0.0", "2.0.0.0"})
            body += "<version value=\"" + v + "\" start_file=\"start.so\"><files>" +
                    file("orvi.viewer/" + v, "start.so", v.toUtf8()) + "</files></version>";
        writeConfig(body + "</app>");
        ASSERT_TRUE(mgr.initConfig(configPath()));
        TOrviApp* app = mgr.getApp("viewer");
        ASSERT_EQ(app->getVersionsCount(true), 3);

        app->getStartVersion()->getStartFile()->killLocalFile();
        EXPECT_TRUE(app->defaultAfterRemoval());
        ASSERT_NE(app->getStartVersion(), nullptr);
        EXPECT_EQ(app->getStartVersion()->getVersion(), QString(row.expected));
    }
}

TEST_F(Catalogue, VersionsWithoutStartFileAndAppsWithoutVersionsAreDropped)
{
    writeConfig(
        "<app start=\"gone\" name=\"Gone\"><version value=\"1.0.0.0\" start_file=\"start.so\"><files>" +
        fileEntry("start.so", "never written") +
        "</files></version></app>"
        "<app start=\"half\" name=\"Half\">"
        "<version value=\"2.0.0.0\" start_file=\"start.so\"><files>" +
        fileEntry("start.so", "missing") +
        "</files></version>"
        "<version value=\"1.0.0.0\" start_file=\"nope\"><files>" +
        file("orvi.half/1.0.0.0", "start.so", "x") +
        "</files></version>"
        "<version value=\"0.9.0.0\" start_file=\"START.SO\"><files>" +
        file("orvi.half/0.9.0.0", "start.so", "y") +
        "</files></version></app>"
        "<app start=\"\" name=\"NoCode\"/><app start=\"nocode\" name=\"\"/>");
    ASSERT_TRUE(mgr.initConfig(configPath()));
    EXPECT_EQ(mgr.getApp("gone"), nullptr);
    TOrviApp* half = mgr.getApp("half");
    ASSERT_NE(half, nullptr);
    ASSERT_EQ(half->getVersionsCount(false), 1);
    EXPECT_EQ(half->getVersion(0, false)->getVersion(), "0.9.0.0") << "start file found ignoring case";
    EXPECT_EQ(mgr.getAppsCount(false), 1);

    // The next save omits everything that was dropped.
    ASSERT_TRUE(mgr.saveConfig(configPath()));
    // A second manager reads the saved file, so the result shows what was written and not what the
    // first one still holds in memory.
    TOrviVersionMgr again;
    ASSERT_TRUE(again.initConfig(configPath()));
    EXPECT_EQ(again.getAppsCount(false), 1);
    EXPECT_EQ(again.getApp("half")->getVersionsCount(false), 1);
}

TEST_F(Catalogue, DefaultVersionAndOrdering)
{
    twoVersions();
    ASSERT_TRUE(mgr.initConfig(configPath()));
    TOrviApp* app = mgr.getApp("viewer");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->getVersion(0, false)->getVersion(), "1.10.0.0") << "newest first";
    EXPECT_EQ(app->getStartVersion()->getVersion(), "1.0.0.0");
    EXPECT_TRUE(app->getVersion("1.0.0.0", true)->isDefault());
    EXPECT_TRUE(mgr.isModified()) << "the file had the old order, so the sort moved a child";

    // A default that is not installed is not honoured.
    TOrviVersionMgr other;
    // The manager above has already loaded this version, so a new one is needed to see the start
    // file gone. The stored start_version then names a version that was dropped, and the other one
    // is not put in its place.
    QFile::remove(libPath() + "/orvi.viewer/1.0.0.0/start.so");
    ASSERT_TRUE(other.initConfig(configPath()));
    EXPECT_EQ(other.getApp("viewer")->getStartVersion(), nullptr);
}

TEST_F(Catalogue, ApplicationsSortByNameIgnoringCaseAndDuplicatesAreKept)
{
    QString body;
    for (const char* name : {"beta", "Alpha", "gamma", "Beta"}) {
        // The length of the text so far serves as a unique code: it is 0 in the first round and
        // grows with each application added. Different codes keep "beta" and "Beta" apart as two
        // applications.
        const QString code = QString("c%1").arg(body.size());
        body += QString("<app start=\"%1\" name=\"%2\"><version value=\"1.0.0.0\" start_file=\"s\"><files>")
                    .arg(code, name) +
                file("orvi." + code + "/1.0.0.0", "s", "x") + "</files></version></app>";
    }
    writeConfig(body);
    ASSERT_TRUE(mgr.initConfig(configPath()));
    QStringList names;
    for (int i = 0; i < mgr.getAppsCount(false); ++i)
        names << mgr.getApp(i, false)->getDisplayName();
    EXPECT_EQ(names, QStringList({"Alpha", "beta", "Beta", "gamma"})) << "equal keys keep their order";
}

TEST_F(Catalogue, IconsAreFoundIgnoringCase)
{
    // The icon attribute is matched against the application's file list without regard to case,
    // but the path uses the spelling of the entry, icon.png, which matters on a case-sensitive
    // file system. A name that is not listed gives a null pointer.
    writeConfig("<app start=\"a\" name=\"A\" app_icon=\"ICON.PNG\" file_icon=\"nothing.ico\"><files>" +
                file("orvi.a", "icon.png", "png") +
                "</files><version value=\"1.0.0.0\" start_file=\"s\"><files>" +
                file("orvi.a/1.0.0.0", "s", "x") + "</files></version></app>");
    ASSERT_TRUE(mgr.initConfig(configPath()));
    TOrviApp* app = mgr.getApp("a");
    ASSERT_NE(app->getAppIcon(), nullptr);
    EXPECT_EQ(app->getAppIcon()->getFullLocalPath(), libPath() + "/orvi.a/icon.png");
    EXPECT_EQ(app->getFileIcon(), nullptr);
}

TEST_F(Catalogue, ConfigurationRoundTripsByteForByte)
{
    const QByteArray whatsNew = "Исправлено: <ошибки> & \"кавычки\"\r\n\tвторая строка";
    // This is the writer's exact layout: attribute order, tabs, CRLF line ends and the position of
    // each list. The versions already run from newest to oldest and all the files exist, otherwise
    // loading would change something and isModified() below would be true.
    const QString text = QString::fromUtf8(
        "<orvi_start_cfg lib_path=\"%1\">\r\n"
        "\t<app start_version=\"2.0.0.1\" start=\"ed\" file_extension=\"orv\" file_description=\"Документ\" "
        "name=\"Редактор\" remote_dir=\"editor\" app_icon=\"app.png\" file_icon=\"doc.png\">\r\n"
        "\t\t<files>\r\n"
        "\t\t\t%2\r\n"
        "\t\t\t%3\r\n"
        "\t\t</files>\r\n"
        "\t\t<version value=\"2.0.0.1\" start_file=\"bin/ed.so\" install_script=\"setup.sh\" "
        "uninstall_script=\"remove.sh\" help_file=\"help.html\">\r\n"
        "\t\t\t<files>\r\n"
        "\t\t\t\t%4\r\n"
        "\t\t\t\t%5\r\n"
        "\t\t\t\t%6\r\n"
        "\t\t\t\t%7\r\n"
        "\t\t\t</files>\r\n"
        "\t\t\t<whatsnew>\r\n"
        "\t\t\t\t<![CDATA[%8]]>\r\n"
        "\t\t\t</whatsnew>\r\n"
        "\t\t</version>\r\n"
        "\t\t<version value=\"1.0.0.0\" start_file=\"ed.so\">\r\n"
        "\t\t\t<files>\r\n"
        "\t\t\t\t%9\r\n"
        "\t\t\t</files>\r\n"
        "\t\t</version>\r\n"
        "\t</app>\r\n"
        "</orvi_start_cfg>\r\n");
    // The first arg() call fills %1 to %7 in one pass, the second %8 and %9. In the escaping, "&"
    // has to be replaced first: done last, it would turn the "&quot;" made from a quotation mark
    // into "&amp;quot;".
    const QString filled =
        text.arg(libPath(), file("orvi.ed", "app.png", "a"), file("orvi.ed", "doc.png", "d"),
                 file("orvi.ed/2.0.0.1", "bin/ed.so", "e"), file("orvi.ed/2.0.0.1", "setup.sh", "s"),
                 file("orvi.ed/2.0.0.1", "remove.sh", "r"), file("orvi.ed/2.0.0.1", "help.html", "h"))
            .arg(QString::fromUtf8(whatsNew)
                     .replace("&", "&amp;")
                     .replace("\"", "&quot;")
                     .replace("<", "&lt;")
                     .replace(">", "&gt;"),
                 // A SHA-256 is kept; readers that do not know it pass over it.
                 file("orvi.ed/1.0.0.0", "ed.so", "1")
                     .replace("/>", " sha256=\"" + QString(64, 'a') + "\"/>"));
    // The UTF-8 byte order mark is part of the format: the reader has to accept it and the writer
    // has to put it back for the bytes to match.
    const QByteArray bytes = "\xEF\xBB\xBF" + filled.toUtf8();
    tree.write("data/starter_config.xml", bytes);

    ASSERT_TRUE(mgr.initConfig(configPath()));
    EXPECT_FALSE(mgr.isModified());
    // An XML parser leaves entities inside CDATA as they are, so the catalogue itself has to undo
    // the escaping to get the plain text, with its CRLF and tab intact.
    EXPECT_EQ(mgr.getApp("ed")->getVersion(0, true)->getWhatsNewText(), QString::fromUtf8(whatsNew));
    EXPECT_EQ(mgr.getApp("ed")->getVersion("1.0.0.0", true)->getFile("ed.so")->getSha256(), QString(64, 'a'));
    ASSERT_TRUE(mgr.saveConfig(tree.path("data/copy.xml")));
    EXPECT_EQ(tree.read("data/copy.xml"), bytes);
}

TEST_F(Catalogue, OnlyInstalledStateIsWritten)
{
    twoVersions();
    ASSERT_TRUE(mgr.initConfig(configPath()));
    // Deleted after the load, while the version is still in the model. The save has to look at the
    // disk again and leave out the version whose start file has gone.
    QFile::remove(libPath() + "/orvi.viewer/1.10.0.0/start.so");
    ASSERT_TRUE(mgr.saveConfig(configPath()));
    const QByteArray saved = tree.read("data/starter_config.xml");
    EXPECT_TRUE(saved.contains("value=\"1.0.0.0\""));
    EXPECT_FALSE(saved.contains("1.10.0.0"));
    // A hexadecimal escape runs on for as long as hexadecimal digits follow, so it matters that
    // "<" comes right after \xBF here.
    EXPECT_TRUE(saved.startsWith("\xEF\xBB\xBF<orvi_start_cfg lib_path="));
}

TEST_F(Catalogue, AnyRootNameIsReadAndWrittenAsTheStandardOne)
{
    // The root element's name is not checked on reading, only its lib_path is needed. Saving gives
    // it the standard name.
    tree.write("data/starter_config.xml", "<something lib_path=\"" + libPath().toUtf8() +
                                              "\"><app start=\"a\" name=\"A\"><version value=\"1.0.0.0\" "
                                              "start_file=\"s\"><files>" +
                                              file("orvi.a/1.0.0.0", "s", "x").toUtf8() +
                                              "</files></version></app></something>");
    ASSERT_TRUE(mgr.initConfig(configPath()));
    EXPECT_EQ(mgr.getAppsCount(true), 1);
    ASSERT_TRUE(mgr.saveConfig(configPath()));
    EXPECT_TRUE(tree.read("data/starter_config.xml").contains("<orvi_start_cfg lib_path"));
}

TEST_F(Catalogue, SaveFailureKeepsThePreviousFile)
{
    twoVersions();
    ASSERT_TRUE(mgr.initConfig(configPath()));
    // A save does not create missing parent folders.
    EXPECT_FALSE(mgr.saveConfig(tree.path("no/such/dir/starter_config.xml")));
    const QByteArray before = tree.read("data/starter_config.xml");
    // The configuration file itself stays writable; only creating or renaming entries in its
    // folder is forbidden. An overwrite in place would therefore succeed, and the expected failure
    // shows that a save goes through a new file in the same folder.
    ASSERT_TRUE(QFile::setPermissions(tree.path("data"), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    if (::geteuid() != 0) // root writes anyway
        EXPECT_FALSE(mgr.saveConfig(configPath()));
    // Write permission returns before the last check, so that the folder can be cleaned up
    // whatever the outcome.
    QFile::setPermissions(tree.path("data"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (::geteuid() != 0)
        EXPECT_EQ(tree.read("data/starter_config.xml"), before);
}

TEST_F(Catalogue, SaveOnAFullDiskKeepsThePreviousFile)
{
    SmallTmpfs disk;
    ORVI_SKIP_UNLESS_MOUNTED(disk);
    twoVersions();
    const QByteArray previous = tree.read("data/starter_config.xml");
    ASSERT_LT(previous.size(), 16 * 1024) << "a usual, small catalogue";
    const QString path = disk.write("starter_config.xml", previous);
    // Loaded before the disk is filled. The library stays in the ordinary temporary tree, so only
    // the configuration runs out of space.
    ASSERT_TRUE(mgr.initConfig(path));
    // The sort during loading changed the order of the versions, so a save that did go through
    // would write different bytes, and the comparison below would notice it.
    ASSERT_TRUE(mgr.isModified());
    ASSERT_TRUE(disk.fill());

    EXPECT_FALSE(mgr.saveConfig(path));
    EXPECT_EQ(disk.read("starter_config.xml"), previous);
    // (No digest cache either: start files, the only files here, are read at every start.)
    EXPECT_EQ(disk.files(), (QStringList{".filler", "starter_config.xml"}))
        << "no temporary file is left behind";
}

TEST_F(Catalogue, HostileNamesNeverReachOutsideTheLibraryFolder)
{
    // Canaries outside lib/ whose content does not match: a check would delete them.
    tree.write("x", "canary");
    tree.write("b", "canary");
    tree.write("outside/orvi.a/1.0.0.0/s", "canary");
    const QString wrongHash = md5("other");
    QString body = "<app start=\"a\" name=\"A\"><version value=\"1.0.0.0\" start_file=\"s\"><files>" +
                   file("orvi.a/1.0.0.0", "s", "x");
    // Size 6 is the length of "canary", so the size would match and the digest alone would condemn
    // the file, if a check ever got as far as reading it.
    for (const char* bad : {"../../../x", "a/../../../../b", "C:x", "/etc/passwd", "\\..\\..\\x"})
        body += QString("<file name=\"%1\" size=\"6\" hash=\"%2\"/>").arg(bad, wrongHash);
    body += "</files></version></app>";
    for (const char* badCode : {"..", "../outside/orvi.a", "a/b"})
        body += QString("<app start=\"%1\" name=\"B\"><version value=\"1.0.0.0\" start_file=\"s\"><files>"
                        "<file name=\"s\" size=\"6\" hash=\"%2\"/></files></version></app>")
                    .arg(badCode, wrongHash);
    body += QString("<app start=\"c\" name=\"C\"><version value=\"../../..\" start_file=\"x\"><files>"
                    "<file name=\"x\" size=\"6\" hash=\"%1\"/></files></version></app>")
                .arg(wrongHash);
    writeConfig(body);

    ASSERT_TRUE(mgr.initConfig(configPath()));
    EXPECT_EQ(tree.read("x"), "canary");
    EXPECT_EQ(tree.read("b"), "canary");
    EXPECT_EQ(tree.read("outside/orvi.a/1.0.0.0/s"), "canary");
    // The applications with a path in their code are dropped, and so is "c", whose one version has
    // a path for its number. "a" stays, with only the entry "s" out of the six listed.
    EXPECT_EQ(mgr.getAppsCount(false), 1);
    EXPECT_EQ(mgr.getApp("a")->getVersion(0, false)->getFilesCount(), 1);
}

TEST_F(Catalogue, SymbolicLinkOutOfTheLibraryIsNotFollowedForDeletion)
{
    tree.write("elsewhere/s", "canary");
    QDir().mkpath(libPath());
    // The first argument is the target, the second the link. The library folder has to exist
    // before a link can be made in it.
    ASSERT_TRUE(QFile::link(tree.path("elsewhere"), libPath() + "/orvi.a"));
    writeConfig(QString("<app start=\"a\" name=\"A\"><version value=\"1.0.0.0\" start_file=\"s\"><files>"
                        "<file name=\"s\" size=\"6\" hash=\"%1\"/></files></version></app>")
                    .arg(md5("other")));
    // The digest does not match, so a check that went through the link would delete the canary.
    // Loading still succeeds, but the application is dropped because its start file does not count
    // as installed.
    ASSERT_TRUE(mgr.initConfig(configPath()));
    EXPECT_EQ(tree.read("elsewhere/s"), "canary");
    EXPECT_EQ(mgr.getAppsCount(false), 0);
}

TEST_F(Catalogue, Packages)
{
    // The contents are 1, 2, 3 and 4 bytes long, so the total of 10 checked below is right only if
    // each file is counted once.
    writeConfig("<app start=\"a\" name=\"A\" remote_dir=\"apps1\"><files>" + file("orvi.a", "icon.png", "i") +
                "</files>"
                "<version value=\"2.1.0.5\" start_file=\"s\"><files>" +
                file("orvi.a/2.1.0.5", "s", "xx") + file("orvi.a/2.1.0.5", "t", "yyy") +
                "</files></version>"
                "<version value=\"1.0.0.0\" start_file=\"s\"><files>" +
                file("orvi.a/1.0.0.0", "s", "zzzz") + "</files></version></app>");
    ASSERT_TRUE(mgr.initConfig(configPath()));
    // A newer version known from the server but not installed.
    ASSERT_TRUE(mgr.initWebConfig("<r><app start=\"a\" name=\"A\" remote_dir=\"apps1\">"
                                  "<version value=\"3.0.0.0\" start_file=\"s\"><files>" +
                                  CatalogueFixture::fileEntry("s", "new") + "</files></version></app></r>"));
    TOrviApp* app = mgr.getApp("a");

    auto install = app->createInstallPackage();
    ASSERT_EQ(install->getVersions().size(), 1u);
    EXPECT_EQ(install->getVersions()[0]->getVersion(), "3.0.0.0");
    ASSERT_EQ(install->getFiles().size(), 2u);
    EXPECT_EQ(install->getFiles()[0]->getName(), "icon.png");
    // Remote paths use backslashes and consist of remote_dir, version and file name, without the
    // "orvi." prefix of local folders. Files of the application itself have no version part.
    EXPECT_EQ(install->getFiles()[1]->getFullRemotePath(), "apps1\\3.0.0.0\\s");

    // A first install of an older version brings the application's own files too.
    auto older = app->createInstallPackage(app->getVersion("1.0.0.0", false));
    ASSERT_EQ(older->getVersions().size(), 1u);
    EXPECT_EQ(older->getVersions()[0]->getVersion(), "1.0.0.0");
    ASSERT_EQ(older->getFiles().size(), 2u);
    EXPECT_EQ(older->getFiles()[0]->getName(), "icon.png");
    EXPECT_EQ(older->getFiles()[1]->getFullRemotePath(), "apps1\\1.0.0.0\\s");
    TOrviApp other(&mgr);
    EXPECT_EQ(other.createInstallPackage(app->getVersion(0, false)), nullptr)
        << "another application's version";

    auto uninstall = app->createUninstallPackage();
    ASSERT_EQ(uninstall->getVersions().size(), 2u);
    EXPECT_EQ(uninstall->getVersions()[0]->getVersion(), "2.1.0.5");
    EXPECT_EQ(uninstall->getVersions()[1]->getVersion(), "1.0.0.0");
    EXPECT_EQ(uninstall->getFiles().size(), 4u);
    EXPECT_EQ(uninstall->getTotalFilesSize(), 1 + 2 + 3 + 4);

    TOrviAppVersion* v = app->getVersion("2.1.0.5", true);
    auto removeOne = v->createUninstallPackage();
    ASSERT_EQ(removeOne->getFiles().size(), 2u) << "never the application's own files";
    EXPECT_EQ(removeOne->getFiles()[0]->getFullRemotePath(), "apps1\\2.1.0.5\\s");
    EXPECT_EQ(removeOne->getApp(), app);
    EXPECT_EQ(app->getFile(0)->getFullRemotePath(), "apps1\\icon.png");
}

} // namespace
