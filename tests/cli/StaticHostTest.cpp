// The launcher against an exported tree: served by nginx with its stock static configuration,
// and read as a folder.
#include "PublishFolder.h"
#include "StaticExport.h"
#include "catalogue/OrviVersionMgr.h"
#include "cli/OrviCli.h"
#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "fixtures/HttpsTestServer.h"
#include "fixtures/NetTestSupport.h"
#include "fixtures/NginxServer.h"
#include "fixtures/QtPrinting.h"
#include "fixtures/TestCertificates.h"
#include "installer/OrviUpdater.h"
#include "installer/RegistrationArgs.h"
#include "net/CatalogueSignature.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>

// Failure messages name the texts as they were.
inline std::ostream& operator<<(std::ostream& os, const QString& text)
{
    return os << text.toStdString();
}

// Both operators stand at global scope, where QString and QByteArray live, because gtest finds a
// printing operator through argument-dependent lookup. Moved into the unnamed namespace below,
// they would not be found that way.
inline std::ostream& operator<<(std::ostream& os, const QByteArray& bytes)
{
    return os << bytes.toStdString();
}

namespace {

// What one run of the command line left behind: its exit code and the text of its two output
// streams, so that a test can check them apart.
struct CliResult
{
    int code;
    QString out;
    QString err;
};

// Large enough that a resumed transfer is visibly a part of the file.
const QByteArray Data = [] {
    // A fixed pattern over 3145728 bytes: byte 0 is 0, byte 1 is 7919 >> 5 = 247, byte 2 is 494
    // cut to 238. Neighbouring bytes always differ, so a transfer joined one byte off would not
    // compare equal.
    QByteArray bytes(3 * 1024 * 1024, '\0');
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 7919) >> 5);
    return bytes;
}();

enum class Host
{
    Nginx,
    Folder
};

// Starts each test from a freshly signed export of one application, "plain", in two versions. A
// test then calls serve() to point the launcher's settings at the tree and cli() to run a command
// against it, and reads the result, the access log or the trace log. The nginx root is the "site"
// folder and the export goes to "site/bin", which is why the addresses end in "bin/".
class StaticHostTest : public ::testing::Test
{
public:
    NetTestEnvironment env;
    // Made anew for each test. Exports are signed with it unless a test passes another key, and
    // its public half is what a test usually gives the launcher to trust.
    CatalogueSignature::TKeyPair key = CatalogueSignature::GenerateKey();
    // Stays null until the first serve() with Host::Nginx. Declared after env, so it is destroyed
    // before the environment whose tree holds the files it serves.
    std::unique_ptr<NginxServer> nginx;

    QString site(const QString& relative = QString()) const { return env.tree.path("site/" + relative); }
    QString exported(const QString& relative = QString()) const { return site("bin/" + relative); }

    void SetUp() override
    {
        env.tree.write("pub/apps/plain/app.xml", "<app start=\"plain\" name=\"Блокнот\"/>");
        for (const QString version : {"1.0.0.1", "1.0.0.2"}) {
            const QString dir = "pub/apps/plain/" + version + "/";
            env.tree.write(dir + "version.xml", "<version start_file=\"a.so\"/>");
            env.tree.write(dir + "a.so", "library " + version.toUtf8());
            // The space in the name must be percent-encoded in a request. The resume test looks
            // for "big%20file.bin" in the access log.
            env.tree.write(dir + "data/big file.bin", Data);
        }
        exportTree(QDateTime::currentSecsSinceEpoch());
    }

    // Publishes "pub" into "site/bin", over whatever an earlier export left there. A null signWith
    // means the fixture's own key, not an unsigned export. `now` dates the signature, so a test
    // can pass a past time and get one that has run out. The ASSERT leaves this helper alone: a
    // test that calls it carries on after a failure.
    void exportTree(qint64 now, const CatalogueSignature::TKeyPair* signWith = nullptr,
                    qint64 validSeconds = 86400)
    {
        TPublishFolder folder(env.tree.path("pub"));
        const TExportResult result =
            ExportStaticTree(folder, exported(), signWith ? signWith : &key, validSeconds, now);
        ASSERT_TRUE(result.ok()) << result.error;
    }

