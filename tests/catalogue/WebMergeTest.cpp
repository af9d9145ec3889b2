/*
 * Checks what merging a server's catalogue document does to the catalogue in memory and to the
 * installed files on disk. SetUp() loads one installed application from the local config, and a
 * test then builds an XML string with the helpers and passes it to initWebConfig(). The return
 * value, isModified(), the entries and the library folder show what the merge did. The local
 * config has to be loaded first, because the merge compares the document with the entries already
 * there. A merge that fails part way keeps what it had changed by then, so a test needing a clean
 * start loads a second manager from configPath().
 */
#include "CatalogueFixture.h"
#include "catalogue/OrviVersionMgr.h"

#include <gtest/gtest.h>

namespace {

// A local catalogue with application "ed" installed in 1.0.0.0 (files start.so and data.bin).
class WebMerge : public ::testing::Test, public CatalogueFixture
{
protected:
    // Holds the merged state in memory, while the files it speaks of lie in the fixture's tree. A
    // second manager loaded from the same config therefore sees the same files but none of this
    // one's unsaved changes.
    TOrviVersionMgr mgr;

    void SetUp() override
    {
        writeConfig("<app start=\"ed\" name=\"Editor\" remote_dir=\"editor\" start_version=\"1.0.0.0\">"
                    "<version value=\"1.0.0.0\" start_file=\"start.so\"><files>" +
                    file("orvi.ed/1.0.0.0", "start.so", "lib") + file("orvi.ed/1.0.0.0", "data.bin", "data") +
                    "</files></version></app>");
        // A fatal failure here keeps gtest from running the test body. Where a test calls SetUp()
        // itself, it only returns from SetUp(), and the test goes on.
        ASSERT_TRUE(mgr.initConfig(configPath()));
        ASSERT_FALSE(mgr.isModified());
    }

    // The fixed start code "ed" makes the element merge into the installed application instead of
    // adding another. `versions` is put in as it is, so it must already be well-formed XML.
    static QString edApp(const QString& versions, const QString& attrs = "remote_dir=\"editor\"")
    {
        return "<app start=\"ed\" name=\"Editor\" " + attrs + ">" + versions + "</app>";
    }

    // The start file is fixed to start.so, so `files` has to list an entry of that name for the
    // merge to succeed. `extra` follows a closing quote directly and must begin with a space.
    static QString version(const QString& value, const QString& files, const QString& extra = QString())
    {
        return "<version value=\"" + value + "\" start_file=\"start.so\"" + extra + "><files>" + files +
               "</files></version>";
    }

    static QString sameFiles() { return fileEntry("start.so", "lib") + fileEntry("data.bin", "data"); }
};

TEST_F(WebMerge, TheSameDocumentTwiceChangesNothing)
{
    const QString web =
        "<apps mgr_version=\"2.2.13.2\">" + edApp(version("1.0.0.0", sameFiles())) + "</apps>";
    // The second pass merges into entries the first one has already touched, which would show a
    // merge that leaves its own result looking changed.
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(mgr.initWebConfig(web)) << pass;
        EXPECT_FALSE(mgr.isModified()) << pass;
        EXPECT_TRUE(libExists("orvi.ed/1.0.0.0/data.bin")) << pass;
        EXPECT_TRUE(mgr.getApp("ed")->getVersion(0, false)->isInstalled());
    }
    // The root's mgr_version is taken over although isModified() stays false: it is not counted as
    // a change of the catalogue.
    EXPECT_EQ(mgr.mgrVersion(), "2.2.13.2");
    EXPECT_FALSE(mgr.updatesExist("2.2.13.2"));
    EXPECT_TRUE(mgr.updatesExist("2.2.12.9"));
}

