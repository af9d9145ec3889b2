/*
 * Tests the update server from both ends: the scan that turns a publish folder into a catalogue,
 * the HTTPS answers, and the launcher code that downloads, verifies and merges them. PublishTree
 * lays out the folder, PublishTest holds one, ServedTest adds a server inside this process, and
 * two further fixtures change that server's deadlines or let it sign. Ordinary requests go through
 * httplib or TDownloadThread, while RawConnection and IdleConnection work on bare sockets to send
 * half a request, trickle bytes or stay silent. Other tests start the server program and judge it
 * by exit code and output. The server writes its log apart from the answers, so a test flushes the
 * log or stops the server before reading it.
 */
#include "UpdateServer.h"

#include "PublishFolder.h"
#include "catalogue/OrviVersionMgr.h"
#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "fixtures/HttpsTestServer.h"
#include "fixtures/NetTestSupport.h"
#include "fixtures/QtPrinting.h"
#include "installer/CatalogueRefresh.h"
#include "net/CatalogueSignature.h"
#include "net/Download.h"
#include "net/Wait.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Gives the digest in the catalogue's form, upper-case hex, and an empty string for empty content,
// because a file of size 0 such as empty.dat is listed without a hash.
QString md5(const QByteArray& bytes)
{
    return bytes.isEmpty() ? QString()
                           : QString::fromLatin1(
                                 QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toUpper());
}

// A publish folder with two applications: "calc" with its own files and three versions, and
// "notes" without any version.
class PublishTree
{
public:
    // Public because some tests also write beside the `pub` folder, for example the targets of
    // links that lead out of it.
    NetTestEnvironment env;

    PublishTree() { layOut(); }

    QString root() const { return env.tree.path("pub"); }
    void put(const QString& relative, const QByteArray& bytes) const
    {
        env.tree.write("pub/" + relative, bytes);
    }
    QByteArray content(const QString& relative) const { return env.tree.read("pub/" + relative); }

    void layOut()
    {
        put("launcher.xml", "<launcher mgr_version=\"2.2.14.0\"/>");
        // The name holds escaped `&`, `<`, `>` and quotes, so a scan that forgot to escape them
        // again when writing the catalogue would give broken XML or another name.
        put("apps/calc/app.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<app start=\"calc\" name=\"Калькулятор &amp; &quot;Ко&quot; &lt;1&gt;\" "
                                 "file_extension=\"clc\" file_description=\"Документ калькулятора\" "
                                 "app_icon=\"icons/app.png\" file_icon=\"icons/doc.png\"/>");
        put("apps/calc/icons/app.png", "PNG app icon");
        put("apps/calc/icons/doc.png", "PNG doc icon");
        put("apps/calc/readme.txt", "read me");
        put("apps/calc/1.0.0.1/version.xml",
            "<version start_file=\"calc.so\" help_file=\"help.pdf\" "
            "install_script=\"install.sh\">\n"
            "  <whatsnew>Первая версия:\n- теги &lt;b&gt; &amp; \"кавычки\"</whatsnew>\n"
            "</version>");
        put("apps/calc/1.0.0.1/calc.so", "ELF library 1");
        put("apps/calc/1.0.0.1/help.pdf", "%PDF help");
        put("apps/calc/1.0.0.1/install.sh", "#!/bin/sh\n");
        put("apps/calc/1.0.0.1/data/table.bin", QByteArray(70000, '\x07'));
        put("apps/calc/1.0.0.1/empty.dat", "");
        put("apps/calc/1.0.0.2/version.xml", "<version start_file=\"calc.so\"/>");
        put("apps/calc/1.0.0.2/calc.so", "ELF library 2");
        put("apps/calc/1.0.0.10/version.xml",
            "<version start_file=\"calc.so\"><whatsnew>  Десятая  </whatsnew></version>");
        put("apps/calc/1.0.0.10/calc.so", "ELF library 10");
        put("apps/notes/app.xml", "<app start=\"notes\" name=\"Заметки\"/>");
        // This entry and the `.git` folder below have names that start with a dot. The scan must
        // pass over them without publishing them and without a warning.
        put("apps/.hidden/app.xml", "<app start=\"hidden\" name=\"Hidden\"/>");
        put("apps/calc/.git/config", "not published");
    }

    // The catalogue of the folder as the launcher sees it after merging it.
    std::unique_ptr<TOrviVersionMgr> merged(TPublishedCatalogue* scan = nullptr)
    {
        // A new folder object for each call computes its digests from the files as they are now
        // and not from an earlier scan.
        TPublishFolder folder(root());
        const TPublishedCatalogue catalogue = folder.Scan();
        if (scan)
            *scan = catalogue;
        auto mgr = std::make_unique<TOrviVersionMgr>();
        // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and
        // cannot stand in a function that has to return one.
        EXPECT_TRUE(mgr->initWebConfig(TPublishFolder::CatalogueXml(catalogue)));
        return mgr;
    }

    // Size and digest are computed from the file on disk at the time of the call, so the tests
    // need no fixed numbers for them.
    void expectFile(TOrviXMLBaseNode* node, const QString& name, const QString& relative) const
    {
        SCOPED_TRACE(name.toStdString());
        TOrviFile* file = node->getFile(name);
        // A failure here leaves this helper only; the calling test goes on with its next check.
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->getName(), name);
        const QByteArray bytes = content(relative);
        EXPECT_EQ(file->getSize(), bytes.size());
        EXPECT_EQ(file->getHash(), md5(bytes));
    }
};

class PublishTest : public ::testing::Test
{
protected:
    PublishTree pub;
    // Refers into `pub`, so `pub` has to be declared before it: members are initialised in the
    // order of their declaration.
    NetTestEnvironment& env = pub.env;

    QString root() const { return pub.root(); }
    void put(const QString& relative, const QByteArray& bytes) const { pub.put(relative, bytes); }
};

} // namespace

TEST_F(PublishTest, CatalogueOfThePublishFolderMergesIntoTheLaunchersCatalogue)
{
    TPublishedCatalogue scan;
    auto mgr = pub.merged(&scan);
    EXPECT_EQ(scan.warnings, QStringList());
    EXPECT_EQ(mgr->mgrVersion(), "2.2.14.0");
    // `calc` and `notes`; the folder `.hidden` is not counted.
    ASSERT_EQ(mgr->getAppsCount(false), 2);

    TOrviApp* calc = mgr->getApp("calc");
    ASSERT_NE(calc, nullptr);
    EXPECT_EQ(calc->getDisplayName(), "Калькулятор & \"Ко\" <1>");
    EXPECT_EQ(calc->getRemoteDir(), "calc");
    EXPECT_EQ(calc->getFileExtension(), "clc");
    EXPECT_EQ(calc->getFileDescription(), "Документ калькулятора");
    ASSERT_NE(calc->getAppIcon(), nullptr);
    EXPECT_EQ(calc->getAppIcon()->getName(), "icons/app.png");
    ASSERT_NE(calc->getFileIcon(), nullptr);
    EXPECT_EQ(calc->getFileIcon()->getName(), "icons/doc.png");
    // The two icons and readme.txt. app.xml describes the application and is not one of its files,
    // and the files of the versions are counted with their version.
    EXPECT_EQ(calc->getFilesCount(), 3);
    pub.expectFile(calc, "icons/app.png", "apps/calc/icons/app.png");
    pub.expectFile(calc, "readme.txt", "apps/calc/readme.txt");

    ASSERT_EQ(calc->getVersionsCount(false), 3);
    EXPECT_EQ(calc->getVersion(0, false)->getVersion(), "1.0.0.10");
    EXPECT_EQ(calc->getVersion(1, false)->getVersion(), "1.0.0.2");
    EXPECT_EQ(calc->getVersion(2, false)->getVersion(), "1.0.0.1");
    EXPECT_EQ(calc->getVersion(0, false)->getWhatsNewText(), "Десятая");

    TOrviAppVersion* first = calc->getVersion("1.0.0.1", false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getFilesCount(), 5);
    for (const QString name : {"calc.so", "help.pdf", "install.sh", "data/table.bin", "empty.dat"})
        pub.expectFile(first, name, "apps/calc/1.0.0.1/" + name);
    ASSERT_NE(first->getStartFile(), nullptr);
    EXPECT_EQ(first->getStartFile()->getName(), "calc.so");
    ASSERT_NE(first->getHelpFile(), nullptr);
    EXPECT_EQ(first->getHelpFile()->getName(), "help.pdf");
    ASSERT_NE(first->getInstallScript(), nullptr);
    EXPECT_EQ(first->getUninstallScript(), nullptr);
    EXPECT_EQ(first->getWhatsNewText(), "Первая версия:\n- теги <b> & \"кавычки\"");
    // Backslashes join application, version and file name, while a separator inside the file name
    // stays a slash. Download URLs are built from this mixed form.
    EXPECT_EQ(first->getFile("data/table.bin")->getFullRemotePath(), "calc\\1.0.0.1\\data/table.bin");

    TOrviApp* notes = mgr->getApp("notes");
    ASSERT_NE(notes, nullptr);
    // An application without any version is still listed.
    EXPECT_EQ(notes->getVersionsCount(false), 0);
    EXPECT_EQ(mgr->getApp("hidden"), nullptr);

    // Merging the same catalogue again changes nothing and still succeeds.
    TPublishFolder folder(root());
    EXPECT_TRUE(mgr->initWebConfig(TPublishFolder::CatalogueXml(folder.Scan())));
    // `calc` was fetched before the second merge, so this also relies on the merge keeping the
    // existing objects instead of building new ones.
    EXPECT_EQ(calc->getVersionsCount(false), 3);
}