    // Serves the tree at "<host>/bin/"; false (with the test skipped) without nginx.
    bool serve(Host host, const QByteArray& publicKey)
    {
        QString address;
        if (host == Host::Nginx) {
            if (NginxServer::Binary().isEmpty())
                return false;
            // A later call in the same test reuses the running server. Its root is a folder on
            // disk, so a tree exported or altered since then is served without a restart.
            if (!nginx) {
                nginx = std::make_unique<NginxServer>(site(), env.tree.path("nginx"));
                // EXPECT, because the ASSERT macros return without a value and cannot stand in a
                // function that returns bool.
                EXPECT_TRUE(nginx->isRunning()) << nginx->error();
            }
            address = nginx->url("bin/");
        } else {
            address = QUrl::fromLocalFile(exported() + '/').toString();
        }
        // Written on each call, since cases differ in the key they trust. The API log is switched
        // on so that a test can read what the launcher did from env.traceLog().
        env.writeSettings([&](TKelSettings& s) {
            s.SetStrParameter(SettingsKeys::UpdatesServerAddress, address);
            s.SetStrParameter(SettingsKeys::UpdatesSigningKeys, QString::fromLatin1(publicKey.toBase64()));
            s.SetBoolParameter(SettingsKeys::GlobalDebugSaveApiLog, true);
        });
        return true;
    }

    // Runs the command inside the test process, with its output caught in strings. The exit code
    // is returned as it is, so a test can tell OrviExit::Failed from OrviExit::NoNetwork.
    CliResult cli(const QStringList& args)
    {
        QString out;
        QString err;
        QTextStream os(&out);
        QTextStream es(&err);
        TCliIo io;
        io.out = &os;
        io.err = &es;
        // The command builds its updater environment through this callback, with the address it
        // has chosen. The launcher and registrar paths lead into the temporary tree, not to an
        // installed copy.
        io.environment = [this](const QString& address) {
            TUpdaterEnvironment e;
            e.serverAddress = address;
            e.dataPath = env.dataDir();
            e.launcherPath = env.tree.path("launcher/OrviLauncher");
            e.iconRegistrar = env.tree.path("launcher/IconRegistrar");
            e.runProgram = [](const QString& file, const QString& parameters, bool elevate) {
                return RunProgram(file, parameters, elevate);
            };
            return e;
        };
        const int code = RunOrviCli(args, io);
        // Flushed before the strings are copied into the result, so that no text is still held by
        // a stream.
        os.flush();
        es.flush();
        return {code, out, err};
    }

    // The published folder "plain" is installed as "orvi.plain", with one folder for each version
    // below it.
    QString installedFile(const QString& version, const QString& name) const
    {
        return env.dataDir() + "orvi.apps/orvi.plain/" + version + "/" + name;
    }
    // The access log lines that contain the needle, in log order. nginx is dereferenced unchecked,
    // so serve(Host::Nginx, ...) must have succeeded first.
    QStringList accessLines(const QString& needle) const
    {
        QStringList found;
        for (const QString& line : nginx->accessLog())
            if (line.contains(needle))
                found << line;
        return found;
    }
};

// A macro, since GTEST_SKIP returns from the function it is written in and so has to expand in the
// test body itself. It ends without a semicolon and opens with a bare `if`, so use it as a
// statement of its own.
#define SERVE_OR_SKIP(host, key)                                                                             \
    if (!serve(host, key))                                                                                   \
    GTEST_SKIP() << NginxServer::MissingMessage()

// The stock configuration answers a POST to a static file with 405. The launcher must take that as
// a cue to ask again with GET, then fetch the signature that lies beside the catalogue as
// "apps.php.sig".
TEST_F(StaticHostTest, NginxAnswersThePostWith405AndTheLauncherAsksAgainWithGet)
{
    SERVE_OR_SKIP(Host::Nginx, key.publicKey);
    const CliResult r = cli({"refresh"});
    ASSERT_EQ(r.code, OrviExit::Ok) << r.err;
    EXPECT_TRUE(r.out.contains("1.0.0.2")) << r.out;

    // The needle takes in the opening quote, the method and "?bla=", so requests for
    // "apps.php.sig" do not match it.
    const QStringList posts = accessLines("\"POST /bin/apps.php?bla=");
    ASSERT_FALSE(posts.isEmpty()) << nginx->accessLog().join('\n');
    for (const QString& post : posts)
        EXPECT_TRUE(post.contains("\" 405 ")) << post;
    const QStringList gets = accessLines("\"GET /bin/apps.php?bla=");
    // The number of POSTs is left open above, but the catalogue and its signature must each be
    // fetched with exactly one GET.
    ASSERT_EQ(gets.size(), 1) << nginx->accessLog().join('\n');
    EXPECT_TRUE(gets[0].contains("\" 200 ")) << gets[0];
    const QStringList signatures = accessLines("\"GET /bin/apps.php.sig?bla=");
    ASSERT_EQ(signatures.size(), 1) << nginx->accessLog().join('\n');
    EXPECT_TRUE(signatures[0].contains("\" 200 ")) << signatures[0];
    const QString trace = QString::fromUtf8(env.traceLog());
    EXPECT_TRUE(trace.contains("the server refused the POST (405); asking with GET")) << trace;
}