TEST_F(WebMerge, ChangedEntriesDeleteTheLocalFile)
{
    // Entries are compared as text. The contents "data" are 4 bytes long, yet size "04" counts as
    // a change just as "5" does, and so does the right hash in lower case. With DATA.BIN the
    // document no longer lists data.bin, so the local file goes as well.
    struct Case
    {
        const char* what;
        QString dataEntry;
        bool deleted;
    } cases[] = {
        {"hash differs in letter case only",
         QString("<file name=\"data.bin\" size=\"4\" hash=\"%1\"/>").arg(md5("data").toLower()), true},
        {"size differs", QString("<file name=\"data.bin\" size=\"5\" hash=\"%1\"/>").arg(md5("data")), true},
        {"size written differently",
         QString("<file name=\"data.bin\" size=\"04\" hash=\"%1\"/>").arg(md5("data")), true},
        {"name differs in case", QString("<file name=\"DATA.BIN\" size=\"4\" hash=\"%1\"/>").arg(md5("data")),
         true},
        {"unchanged", fileEntry("data.bin", "data"), false},
    };
    for (const Case& c : cases) {
        SetUp(); // a fresh install for each row
        // A manager of its own for each row, so that entries changed by an earlier row cannot
        // influence this one.
        TOrviVersionMgr local;
        ASSERT_TRUE(local.initConfig(configPath()));
        ASSERT_TRUE(local.initWebConfig(
            "<r>" + edApp(version("1.0.0.0", fileEntry("start.so", "lib") + c.dataEntry)) + "</r>"))
            << c.what;
        EXPECT_EQ(!libExists("orvi.ed/1.0.0.0/data.bin"), c.deleted) << c.what;
        EXPECT_EQ(local.isModified(), c.deleted) << c.what;
        // Losing one of its two files is enough to take the version out of the installed count: 1
        // becomes 0, even though start.so stays.
        EXPECT_EQ(local.getApp("ed")->getVersionsCount(true), c.deleted ? 0 : 1) << c.what;
        EXPECT_TRUE(libExists("orvi.ed/1.0.0.0/start.so")) << c.what;
    }
}

TEST_F(WebMerge, AnAddedFileMakesTheVersionNotInstalled)
{
    ASSERT_TRUE(mgr.initWebConfig("<r>" + edApp(version("1.0.0.0", sameFiles() + fileEntry("new.bin", "n"))) +
                                  "</r>"));
    TOrviApp* app = mgr.getApp("ed");
    EXPECT_TRUE(mgr.isModified());
    // The new entry joins the two known ones at once, without its file being on disk. That missing
    // file is what makes the version, and with it the application, count as not installed.
    EXPECT_EQ(app->getVersion(0, false)->getFilesCount(), 3);
    EXPECT_FALSE(app->isInstalled());
    EXPECT_TRUE(libExists("orvi.ed/1.0.0.0/data.bin")) << "nothing is deleted for an added file";
    EXPECT_EQ(mgr.getAppsCount(true), 0);
    EXPECT_FALSE(mgr.updatesExist(QString())) << "only installed applications count";
}

TEST_F(WebMerge, AVersionAndAnApplicationAreAdded)
{
    const QString web =
        "<r mgr_version=\"1.0.0.0\">" +
        edApp(version("1.0.0.0", sameFiles()) +
              version("1.1.0.0", fileEntry("start.so", "newer") + fileEntry("setup.sh", "#!"),
                      " install_script=\"SETUP.SH\" help_file=\"none\"") +
              "<version value=\"1.1.0.0\" start_file=\"other\"/>") // a repeated number merges into the first
        + "<app start=\"zz\" name=\"Alpha\" remote_dir=\"zz\" file_extension=\"zzd\" app_icon=\"i.png\">"
          "<files>" +
        fileEntry("i.png", "i") + "</files>" + version("0.1.0.0", fileEntry("start.so", "z")) + "</app></r>";
    EXPECT_FALSE(mgr.initWebConfig(web)) << "the repeated version names a start file that does not exist";

    // The failed merge has already changed `mgr`, so the corrected document goes into a manager
    // freshly loaded from the local config.
    TOrviVersionMgr fresh;
    ASSERT_TRUE(fresh.initConfig(configPath()));
    QString fixed = web;
    fixed.replace("<version value=\"1.1.0.0\" start_file=\"other\"/>", "");
    ASSERT_TRUE(fresh.initWebConfig(fixed));
    TOrviApp* ed = fresh.getApp("ed");
    ASSERT_EQ(ed->getVersionsCount(false), 2);
    TOrviAppVersion* newest = ed->getVersion(0, false);
    EXPECT_EQ(newest->getVersion(), "1.1.0.0");
    EXPECT_FALSE(newest->isInstalled());
    ASSERT_NE(newest->getInstallScript(), nullptr);
    // The script attribute is matched to the listed files regardless of letter case: "SETUP.SH"
    // finds setup.sh.
    EXPECT_EQ(newest->getInstallScript()->getName(), "setup.sh");
    // A help file that is not among the listed files gives null and lets the merge succeed, unlike
    // a start file that is not listed.
    EXPECT_EQ(newest->getHelpFile(), nullptr);
    EXPECT_TRUE(ed->hasNewVersion());
    EXPECT_TRUE(fresh.updatesExist("1.0.0.0"));
    EXPECT_EQ(ed->getStartVersion()->getVersion(), "1.0.0.0") << "the default stays a local choice";

    ASSERT_EQ(fresh.getAppsCount(false), 2);
    EXPECT_EQ(fresh.getApp(0, false)->getStartCode(), "zz") << "sorted by name: Alpha first";
    EXPECT_EQ(fresh.getApp("zz")->getAppIcon()->getName(), "i.png");
    EXPECT_EQ(fresh.getApp("zz")->getFileExtension(), "zzd");
    EXPECT_EQ(fresh.getAppsCount(true), 1);

    // Saving writes installed state only.
    ASSERT_TRUE(fresh.saveConfig(configPath()));
    const QByteArray saved = tree.read("data/starter_config.xml");
    EXPECT_FALSE(saved.contains("zz"));
    EXPECT_FALSE(saved.contains("1.1.0.0"));
}