TEST(PublishFolderTest, FaultyEntriesAreLeftOutWithAWarningAndTheRestStaysPublished)
{
    // Each row spoils a fresh tree with `fault`, names a fragment that must appear in the
    // warnings, and looks at the merged result with `check`.
    const struct
    {
        const char* name;
        std::function<void(PublishTree&)> fault;
        QString warning;
        std::function<void(TOrviVersionMgr&)> check;
    } cases[] = {
        {"app.xml without start",
         [](PublishTree& t) { t.put("apps/bad/app.xml", "<app name=\"No start\"/>"); }, "apps/bad/app.xml",
         [](TOrviVersionMgr& m) { EXPECT_EQ(m.getAppsCount(false), 2); }},
        {"app.xml that is not XML",
         [](PublishTree& t) { t.put("apps/bad/app.xml", "<app start=\"bad\" name=\"x\">"); },
         "apps/bad/app.xml", [](TOrviVersionMgr& m) { EXPECT_EQ(m.getApp("bad"), nullptr); }},
        {"app.xml with another root",
         [](PublishTree& t) { t.put("apps/bad/app.xml", "<application start=\"bad\" name=\"x\"/>"); },
         "apps/bad/app.xml", [](TOrviVersionMgr& m) { EXPECT_EQ(m.getApp("bad"), nullptr); }},
        {"start code with a separator",
         [](PublishTree& t) { t.put("apps/bad/app.xml", "<app start=\"../bad\" name=\"x\"/>"); },
         "apps/bad/app.xml", [](TOrviVersionMgr& m) { EXPECT_EQ(m.getAppsCount(false), 2); }},
        {"folder with no app.xml", [](PublishTree& t) { t.put("apps/bare/file.bin", "x"); }, "apps/bare",
         [](TOrviVersionMgr& m) { EXPECT_EQ(m.getAppsCount(false), 2); }},
        {"start code published twice",
         [](PublishTree& t) { t.put("apps/zcalc/app.xml", "<app start=\"calc\" name=\"Another\"/>"); },
         "apps/zcalc",
         [](TOrviVersionMgr& m) {
             // Two folders claim the start code `calc`. The application from apps/calc keeps it,
             // and the warning names the other folder.
             EXPECT_EQ(m.getApp("calc")->getDisplayName(), "Калькулятор & \"Ко\" <1>");
         }},
        {"version folder that is not a version",
         [](PublishTree& t) {
             // The folder has a valid version.xml and its start file, so its name is the only
             // fault: `1.0` has two parts where a version has four.
             t.put("apps/calc/1.0/version.xml", "<version start_file=\"a\"/>");
             t.put("apps/calc/1.0/a", "a");
         },
         "apps/calc/1.0",
         [](TOrviVersionMgr& m) { EXPECT_EQ(m.getApp("calc")->getVersionsCount(false), 3); }},
        {"version-named folder without version.xml",
         [](PublishTree& t) { t.put("apps/calc/3.0.0.0/hello.so", "x"); },
         "apps/calc/3.0.0.0: no version.xml, version left out",
         [](TOrviVersionMgr& m) {
             EXPECT_EQ(m.getApp("calc")->getVersion("3.0.0.0", false), nullptr);
             // Nor are its files published as the application's own.
             EXPECT_EQ(m.getApp("calc")->getFile("3.0.0.0/hello.so"), nullptr);
         }},
        {"document type without an application icon",
         [](PublishTree& t) {
             t.put("apps/viewer/app.xml", "<app start=\"viewer\" name=\"Просмотр\" file_extension=\"vw\" "
                                          "file_description=\"Документ\"/>");
             // The viewer gets a complete version, so the missing icon is the only thing left to
             // warn about.
             t.put("apps/viewer/1.0.0.0/version.xml", "<version start_file=\"v.so\"/>");
             t.put("apps/viewer/1.0.0.0/v.so", "v");
         },
         "apps/viewer/app.xml: file_extension \"vw\" without app_icon",
         [](TOrviVersionMgr& m) { EXPECT_NE(m.getApp("viewer"), nullptr) << "a warning only"; }},
        {"start file that is not among the files",
         [](PublishTree& t) {
             // The folder holds a file, but not the one that start_file names. A launcher could
             // install such a version and not start it, so the whole version is left out.
             t.put("apps/calc/2.0.0.0/version.xml", "<version start_file=\"missing.so\"/>");
             t.put("apps/calc/2.0.0.0/other.so", "x");
         },
         "missing.so",
         [](TOrviVersionMgr& m) { EXPECT_EQ(m.getApp("calc")->getVersion("2.0.0.0", false), nullptr); }},
        {"version.xml that is not XML",
         [](PublishTree& t) {
             t.put("apps/calc/2.0.0.0/version.xml", "<version start_file=\"a.so\"");
             t.put("apps/calc/2.0.0.0/a.so", "x");
         },
         "apps/calc/2.0.0.0/version.xml",
         [](TOrviVersionMgr& m) { EXPECT_EQ(m.getApp("calc")->getVersion("2.0.0.0", false), nullptr); }},
        {"file linked from outside the folder",
         [](PublishTree& t) {
             t.put("apps/calc/2.0.0.0/version.xml", "<version start_file=\"a.so\"/>");
             t.put("apps/calc/2.0.0.0/a.so", "x");
             t.env.tree.write("outside/secret", "secret");
             // The target lies beside `pub`. One such link drops the whole version and not just
             // the linked file, as the check in this row shows.
             QFile::link(t.env.tree.path("outside/secret"), t.env.tree.path("pub/apps/calc/2.0.0.0/secret"));
         },
         "outside the publish folder",
         [](TOrviVersionMgr& m) { EXPECT_EQ(m.getApp("calc")->getVersion("2.0.0.0", false), nullptr); }},
        {"file larger than 2 GiB",
         [](PublishTree& t) {
             t.put("apps/calc/2.0.0.0/version.xml", "<version start_file=\"a.so\"/>");
             t.put("apps/calc/2.0.0.0/a.so", "x");
             // Sparse: takes no room on disk.
             QFile big(t.env.tree.path("pub/apps/calc/2.0.0.0/huge.bin"));
             // Inside this lambda a failed ASSERT returns from the lambda only, and the row goes
             // on to the scan.
             ASSERT_TRUE(big.open(QIODevice::WriteOnly));
             // 3 * 2^30 is 3,221,225,472 bytes, above the limit of 2,147,483,648. The cast comes
             // before the shift because the result does not fit an int.
             ASSERT_TRUE(big.resize(qint64(3) << 30));
         },
         "larger than 2 GiB",
         [](TOrviVersionMgr& m) { EXPECT_EQ(m.getApp("calc")->getVersion("2.0.0.0", false), nullptr); }},
        {"launcher.xml with a malformed version",
         [](PublishTree& t) { t.put("launcher.xml", "<launcher mgr_version=\"2.2\"/>"); }, "mgr_version",
         [](TOrviVersionMgr& m) { EXPECT_EQ(m.mgrVersion(), ""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so that faults do not add up and a warning can only come from
        // this row.
        PublishTree fresh;
        c.fault(fresh);
        TPublishedCatalogue scan;
        auto mgr = fresh.merged(&scan);
        ASSERT_FALSE(scan.warnings.isEmpty());
        EXPECT_TRUE(scan.warnings.join('\n').contains(c.warning)) << scan.warnings.join('\n').toStdString();
        ASSERT_NE(mgr->getApp("calc"), nullptr);
        // Whatever the fault was, the three sound versions must still be there. The rows that add
        // a broken one check for themselves that it is missing.
        EXPECT_EQ(mgr->getApp("calc")->getVersionsCount(false) >= 3, true);
        c.check(*mgr);
    }
}

TEST_F(PublishTest, DigestsAreKeptWhileSizeAndModificationTimeStay)
{
    // One object for all the scans in this test: the digests it keeps live in it, and a new one
    // would have to read every file again.
    TPublishFolder folder(root());
    const QString file = env.tree.path("pub/apps/calc/1.0.0.2/calc.so");
    const auto hashOf = [&] {
        const TPublishedCatalogue scan = folder.Scan();
        for (const TPublishedApp& app : scan.apps)
            for (const TPublishedVersion& v : app.versions)
                if (v.value == "1.0.0.2")
                    return v.files.value(0).hash;
        return QString("<none>");
    };
    EXPECT_EQ(hashOf(), md5("ELF library 2"));

    // Same size and time: the digest of the earlier scan stands.
    QFile f(file);
    // Read before the file is rewritten, because the write below sets a new time that has to be
    // put back.
    const QDateTime time = QFileInfo(file).lastModified();
    ASSERT_TRUE(f.open(QIODevice::ReadWrite | QIODevice::Truncate));
    // As long as the old text, 13 bytes, so with the time restored neither size nor time gives the
    // change away.
    f.write("ELF LIBRARY 2");
    // The bytes must reach the file before its time is set; a write left to close() would move the
    // time forward again.
    f.flush();
    f.setFileTime(time, QFileDevice::FileModificationTime);
    f.close();
    EXPECT_EQ(hashOf(), md5("ELF library 2"));

    // A new time makes it read the file again.
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // Only the time changes here. The content has been `ELF LIBRARY 2` since the previous step,
    // and the scan notices it now.
    f.setFileTime(time.addSecs(10), QFileDevice::FileModificationTime);
    f.close();
    EXPECT_EQ(hashOf(), md5("ELF LIBRARY 2"));

    // So does a new size.
    put("apps/calc/1.0.0.2/calc.so", "ELF library 2, rebuilt");
    EXPECT_EQ(hashOf(), md5("ELF library 2, rebuilt"));
}

TEST_F(PublishTest, RequestPathsThatLeaveTheFolderOrNameMetadataAreRefused)
{
    env.tree.write("outside/secret", "secret");
    QFile::link(env.tree.path("outside/secret"), env.tree.path("pub/apps/calc/1.0.0.1/link"));
    QFile::link(env.tree.path("outside"), env.tree.path("pub/apps/calc/dirlink"));
    QFile::link(env.tree.path("pub/apps/calc/1.0.0.1/calc.so"),
                env.tree.path("pub/apps/calc/1.0.0.1/inlink"));
    QFile::link(env.tree.path("pub/apps/calc/1.0.0.1/data"), env.tree.path("pub/apps/calc/indir"));
    TPublishFolder folder(root());
    const struct
    {
        QString path;
        bool refusedByForm;
        QString resolves; // relative to the publish folder; empty: nothing
    } cases[] = {
        {"calc/1.0.0.1/calc.so", false, "apps/calc/1.0.0.1/calc.so"},
        {"calc/1.0.0.1/data/table.bin", false, "apps/calc/1.0.0.1/data/table.bin"},
        {"calc/readme.txt", false, "apps/calc/readme.txt"},
        {"calc/1.0.0.1/missing", false, ""},
        {"calc/1.0.0.1/data", false, ""}, // a folder
        {"calc/1.0.0.1/link", false, ""}, // leads outside
        {"calc/dirlink/secret", false, ""},
        // Links that stay inside the publish folder are followed.
        {"calc/1.0.0.1/inlink", false, "apps/calc/1.0.0.1/calc.so"},
        {"calc/indir/table.bin", false, "apps/calc/1.0.0.1/data/table.bin"},
        {"calc/app.xml", true, ""},
        {"calc/1.0.0.1/version.xml", true, ""},
        {"calc/../../launcher.xml", true, ""},
        {"calc/./readme.txt", true, ""},
        {"calc//readme.txt", true, ""},
        {"/etc/passwd", true, ""},
        {"calc/.git/config", true, ""},
        {"calc\\readme.txt", true, ""},
        {"readme.txt", true, ""},
        {"", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(TPublishFolder::IsRefusedRequestPath(c.path), c.refusedByForm);
        // ResolveFile returns the path with all links followed, so the expected path is made
        // canonical too; otherwise a link in the path of the test folder itself would make them
        // differ.
        const QString expected = c.resolves.isEmpty()
                                     ? QString()
                                     : QFileInfo(env.tree.path("pub/" + c.resolves)).canonicalFilePath();
        // Called for the refused paths too: it must find nothing for them even when the caller has
        // not asked IsRefusedRequestPath first.
        EXPECT_EQ(folder.ResolveFile(c.path), expected);
    }
}

// Without --listen the server takes port 8443 on the loopback address, and a bare number replaces
// only the port. Port 0 is allowed, 70000 is not, being above 65535, and a host left empty before
// the colon is refused. A certificate is needed in exactly one of two ways: --cert together with
// --key, or --self-signed.
TEST(UpdateServerArgumentsTest, CommandLine)
{
    const struct
    {
        QStringList args;
        bool ok;
        QString host;
        int port;
    } cases[] = {
        {{"--root", "/srv/pub", "--self-signed", "/tmp/ca.pem"}, true, "127.0.0.1", 8443},
        {{"--root", "/srv/pub", "--listen", "0.0.0.0:9443", "--cert", "c.pem", "--key", "k.pem"},
         true,
         "0.0.0.0",
         9443},
        {{"--root", "/srv/pub", "--listen", "9000", "--self-signed", "ca"}, true, "127.0.0.1", 9000},
        {{"--root", "/srv/pub", "--listen", "[::1]:0", "--self-signed", "ca"}, true, "::1", 0},
        {{"--self-signed", "ca"}, false, "", 0},
        {{"--root", "/srv/pub"}, false, "", 0},
        {{"--root", "/srv/pub", "--cert", "c.pem"}, false, "", 0},
        {{"--root", "/srv/pub", "--cert", "c", "--key", "k", "--self-signed", "ca"}, false, "", 0},
        {{"--root", "/srv/pub", "--listen", "host:70000", "--self-signed", "ca"}, false, "", 0},
        {{"--root", "/srv/pub", "--listen", ":80", "--self-signed", "ca"}, false, "", 0},
        {{"--root", "/srv/pub", "--self-signed"}, false, "", 0},
        {{"--root", "/srv/pub", "--self-signed", "ca", "--verbose"}, false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QString error;
        const auto options = ParseUpdateServerArguments(c.args, error);
        // Fatal, because the checks below look into `options`, which holds a value only on
        // success.
        ASSERT_EQ(options.has_value(), c.ok) << error.toStdString();
        if (c.ok) {
            EXPECT_EQ(options->root, "/srv/pub");
            EXPECT_EQ(options->host, c.host);
            EXPECT_EQ(options->port, c.port);
        } else {
            EXPECT_FALSE(error.isEmpty());
        }
    }
}

namespace {

// The update server in this process, on a free port, with the test certificates.
class ServedTest : public PublishTest
{
protected:
    // Declared before the server that writes to it, so it also outlives that server when the
    // fixture is destroyed.
    std::ostringstream log;
    std::unique_ptr<LocalUpdateServer> local;
    // Points into `local` and is not owned; it must not be used once a test has reset `local`.
    TUpdateServer* server = nullptr;
    int port = -1;
    // Read when SetUp creates the server. A derived fixture has to change it in its constructor,
    // since later changes have no effect on the running server.
    TUpdateServerLimits limits;

    void SetUp() override
    {
        env.writeSettings();
        local = std::make_unique<LocalUpdateServer>(root(), &log, limits);
        ASSERT_TRUE(local->isRunning());
        server = &local->server();
        port = local->port();
    }
    // Stops the server while the publish folder and the log still exist.
    void TearDown() override { local.reset(); }

    QString address() const { return local->address(); }
};

} // namespace

TEST_F(ServedTest, LauncherFetchesTheCatalogueAndInstallsEveryFileItLists)
{
    // The manager window's way: a text request with the ps2 field.
    TRequest request("Загрузка информации о программах и версиях...", address() + "apps.php?bla=45123,25",
                     "client=launcher&lang=ru");
    request.start();
    // Fatal, because an empty result would make every later check in this test fail without
    // telling why.
    ASSERT_FALSE(request.result().isEmpty());
    TOrviVersionMgr mgr;
    ASSERT_TRUE(mgr.initWebConfig(request.result()));
    EXPECT_EQ(mgr.mgrVersion(), "2.2.14.0");

    // The background check's way: a plain GET.
    TDownloadThread get(TDownloadThread::do_get_inet_text);
    get.SetURL(address() + "apps.php?bla=45123,5");
    ASSERT_TRUE(RunJob(get));
    ASSERT_TRUE(get.ThreadResult);
    EXPECT_EQ(get.StringDownloaded, request.result());

    // The installer's way: every file of a version at the address + "apps/" + its remote path.
    TOrviAppVersion* version = mgr.getApp("calc")->getVersion("1.0.0.1", false);
    ASSERT_NE(version, nullptr);
    for (int i = 0; i < version->getFilesCount(); ++i) {
        TOrviFile* file = version->getFile(i);
        SCOPED_TRACE(file->getName().toStdString());
        TDownloadThread job(TDownloadThread::do_get_inet_file);
        job.SetURL(address() + "apps/" + file->getFullRemotePath() + "?bla=45123,5");
        // The catalogue's size is the most the job may take, so a file that grew after the scan
        // would not pass.
        job.SetMaxFileSize(file->getSize());
        ASSERT_TRUE(RunJob(job));
        ASSERT_TRUE(job.ThreadResult);
        ASSERT_NE(job.FileStream, nullptr);
        // Cut to the stream's own size, because its data may be longer than what was received.
        const QByteArray bytes = job.FileStream->GetData().left(job.FileStream->GetSize());
        EXPECT_EQ(bytes.size(), file->getSize());
        EXPECT_EQ(md5(bytes), file->getHash());
    }

    // Log lines are written after the answers; without the flush the last requests might still be
    // missing from the text.
    server->FlushLog();
    const QString lines = QString::fromStdString(log.str());
    EXPECT_TRUE(lines.contains("POST /bin/apps.php?bla=45123,25 200")) << lines.toStdString();
    EXPECT_TRUE(lines.contains("ps2: client=launcher&lang=ru")) << lines.toStdString();
    EXPECT_TRUE(lines.contains("GET /bin/apps/calc/1.0.0.1/data/table.bin?bla=45123,5 200 70000"))
        << lines.toStdString();
}

TEST_F(ServedTest, RefusedAndMissingFilesAreNotServed)
{
    httplib::SSLClient client("127.0.0.1", port);
    client.set_ca_cert_path(env.caFile().toStdString().c_str());
    client.enable_server_certificate_verification(true);
    // Keeps httplib from encoding the paths again: `%2e%2e` has to reach the server as written, so
    // that the server's own decoding is tested.
    client.set_url_encode(false);
    // 403 stands for a path refused by its form, also when the dots or slashes are
    // percent-encoded. 404 stands for a well-formed path without a file behind it, and for
    // launcher.xml, which is asked for outside `apps/`.
    const struct
    {
        std::string path;
        int status;
    } cases[] = {
        {"/bin/apps/calc/1.0.0.2/calc.so?bla=1", 200},
        {"/bin/apps/calc/app.xml", 403},
        {"/bin/apps/calc/1.0.0.2/version.xml", 403},
        {"/bin/apps/calc/%2e%2e/%2e%2e/launcher.xml", 403},
        {"/bin/apps/calc/..%2f..%2flauncher.xml", 403},
        {"/bin/apps/calc/1.0.0.2/nothing.so", 404},
        {"/bin/launcher.xml", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto res = client.Get(c.path);
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status);
        if (c.status == 200)
            EXPECT_EQ(res->body, "ELF library 2");
    }
}

TEST_F(ServedTest, LogDecodesTheFieldMarkersThatLaunchersSend)
{
    // The encoded text as every deployed launcher sends it, written out rather than encoded by
    // the shared header, so that a changed marker shows here.
    httplib::SSLClient client("127.0.0.1", port);
    client.set_ca_cert_path(env.caFile().toStdString().c_str());
    client.enable_server_certificate_verification(true);
    const auto res =
        client.Post("/bin/apps.php?bla=1", "ps2=clientEQ30571948launcherAN86204153langEQ30571948ru",
                    "application/x-www-form-urlencoded");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    // The log line is written after the answer went out; stopping waits for it.
    local.reset();
    EXPECT_TRUE(QString::fromStdString(log.str()).contains("ps2: client=launcher&lang=ru")) << log.str();
}

TEST_F(PublishTest, ProgramServesWithASelfSignedCertificateAndLogsEachRequest)
{
    QProcess program;
    const QString ca = env.tree.path("server-ca.pem");
    // Port 0 lets the system choose a free port, so parallel runs do not collide. The number is
    // read from the banner.
    program.start(UPDATE_SERVER_PROGRAM, {"--root", root(), "--listen", "127.0.0.1:0", "--self-signed", ca});
    ASSERT_TRUE(program.waitForStarted());
    QString banner;
    // Output may arrive in pieces, so it is collected until a line is complete. The loop also ends
    // when the program has exited, which makes a failed start show at once and not after the whole
    // waiting time.
    ASSERT_TRUE(WaitUntil([&] {
        program.waitForReadyRead(50);
        banner += QString::fromUtf8(program.readAllStandardOutput());
        return banner.contains('\n') || program.state() == QProcess::NotRunning;
    }));
    const QRegularExpressionMatch m =
        QRegularExpression("at (https://127\\.0\\.0\\.1:(\\d+)/bin/)").match(banner);
    ASSERT_TRUE(m.hasMatch()) << banner.toStdString() << program.readAllStandardError().toStdString();

    // The program wrote the certificate of its own authority to `ca`; the launcher code has to be
    // pointed at that file before it can accept the connection.
    env.writeSettings([&](TKelSettings& s) { s.SetStrParameter(SettingsKeys::UpdatesServerCaFile, ca); },
                      false);
    // The self-signed certificate has to be valid for both names, since each connection is checked
    // against the host in its URL.
    for (const QString host : {"127.0.0.1", "localhost"}) {
        TDownloadThread job(TDownloadThread::do_get_inet_text);
        job.SetURL(QStringLiteral("https://%1:%2/bin/apps.php?bla=1").arg(host, m.captured(2)));
        ASSERT_TRUE(RunJob(job));
        EXPECT_TRUE(job.ThreadResult) << host.toStdString();
        EXPECT_TRUE(job.StringDownloaded.contains("remote_dir=\"calc\""));
    }

    program.terminate();
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    // What was read while waiting for the banner is gone from the process, so it is put back in
    // front of the rest.
    const QString output = banner + QString::fromUtf8(program.readAllStandardOutput());
    // One line for each of the two hosts.
    EXPECT_EQ(output.count("GET /bin/apps.php?bla=1 200"), 2) << output.toStdString();
}

TEST_F(PublishTest, KeygenWritesAPrivateKeyAndPrintsItsPublicKey)
{
    const QString keyFile = env.tree.path("signing.pem");
    QProcess program;
    program.start(UPDATE_SERVER_PROGRAM, {"keygen", keyFile});
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    const QByteArray printed = program.readAllStandardOutput();
    QString error;
    const CatalogueSignature::TKeyPair key = ReadSigningKeyFile(keyFile, error);
    EXPECT_EQ(error, QString());
    // Standard output holds the key in base64 and a line end, nothing else, so it can be piped or
    // pasted into a setting. The key's id goes to standard error.
    EXPECT_EQ(printed, key.publicKey.toBase64() + "\n");
    // The id a refused catalogue names the key by.
    EXPECT_TRUE(program.readAllStandardError().startsWith(
        "key id " + CatalogueSignature::KeyId(key.publicKey).toLatin1() + " "));
    EXPECT_EQ(CatalogueSignature::ParsePublicKeys(QString::fromLatin1(printed)),
              QList<QByteArray>{key.publicKey});
    // This is mode 0600 as Qt reports it: the owner's bits, and the same rights once more for the
    // current user.
    EXPECT_EQ(QFileInfo(keyFile).permissions(),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
}

TEST_F(PublishTest, SigningKeyThatOthersMayReadOrWriteIsRefused)
{
    const QString keyFile = env.tree.path("signing.pem");
    QByteArray publicKey;
    ASSERT_EQ(GenerateSigningKeyFile(keyFile, publicKey), QString());
    // Any right of the group or of others refuses the key, even execute alone, as in 0610. The
    // owner's own bits do not matter: 0400 and 0700 are read as well as 0600.
    const struct
    {
        mode_t mode;
        const char* refusal; // empty: read
    } cases[] = {
        {0600, ""},
        {0400, ""},
        {0700, ""},
        {0640, "permissions 0640"},
        {0604, "permissions 0604"},
        {0620, "permissions 0620"},
        {0602, "permissions 0602"},
        {0666, "permissions 0666"},
        {0610, "permissions 0610"},
    };
    for (const auto& c : cases) {
        // The trace prints the mode as a decimal number: 0640 shows as 416.
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(::chmod(QFile::encodeName(keyFile).constData(), c.mode), 0);
        QString error;
        const CatalogueSignature::TKeyPair key = ReadSigningKeyFile(keyFile, error);
        if (QByteArray(c.refusal).isEmpty()) {
            EXPECT_EQ(error, QString());
            // `publicKey` already holds the base64 text and not the raw bytes, which is why only
            // the other side is encoded.
            EXPECT_EQ(key.publicKey.toBase64(), publicKey);
        } else {
            EXPECT_TRUE(error.contains(c.refusal)) << error.toStdString();
            EXPECT_TRUE(error.contains("too open")) << error.toStdString();
            // After a refusal no part of the private key may be handed out, in case a caller looks
            // at the key before the error.
            EXPECT_TRUE(key.privateKey.isEmpty());
        }
    }
    // The program says so and does not start.
    ASSERT_EQ(::chmod(QFile::encodeName(keyFile).constData(), 0644), 0);
    QProcess program;
    program.start(UPDATE_SERVER_PROGRAM,
                  {"--root", root(), "--self-signed", env.tree.path("ca.pem"), "--sign-key", keyFile});
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_EQ(program.exitCode(), 1);
    EXPECT_TRUE(QString::fromUtf8(program.readAllStandardError()).contains("permissions 0644"));
}

TEST_F(PublishTest, ProgramRefusesBadCommandLinesWithAMessage)
{
    const QString notAKey = env.tree.write("not-a-key.pem", "<launcher/>");
    // Closed to others first, because the permission check would otherwise refuse the file before
    // its content is looked at, and the wrong message would come.
    ASSERT_EQ(::chmod(QFile::encodeName(notAKey).constData(), 0600), 0);
    // Exit code 2 belongs to a command line that is wrong in itself, 1 to one that is well formed
    // but names something that is missing or unusable.
    const struct
    {
        QStringList args;
        int exitCode;
        QString message;
    } cases[] = {
        {{"--root", root()}, 2, "either --cert and --key or --self-signed"},
        {{"--root", env.tree.path("nowhere"), "--self-signed", env.tree.path("ca.pem")}, 1, "does not exist"},
        {{"--root", root(), "--cert", env.tree.path("none.pem"), "--key", env.tree.path("none.key")},
         1,
         "cannot be used"},
        {{"--bogus"}, 2, "unknown argument"},
        {{"--root", root(), "--self-signed", env.tree.path("ca.pem"), "--drop-after", "0"}, 2, "positive"},
        {{"--root", root(), "--self-signed", env.tree.path("ca.pem"), "--rate-limit", "fast"}, 2, "positive"},
        {{"--root", root(), "--self-signed", env.tree.path("ca.pem"), "--sign-key",
          env.tree.path("none.pem")},
         1,
         "cannot read"},
        {{"--root", root(), "--self-signed", env.tree.path("ca.pem"), "--sign-key", notAKey},
         1,
         "not an ed25519 private key"},
        {{"--root", root(), "--self-signed", env.tree.path("ca.pem"), "--sign-days", "0"}, 2, "--sign-days"},
        {{"keygen"}, 2, "keygen FILE"},
        {{"keygen", env.tree.path("no/such/folder/key.pem")}, 1, "cannot create"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QProcess program;
        program.start(UPDATE_SERVER_PROGRAM, c.args);
        ASSERT_TRUE(program.waitForFinished(60000));
        EXPECT_EQ(program.exitCode(), c.exitCode);
        EXPECT_TRUE(QString::fromUtf8(program.readAllStandardError()).contains(c.message));
    }
}

namespace {

// Bytes that depend on their position, so that data from a wrong offset is noticed. 31 * i alone
// would repeat every 256 bytes; the second term shifts the run by one every 4093 bytes. Byte 1 is
// 31, and byte 4093 is 164 where the first term alone gives 163.
QByteArray Pattern(qint64 size)
{
    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[qsizetype(i)] = char((i * 31 + i / 4093) & 0xff);
    return bytes;
}

} // namespace

TEST_F(ServedTest, FilesAnswerOneRangeAndRefuseARangePastTheEnd)
{
    const QByteArray content = Pattern(300000);
    // Added while the server is already running, so the answer has to come from the folder as it
    // is at the time of the request.
    put("apps/calc/1.0.0.2/big.bin", content);
    httplib::SSLClient client("127.0.0.1", port);
    client.set_ca_cert_path(env.caFile().toStdString().c_str());
    client.enable_server_certificate_verification(true);
    const auto whole = client.Get("/bin/apps/calc/1.0.0.2/big.bin");
    ASSERT_TRUE(whole);
    // The entity tag and the modification time of the whole file are the values a client sends
    // back in If-Range to continue a download of the same content.
    const std::string etag = whole->get_header_value("ETag");
    const std::string lastModified = whole->get_header_value("Last-Modified");
    ASSERT_FALSE(etag.empty());
    ASSERT_FALSE(lastModified.empty());
    EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");

    // `first` and `length` name the part of the content expected as the body. For `bytes=1000-` of
    // 300,000 bytes that is 1000 to 299,999, so 299,000 bytes. A range that starts at or after the
    // end gives 416 and no body. An If-Range value that no longer matches gives the whole file
    // with 200, since a part would not fit what the client holds.
    const struct
    {
        const char* name;
        httplib::Headers headers;
        int status;
        std::string contentRange;
        qint64 first;
        qint64 length;
    } cases[] = {
        {"rest of the file", {{"Range", "bytes=1000-"}}, 206, "bytes 1000-299999/300000", 1000, 299000},
        {"closed range", {{"Range", "bytes=10-19"}}, 206, "bytes 10-19/300000", 10, 10},
        {"one byte", {{"Range", "bytes=10-10"}}, 206, "bytes 10-10/300000", 10, 1},
        {"end past the end is cut to the file",
         {{"Range", "bytes=299990-999999999"}},
         206,
         "bytes 299990-299999/300000",
         299990,
         10},
        {"start past the end", {{"Range", "bytes=999999999-"}}, 416, "bytes */300000", 0, 0},
        {"start at the end", {{"Range", "bytes=300000-"}}, 416, "bytes */300000", 0, 0},
        {"matching entity tag",
         {{"Range", "bytes=5-"}, {"If-Range", etag}},
         206,
         "bytes 5-299999/300000",
         5,
         299995},
        {"matching modification time",
         {{"Range", "bytes=5-"}, {"If-Range", lastModified}},
         206,
         "bytes 5-299999/300000",
         5,
         299995},
        {"changed file", {{"Range", "bytes=5-"}, {"If-Range", "\"other\""}}, 200, "", 0, 300000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto res = client.Get("/bin/apps/calc/1.0.0.2/big.bin", c.headers);
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status);
        // httplib returns an empty string for a header that is absent, so the last row also proves
        // that a 200 carries no Content-Range.
        EXPECT_EQ(res->get_header_value("Content-Range"), c.contentRange);
        EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(c.length));
        EXPECT_EQ(QByteArray::fromStdString(res->body), content.mid(c.first, c.length));
    }
}

TEST_F(ServedTest, ConnectionsDroppedEveryTenMegabytesStillDeliverTheFileOnce)
{
    const qint64 size = 100LL * 1000 * 1000;
    const QByteArray content = Pattern(size);
    put("apps/calc/1.0.0.2/huge.bin", content);
    // The server cuts the connection after every 10 MB of file data, so a download of 100 MB can
    // finish only if each attempt continues where the last one stopped.
    server->SetDropAfter(10LL * 1000 * 1000);
    const QString target = env.tree.path("lib/huge.bin.part");
    QDir().mkpath(env.tree.path("lib"));
    TDownloadThread job(TDownloadThread::do_get_inet_file);
    job.SetURL(address() + "apps/calc\\1.0.0.2\\huge.bin?bla=45123,5");
    job.SetMaxFileSize(size);
    job.SetTargetFile(target);
    ASSERT_TRUE(RunJob(job));
    ASSERT_TRUE(job.ThreadResult) << job.Outcome.TraceText().toStdString();
    EXPECT_EQ(job.FileSize, size);
    // The digest covers the whole file although it arrived over many connections, so a piece
    // written twice or left out would change it.
    EXPECT_EQ(job.FileDigest, QCryptographicHash::hash(content, QCryptographicHash::Md5));
    EXPECT_EQ(QFileInfo(target).size(), size);
    EXPECT_GE(job.Outcome.attempts, 10);
    // Leaves 5 MB for bytes sent but lost when a connection was cut. A client that started again
    // from zero would use this up with its first repeated attempt.
    EXPECT_LT(server->FileBytesSent(), size * 105 / 100);
}

TEST_F(ServedTest, APartialFileFromAnEarlierRunIsContinued)
{
    const QByteArray content = Pattern(500000);
    put("apps/calc/1.0.0.2/part.bin", content);
    const QByteArray digest = QCryptographicHash::hash(content, QCryptographicHash::Md5);
    const struct
    {
        const char* name;
        // What the earlier run left in the target file. The job asks for the bytes after it: with
        // 123,456 bytes held, 500,000 - 123,456 = 376,544 are still to be sent.
        QByteArray left;
        qint64 bytesSent;
        bool digestMatches;
        // With 500,004 bytes held the first request starts past the end and is refused, and the
        // second fetches all 500,000 bytes. When exactly 500,000 are held, the first refusal
        // already shows that the file is complete, and no second attempt follows.
        int attempts;
    } cases[] = {
        {"first part held", content.left(123456), 500000 - 123456, true, 1},
        {"whole file held: nothing left to send", content, 0, true, 1},
        // Only the digest can tell; the caller compares it with the catalogue's.
        {"prefix differs from the server's file", QByteArray(123456, 'X'), 500000 - 123456, false, 1},
        // The range starts past the server's end, but the part is not the whole file either.
        {"more held than the server's file", content + "tail", 500000, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString target = env.tree.write(QStringLiteral("lib/") + c.name + ".part", c.left);
        // The server's counter runs on over all rows, so only the difference belongs to this one.
        const qint64 before = server->FileBytesSent();
        TDownloadThread job(TDownloadThread::do_get_inet_file);
        job.SetURL(address() + "apps/calc/1.0.0.2/part.bin?bla=1");
        job.SetMaxFileSize(content.size());
        job.SetTargetFile(target);
        ASSERT_TRUE(RunJob(job));
        // True in the row with the wrong prefix as well: the job reports that the transfer is
        // complete, and the digest check below is what tells good content from bad.
        ASSERT_TRUE(job.ThreadResult) << job.Outcome.TraceText().toStdString();
        EXPECT_EQ(job.FileSize, content.size());
        EXPECT_EQ(job.FileDigest == digest, c.digestMatches);
        EXPECT_EQ(server->FileBytesSent() - before, c.bytesSent);
        EXPECT_EQ(job.Outcome.attempts, c.attempts);
    }
}

namespace {

// A connection driven byte by byte, as a slow or hostile client drives it. Reads give up
// after half a minute; that bounds a hang and decides nothing.
class RawConnection
{
public:
    // Connects to 127.0.0.1:`port` and, with `tls`, completes a TLS 1.2 handshake.
    RawConnection(int port, bool tls)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const timeval guard{30, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
        // After a failure isOpen() is false. Callers check that, or see send() return false.
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close();
            return;
        }
        // `m_ssl` stays null on a plain connection; send(), readSome() and close() choose their
        // way by it.
        if (!tls)
            return;
        m_context = SSL_CTX_new(TLS_client_method());
        // One version without tickets after the handshake: nothing arrives unasked.
        SSL_CTX_set_max_proto_version(m_context, TLS1_2_VERSION);
        m_ssl = SSL_new(m_context);
        SSL_set_fd(m_ssl, m_fd);
        if (SSL_connect(m_ssl) != 1)
            close();
    }
    ~RawConnection() { close(); }
    // A copy would free the same TLS objects and close the same descriptor a second time.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool isOpen() const { return m_fd >= 0; }

    // True only when the whole text was accepted; a partial write counts as a failure.
    bool send(const std::string& bytes)
    {
        if (!isOpen())
            return false;
        if (m_ssl)
            return SSL_write(m_ssl, bytes.data(), int(bytes.size())) == int(bytes.size());
        // MSG_NOSIGNAL makes a write to a connection that the server has closed return an error;
        // without it SIGPIPE would end the whole test program.
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }

    // One answer: its head and a body of its Content-Length, or without one all that comes
    // until the server closes; what came when the server closed before that.
    std::string readResponse()
    {
        // Starts empty on each call, and bytes that came along past the end of the answer are
        // returned with it. Nothing is kept for the next call, so a caller must read one answer
        // before sending the next request.
        std::string data;
        size_t end = std::string::npos;
        while ((end = data.find("\r\n\r\n")) == std::string::npos && readSome(data)) {
        }
        if (end == std::string::npos)
            return data;
        // The searched text goes two characters past the end of the last field, so that it
        // includes that field's line end. Otherwise a Content-Length standing last would not
        // match.
        const QRegularExpressionMatch length =
            QRegularExpression("\r\nContent-Length: (\\d+)\r\n", QRegularExpression::CaseInsensitiveOption)
                .match(QString::fromStdString(data.substr(0, end + 2)));
        // The head ends four characters after `end`. With `end` at 150 and a length of 13 the
        // answer is complete at 167 bytes. Without a length the target is the largest size_t, so
        // reading goes on until the server closes.
        const size_t total =
            length.hasMatch() ? end + 4 + length.captured(1).toULongLong() : std::string::npos;
        while (data.size() < total && readSome(data)) {
        }
        return data;
    }

    // What has come so far of an answer, at least its head.
    std::string readHead()
    {
        // The result may already hold the start of the body, and readMore() continues after it.
        std::string data;
        while (data.find("\r\n\r\n") == std::string::npos && readSome(data)) {
        }
        return data;
    }

    // More bytes came (false: the server ended the connection, or nothing came in time).
    bool readMore()
    {
        std::string ignored;
        return readSome(ignored);
    }

    // Sends one byte of `bytes` after another, a fifth of a second apart, until the server
    // ends the connection (true) or `bytes` runs out (false).
    bool trickleUntilClosed(const std::string& bytes)
    {
        for (char byte : bytes) {
            // A failed write means that the server has already closed its side, so it counts as
            // closed and not as an error.
            if (!send(std::string(1, byte)))
                return true;
            pollfd wait{m_fd, POLLIN, 0};
            // The poll is the pause between two bytes as well as the look for an answer. An error
            // page the server may send first is read and dropped, and the loop goes on until the
            // end of the connection shows. 1000 bytes last for 200 seconds at most.
            if (::poll(&wait, 1, 200) > 0) {
                std::string ignored;
                if (!readSome(ignored))
                    return true;
            }
        }
        return false;
    }

private:
    // False when the server ended the connection, or nothing came within the guard.
    bool readSome(std::string& data)
    {
        char buffer[4096];
        const int got =
            m_ssl ? SSL_read(m_ssl, buffer, sizeof(buffer)) : int(::recv(m_fd, buffer, sizeof(buffer), 0));
        // Zero is an orderly end; a negative value is an error or the receive timeout. Callers
        // cannot tell them apart, and an assertion that expects a closed connection also passes
        // after the timeout.
        if (got <= 0)
            return false;
        data.append(buffer, size_t(got));
        return true;
    }

    void close()
    {
        // SSL_set_fd leaves the descriptor with its owner, so SSL_free does not close it and that
        // is done separately. Resetting the three members makes a second call harmless, such as
        // the destructor's after a failed handshake.
        if (m_ssl)
            SSL_free(m_ssl);
        if (m_context)
            SSL_CTX_free(m_context);
        if (m_fd >= 0)
            ::close(m_fd);
        m_ssl = nullptr;
        m_context = nullptr;
        m_fd = -1;
    }

    int m_fd = -1;
    SSL_CTX* m_context = nullptr;
    SSL* m_ssl = nullptr;
};

std::string StatusLine(const std::string& response)
{
    // Without a line end find() gives npos and the whole text is returned, so an empty answer
    // shows as an empty status line.
    return response.substr(0, response.find("\r\n"));
}

// Ends inside the value of the last field, without a line end. Whatever is sent after it only
// makes that value longer, and the request never becomes complete.
const std::string kSlowHeader = "GET /bin/apps.php?bla=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";

} // namespace

TEST_F(ServedTest, SlowClientsLeaveWorkersForTheOthers)
{
    // Eight slow clients, as many as a pool sized by a small machine's processor count has
    // workers. Each sends a byte of its header every second, so no read timeout ends it.
    constexpr int kSlowClients = 8;
    std::atomic<int> connected{0};
    std::atomic<bool> done{false};
    // Opens one connection per round without a pause until there are eight, then sends one byte on
    // each of them about once a second. The 120 rounds bound the thread if `done` is never set.
    std::thread slow([&] {
        std::vector<std::unique_ptr<RawConnection>> connections;
        for (int second = 0; second < 120 && !done; ++second) {
            if (connections.size() < kSlowClients) {
                connections.push_back(std::make_unique<RawConnection>(port, true));
                connections.back()->send(kSlowHeader);
                ++connected;
            }
            for (auto& connection : connections)
                connection->send("a");
            // The second is slept in ten pieces so that `done` is noticed within about a tenth of
            // a second.
            for (int i = 0; i < 10 && !done && connections.size() == kSlowClients; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // The clients must all hold their half-sent header before the measured requests begin, or the
    // server would still have free workers for the wrong reason.
    ASSERT_TRUE(WaitUntil([&] { return connected == kSlowClients; }));

    httplib::SSLClient client("127.0.0.1", port);
    client.set_ca_cert_path(env.caFile().toStdString().c_str());
    client.enable_server_certificate_verification(true);
    // If the slow clients held all workers, these requests would fail after 20 seconds instead of
    // hanging.
    client.set_connection_timeout(20);
    client.set_read_timeout(20);
    for (int i = 0; i < 3; ++i) {
        const auto res = client.Get("/bin/apps.php?bla=" + std::to_string(i));
        EXPECT_TRUE(res) << i << ": " << httplib::to_string(res.error());
        if (res)
            EXPECT_EQ(res->status, 200);
        client.stop(); // a new connection for each, as separate launchers would make
    }
    // Set before the join, which would otherwise wait until the thread has gone through all its
    // rounds.
    done = true;
    slow.join();
}

namespace {

class QuickDeadlinesTest : public ServedTest
{
protected:
    // The limits are set in the constructor because the inherited SetUp passes them to the server
    // it creates.
    QuickDeadlinesTest()
    {
        limits.requestTime = std::chrono::seconds(1);
        limits.keepAliveSeconds = 1;
    }
};

} // namespace

TEST_F(QuickDeadlinesTest, RequestsThatDoNotArriveInTimeAreCut)
{
    // At a fifth of a second per byte this would last 200 seconds, while the server allows one
    // second for a request. Running out of bytes therefore means that the server did not cut the
    // connection.
    const std::string endless(1000, 'a');
    struct Case
    {
        const char* name;
        bool tls;
        std::string first;  // sent at once
        bool answerFirst;   // `first` is a whole request to be answered before the slow part
        std::string slowly; // then trickled
    } const cases[] = {
        {"handshake", false, std::string("\x16\x03\x01\x3e\x80", 5), false, endless},
        {"headers", true, kSlowHeader, false, endless},
        {"body", true,
         "POST /bin/apps.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
         "Content-Length: 1000\r\n\r\n",
         false, endless},
        {"next request on a kept-alive connection", true,
         "GET /bin/apps.php?bla=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true, kSlowHeader + endless},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The handshake row uses a plain connection, since the slow part there is the TLS
        // handshake itself and RawConnection must not complete one.
        RawConnection connection(port, c.tls);
        ASSERT_TRUE(connection.isOpen());
        ASSERT_TRUE(connection.send(c.first));
        // The first request must be answered in full before the slow one starts, so that this row
        // tests a connection waiting for its next request.
        if (c.answerFirst)
            ASSERT_EQ(StatusLine(connection.readResponse()), "HTTP/1.1 200 OK");
        EXPECT_TRUE(connection.trickleUntilClosed(c.slowly));
    }
    // The server still serves.
    RawConnection after(port, true);
    ASSERT_TRUE(after.send("GET /bin/apps.php?bla=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(StatusLine(after.readResponse()), "HTTP/1.1 200 OK");
}

namespace {

// A TCP connection to 127.0.0.1:`port` from the loopback address `source` that never sends a
// byte; -1 when it cannot be made. Without `wait` the connect is only begun.
int IdleConnection(int port, const char* source, bool wait = true)
{
    // With SOCK_NONBLOCK the connect returns at once with EINPROGRESS, which is accepted below, so
    // a server that is slow to accept does not hold up the caller. The caller owns the returned
    // descriptor.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to `source` decides which address the server sees and counts the connection under.
    // The port is left at 0, so the system picks a free one.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS)) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// The server has closed `fd` (it never sends anything to a client that has not spoken).
bool ClosedByServer(int fd)
{
    pollfd wait{fd, POLLIN, 0};
    // The timeout of 0 makes this a look at the present state and not a wait. A descriptor of -1
    // is ignored by poll and so counts as not closed.
    if (::poll(&wait, 1, 0) <= 0)
        return false;
    char byte = 0;
    // MSG_PEEK leaves any data in place, so asking again gives the same answer. 0 means that the
    // server closed, and a negative value here is a reset.
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

struct Sockets
{
    std::vector<int> fds;
    // Closes the descriptors also when a fatal assertion leaves the test early. Failed entries are
    // stored as -1 and skipped.
    ~Sockets()
    {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
};

} // namespace

TEST_F(ServedTest, ThousandIdleConnectionsLeaveTheCatalogueToOthers)
{
    constexpr int Idle = 1000;
    rlimit files = {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    // Raises only the soft limit, and never above the hard one, which an ordinary process cannot
    // exceed.
    if (files.rlim_cur < 4096) {
        files.rlim_cur = std::min<rlim_t>(4096, files.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // Client and server run in this process, so each connection takes two descriptors: 2 * 1000 +
    // 256 = 2256 are needed. Where the hard limit is lower the test is skipped.
    if (files.rlim_cur < 2 * Idle + 256)
        GTEST_SKIP() << "too few file descriptors: " << files.rlim_cur;

    Sockets idle;
    for (int i = 0; i < Idle; ++i) {
        idle.fds.push_back(IdleConnection(port, "127.0.0.1", false));
        ASSERT_GE(idle.fds.back(), 0) << i << ": " << strerror(errno);
    }
    // Every connect has gone through (or the server has already closed it again).
    std::vector<pollfd> pending;
    for (int fd : idle.fds)
        pending.push_back({fd, POLLOUT, 0});
    // Any event counts: writable means connected, while an error or hang-up means that the server
    // has already closed it.
    ASSERT_TRUE(WaitUntil([&] {
        ::poll(pending.data(), nfds_t(pending.size()), 0);
        return std::all_of(pending.begin(), pending.end(), [](const pollfd& p) { return p.revents != 0; });
    }));

    // While they are open, a launcher gets the catalogue in a fraction of the time allowed here
    // (a server whose workers wait in those handshakes takes many seconds).
    TDownloadThread job(TDownloadThread::do_get_inet_text);
    job.SetURL(WebCatalogueUrl(address()));
    TDownloadLimits limits;
    limits.stallTimeoutMs = 5000;
    limits.textDeadlineMs = 5000;
    job.SetLimits(limits);
    ASSERT_TRUE(RunJob(job));
    EXPECT_TRUE(job.ThreadResult) << job.Outcome.TraceText().toStdString();
    EXPECT_TRUE(job.StringDownloaded.contains("remote_dir=\"calc\""));
    // All these connections come from one address, so its cap applies. The fixture left the limits
    // alone, which is why a default-made TUpdateServerLimits gives the number in force.
    EXPECT_LE(server->OpenConnections(), TUpdateServerLimits().maxConnectionsPerAddress);
}

TEST_F(PublishTest, ConnectionsPastACapCloseTheOldestIdleOne)
{
    env.writeSettings();
    TUpdateServerLimits limits;
    limits.maxConnections = 6;
    limits.maxConnectionsPerAddress = 4;
    // With 4 per address and 6 in all, the fifth connection of the first row closes client 0 and
    // the sixth closes client 1. In the second row no address passes its own cap, and the seventh
    // connection closes client 0. In the third, the address ending in 5 opens its fifth connection
    // and loses client 1, its own oldest, although client 0 is older.
    const struct
    {
        const char* name;
        std::vector<const char*> sources; // in the order they connect
        std::vector<int> closed;          // which of them the server closes
    } cases[] = {
        {"one address past its cap",
         {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
         {0, 1}},
        {"past the cap in all",
         {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.4"},
         {0}},
        // The oldest of that address goes, not an older one of another.
        {"the address's own oldest",
         {"127.0.0.6", "127.0.0.5", "127.0.0.5", "127.0.0.5", "127.0.0.5", "127.0.0.5"},
         {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row, so no connection of an earlier row is counted.
        LocalUpdateServer local(root(), nullptr, limits);
        ASSERT_TRUE(local.isRunning());
        Sockets clients;
        for (const char* source : c.sources) {
            clients.fds.push_back(IdleConnection(local.port(), source));
            ASSERT_GE(clients.fds.back(), 0) << strerror(errno);
            // Each one is admitted, and what it closed has gone, before the next one comes.
            ASSERT_TRUE(WaitUntil([&] {
                // Open and closed connections together must equal the number made so far. Waiting
                // for that balance fixes the order of admission, on which the meaning of `oldest`
                // depends.
                const auto closed = std::count_if(clients.fds.begin(), clients.fds.end(), ClosedByServer);
                return local.server().OpenConnections() + int(closed) == int(clients.fds.size());
            }));
        }
        std::vector<int> closed;
        for (size_t i = 0; i < clients.fds.size(); ++i)
            if (ClosedByServer(clients.fds[i]))
                closed.push_back(int(i));
        EXPECT_EQ(closed, c.closed);
        EXPECT_EQ(local.server().OpenConnections(), int(c.sources.size() - c.closed.size()));
    }
}

// The idle-first rule: a connection busy with an answer is never the one closed to make room.
TEST_F(PublishTest, AConnectionThatIsServingAFileIsNotClosedToMakeRoom)
{
    env.writeSettings();
    // With a cap of 2 the serving connection and the first idle one fill it, and the second idle
    // one pushes out the first. With a cap of 1 the serving connection takes the only place, so
    // the newcomer itself is closed.
    const struct
    {
        const char* name;
        int maxConnections;
        int maxPerAddress;
        // The idle connection that comes after the serving one is closed, or the newest one.
        bool idleClosed;
    } cases[] = {
        {"the address's cap", 100, 2, true},
        {"the cap in all", 2, 100, true},
        {"no idle one to close", 100, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TUpdateServerLimits limits;
        limits.maxConnections = c.maxConnections;
        limits.maxConnectionsPerAddress = c.maxPerAddress;
        LocalUpdateServer local(root(), nullptr, limits);
        ASSERT_TRUE(local.isRunning());
        // 70,000 bytes at 1,000 a second: busy for the whole test.
        local.server().SetRateLimit(1000);
        // It connects before the idle ones and is therefore the oldest: a rule that went by age
        // alone would close it first.
        RawConnection serving(local.port(), true);
        ASSERT_TRUE(
            serving.send("GET /bin/apps/calc/1.0.0.1/data/table.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        // Reads the head only. readResponse() would wait for the whole body, which takes 70
        // seconds at this rate.
        ASSERT_EQ(StatusLine(serving.readHead()), "HTTP/1.1 200 OK");

        Sockets clients;
        for (int i = 0; i < (c.maxPerAddress == 1 ? 1 : 2); ++i) {
            clients.fds.push_back(IdleConnection(local.port(), "127.0.0.1"));
            ASSERT_GE(clients.fds.back(), 0) << strerror(errno);
            ASSERT_TRUE(WaitUntil([&] {
                const auto closed = std::count_if(clients.fds.begin(), clients.fds.end(), ClosedByServer);
                // The 1 is the serving connection, which is open but not in `clients`.
                return local.server().OpenConnections() + int(closed) == int(clients.fds.size()) + 1;
            }));
        }
        // Holds in each row: where only one idle client is made, the first is also the newest.
        EXPECT_TRUE(ClosedByServer(clients.fds.front()));
        if (c.idleClosed)
            EXPECT_FALSE(ClosedByServer(clients.fds.back())) << "the newest one is admitted";
        EXPECT_TRUE(serving.readMore()) << "the file is still being sent";
        // Read a second time because the first read can be satisfied by bytes that had already
        // arrived.
        EXPECT_TRUE(serving.readMore());
    }
}

TEST_F(ServedTest, RequestsWithTooManyHeaderFieldsAreRefused)
{
    // Builds a head with exactly `fields` fields. Host is the first, so the loop starts at 1: for
    // 100 it adds X-F1 to X-F99.
    const auto head = [](int fields) {
        std::string text = "GET /bin/apps.php?bla=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (int i = 1; i < fields; ++i)
            text += "X-F" + std::to_string(i) + ": v\r\n";
        return text + "\r\n";
    };
    const struct
    {
        int fields;
        std::string status;
    } cases[] = {
        {100, "HTTP/1.1 200 OK"},
        {101, "HTTP/1.1 431 Request Header Fields Too Large"},
        {20000, "HTTP/1.1 431 Request Header Fields Too Large"},
        {300000, "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    // 100 fields are the most that is accepted and 101 the first refused. The large counts show
    // that the refusal stays the same however long the head becomes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        RawConnection connection(port, true);
        // The whole head has to be accepted before the answer is read; in the last row that is
        // about 4 MB.
        ASSERT_TRUE(connection.send(head(c.fields)));
        const std::string answer = connection.readResponse();
        EXPECT_EQ(StatusLine(answer), c.status);
        if (c.fields > 100)
            EXPECT_EQ(connection.readResponse(), "") << "the connection ends";
    }
}

namespace {

// A log that takes nothing until it is let go, like a pipe nobody reads.
class HeldLog : public std::stringbuf
{
public:
    // The flag changes under the lock, so a writer cannot test it and then miss the wake-up.
    // Calling this again does no harm, and the test does call it twice.
    void letGo()
    {
        std::lock_guard<std::mutex> locker(m_lock);
        m_held = false;
        m_changed.notify_all();
    }

protected:
    // A stream hands over text through xsputn and single characters through overflow, so both have
    // to wait for the log to be held completely.
    std::streamsize xsputn(const char* text, std::streamsize count) override
    {
        wait();
        return std::stringbuf::xsputn(text, count);
    }
    int_type overflow(int_type c) override
    {
        wait();
        return std::stringbuf::overflow(c);
    }

private:
    void wait()
    {
        std::unique_lock<std::mutex> locker(m_lock);
        m_changed.wait(locker, [this] { return !m_held; });
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_held = true;
};

} // namespace

TEST_F(PublishTest, ALogThatTakesNothingHoldsUpNoRequest)
{
    env.writeSettings();
    HeldLog held;
    std::ostream log(&held);
    TUpdateServerLimits limits;
    // Small enough that twenty log lines do not fit while the writer is stuck, so some must be
    // dropped.
    limits.logQueueBytes = 300;
    auto local = std::make_unique<LocalUpdateServer>(root(), &log, limits);
    ASSERT_TRUE(local->isRunning());
    // Let go before the server stops, whatever fails: stopping waits for the log.
    const struct LetGo
    {
        HeldLog& log;
        // `letGo` is declared after `local` and so destroyed before it. When an assertion fails,
        // the log is released first, and the server's stop does not wait forever for a writer that
        // is held.
        ~LetGo() { log.letGo(); }
    } letGo{held};
    // One kept-alive connection: its next request is read only after the last one was logged.
    constexpr int Requests = 20;
    RawConnection connection(local->port(), true);
    for (int i = 0; i < Requests; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(
            connection.send("GET /bin/apps/calc/1.0.0.2/calc.so HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        // The log is held during the whole loop, so an answer here proves that no request waits
        // for its log line to be written.
        const std::string answer = connection.readResponse();
        ASSERT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
    }
    held.letGo();
    local.reset();
    // Every request is either in the log or counted as dropped.
    const QString text = QString::fromStdString(held.str());
    const int logged = int(text.count("GET /bin/apps/calc/1.0.0.2/calc.so 200"));
    // The writer says what it dropped each time it wakes: under load that is more than once.
    int dropped = 0;
    int warnings = 0;
    QRegularExpressionMatchIterator it =
        QRegularExpression("warning: (\\d+) log lines dropped: the log did not take them in time\n")
            .globalMatch(text);
    for (; it.hasNext(); ++warnings)
        dropped += it.next().captured(1).toInt();
    // Without a dropped line the test would not have reached the full queue, and the sum below
    // would prove nothing.
    ASSERT_GT(warnings, 0) << text.toStdString();
    EXPECT_GT(logged, 0);
    // Lines may be dropped but not silently: the written ones and those the warnings count must
    // make up all 20 requests.
    EXPECT_EQ(logged + dropped, Requests) << text.toStdString();
}

// The program logs to standard output: a pipe that nobody reads neither holds up a request nor
// keeps the server from stopping.
TEST_F(PublishTest, TheProgramServesAndStopsWhileNobodyReadsItsOutput)
{
    int out[2];
    // O_CLOEXEC keeps both ends of the pipe out of the program, except for the copy on standard
    // output, because dup2 clears that flag on the copy.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const QByteArray program = UPDATE_SERVER_PROGRAM;
    const QByteArray publish = QFile::encodeName(root());
    const QByteArray ca = QFile::encodeName(env.tree.path("server-ca.pem"));
    const char* argv[] = {program.constData(), "--root",        publish.constData(), "--listen",
                          "127.0.0.1:0",       "--self-signed", ca.constData(),      nullptr};
    // Kills and reaps the program when an assertion leaves the test early, so that no server stays
    // behind.
    struct Child
    {
        pid_t pid = -1;
        ~Child()
        {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } child;
    const int spawned =
        ::posix_spawn(&child.pid, program.constData(), &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The write end in this process is closed by now, so the program holds the only one and read()
    // below ends if the program dies before it prints a banner.
    ASSERT_EQ(spawned, 0);
    // The banner, and not a byte read after it.
    std::string banner;
    char c = 0;
    // Reads one byte at a time on purpose: a larger read could take log lines out of the pipe
    // after the banner and give the program room again.
    while (banner.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1)
        banner += c;
    const QRegularExpressionMatch m =
        QRegularExpression("127\\.0\\.0\\.1:(\\d+)/bin/").match(QString::fromStdString(banner));
    ASSERT_TRUE(m.hasMatch()) << banner;

    // Log lines of some 8 KB: far more than the pipe and the log's queue hold.
    const std::string request = "GET /bin/apps/calc/1.0.0.2/calc.so?" + std::string(8000, 'p') +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    RawConnection connection(m.captured(1).toInt(), true);
    // 300 lines of some 8 KB make about 2.4 MB. Once the pipe is full the log can no longer move,
    // and the requests still have to be answered.
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(connection.send(request));
        ASSERT_EQ(StatusLine(connection.readResponse()), "HTTP/1.1 200 OK");
    }
    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    int status = 0;
    // WNOHANG makes this a repeated look with a time limit; a plain waitpid would hang together
    // with a program that does not stop.
    ASSERT_TRUE(WaitUntil([&] { return ::waitpid(child.pid, &status, WNOHANG) == child.pid; }))
        << "still running";
    // The program has been reaped, and its number may now belong to another process, so the
    // destructor must not signal it.
    child.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(out[0]);
}

TEST_F(ServedTest, LargeOrUnmeasuredBodiesAreRefusedBeforeTheyAreRead)
{
    // Has no blank line at its end: each row adds its own length or encoding fields and closes the
    // head itself.
    const std::string post = "POST /bin/apps.php?bla=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/octet-stream\r\n";
    struct Case
    {
        const char* name;
        std::string head; // only the head is sent: a server that reads the body waits for it
        std::string status;
    } const cases[] = {
        {"200 MB body", post + "Content-Length: 209715200\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
        {"one byte over the limit", post + "Content-Length: 1048577\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large"},
        {"asks to continue", post + "Content-Length: 209715200\r\nExpect: 100-continue\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large"},
        {"body on a GET",
         "GET /bin/apps.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 209715200\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large"},
        {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 411 Length Required"},
        {"no length", post + "\r\n", "HTTP/1.1 411 Length Required"},
        {"compressed", post + "Content-Encoding: gzip\r\nContent-Length: 20\r\n\r\n",
         "HTTP/1.1 415 Unsupported Media Type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(port, true);
        ASSERT_TRUE(connection.send(c.head));
        EXPECT_EQ(StatusLine(connection.readResponse()), c.status);
        // The connection ends: the unsent body is not awaited as the next request.
        EXPECT_EQ(connection.readResponse(), "");
    }

    // A body of exactly the limit is read and answered.
    RawConnection connection(port, true);
    // The limit is 1,048,576 bytes, 1 MiB. This body has exactly that size and passes, while the
    // row above with one byte more is refused.
    ASSERT_TRUE(connection.send(post + "Content-Length: 1048576\r\n\r\n" + std::string(1048576, 'b')));
    const std::string answer = connection.readResponse();
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("remote_dir=\"calc\""), std::string::npos);
}

namespace {

// The server signs with a key of its own; the launcher knows a second key too, as during a
// key change.
class SignedServedTest : public ServedTest
{
protected:
    CatalogueSignature::TKeyPair signer;
    QByteArray otherKey = CatalogueSignature::GenerateKey().publicKey;
    // Ten minutes before the real time. The tests move the server's clock around this value, and
    // the launcher, which goes by the real clock, still finds even published + 60 in the past.
    const qint64 published = QDateTime::currentSecsSinceEpoch() - 600;
    // Atomic because the server's threads read it through the function passed in sign() while the
    // test changes it.
    std::atomic<qint64> clock{published};

    void SetUp() override
    {
        // Comes first because it creates the server that sign() works on.
        ServedTest::SetUp();
        // The key goes through the file that keygen writes and the server reads.
        const QString keyFile = env.tree.path("signing.pem");
        QByteArray publicKey;
        ASSERT_EQ(GenerateSigningKeyFile(keyFile, publicKey), QString());
        QString error;
        signer = ReadSigningKeyFile(keyFile, error);
        ASSERT_EQ(error, QString());
        ASSERT_EQ(signer.publicKey.toBase64(), publicKey);
        QByteArray again;
        // Making a key must never overwrite a file that exists; launchers that know the old public
        // key would refuse everything signed with a new one. The next check shows that the file
        // still holds the same key.
        EXPECT_TRUE(GenerateSigningKeyFile(keyFile, again).contains("File exists"))
            << "an existing key is kept";
        EXPECT_EQ(ReadSigningKeyFile(keyFile, error).privateKey, signer.privateKey);
    }

    void useKeys(const QString& keys)
    {
        env.writeSettings([&](TKelSettings& s) {
            // The trace log has to be switched on here, because the tests look for the reason of a
            // refusal in env.traceBodies().
            s.SetBoolParameter(SettingsKeys::GlobalDebugSaveApiLog, true);
            s.SetStrParameter(SettingsKeys::UpdatesSigningKeys, keys);
        });
    }
    void sign(const CatalogueSignature::TKeyPair& key, qint64 validSeconds = 7 * 24 * 3600)
    {
        // The server gets a function and not a number, so a change of `clock` takes effect without
        // signing being set up again. The function refers to this fixture, so the server has to
        // stop before the fixture goes, which TearDown sees to.
        server->SetSigningKey(key, validSeconds, [this] { return clock.load(); });
    }

    // One background-check style fetch merged into a fresh catalogue.
    TCatalogueRefresh refresh(TOrviVersionMgr& mgr,
                              const std::function<void(TWebCatalogueAnswer&)>& tamper = {})
    {
        TDownloadThread get(TDownloadThread::do_get_inet_text);
        get.SetURL(WebCatalogueUrl(address()));
        EXPECT_TRUE(RunJob(get));
        TWebCatalogueAnswer answer = TWebCatalogueAnswer::FromJob(get);
        // Changes the answer between download and check, so it stands for content altered on its
        // way while the server itself stays correct.
        if (tamper)
            tamper(answer);
        return MergeWebCatalogue(&mgr, answer);
    }
    QByteArray keptSerial() const { return env.tree.read("data/OrVi/catalogue-serial").trimmed(); }
};

} // namespace

TEST_F(SignedServedTest, UnsignedCatalogueIsTakenOnlyWhileNoKeyIsSet)
{
    useKeys("");
    TOrviVersionMgr before;
    const TCatalogueRefresh plain = refresh(before);
    EXPECT_TRUE(plain.ok()) << plain.error().message.toStdString();
    EXPECT_NE(before.getApp("calc"), nullptr);

    // Keys are now set but the server still does not sign, so the same answer that was accepted
    // above has to be refused.
    useKeys(otherKey.toBase64() + " " + signer.publicKey.toBase64());
    TOrviVersionMgr after;
    const TCatalogueRefresh refused = refresh(after);
    ASSERT_EQ(refused.kind(), TRefreshError::Unsigned);
    EXPECT_TRUE(
        refused.error().message.startsWith("Подпись каталога не принята: ответ сервера не подписан\n"))
        << refused.error().message.toStdString();
    EXPECT_EQ(after.getApp("calc"), nullptr);
    EXPECT_EQ(env.traceBodies()
                  .filter("FAILED - web catalogue: signature refused: the answer is not signed")
                  .size(),
              1)
        << env.traceBodies().join('\n').toStdString();

    // A setting that holds no key at all does not switch the check off.
    useKeys("not-a-key");
    TOrviVersionMgr mistyped;
    EXPECT_EQ(refresh(mistyped).kind(), TRefreshError::NoUsableKey);
}

TEST_F(SignedServedTest, SignedCatalogueIsMergedAndAnythingElseRefusedWithNothingMerged)
{
    useKeys(otherKey.toBase64() + " " + signer.publicKey.toBase64());
    // The key is the second of the two in the setting, so the check has to try more than the
    // first.
    sign(signer);
    TOrviVersionMgr first;
    const TCatalogueRefresh accepted = refresh(first);
    ASSERT_TRUE(accepted.ok()) << accepted.error().message.toStdString();
    EXPECT_NE(first.getApp("calc"), nullptr);
    // The serial of a signed catalogue is the server's clock at signing, and the launcher keeps
    // the one it accepted last.
    EXPECT_EQ(keptSerial(), QByteArray::number(published));

    const CatalogueSignature::TKeyPair stranger = CatalogueSignature::GenerateKey();
    const struct
    {
        const char* what;
        std::function<void()> arrange;
        std::function<void(TWebCatalogueAnswer&)> tamper;
        TRefreshError kind;
        QString reason; // in the trace log
        QString userReason;
    } cases[] = {
        {"one byte of the body changed", [] {},
         [](TWebCatalogueAnswer& a) {
             // Body and text are changed together, so the two agree with each other and only the
             // signature can show the difference.
             a.body[a.body.indexOf("calc")] = 'k';
             a.text = QString::fromUtf8(a.body);
         },
         TRefreshError::BadSignature, "does not match", "подпись не соответствует каталогу"},
        {"signature header dropped", [] {},
         [](TWebCatalogueAnswer& a) {
             a.headers.removeIf(
                 [](const QByteArray& l) { return l.toLower().startsWith("x-orvi-signature:"); });
         },
         TRefreshError::Unsigned, "not signed", "ответ сервера не подписан"},
        {"validly signed, but a file without SHA-256", [] {},
         [this](TWebCatalogueAnswer& a) {
             // The digests are taken out first and the result is signed again with the right key.
             // The signature therefore holds, and the refusal can come only from the missing
             // SHA-256.
             a.text.replace(QRegularExpression(" sha256=\"[0-9a-f]+\""), {});
             a.body = a.text.toUtf8();
             a.headers.clear();
             for (const auto& [name, value] :
                  CatalogueSignature::SignCatalogue(signer, a.body, published, published + 3600))
                 a.headers << name + ": " + value;
         },
         TRefreshError::WithoutSha256, "has no SHA-256", "в подписанном каталоге нет SHA-256"},
        {"unknown key",
         [&] { sign(stranger); },
         {},
         TRefreshError::UnknownKey,
         "unknown key",
         "подписан неизвестным ключом"},
        {"expired statement",
         [&] { sign(signer, 3600), clock = published - 7200; },
         {},
         TRefreshError::Expired,
         "expired",
         "срок действия подписи истёк"},
        {"older serial",
         [&] { sign(signer), clock = published - 1; },
         {},
         TRefreshError::OlderSerial,
         "older (serial",
         "каталог старее уже принятого"},
    };
    // The row `expired statement` signs at published - 7200 for 3600 seconds, which ended an hour
    // before `published`. The row `older serial` signs with published - 1, one less than the
    // serial kept from the first fetch.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Key and clock are put back for each row, because the previous one may have changed them
        // in `arrange`.
        sign(signer);
        clock = published;
        c.arrange();
        TOrviVersionMgr mgr;
        const TCatalogueRefresh refused = refresh(mgr, c.tamper);
        ASSERT_EQ(refused.kind(), c.kind);
        // The user's text, once for each refusal.
        EXPECT_TRUE(refused.error().message.startsWith("Подпись каталога не принята: ") &&
                    refused.error().message.contains(c.userReason))
            << refused.error().message.toStdString();
        // What to check is the keys, not the address.
        EXPECT_TRUE(refused.error().details.contains("orvi settings UPDATES_SIGNING_KEYS"))
            << refused.error().details.toStdString();
        EXPECT_EQ(mgr.getApp("calc"), nullptr);
        // A refused catalogue must not move the kept serial, or one bad answer could decide which
        // later ones are accepted.
        EXPECT_EQ(keptSerial(), QByteArray::number(published));
        EXPECT_EQ(env.traceBodies().filter("signature refused: ").filter(c.reason).size(), 1)
            << env.traceBodies().join('\n').toStdString();
    }

    // A later catalogue moves the kept serial on.
    sign(signer);
    clock = published + 60;
    TOrviVersionMgr later;
    EXPECT_TRUE(refresh(later).ok());
    EXPECT_EQ(keptSerial(), QByteArray::number(published + 60));
}

TEST_F(SignedServedTest, TheCatalogueCarriesATagOfItsBytesAndNotModifiedIsSignedAfresh)
{
    sign(signer);
    httplib::SSLClient client("127.0.0.1", port);
    client.set_ca_cert_path(env.caFile().toStdString().c_str());
    client.enable_server_certificate_verification(true);
    const auto first = client.Get("/bin/apps.php?bla=1");
    ASSERT_TRUE(first) << httplib::to_string(first.error());
    ASSERT_EQ(first->status, 200);
    const std::string tag = first->get_header_value("ETag");
    ASSERT_FALSE(tag.empty());
    EXPECT_EQ(first->get_header_value("Cache-Control"), "no-cache");
    // Moves the clock after the first answer, so a signature stored with that answer would carry a
    // serial 10 too low and be found out below.
    clock += 10;
    // The tag matches on its own, in a list and in its weak form, and `*` matches anything; then
    // the answer is 304 without a body. An empty `ifNoneMatch` stands for a request without that
    // header.
    const struct
    {
        const char* name;
        bool post;
        std::string ifNoneMatch;
        int status;
    } cases[] = {
        {"the tag of the copy", false, tag, 304},
        {"the POST reads it alike", true, tag, 304},
        {"among others, weak", false, "\"other\", W/" + tag, 304},
        {"any", false, "*", 304},
        {"another copy", false, "\"other\"", 200},
        {"no copy", false, "", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        httplib::Headers headers;
        if (!c.ifNoneMatch.empty())
            headers.emplace("If-None-Match", c.ifNoneMatch);
        const auto res =
            c.post ? client.Post("/bin/apps.php?bla=2", headers, "ps2=", "application/x-www-form-urlencoded")
                   : client.Get("/bin/apps.php?bla=2", headers);
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status);
        // The same bytes keep their tag however often they are signed.
        EXPECT_EQ(res->get_header_value("ETag"), tag);
        EXPECT_EQ(res->body, c.status == 304 ? std::string() : first->body);
        // The signature is the current one, and it holds for the bytes the client keeps.
        QList<QByteArray> lines;
        for (const auto& [name, value] : res->headers)
            lines << QByteArray::fromStdString(name + ": " + value);
        // Checked against the body of the first answer, also after a 304: the client keeps its old
        // bytes, and the new signature has to fit them.
        const CatalogueSignature::TCheck check = CatalogueSignature::Verify(
            QByteArray::fromStdString(first->body), lines, {signer.publicKey}, 0, clock.load());
        ASSERT_TRUE(check.ok()) << check.error().details.toStdString();
        // The serial equals the clock after the step of 10 seconds, so the statement was made for
        // this answer and not reused.
        EXPECT_EQ(*check, clock.load());
    }
}