TEST_F(StaticHostTest, ARedirectOffHttpsIsRefusedNotTakenForNoNetwork)
{
    // A static host that refuses the POST and sends the GET elsewhere, or one that sends both
    // elsewhere: to plain HTTP, which is never followed. The server did answer.
    HttpsTestServer host(TestCertificates::Get().server);
    // The error text checked below names the refused redirect itself, so a mere failure to connect
    // to this address would not pass the test.
    const std::string away = "http://127.0.0.1:1/bin/apps.php";
    host.Post("/refuses/apps.php", [](const httplib::Request&, httplib::Response& res) {
        res.status = 405;
        res.set_content("not allowed", "text/plain");
    });
    host.Get("/refuses/apps.php",
             [away](const httplib::Request&, httplib::Response& res) { res.set_redirect(away); });
    // This folder has no GET handler, so the redirect error can come from nothing but the answer
    // to the POST.
    host.Post("/moves/apps.php",
              [away](const httplib::Request&, httplib::Response& res) { res.set_redirect(away); });
    for (const char* folder : {"refuses", "moves"}) {
        SCOPED_TRACE(folder);
        env.writeSettings([&](TKelSettings& s) {
            s.SetStrParameter(SettingsKeys::UpdatesServerAddress,
                              host.url(QStringLiteral("/%1/").arg(folder)));
        });
        const CliResult r = cli({"refresh"});
        EXPECT_EQ(r.code, OrviExit::Failed) << r.err;
        EXPECT_TRUE(r.err.contains("redirect from https to http refused")) << r.err;
    }
}

// The same signed install from both kinds of host, each followed by a removal, so that the second
// round has to fetch the files again and cannot find them installed.
TEST_F(StaticHostTest, InstallsSignedFromNginxAndFromAFolder)
{
    for (const Host host : {Host::Nginx, Host::Folder}) {
        SCOPED_TRACE(host == Host::Nginx ? "nginx" : "folder");
        // Without nginx the round is marked as failed, but the loop goes on: the folder round does
        // not need the server.
        if (!serve(host, key.publicKey)) {
            ADD_FAILURE() << NginxServer::MissingMessage();
            continue;
        }
        const CliResult r = cli({"install", "plain", "1.0.0.2"});
        ASSERT_EQ(r.code, OrviExit::Ok) << r.err << r.out;
        QFile big(installedFile("1.0.0.2", "data/big file.bin"));
        ASSERT_TRUE(big.open(QIODevice::ReadOnly));
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print two arrays of 3 MiB on a
        // mismatch.
        EXPECT_TRUE(big.readAll() == Data);
        ASSERT_EQ(cli({"remove", "plain", "--all"}).code, OrviExit::Ok);
    }
}

// Half of the file, 1572864 of 3145728 bytes, is put where staging keeps partial files. The
// install must ask nginx for the rest alone, join the two halves and end with the full content.
TEST_F(StaticHostTest, ABrokenTransferResumesWithARangeFromNginx)
{
    SERVE_OR_SKIP(Host::Nginx, key.publicKey);
    // What an install cut off half way left in staging.
    const QString partial = env.dataDir() + "orvi.apps/.staging/.part/orvi.plain/1.0.0.1/data/big file.bin";
    ASSERT_TRUE(TempTree::writeFile(partial, Data.left(Data.size() / 2)));
    const CliResult r = cli({"install", "plain", "1.0.0.1"});
    ASSERT_EQ(r.code, OrviExit::Ok) << r.err << r.out;
    QFile big(installedFile("1.0.0.1", "data/big file.bin"));
    ASSERT_TRUE(big.open(QIODevice::ReadOnly));
    EXPECT_TRUE(big.readAll() == Data);
    const QStringList transfers = accessLines("/bin/apps/plain/1.0.0.1/data/big%20file.bin");
    // A single request must do: a resume that failed and was followed by a full download would
    // leave a second line here. The check after it wants status 206 and a body of 3145728 -
    // 1572864 = 1572864 bytes.
    ASSERT_EQ(transfers.size(), 1) << nginx->accessLog().join('\n');
    // Only the missing half came.
    EXPECT_TRUE(transfers[0].contains("\" 206 " + QString::number(Data.size() - Data.size() / 2) + " "))
        << transfers[0];
}