TEST_F(WebMerge, MissingRequiredValueStopsTheMergeWithoutRollback)
{
    // Applications are merged in document order. "first" is complete and stays, "ed" fails at its
    // missing remote_dir after its name was taken, and "later" is not reached.
    const QString web = "<r>"
                        "<app start=\"first\" name=\"First\" remote_dir=\"f\">" +
                        version("1.0.0.0", fileEntry("start.so", "f")) +
                        "</app>"
                        "<app start=\"ed\" name=\"Renamed\">" + // no remote_dir
                        version("1.0.0.0", sameFiles()) +
                        "</app>"
                        "<app start=\"later\" name=\"Later\" remote_dir=\"l\">" +
                        version("1.0.0.0", fileEntry("start.so", "l")) + "</app></r>";
    EXPECT_FALSE(mgr.initWebConfig(web));
    EXPECT_NE(mgr.getApp("first"), nullptr);
    EXPECT_EQ(mgr.getApp("later"), nullptr);
    EXPECT_EQ(mgr.getApp("ed")->getDisplayName(), "Renamed") << "fields already overwritten stay";
    EXPECT_EQ(mgr.getApp("ed")->getRemoteDir(), QString());
}

TEST_F(WebMerge, KnownVersionWhoseStartFileIsNotListedFailsAndKeepsItsHelpFile)
{
    ASSERT_TRUE(mgr.initWebConfig("<r>" + edApp(version("1.0.0.0", sameFiles(), " help_file=\"data.bin\"")) +
                                  "</r>"));
    // The pointer is used again after the second merge: a known version is updated in place, not
    // replaced by a new object.
    TOrviAppVersion* v = mgr.getApp("ed")->getVersion("1.0.0.0", true);
    ASSERT_NE(v, nullptr);
    ASSERT_NE(v->getHelpFile(), nullptr);

    EXPECT_FALSE(mgr.initWebConfig("<r>" +
                                   edApp("<version value=\"1.0.0.0\" start_file=\"gone.so\" "
                                         "help_file=\"start.so\"><files>" +
                                         sameFiles() + "</files></version>") +
                                   "</r>"));
    // The old start file is given up before the new one is looked up, so a failed lookup leaves
    // null here and not the earlier start.so.
    EXPECT_EQ(v->getStartFile(), nullptr);
    ASSERT_NE(v->getHelpFile(), nullptr);
    EXPECT_EQ(v->getHelpFile()->getName(), "data.bin") << "the help file is taken only after the start file";
    EXPECT_TRUE(v->isInstalled()) << "its files are all there; the launcher must cope";
}

TEST_F(WebMerge, FailingFileEntryStaysNameless)
{
    EXPECT_FALSE(
        mgr.initWebConfig("<r>" + edApp(version("1.0.0.0", sameFiles() + "<file size=\"3\"/>")) + "</r>"));
    TOrviAppVersion* v = mgr.getApp("ed")->getVersion(0, false);
    // The entry is added before its attributes are read, so the one that fails for want of a name
    // remains as the third.
    ASSERT_EQ(v->getFilesCount(), 3);
    EXPECT_EQ(v->getFile(2)->getName(), QString());
    EXPECT_EQ(v->getFile(QString()), nullptr) << "a nameless entry is never found by name";
    // A later, correct document still merges.
    EXPECT_TRUE(mgr.initWebConfig("<r>" + edApp(version("1.0.0.0", sameFiles())) + "</r>"));
}

TEST_F(WebMerge, BrokenDocumentLeavesTheCatalogueAlone)
{
    // An empty text, an unclosed root, a wrongly nested tag and plain text: each has to be turned
    // down before the first entry is changed.
    for (const char* bad : {"", "<r>", "<r><app start=\"x\"></r>", "not xml at all"})
        EXPECT_FALSE(mgr.initWebConfig(bad)) << bad;
    EXPECT_EQ(mgr.getAppsCount(false), 1);
    EXPECT_FALSE(mgr.isModified());
}