// Each case spoils a good export in one way, and `refresh` must then fail with that case's reason,
// from nginx and from the folder alike. Reasons are matched as parts of the error output.
TEST_F(StaticHostTest, EveryRuleOfTheSignedCatalogueHoldsForTheSignatureFile)
{
    const CatalogueSignature::TKeyPair stranger = CatalogueSignature::GenerateKey();
    struct Case
    {
        const char* name;
        // Runs after the loop has made a fresh export and removed the stored serial, so it needs
        // to make just its own change.
        std::function<void()> arrange;
        // The public key the launcher is told to trust. It differs from the signing key in the
        // case of the unknown key.
        QByteArray trustedKey;
        QString reason;
        // What must not be said: the sign of a file read whole before it was refused.
        QString absent = QString();
    };
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const Case cases[] = {
        {"a tampered catalogue",
         [&] {
             // One letter of the application's name changes while the signature file stays as
             // exported, so the two no longer belong together.
             QByteArray text = env.tree.read("site/bin/apps.php");
             text.replace("Блокнот", "Блакнот");
             env.tree.write("site/bin/apps.php", text);
         },
         key.publicKey, "подпись не соответствует каталогу"},
        {"a key the launcher does not know", [] {}, stranger.publicKey,
         "каталог подписан неизвестным ключом"},
        {"an expired signature",
         [&] {
             // Without an earlier signature file, whose serial the export would keep to.
             QFile::remove(exported("apps.php.sig"));
             // Signed three days ago for one day, so the signature ran out two days before `now`.
             exportTree(now - 3 * 86400, &key, 86400);
         },
         key.publicKey, "срок действия подписи истёк"},
        {"an older catalogue than one accepted before",
         [&] {
             // Stores a serial 1000 above the time of the export, as if a newer catalogue had been
             // accepted already.
             TempTree::writeFile(env.dataDir() + "catalogue-serial", QByteArray::number(now + 1000) + "\n");
         },
         key.publicKey, "каталог старее уже принятого"},
        // No file at all is simply an unsigned catalogue.
        {"no signature file", [&] { QFile::remove(exported("apps.php.sig")); }, key.publicKey,
         "ответ сервера не подписан"},
        {"a signature file that is not one",
         [&] { TempTree::writeFile(exported("apps.php.sig"), "<html>not here</html>\n"); }, key.publicKey,
         "файл подписи рядом с каталогом не получен или не годен"},
        // Refused by its transfer as soon as it passes a signature file's size, not read whole
        // (which any text answer would be up to its own limit).
        {"a signature file of 1 MB",
         [&] {
             // Opening for writing empties the file and resize() then brings it to 1000000 bytes.
             // The ASSERT leaves just this lambda.
             QFile sig(exported("apps.php.sig"));
             ASSERT_TRUE(sig.open(QIODevice::WriteOnly) && sig.resize(1000 * 1000));
         },
         key.publicKey, "файл подписи рядом с каталогом не получен или не годен",
         "the signature file is larger than"},
    };
    for (const Host host : {Host::Nginx, Host::Folder}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(host == Host::Nginx ? "nginx: " : "folder: ") + c.name);
            // Undoes what the case before did to the catalogue or its signature file.
            exportTree(now);
            // A serial left over from an earlier case could get the catalogue refused as too old
            // before the rule under test is reached, so it is removed from both places.
            QFile::remove(env.dataDir() + "catalogue-serial");
            QFile::remove(env.tree.path("state/OrVi/catalogue-serial"));
            c.arrange();
            if (!serve(host, c.trustedKey)) {
                ADD_FAILURE() << NginxServer::MissingMessage();
                return;
            }
            const CliResult r = cli({"refresh"});
            EXPECT_EQ(r.code, OrviExit::Failed);
            EXPECT_TRUE(r.err.contains("Подпись каталога не принята: ")) << r.err;
            EXPECT_TRUE(r.err.contains(c.reason)) << r.err;
            if (!c.absent.isEmpty())
                EXPECT_FALSE(r.err.contains(c.absent)) << r.err;
            // A refused catalogue must not be shown either: its newer version may not appear in
            // the normal output.
            EXPECT_FALSE(r.out.contains("1.0.0.2")) << r.out;
        }
    }
}

TEST_F(StaticHostTest, AFolderAddressIsReadOnlyFromThisMachineAndNetworkAddressesStayHttps)
{
    struct Case
    {
        QString address;
        QString error;
    };
    const Case cases[] = {
        {QUrl::fromLocalFile(env.tree.path("nowhere") + '/').toString(), env.tree.path("nowhere/apps.php")},
        {"file://fileserver/share/orvi/", "not on fileserver"},
        {"http://127.0.0.1:1/bin/", "only https addresses are allowed"},
        {"ftp://127.0.0.1/bin/", "only https addresses are allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address.toStdString());
        env.writeSettings(
            [&](TKelSettings& s) { s.SetStrParameter(SettingsKeys::UpdatesServerAddress, c.address); });
        const CliResult r = cli({"refresh"});
        EXPECT_NE(r.code, OrviExit::Ok);
        EXPECT_TRUE(r.err.contains(c.error)) << r.err;
    }
}

} // namespace

// The update server down, the exported tree in folders as its mirrors: orvi says which mirror
// served the catalogue and why the others did not.
TEST_F(StaticHostTest, RefreshSaysWhichMirrorServedAndWhyTheOthersDidNot)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    exportTree(now);
    TPublishFolder folder(env.tree.path("pub"));
    // The same key, but dated an hour earlier: with 82800 seconds left the signature is still
    // valid, so this mirror can be refused for nothing but its age.
    const TExportResult behindExport =
        ExportStaticTree(folder, env.tree.path("behind/bin"), &key, 86400, now - 3600);
    ASSERT_TRUE(behindExport.ok()) << behindExport.error;
    // Nothing listens on this port, so the update server counts as down and the mirrors are tried.
    const QString down = QStringLiteral("https://127.0.0.1:%1/bin/").arg(ClosedPort());
    const QString current = QUrl::fromLocalFile(exported()).toString();
    const QString behind = QUrl::fromLocalFile(env.tree.path("behind/bin") + '/').toString();
    // The order of the steps matters. The first accepts the current catalogue, and against that
    // the second step's older mirror is found to be behind.
    const struct
    {
        const char* name;
        // One or more addresses, separated by a space and listed in the order they are to be
        // tried.
        QString mirrors;
        // False leaves the signing keys empty. Mirrors are then turned down and the update
        // server's own network error decides the exit code.
        bool signing;
        int code;
        QStringList errorLines;
    } steps[] = {
        {"one mirror",
         current,
         true,
         OrviExit::Ok,
         {"orvi: сервер обновлений " + down + " недоступен; каталог получен с зеркала " + current}},
        {"a mirror behind the last accepted catalogue, then a current one",
         behind + ' ' + current,
         true,
         OrviExit::Ok,
         {"orvi: зеркало не подошло: " + behind + ": Подпись каталога не принята: ",
          "orvi: сервер обновлений " + down + " недоступен; каталог получен с зеркала " + current}},
        {"no signing keys: no mirror, the update server's error",
         current,
         false,
         OrviExit::NoNetwork,
         {"Ошибка загрузки данных.\n  Адрес: " + down,
          "Зеркала не подошли:\n  " + current +
              ": каталог с зеркала принимается только подписанным, а ключи подписи (UPDATES_SIGNING_KEYS) не "
              "заданы\n"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        env.writeSettings([&](TKelSettings& s) {
            s.SetStrParameter(SettingsKeys::UpdatesServerAddress, down);
            s.SetStrParameter(SettingsKeys::UpdatesMirrors, step.mirrors);
            s.SetStrParameter(SettingsKeys::UpdatesSigningKeys,
                              step.signing ? QString::fromLatin1(key.publicKey.toBase64()) : QString());
        });
        const CliResult r = cli({"refresh"});
        EXPECT_EQ(r.code, step.code) << r.err;
        // The version must be listed exactly when the step succeeds, so a failed refresh that
        // still prints a catalogue is caught too.
        EXPECT_EQ(r.out.contains("1.0.0.2"), step.code == OrviExit::Ok) << r.out;
        for (const QString& line : step.errorLines)
            EXPECT_TRUE(r.err.contains(line)) << r.err;
    }
}