TEST_F(WebMerge, AnHtmlPageIsNoCatalogue)
{
    // Gives the catalogue a known manager version first, so that a page taken for a catalogue
    // would show by overwriting it.
    ASSERT_TRUE(mgr.initWebConfig("<apps mgr_version=\"2.2.13.2\"/>"));
    // Error pages that proxies, captive portals and web servers answer with status 200.
    const char* const pages[] = {
        "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
        "<center><h1>502 Bad Gateway</h1></center>\r\n<hr/><center>nginx</center>\r\n</body>\r\n</html>\r\n",
        "<!DOCTYPE html>\n<html lang=\"ru\"><head><title>Вход в сеть</title></head>"
        "<body><p>Войдите, чтобы продолжить</p></body></html>",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>Maintenance</p></body></html>",
        "<HTML><BODY mgr_version=\"9.9.9.9\">Not Found</BODY></HTML>",
    };
    // The pages with closed tags are well-formed XML, so it is the root's name that has to rule
    // them out. The last one shows that the name is compared regardless of letter case.
    for (const char* page : pages) {
        EXPECT_FALSE(mgr.initWebConfig(page)) << page;
        EXPECT_EQ(mgr.mgrVersion(), "2.2.13.2") << page;
    }
    EXPECT_EQ(mgr.getAppsCount(false), 1);
    EXPECT_FALSE(mgr.isModified());
    // Any other root name is a catalogue.
    EXPECT_TRUE(mgr.initWebConfig("<catalogue mgr_version=\"2.2.14.0\"/>"));
    EXPECT_EQ(mgr.mgrVersion(), "2.2.14.0");
}

TEST_F(WebMerge, HostileNamesFailTheMergeAndTouchNothingOutside)
{
    // Written beside the library folder, so a file name that climbs out of that folder would have
    // something to overwrite or delete.
    tree.write("canary", "canary");
    // Each name is tried in the three places that become part of a path on disk: a file's name, an
    // application's start code and a version number.
    for (const char* bad : {"../../../canary", "/etc/passwd", "a/../../b", "C:x", "..\\..\\canary"}) {
        EXPECT_FALSE(mgr.initWebConfig("<r>" + edApp(version("2.0.0.0", fileEntry(bad, "x"))) + "</r>"))
            << bad;
        EXPECT_FALSE(mgr.initWebConfig("<r><app start=\"" + QString(bad) + "\" name=\"N\" remote_dir=\"r\">" +
                                       version("1.0.0.0", fileEntry("start.so", "x")) + "</app></r>"))
            << bad;
        EXPECT_FALSE(mgr.initWebConfig("<r>" + edApp(version(bad, fileEntry("start.so", "x"))) + "</r>"))
            << bad;
    }
    EXPECT_EQ(tree.read("canary"), "canary");
    EXPECT_TRUE(libExists("orvi.ed/1.0.0.0/start.so"));
    EXPECT_EQ(mgr.getAppsCount(false), 1);
}

TEST_F(WebMerge, EntriesThatTakeOnePlaceOnDiskFailTheMerge)
{
    const struct
    {
        const char* what;
        QString app;
    } cases[] = {
        {"one path with both separators",
         edApp(version("2.0.0.0",
                       fileEntry("start.so", "x") + fileEntry("x/y.dat", "1") + fileEntry("x\\y.dat", "2")))},
        {"one name twice",
         edApp(version("2.0.0.0", fileEntry("start.so", "x") + fileEntry("start.so", "y")))},
        {"names that differ in case only",
         edApp(version("2.0.0.0", fileEntry("start.so", "x") + fileEntry("START.SO", "y")))},
        {"an application file inside a version folder",
         "<app start=\"ed\" name=\"Editor\" remote_dir=\"editor\"><files>" +
             fileEntry("1.0.0.0/start.so", "x") + "</files>" +
             version("2.0.0.0", fileEntry("start.so", "x")) + "</app>"},
        {"an application file where a version folder goes",
         "<app start=\"ed\" name=\"Editor\" remote_dir=\"editor\"><files>" + fileEntry("3.0.0.0", "x") +
             "</files>" + version("2.0.0.0", fileEntry("start.so", "x")) + "</app>"},
    };
    // All rows go through one manager, so each merge also runs on whatever the failed ones before
    // it left in memory.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(mgr.initWebConfig("<r>" + c.app + "</r>"));
        EXPECT_TRUE(libExists("orvi.ed/1.0.0.0/start.so")) << "nothing installed is touched";
    }
    // A folder of the application's own that is no version folder is fine.
    EXPECT_TRUE(mgr.initWebConfig("<r><app start=\"ed\" name=\"Editor\" remote_dir=\"editor\"><files>" +
                                  fileEntry("icons/app.png", "x") + "</files>" +
                                  version("1.0.0.0", sameFiles()) + "</app></r>"));
}

} // namespace
