/*
 * Runs the orvi commands from end to end and checks their exit status, both output streams and the
 * state they leave on disk. SetUp() publishes packages in a folder, starts a local update server
 * over it and writes settings that name the server. cli() then calls RunOrviCli() in this process
 * with a test environment, while tests about signals, pipes and terminals start the built program.
 * Nothing but the data folder carries over from one command to the next, so the helpers read the
 * result back with a new catalogue manager. The tests at the end compare the help, the man page
 * and the README with the command table and the exit statuses.
 */
#include "cli/OrviCli.h"

#include "UpdateServer.h"
#include "catalogue/DigestCache.h"
#include "catalogue/InstallJournal.h"
#include "catalogue/OrviVersionMgr.h"
#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "core/TransCodes.h"
#include "fixtures/CatalogueText.h"
#include "fixtures/NetTestSupport.h"
#include "fixtures/QtPrinting.h"
#include "fixtures/ScopedEnvironment.h"
#include "fixtures/SmallTmpfs.h"
#include "installer/RegistrationArgs.h"
#include "launcher/LaunchLoop.h"
#include "net/CatalogueSignature.h"
#include "platform/DataPath.h"
#include "platform/ProgramRunner.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringEncoder>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <ostream>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

// Failure messages name the program's output as it was.
inline std::ostream& operator<<(std::ostream& os, const QString& text)
{
    // Writes UTF-8, so Russian output can be read in a failure message. The operator stands in the
    // global namespace, as QString does, which is how gtest's templates find it by
    // argument-dependent lookup.
    return os << text.toStdString();
}

namespace {

// One call of the runProgram hook, recorded before the call is carried out, so a refused start is
// in the list too.
struct Started
{
    QString file;
    QString parameters;
    bool elevate;
};

// The outcome of one command, whether run in this process or as a program. The two streams are
// kept apart because the tests check which of them a message goes to.
struct CliResult
{
    int code;
    QString out;
    QString err;
};

// The contents of b.dat in each published version. Being equal, they let an update copy the file
// instead of fetching it, and 300000 bytes last about three seconds at a limit of 100000 bytes a
// second.
const QByteArray Second = QByteArray(300000, 'b');

// The members are public because free functions and the `arrange` lambdas of the test tables
// change them from outside the class.
class CliTest : public ::testing::Test
{
public:
    // Declared before the server, so it is destroyed after it: the server's folder lies in this
    // environment's tree.
    NetTestEnvironment env;
    std::unique_ptr<LocalUpdateServer> server;
    // Grows over all cli() calls of a test. Clear it before a command whose starts are to be
    // counted on their own.
    std::vector<Started> started;
    bool registrarStarts = true;
    // The registration lines go to the real IconRegistrar instead.
    bool realRegistrar = false;
    // Called on each wait turn of the engine and may be empty. It stays set for later commands
    // until a test resets it.
    std::function<void(TOrviUpdater&)> onWait;

    QString pub(const QString& relative = QString()) const { return env.tree.path("pub/" + relative); }
    QString versionFolder(const QString& app, const QString& version) const
    {
        return env.dataDir() + "orvi.apps/orvi." + app + "/" + version + "/";
    }
    // Serves as a mark to compare with: the runProgram hook knows the registrar by this path and
    // does not start the file itself.
    QString registrar() const { return env.tree.path("launcher/IconRegistrar"); }

    // Packages are published before the server starts, and the settings are written last because
    // the address is known only once the server runs.
    void SetUp() override
    {
        // The file extension gives calc a document type, which is why installing it calls
        // IconRegistrar.
        env.tree.write("pub/apps/calc/app.xml",
                       "<app start=\"calc\" name=\"Калькулятор\" file_extension=\"clc\" "
                       "file_description=\"Документ\" app_icon=\"app.png\" file_icon=\"doc.png\"/>");
        env.tree.write("pub/apps/calc/app.png", "PNG app");
        env.tree.write("pub/apps/calc/doc.png", "PNG doc");
        publishVersion("calc", "1.0.0.1");
        publishVersion("calc", "1.0.0.2");
        // No document type: installing it never starts IconRegistrar.
        env.tree.write("pub/apps/plain/app.xml", "<app start=\"plain\" name=\"Блокнот\"/>");
        publishVersion("plain", "2.0.0.0");
        server = std::make_unique<LocalUpdateServer>(pub());
        ASSERT_TRUE(server->isRunning());
        useServer(server->address());
    }

    // Writes a new settings file holding the address alone. Values set earlier through
    // env.writeSettings() are gone afterwards, so a test needing more keys sets them all in one
    // call.
    void useServer(const QString& address)
    {
        env.writeSettings(
            [&](TKelSettings& s) { s.SetStrParameter(SettingsKeys::UpdatesServerAddress, address); });
    }

    void publishVersion(const QString& app, const QString& version)
    {
        // a.so is a real loadable library that records the calls made to it, so the `run` command
        // can host an installed version.
        QFile library(QStringLiteral(ORVI_RECORDING_APP));
        // A fatal assertion in a helper returns from the helper only; the test that called it goes
        // on and fails later on the missing files.
        ASSERT_TRUE(library.open(QIODevice::ReadOnly));
        const QString dir = "pub/apps/" + app + "/" + version + "/";
        env.tree.write(dir + "version.xml", "<version start_file=\"a.so\" install_script=\"install.sh\" "
                                            "uninstall_script=\"uninstall.sh\"/>");
        env.tree.write(dir + "a.so", library.readAll());
        env.tree.write(dir + "b.dat", Second);
        // The script leaves a marker file in the folder it is given as its first argument. Tests
        // look for install-ran in the data folder to learn whether the script ran.
        env.tree.write(dir + "install.sh", "#!/bin/sh\nprintf ran > \"$1/install-ran\"\n");
        env.tree.write(dir + "uninstall.sh", "printf ran > \"$1/uninstall-ran\"\n");
    }

    // A new version whose data file differs from the installed one's: an update downloads it
    // rather than copying it.
    void publishChangedVersion(const QString& app, const QString& version)
    {
        publishVersion(app, version);
        QByteArray changed = Second;
        // Flips the lowest bit of the first byte, turning 'b' (0x62) into 'c' (0x63). The size
        // stays 300000, so nothing but the digest tells the two files apart.
        changed[0] = char(changed[0] ^ 1);
        env.tree.write("pub/apps/" + app + "/" + version + "/b.dat", changed);
    }

    // Runs one command to its end in this process. With `terminal` set, the error stream is
    // treated as a terminal and gets the progress line.
    CliResult cli(const QStringList& args, bool terminal = false)
    {
        QString out;
        QString err;
        QTextStream os(&out);
        QTextStream es(&err);
        TCliIo io;
        io.out = &os;
        io.err = &es;
        io.terminal = terminal;
        // The command asks for its environment with the address it took from the settings.
        // Everything else points into the test tree, so neither the user's data folder nor an
        // installed launcher is involved.
        io.environment = [this](const QString& address) {
            TUpdaterEnvironment e;
            e.serverAddress = address;
            e.dataPath = env.dataDir();
            e.launcherPath = env.tree.path("launcher/OrviLauncher");
            e.iconRegistrar = registrar();
            e.runProgram = [this](const QString& file, const QString& parameters,
                                  bool elevate) -> THelperRun {
                // Recorded first, then one of three things happens: the real IconRegistrar runs,
                // the prepared answer is given, or any other program, such as a package's script,
                // is really started.
                started.push_back({file, parameters, elevate});
                if (file == registrar() && realRegistrar) {
                    ProgramRunner runner;
                    runner.setAdministrator(true);
                    return RunHelperProgram(runner, QStringLiteral(ICONREGISTRAR_PROGRAM), parameters,
                                            elevate);
                }
                if (file == registrar())
                    return registrarStarts;
                return RunProgram(file, parameters, elevate);
            };
            return e;
        };
        // Looks at the member on each turn, so a test may set or clear onWait between commands.
        // Calling an empty std::function would throw, hence the check.
        io.onWait = [this](TOrviUpdater& engine) {
            if (onWait)
                onWait(engine);
        };
        const int code = RunOrviCli(args, io);
        // Both streams are flushed before their strings are copied into the result; otherwise text
        // still held in a stream could be lost.
        os.flush();
        es.flush();
        return {code, out, err};
    }

    // The catalogue as the next run will read it; nothing on disk is touched.
    std::unique_ptr<TOrviVersionMgr> local(TIntegrityReport* report = nullptr) const
    {
        auto mgr = std::make_unique<TOrviVersionMgr>();
        TIntegrityReport keep;
        // Loading a catalogue may delete files that do not match it. Switched off here, so that
        // looking at the state does not change it; a caller passing a report decides this for
        // itself.
        keep.deleteDamaged = false;
        // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns
        // void.
        EXPECT_TRUE(mgr->initConfig(env.dataDir() + "starter_config.xml", report ? report : &keep));
        return mgr;
    }
    // Installed versions, newest first. The list is empty both for an application without
    // installed versions and for one the catalogue does not know.
    QStringList installed(const QString& code) const
    {
        QStringList versions;
        // The manager owns the applications, so it has to stay alive while `app` is used; the
        // function hands out copied strings only.
        auto mgr = local();
        if (TOrviApp* app = mgr->getApp(code))
            for (int i = 0; i < app->getVersionsCount(true); ++i)
                versions << app->getVersion(i, true)->getVersion();
        return versions;
    }
    QString defaultOf(const QString& code) const
    {
        auto mgr = local();
        TOrviApp* app = mgr->getApp(code);
        // A null string stands for both cases: no such application, or one without a start
        // version.
        return app && app->getStartVersion() ? app->getStartVersion()->getVersion() : QString();
    }
    // Picks the registrar's calls out of `started`, which also holds the install and uninstall
    // scripts.
    std::vector<Started> registrarStarts_() const
    {
        std::vector<Started> r;
        for (const Started& s : started)
            if (s.file == registrar())
                r.push_back(s);
        return r;
    }
};

QJsonObject ParseJson(const QString& text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    // Text that is no JSON fails the test here, with the text in the message. The caller then gets
    // an empty object and carries on.
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString() << "\n" << text;
    return doc.object();
}

// version -> {installed, default, new} of one application in `list --json` output.
QMap<QString, QString> VersionMarks(const QJsonObject& list, const QString& code)
{
    // Three letters for each version: "ID-" is installed and the default, "--N" is offered by the
    // server but not installed. A map makes the comparison independent of the order of the
    // versions in the output.
    QMap<QString, QString> marks;
    for (const QJsonValue app : list["applications"].toArray()) {
        if (app["code"].toString() != code)
            continue;
        for (const QJsonValue v : app["versions"].toArray())
            marks[v["version"].toString()] = QString("%1%2%3")
                                                 .arg(v["installed"].toBool() ? "I" : "-")
                                                 .arg(v["default"].toBool() ? "D" : "-")
                                                 .arg(v["new"].toBool() ? "N" : "-");
    }
    return marks;
}

} // namespace

TEST_F(CliTest, InstallListUpdateAndRemoveFollowTheManagerRules)
{
    // The commands build on one another: each finds the catalogue and files that the one before it
    // left in the data folder.
    CliResult r = cli({"install", "calc", "1.0.0.1"});
    ASSERT_EQ(r.code, OrviExit::Ok) << r.err;
    EXPECT_TRUE(r.out.contains("Загружаем [1]app.png... OK\n")) << r.out;
    // Everything came over the network: as much was fetched as the package weighs.
    static const QRegularExpression wholeFetched(
        "Установка успешно завершена\nЗагружено (\\S+ \\S) из \\1\n$");
    // The \1 in the pattern demands the same text twice, so the amount fetched must equal the
    // package's total, whatever the size of the library is.
    EXPECT_TRUE(wholeFetched.match(r.out).hasMatch()) << r.out;
    EXPECT_EQ(installed("calc"), QStringList{"1.0.0.1"});
    // Nothing was installed before, so the first version becomes the default without being asked
    // for.
    EXPECT_EQ(defaultOf("calc"), "1.0.0.1");
    EXPECT_TRUE(env.tree.exists("data/OrVi/install-ran"));
    ASSERT_EQ(registrarStarts_().size(), 1u);
    EXPECT_TRUE(registrarStarts_()[0].elevate);
    // The shortcuts start the launcher, not orvi.
    EXPECT_TRUE(
        registrarStarts_()[0].parameters.contains("path=\"" + env.tree.path("launcher/OrviLauncher") + "\""));

    r = cli({"list", "--json"});
    ASSERT_EQ(r.code, OrviExit::Ok) << r.err;
    EXPECT_EQ(VersionMarks(ParseJson(r.out), "calc"), (QMap<QString, QString>{{"1.0.0.1", "ID-"}}));

    r = cli({"refresh", "--json"});
    ASSERT_EQ(r.code, OrviExit::Ok) << r.err;
    const QJsonObject refreshed = ParseJson(r.out);
    EXPECT_EQ(VersionMarks(refreshed, "calc"),
              (QMap<QString, QString>{{"1.0.0.2", "--N"}, {"1.0.0.1", "ID-"}}));
    EXPECT_EQ(VersionMarks(refreshed, "plain"), (QMap<QString, QString>{{"2.0.0.0", "--N"}}));

    // The default was the newest installed version, so it follows the update.
    r = cli({"update"});
    ASSERT_EQ(r.code, OrviExit::Ok) << r.err;
    // The new version's files are those of the installed one: copied, none fetched.
    static const QRegularExpression noneFetched(
        "Установка успешно завершена\nЗагружено 0 b из [1-9][0-9,.]* [bkM]\n$");
    // The first amount must be exactly zero and the total must start with a digit from 1 to 9,
    // which rules out a package that was simply counted as empty.
    EXPECT_TRUE(noneFetched.match(r.out).hasMatch()) << r.out;
    EXPECT_EQ(installed("calc"), (QStringList{"1.0.0.2", "1.0.0.1"}));
    EXPECT_EQ(defaultOf("calc"), "1.0.0.2");
    EXPECT_EQ(installed("plain"), QStringList()) << "update leaves applications that are not installed";

    r = cli({"remove", "calc", "1.0.0.2"});
    ASSERT_EQ(r.code, OrviExit::Ok) << r.err;
    EXPECT_EQ(installed("calc"), QStringList{"1.0.0.1"});
    EXPECT_EQ(defaultOf("calc"), "1.0.0.1") << "the start version moves to an installed one";
    // Looks for files only; the check also holds when the folder itself is gone, as listing a
    // missing folder gives nothing.
    EXPECT_TRUE(QDir(versionFolder("calc", "1.0.0.2")).entryList(QDir::Files).isEmpty());

    r = cli({"remove", "calc", "1.0.0.1"});
    EXPECT_EQ(r.code, OrviExit::Failed);
    EXPECT_TRUE(r.err.contains("--all")) << r.err;
    EXPECT_EQ(installed("calc"), QStringList{"1.0.0.1"});

    // Drops the starts recorded so far, so that the count below covers this removal alone.
    started.clear();
    r = cli({"remove", "calc", "--all"});
    ASSERT_EQ(r.code, OrviExit::Ok) << r.err;
    EXPECT_EQ(installed("calc"), QStringList());
    ASSERT_EQ(registrarStarts_().size(), 1u);
    EXPECT_TRUE(registrarStarts_()[0].parameters.startsWith("task=\"remove\""));
    EXPECT_TRUE(r.out.endsWith("Удаление успешно завершено\n")) << r.out;
}

TEST_F(CliTest, ACatalogueThatListsPatchesStillInstallsWholeByteIdenticalFiles)
{
    // 1.0.0.3 changes b.dat at a few places: the server offers patches of it from 1.0.0.2 and
    // 1.0.0.1, which this launcher does not know.
    publishVersion("calc", "1.0.0.3");
    QByteArray changed = Second;
    // Two single bytes far apart change, which keeps a patch much smaller than the 300000 bytes of
    // the file.
    changed[1000] = 'c';
    changed[200000] = 'd';
    env.tree.write("pub/apps/calc/1.0.0.3/b.dat", changed);
    // Has to follow the publishing, since patches are made from the files that are there at this
    // moment.
    server->server().MakePatches();
    // Without a patch in the catalogue the test would pass without showing anything, so this is
    // checked first.
    ASSERT_TRUE(server->catalogueXml().contains("<patch from=\"1.0.0.2\"")) << server->catalogueXml();

    // The server's counter runs on over the whole test, so only the difference to this value
    // belongs to the command below.
    const qint64 sentBefore = server->server().FileBytesSent();
    const CliResult r = cli({"install", "calc", "1.0.0.3"});
    ASSERT_EQ(r.code, OrviExit::Ok) << r.err;
    EXPECT_EQ(installed("calc"), QStringList{"1.0.0.3"});
    qint64 whole = 0;
    for (const QString name : {"a.so", "b.dat", "install.sh", "uninstall.sh"}) {
        SCOPED_TRACE(name.toStdString());
        QFile installed(versionFolder("calc", "1.0.0.3") + name);
        ASSERT_TRUE(installed.open(QIODevice::ReadOnly));
        const QByteArray published = env.tree.read("pub/apps/calc/1.0.0.3/" + name);
        // Compared inside EXPECT_TRUE, which keeps hundreds of thousands of bytes out of the
        // message when the files differ.
        EXPECT_TRUE(installed.readAll() == published);
        whole += published.size();
    }
    // A first install also fetches the application's two icons, which lie beside the version
    // folders and so are added apart from the loop.
    whole += env.tree.read("pub/apps/calc/app.png").size() + env.tree.read("pub/apps/calc/doc.png").size();
    // The sum is exact: a patch in place of b.dat would make it smaller, a file fetched twice
    // would make it larger.
    EXPECT_EQ(server->server().FileBytesSent() - sentBefore, whole);
}

// The same catalogue for a launcher that has 1.0.0.1: unchanged files are copied from it, b.dat
// comes as the server's patch against it, and nothing else travels.
TEST_F(CliTest, AnUpdateFetchesOnlyThePatchOfTheFileThatChanged)
{
    // Provides the files that the update copies and the old b.dat that the patch is applied to.
    ASSERT_EQ(cli({"install", "calc", "1.0.0.1"}).code, OrviExit::Ok);
    publishVersion("calc", "1.0.0.3");
    QByteArray changed = Second;
    changed[1000] = 'c';
    changed[200000] = 'd';
    env.tree.write("pub/apps/calc/1.0.0.3/b.dat", changed);
    server->server().MakePatches();
    const QString catalogue = server->catalogueXml();
    static const QRegularExpression listed("<patch from=\"1\\.0\\.0\\.1\" size=\"(\\d+)\"");
    const QRegularExpressionMatch patch = listed.match(catalogue);
    ASSERT_TRUE(patch.hasMatch()) << catalogue;
    // Taken from the catalogue, because the size of the patch depends on how the server makes it.
    const qint64 patchSize = patch.captured(1).toLongLong();

    const qint64 sentBefore = server->server().FileBytesSent();
    const CliResult r = cli({"update"});
    ASSERT_EQ(r.code, OrviExit::Ok) << r.err;
    EXPECT_EQ(installed("calc"), (QStringList{"1.0.0.3", "1.0.0.1"}));
    qint64 whole = 0;
    for (const QString name : {"a.so", "b.dat", "install.sh", "uninstall.sh"}) {
        SCOPED_TRACE(name.toStdString());
        QFile installed(versionFolder("calc", "1.0.0.3") + name);
        ASSERT_TRUE(installed.open(QIODevice::ReadOnly));
        const QByteArray published = env.tree.read("pub/apps/calc/1.0.0.3/" + name);
        EXPECT_TRUE(installed.readAll() == published);
        whole += published.size();
    }
    EXPECT_EQ(server->server().FileBytesSent() - sentBefore, patchSize);
    // The total counts the four files of the new version at their full size, so the line shows the
    // small patch against the whole package.
    EXPECT_TRUE(r.out.endsWith("Загружено " + FormatFileSize(qint32(patchSize)) + " из " +
                               FormatFileSize(qint32(whole)) + "\n"))
        << r.out;
}

TEST_F(CliTest, UpdateMovesTheDefaultOnlyWhenItWasTheNewestInstalled)
{
    const struct
    {
        const char* chosen;
        const char* after;
    } cases[] = {{"1.0.0.2", "1.0.0.3"}, {"1.0.0.1", "1.0.0.1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen);
        // Both the catalogue and the library folder go, so the row starts with nothing installed
        // and its first install sets the default again.
        QFile::remove(env.dataDir() + "starter_config.xml");
        QDir(env.dataDir() + "orvi.apps").removeRecursively();
        ASSERT_EQ(cli({"install", "calc", "1.0.0.1"}).code, OrviExit::Ok);
        const CliResult second = cli({"install", "calc", "1.0.0.2"});
        ASSERT_EQ(second.code, OrviExit::Ok) << second.err;
        EXPECT_EQ(installed("calc"), (QStringList{"1.0.0.2", "1.0.0.1"})) << second.out;
        EXPECT_EQ(defaultOf("calc"), "1.0.0.1") << "a later install without --default keeps the default";
        ASSERT_EQ(cli({"default", "calc", c.chosen}).code, OrviExit::Ok);
        // Published only now, so that it is new to the catalogue when the update runs.
        publishVersion("calc", "1.0.0.3");
        const CliResult r = cli({"update", "calc"});
        ASSERT_EQ(r.code, OrviExit::Ok) << r.err;
        // An update adds the new version beside the old ones and removes none of them.
        EXPECT_EQ(installed("calc"), (QStringList{"1.0.0.3", "1.0.0.2", "1.0.0.1"}));
        EXPECT_EQ(defaultOf("calc"), c.after);
        // Takes the version off the server again, so the next row begins with the same offer.
        QDir(pub("apps/calc/1.0.0.3")).removeRecursively();
    }
}

TEST_F(CliTest, ShortcutOptionsOfAFirstInstall)
{
    // The desktop shortcut depends on the menu entry: --no-shortcuts switches both off, even with
    // --desktop beside it.
    const struct
    {
        QStringList options;
        bool menu;
        bool desktop;
    } cases[] = {
        // The installer dialog's boxes: both ticked.
        {{}, true, true},
        {{"--desktop"}, true, true},
        {{"--no-desktop"}, true, false},
        {{"--no-shortcuts"}, false, false},
        {{"--no-shortcuts", "--desktop"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.join(' ').toStdString());
        started.clear();
        const CliResult r = cli(QStringList{"install", "calc"} + c.options);
        ASSERT_EQ(r.code, OrviExit::Ok) << r.err;
        EXPECT_EQ(installed("calc"), QStringList{"1.0.0.2"});
        // The association is registered either way; only the shortcuts follow the options.
        ASSERT_EQ(registrarStarts_().size(), 1u);
        const QString args = registrarStarts_()[0].parameters;
        EXPECT_TRUE(args.contains("ext=\"clc\"")) << args;
        EXPECT_EQ(args.contains("crmainmenu"), c.menu) << args;
        EXPECT_EQ(args.contains("crdesktop"), c.desktop) << args;
        // Shortcut options are tested on a first install, so each row has to end with the
        // application gone.
        ASSERT_EQ(cli({"remove", "calc", "--all"}).code, OrviExit::Ok);
    }
}

// The settings name the test server but not its CA: its certificate is not trusted.
static void TrustNoServer(CliTest& t)
{
    // The address is still right, so the connection reaches the server and fails at its
    // certificate, not for want of an answer.
    t.env.writeSettings(
        [&](TKelSettings& s) { s.SetStrParameter(SettingsKeys::UpdatesServerAddress, t.server->address()); },
        false);
}

TEST_F(CliTest, FailuresExitWithTheirStatusAndLeaveNothingInstalled)
{
    // `arrange` spoils one thing before the command and may be empty. `error` is a part of the
    // message expected on the error stream.
    const struct
    {
        const char* name;
        std::function<void(CliTest&)> arrange;
        QStringList args;
        int code;
        QString error;
    } cases[] = {
        {"no server",
         [](CliTest& t) { t.useServer("https://127.0.0.1:1/bin/"); },
         {"install", "calc"},
         OrviExit::NoNetwork,
         "Ошибка загрузки данных.\n  Адрес: https://127.0.0.1:1/bin/apps.php?bla="},
        // A server that answers is there: these are not "no network", and say what to correct.
        {"address without its final slash",
         [](CliTest& t) { t.useServer(t.server->address().chopped(1)); },
         {"refresh"},
         OrviExit::Failed,
         "Адрес сервера обновлений должен оканчиваться на «/»"},
        {"address the server does not know",
         [](CliTest& t) { t.useServer(t.server->address() + "nosuch/"); },
         {"refresh"},
         OrviExit::Failed,
         "HTTP 404"},
        // A certificate that is not trusted is not tried again, and the hint names the CA setting.
        {"untrusted certificate, tried once", TrustNoServer, {"refresh"}, OrviExit::Failed, "Попыток: 1\n"},
        {"untrusted certificate, the CA setting named",
         TrustNoServer,
         {"refresh"},
         OrviExit::Failed,
         "не признан доверенным. Укажите файл сертификата центра сертификации сервера: orvi settings "
         "UPDATES_SERVER_CA_FILE"},
        {"file changed after the catalogue was read",
         [](CliTest& t) {
             // Replaces the file while the install is under way, when the catalogue with the old
             // digest has been read. The new contents have the same 300000 bytes, so the
             // difference shows in the checksum alone.
             t.onWait = [&t](TOrviUpdater&) {
                 t.env.tree.write("pub/apps/calc/1.0.0.2/b.dat", QByteArray(300000, 'x'));
             };
         },
         {"install", "calc"},
         OrviExit::Verification,
         "Несовпадение контрольной суммы"},
        {"registration refused",
         [](CliTest& t) { t.registrarStarts = false; },
         {"install", "calc"},
         OrviExit::Failed,
         "Регистрация компонентов не произведена"},
        {"unknown application",
         {},
         {"install", "nosuch"},
         OrviExit::Failed,
         "Приложение \"nosuch\" не найдено."},
        {"unknown version", {}, {"install", "calc", "9.9.9.9"}, OrviExit::Failed, "Версия \"9.9.9.9\""},
        {"no version number", {}, {"install", "calc", "2.0"}, OrviExit::Failed, "\"2.0\" — не номер версии"},
        {"remove what is not installed", {}, {"remove", "calc", "--all"}, OrviExit::Failed, "не найдено"},
        {"run what is not installed", {}, {"run", "calc"}, OrviExit::Failed, "не найдено"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the row before may have changed: the address, the registrar's answer, the
        // wait hook and, by publishing again, the contents of b.dat.
        useServer(server->address());
        registrarStarts = true;
        onWait = nullptr;
        publishVersion("calc", "1.0.0.2");
        if (c.arrange)
            c.arrange(*this);
        const CliResult r = cli(c.args);
        EXPECT_EQ(r.code, c.code) << r.out.toStdString() << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(c.error)) << r.err;
        // Holds for each row, whatever went wrong: neither the catalogue nor the version folder
        // may show a trace of the attempt.
        EXPECT_EQ(installed("calc"), QStringList());
        EXPECT_TRUE(QDir(versionFolder("calc", "1.0.0.2")).entryList(QDir::Files).isEmpty());
    }
}

TEST_F(CliTest, ListWithNothingInstalledSaysWhereTheServersOfferIs)
{
    CliResult r = cli({"list"});
    ASSERT_EQ(r.code, OrviExit::Ok) << r.err;
    // The hint goes to the error stream, so a script reading the list gets an empty result and not
    // a sentence.
    EXPECT_EQ(r.out, QString());
    EXPECT_TRUE(r.err.contains("orvi refresh")) << r.err;
    // Parsable output stays as it is.
    r = cli({"list", "--json"});
    EXPECT_EQ(r.err, QString());
    EXPECT_TRUE(ParseJson(r.out)["applications"].toArray().isEmpty()) << r.out;
    // Once something is installed, the hint goes.
    ASSERT_EQ(cli({"install", "plain"}).code, OrviExit::Ok);
    r = cli({"list"});
    EXPECT_EQ(r.err, QString());
    EXPECT_TRUE(r.out.startsWith("plain  Блокнот\n")) << r.out;
}

TEST_F(CliTest, ARegistrationThatIconRegistrarRefusesIsAFailureWithItsErrorLines)
{
    // Machine-wide folders of this test only: IconRegistrar must not reach the real menus.
    ScopedEnvironment scoped;
    // IconRegistrar is a separate process and inherits these variables; `scoped` holds the changes
    // for the length of this test.
    scoped.set("XDG_DATA_DIRS", env.tree.path("system-data").toUtf8());
    scoped.set("HOME", env.tree.path("home").toUtf8());
    // A document type without an application icon: the menu entry cannot be made.
    env.tree.write(
        "pub/apps/noicon/app.xml",
        "<app start=\"noicon\" name=\"Без значка\" file_extension=\"nic\" file_description=\"Документ\"/>");
    publishVersion("noicon", "1.0.0.0");
    // The shortcut's program must exist for IconRegistrar to get as far as the icon.
    env.tree.write("launcher/OrviLauncher", "#!/bin/sh\n");
    // From here on the hook starts the real IconRegistrar, so the refusal and its wording come
    // from that program.
    realRegistrar = true;

    const CliResult r = cli({"install", "noicon"});
    EXPECT_EQ(r.code, OrviExit::Failed) << r.out << r.err;
    EXPECT_TRUE(r.out.contains("Регистрация компонентов...")) << r.out;
    // The log line is begun before the registrar starts and gets its " OK" on success only, so the
    // failed step must be left without one.
    EXPECT_FALSE(r.out.contains("Регистрация компонентов... OK")) << r.out;
    EXPECT_TRUE(r.err.contains("orvi: Регистрация компонентов не произведена\n")) << r.err;
    // The registrar's own error lines are passed on, indented by two spaces under orvi's message.
    EXPECT_TRUE(r.err.contains("  ERROR: parameter \"ipath\" is empty or file doesn't exist\n")) << r.err;
    EXPECT_TRUE(r.out.contains("Откатываем изменения")) << r.out;
    // The registration is withdrawn as part of the rollback even though it failed, since it may
    // have been carried out in part.
    EXPECT_TRUE(r.out.contains("Отмена регистрации компонентов...")) << r.out;
    EXPECT_EQ(installed("noicon"), QStringList());
    EXPECT_TRUE(QDir(versionFolder("noicon", "1.0.0.0")).entryList(QDir::Files).isEmpty());
    EXPECT_FALSE(env.tree.exists("data/OrVi/install-ran")) << "no install script after a failed registration";
}

TEST_F(CliTest, InterruptDuringADownloadRollsBackAndExits130)
{
    server->server().SetRateLimit(100000); // b.dat takes about three seconds
    onWait = [](TOrviUpdater& engine) {
        const TOrviUpdater::Progress p = engine.progress();
        // currentSize is the full size of the file being fetched, so 300000 singles out b.dat.
        // With received above zero the interrupt falls inside the transfer, not before it.
        if (p.downloading && p.currentSize == Second.size() && p.received > 0)
            InterruptOrviCli();
    };
    const CliResult r = cli({"install", "plain"});
    EXPECT_EQ(r.code, OrviExit::Interrupted);
    EXPECT_TRUE(r.err.contains("Установка прервана пользователем")) << r.err;
    // The rollback runs to its end before the command returns, and its closing line is the last
    // one in the log.
    EXPECT_TRUE(r.out.endsWith("Установка отменена\n")) << r.out;
    EXPECT_TRUE(QDir(versionFolder("plain", "2.0.0.0")).entryList(QDir::Files).isEmpty());
    EXPECT_EQ(installed("plain"), QStringList());
    // Stays below 900000 bytes for all files together, so b.dat was not fetched again and again
    // after the interrupt.
    EXPECT_LT(server->server().FileBytesSent(), 3 * Second.size());
    // The install log's block is closed on a cancelled run too; the history command relies on
    // complete blocks.
    EXPECT_TRUE(env.tree.read("data/OrVi/OrviInstallLogs.txt").contains("*** END LOG ***"));
}

TEST_F(CliTest, OnATerminalTheProgressIsRedrawnInPlaceBesideThePlainLog)
{
    server->server().SetRateLimit(200000); // b.dat takes more than a second
    const CliResult r = cli({"install", "plain"}, true);
    ASSERT_EQ(r.code, OrviExit::Ok) << r.err;
    // "\r" goes back to the first column and "\x1b[K" clears to the end of the row, so each redraw
    // begins on an empty line.
    EXPECT_TRUE(r.err.contains("\r\x1b[KЗагружаем [2]b.dat... [")) << r.err;
    EXPECT_TRUE(r.err.endsWith("\r\x1b[K")) << "the progress line is gone before the next log line";
    EXPECT_FALSE(r.out.contains('\r') || r.out.contains(QChar(0x1b))) << "the log itself stays plain";
    EXPECT_TRUE(r.out.contains("Загружаем [2]b.dat... OK\n"));
}

TEST_F(CliTest, VerifyReportsDamageAndOnlyRepairDeletes)
{
    ASSERT_EQ(cli({"install", "calc", "1.0.0.1"}).code, OrviExit::Ok);
    const QString damaged = versionFolder("calc", "1.0.0.1") + "b.dat";
    const QString missing = versionFolder("calc", "1.0.0.1") + "install.sh";
    // The same length as before, so the size alone does not give the damage away.
    ASSERT_TRUE(TempTree::writeFile(damaged, QByteArray(300000, 'x')));
    ASSERT_TRUE(QFile::remove(missing));

    CliResult r = cli({"verify"});
    EXPECT_EQ(r.code, OrviExit::Failed);
    // Both kinds of damage are printed in the order of the version's file list, b.dat before
    // install.sh.
    EXPECT_EQ(r.out, "не совпадает: " + damaged + "\nотсутствует: " + missing + "\n");
    EXPECT_TRUE(QFile::exists(damaged)) << "a check without --repair deletes nothing";

    r = cli({"verify", "calc", "--json"});
    const QJsonArray problems = ParseJson(r.out)["problems"].toArray();
    // Fatal, because the lines below read the first two elements.
    ASSERT_EQ(problems.size(), 2);
    EXPECT_EQ(problems[0]["state"].toString(), "mismatch");
    EXPECT_EQ(problems[0]["version"].toString(), "1.0.0.1");
    EXPECT_EQ(problems[1]["state"].toString(), "missing");
    EXPECT_EQ(cli({"verify", "plain"}).code, OrviExit::Failed) << "an application that is not there";

    r = cli({"verify", "--repair"});
    // Repairing counts as success although damage was found, unlike the plain check above that
    // ended with Failed.
    EXPECT_EQ(r.code, OrviExit::Ok) << r.err;
    EXPECT_FALSE(QFile::exists(damaged));
    // The repair also dropped both entries from the local catalogue. What is left matches the
    // disk, so the next check has nothing to report.
    r = cli({"verify"});
    EXPECT_EQ(r.code, OrviExit::Ok);
    EXPECT_EQ(r.out, "Все файлы в порядке.\n");
    // The server still lists the dropped files, so installing the version again fetches them.
    r = cli({"install", "calc", "1.0.0.1"});
    EXPECT_EQ(r.code, OrviExit::Ok) << r.err;
    EXPECT_TRUE(r.out.contains("]b.dat... OK\n")) << r.out;
    // Checks that the file came back in full: 300000 bytes at the path that the repair had
    // emptied.
    EXPECT_EQ(QFileInfo(damaged).size(), Second.size());
    EXPECT_EQ(cli({"verify"}).code, OrviExit::Ok);
}

// b.dat was altered in place, but a remembered digest vouches for its current stamp: only a
// command that reads every file, as the setting asks (and the launcher's start does), finds the
// damage; a writer then drops the file as the start would.
TEST_F(CliTest, FullIntegrityCheckSettingReadsEveryFile)
{
    ASSERT_EQ(cli({"install", "calc", "1.0.0.1"}).code, OrviExit::Ok);
    const QString data = env.dataDir();
    const QString damaged = versionFolder("calc", "1.0.0.1") + "b.dat";
    ASSERT_TRUE(TempTree::writeFile(damaged, QByteArray(Second.size(), 'x')));
    // Each run saves the digests it took, stamped with its own start: vouched for again before each.
    const auto vouch = [&] {
        // The time passed in lies 3600'000'000'000 ns, which is one hour, ahead of now, so the
        // file changed a moment ago is clearly older than the cache.
        TDigestCache cache(QFileInfo(data + "starter_config.xml").absolutePath(), data + "orvi.apps",
                           WallClockNs() + 3600'000'000'000LL);
        // Joins the damaged file's present stamp with the digest of the good contents. A check
        // that goes by the stamp then takes the file to be unchanged.
        cache.insert(damaged, *FileStampOf(damaged), Md5Hex(Second));
        return cache.save(data + DigestCacheFileName);
    };
    // The full check has to come second, because it ends with the file deleted.
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full check" : "remembered digests");
        if (full) {
            env.writeSettings([&](TKelSettings& s) {
                s.SetStrParameter(SettingsKeys::UpdatesServerAddress, server->address());
                s.SetBoolParameter(SettingsKeys::GlobalFullIntegrityCheck, true);
            });
        }
        ASSERT_TRUE(vouch());
        EXPECT_EQ(cli({"list", "--installed"}).code, OrviExit::Ok);
        EXPECT_TRUE(QFile::exists(damaged)) << "a reader deletes nothing, whatever it reads";
        ASSERT_TRUE(vouch());
        // The command is used as a writer that loads the catalogue; the default it sets is the one
        // already in force. Its status is not looked at, since the file's fate is what counts.
        cli({"default", "calc", "1.0.0.1"});
        // With remembered digests the damage goes unnoticed and the file stays; read in full, it
        // no longer matches and is dropped.
        EXPECT_EQ(QFile::exists(damaged), !full);
    }
}

TEST_F(CliTest, RunHostsTheInstalledVersionWithTheDocument)
{
    ASSERT_EQ(cli({"install", "calc", "1.0.0.1"}).code, OrviExit::Ok);
    ScopedEnvironment vars;
    vars.set("ORVI_FIXTURE_LOG", env.tree.path("run.log").toUtf8());
    // The command gets the bare name, while the hosted library must receive the full path.
    // Building that path does not need the document to exist.
    const QString document = QDir::current().absoluteFilePath("letter.clc");

    CliResult r = cli({"run", "calc", "letter.clc"});
    EXPECT_EQ(r.code, OrviExit::Ok) << r.err;
    // The recording library writes one line per call, among them the length of the path in
    // characters. The empty string at the end comes from splitting after the final line break.
    EXPECT_EQ(QString::fromUtf8(env.tree.read("run.log")).split('\n'),
              (QStringList{"setAppParams|" + document + "||" + QString::number(document.size()),
                           "runApp|recording", "exitApp", ""}));

    // An argument in the form of a version number is taken as the version, not as a document to
    // open; here it names one that is not installed.
    r = cli({"run", "calc", "1.0.0.2"});
    EXPECT_EQ(r.code, OrviExit::Failed);
    EXPECT_TRUE(r.err.contains("Версия \"1.0.0.2\" приложения \"calc\" не найдена.")) << r.err;
}

TEST_F(CliTest, HistoryShowsTheInstallLogBlocksOfOneOrAllApplications)
{
    // Makes four blocks in the log: one for plain and three for calc, the last of them a removal.
    ASSERT_EQ(cli({"install", "plain"}).code, OrviExit::Ok);
    ASSERT_EQ(cli({"install", "calc", "1.0.0.1"}).code, OrviExit::Ok);
    ASSERT_EQ(cli({"install", "calc", "1.0.0.2"}).code, OrviExit::Ok);
    ASSERT_EQ(cli({"remove", "calc", "1.0.0.1"}).code, OrviExit::Ok);

    // By start code while the application is in the catalogue, or by the name the blocks carry.
    for (const QString& app : {QString("calc"), QString("Калькулятор")}) {
        const CliResult r = cli({"history", app});
        ASSERT_EQ(r.code, OrviExit::Ok) << r.err;
        const QStringList lines = r.out.split('\n');
        // The blocks appear in the order they were written, oldest first, with the removal last.
        EXPECT_EQ(lines.filter("*** START").join('|'),
                  "*** START INSTALL LOG [APP: Калькулятор, VER(s): 1.0.0.1] ***|"
                  "*** START INSTALL LOG [APP: Калькулятор, VER(s): 1.0.0.2] ***|"
                  "*** START UNINSTALL LOG [APP: Калькулятор, VER(s): 1.0.0.1] ***");
        EXPECT_EQ(lines.filter("*** END LOG ***").size(), 3);
        EXPECT_FALSE(r.out.contains("Блокнот"));
        EXPECT_TRUE(r.out.contains("Удаление успешно завершено\n"));
    }

    // A name no block carries is said to have none.
    const CliResult none = cli({"history", "nosuch"});
    EXPECT_EQ(none.code, OrviExit::Ok);
    EXPECT_EQ(none.out, "Записей об установке или удалении \"nosuch\" в журнале нет.\n");

    const CliResult all = cli({"history"});
    EXPECT_EQ(all.out.split('\n').filter("*** START").size(), 4);
    EXPECT_TRUE(all.out.startsWith("*** START INSTALL LOG [APP: Блокнот, VER(s): 2.0.0.0] ***\n")) << all.out;

    // A log someone saved as UTF-16 with a byte-order mark reads the same.
    QStringEncoder utf16(QStringConverter::Utf16LE);
    env.tree.write("data/OrVi/OrviInstallLogs.txt",
                   "\xFF\xFE" +
                       QByteArray(utf16.encode(u"*** START INSTALL LOG [APP: Блокнот, VER(s): 1.0.0.0] "
                                               u"***\r\nЗапись\r\n*** END LOG ***\r\n\r\n")));
    const CliResult r = cli({"history", "plain"});
    // The "\r\n" line ends of the file come out as plain "\n", as they would from a log that orvi
    // wrote.
    EXPECT_EQ(r.out,
              "*** START INSTALL LOG [APP: Блокнот, VER(s): 1.0.0.0] ***\nЗапись\n*** END LOG ***\n\n");
}

TEST_F(CliTest, SettingsAreReadAndWrittenWithTheConnectionDialogRules)
{
    CliResult r = cli({"settings"});
    ASSERT_EQ(r.code, OrviExit::Ok) << r.err;
    EXPECT_TRUE(r.out.contains("UPDATES_SERVER_ADDRESS=" + server->address() + "\n")) << r.out;
    EXPECT_TRUE(r.out.contains("REMIND_UPDATES=true\n")) << "defaults of missing keys";

    // The rows form one sequence and must keep their order: the proxy can be switched on only
    // after its address and then its port are stored. A value of the wrong type gives Usage, one
    // that does not fit the other settings gives Failed.
    const struct
    {
        QStringList args;
        int code;
        QString error;
    } cases[] = {
        {{"settings", "remind_updates", "false"}, OrviExit::Ok, ""},
        {{"settings", "REMIND_UPDATES", "nein"}, OrviExit::Usage, "true или false"},
        {{"settings", "PROXY_SERVER_PORT", "80x"}, OrviExit::Usage, "целое число"},
        {{"settings", "NO_SUCH_KEY", "1"}, OrviExit::Usage, "неизвестный ключ"},
        {{"settings", "USE_PROXY_SERVER", "true"},
         OrviExit::Failed,
         "Адрес прокси-сервера не может быть пустым."},
        {{"settings", "PROXY_SERVER_ADDRESS", "proxy.local"}, OrviExit::Ok, ""},
        {{"settings", "USE_PROXY_SERVER", "true"},
         OrviExit::Failed,
         "Некорректное значение порта прокси-сервера."},
        {{"settings", "PROXY_SERVER_PORT", "3128"}, OrviExit::Ok, ""},
        {{"settings", "USE_PROXY_SERVER", "true"}, OrviExit::Ok, ""},
        {{"settings", "PROXY_SERVER_PORT", "70000"},
         OrviExit::Failed,
         "Некорректное значение порта прокси-сервера."},
    };
    for (const auto& c : cases) {
        r = cli(c.args);
        EXPECT_EQ(r.code, c.code) << c.args.join(' ');
        // Rows that succeed have an empty text here, which any output contains, so for them the
        // status is what is checked.
        EXPECT_TRUE(r.err.contains(c.error)) << r.err;
    }
    // Reads the file itself and not the command's output, so that the stored values and their
    // types are seen as the launcher finds them.
    TKelSettings stored;
    stored.SetFileName(env.dataDir() + "global.cfg");
    ASSERT_TRUE(stored.ReadParametersList());
    EXPECT_FALSE(stored.GetBoolParameter(SettingsKeys::RemindUpdates, true));
    EXPECT_TRUE(stored.GetBoolParameter(SettingsKeys::UseProxyServer, false));
    // The last row tried 70000, above the highest port number 65535, so the 3128 stored before it
    // must still be there.
    EXPECT_EQ(stored.GetIntParameter(SettingsKeys::ProxyServerPort, 0), 3128)
        << "a refused value is not stored";
    EXPECT_EQ(cli({"settings", "proxy_server_port"}).out, "3128\n");
}

TEST_F(CliTest, EverySettingsKeyShowsItsDefaultTakesAValueOfItsTypeAndRefusesOthers)
{
    // Without the file every key falls back to its default, the server address included. No
    // command in this test contacts a server.
    ASSERT_TRUE(QFile::remove(env.dataDir() + "global.cfg"));
    // 32 bytes make 44 Base64 characters, the last of them "=". Cutting the text to 43 characters
    // spoils it, while 31 bytes also make 44 characters and so can be told apart only after
    // decoding.
    const QString key1 = QByteArray(32, 'k').toBase64();
    const QString key2 = QByteArray(32, 'm').toBase64();
    // In listing order; the proxy's address and port come before switching it on.
    const struct
    {
        QString key;
        QString shownDefault;
        QString valid;
        // Values next to the limit are among them: 64 parallel downloads are taken and 65 refused.
        // The list is empty for the proxy address, for which no refused text is tried.
        QStringList invalid;
    } cases[] = {
        {"UPDATES_SERVER_ADDRESS",
         "https://updates.orvi.example/bin/",
         "https://mirror.example/bin/",
         {"not a url", "https://mirror.example/bin"}},
        {"REMIND_UPDATES", "true", "false", {"yes", "False", ""}},
        {"PROXY_SERVER_ADDRESS", "", "proxy.local", {}},
        {"PROXY_SERVER_PORT", "0", "3128", {"http", "3128x", ""}},
        {"USE_PROXY_SERVER", "false", "true", {"1", "TRUE"}},
        {"GLOBAL_DEBUG_SAVE_API_LOG", "false", "true", {"on"}},
        {"UPDATES_SERVER_CA_FILE", "", env.caFile(), {env.caFile() + ".missing", env.tree.path()}},
        {"GLOBAL_FULL_INTEGRITY_CHECK", "false", "true", {"yes"}},
        {"UPDATES_SIGNING_KEYS",
         "",
         key1 + " " + key2,
         {"abc", key1 + " " + key2.left(43), key1 + " " + QByteArray(31, 'k').toBase64()}},
        {"UPDATES_PARALLEL_DOWNLOADS", "0", "64", {"65", "1000", "four", ""}},
        {"UPDATES_DELTA", "1", "0", {"2", "10", "yes", ""}},
        {"UPDATES_SHARE_FILES", "1", "0", {"2", "10", "yes", ""}},
        {"UPDATES_MIRRORS",
         "",
         "https://mirror.example/bin/ file:///srv/orvi/bin/",
         {"https://mirror.example/bin", "https://mirror.example/bin/ http://other.example/bin/",
          "file://share/bin/"}},
    };
    const CliResult listed = cli({"settings"});
    ASSERT_EQ(listed.code, OrviExit::Ok) << listed.err;
    QString expected;
    for (const auto& c : cases)
        expected += c.key + "=" + c.shownDefault + "\n";
    // Every key is listed, a missing one with the launcher's default.
    QStringList lines = listed.out.split('\n', Qt::SkipEmptyParts);
    // Both lists are sorted before they are compared, so this checks which keys are there and
    // their defaults, not the order in which they are printed.
    std::sort(lines.begin(), lines.end());
    QStringList wanted = expected.split('\n', Qt::SkipEmptyParts);
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(lines, wanted);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        // Keys are accepted in lower case as well, and the value is printed without the key's
        // name.
        CliResult r = cli({"settings", c.key.toLower()});
        EXPECT_EQ(r.code, OrviExit::Ok) << r.err;
        EXPECT_EQ(r.out, c.shownDefault + "\n");

        // Values stay stored for the rows that follow, which is why the proxy's address and port
        // are set before the proxy is switched on.
        r = cli({"settings", c.key, c.valid});
        ASSERT_EQ(r.code, OrviExit::Ok) << r.err;
        EXPECT_EQ(cli({"settings", c.key}).out, c.valid + "\n");

        for (const QString& value : c.invalid) {
            r = cli({"settings", c.key, value});
            EXPECT_EQ(r.code, OrviExit::Usage) << value;
            // The message gives the key in its proper spelling first, so a script that sets
            // several can tell which one failed.
            EXPECT_TRUE(r.err.startsWith("orvi: " + c.key + ": ")) << r.err;
            EXPECT_EQ(cli({"settings", c.key}).out, c.valid + "\n") << "a refused value is not stored";
        }
    }
    // The file holds each value under its own type, as the launcher reads it.
    TKelSettings stored;
    stored.SetFileName(env.dataDir() + "global.cfg");
    ASSERT_TRUE(stored.ReadParametersList());
    EXPECT_EQ(stored.GetIntParameter(SettingsKeys::ProxyServerPort, 0), 3128);
    EXPECT_TRUE(stored.GetBoolParameter(SettingsKeys::GlobalFullIntegrityCheck, false));
    EXPECT_EQ(stored.GetStrParameter(SettingsKeys::UpdatesSigningKeys, QString()), key1 + " " + key2);
}

TEST_F(CliTest, RefusedSettingsValuesExitTwoWithTheReasonAndChangeNothing)
{
    // An existing folder without a final slash. It serves as the CA "file" that is no regular
    // file, and as the base of a file address further down.
    const QString folder = env.tree.path("pub");
    const struct
    {
        // `reason` is the part of the message that tells the user what to correct; several values
        // share the same one.
        QString key, value, reason;
    } refused[] = {
        {"UPDATES_SERVER_ADDRESS", "not a url", "начинающийся с https:// или file://"},
        {"UPDATES_SERVER_ADDRESS", "http://mirror.example/bin/", "начинающийся с https:// или file://"},
        {"UPDATES_SERVER_ADDRESS", "HTTPS://mirror.example/bin/", "начинающийся с https:// или file://"},
        {"UPDATES_SERVER_ADDRESS", "", "начинающийся с https:// или file://"},
        {"UPDATES_SERVER_ADDRESS", "https://mirror.example/bin",
         "должен оканчиваться на /, например https://mirror.example/bin/"},
        {"UPDATES_SERVER_ADDRESS", "https://mirror.example", "должен оканчиваться на /"},
        {"UPDATES_SERVER_ADDRESS", "https:///bin/", "нет имени сервера"},
        {"UPDATES_SERVER_ADDRESS", "https://mirror.example/bin/?x=/", "не может содержать ? или #"},
        {"UPDATES_SERVER_ADDRESS", "https://mirror.example/bin/#/", "не может содержать ? или #"},
        {"UPDATES_SERVER_ADDRESS", "https://mir ror.example/bin/", "адрес не читается"},
        {"UPDATES_SERVER_ADDRESS", "file://server/srv/bin/", "полным путём"},
        {"UPDATES_SERVER_ADDRESS", "file:///srv/bin", "должен оканчиваться на /"},
        {"UPDATES_SERVER_CA_FILE", env.tree.path("nosuch.pem"),
         "файл не найден: " + env.tree.path("nosuch.pem")},
        {"UPDATES_SERVER_CA_FILE", folder, "это не обычный файл: " + folder},
    };
    // The whole listing is kept and compared after all refusals, so a change to any other key
    // would show as well.
    const QString before = cli({"settings"}).out;
    for (const auto& c : refused) {
        SCOPED_TRACE((c.key + " " + c.value).toStdString());
        const CliResult r = cli({"settings", c.key, c.value});
        EXPECT_EQ(r.code, OrviExit::Usage);
        EXPECT_TRUE(r.err.startsWith("orvi: " + c.key + ": ")) << r.err;
        EXPECT_TRUE(r.err.contains(c.reason)) << r.err;
    }
    EXPECT_EQ(cli({"settings"}).out, before);

    // What is taken: both kinds of address, the loopback name of a file address, and a CA file
    // named relative to the current folder, kept with its full path for the launcher.
    const QString saved = QDir::currentPath();
    // The relative name ca.pem has to be resolved against the current folder, so the process moves
    // to the folder that holds the file. The old folder is set again at the end, because the other
    // tests share this process.
    ASSERT_TRUE(QDir::setCurrent(env.tree.path()));
    const struct
    {
        // `stored` is what the settings command prints afterwards. It differs from `value` for the
        // relative file name only, which becomes a full path.
        QString key, value, stored;
    } taken[] = {
        {"UPDATES_SERVER_ADDRESS", "file://" + folder + "/bin/", "file://" + folder + "/bin/"},
        {"UPDATES_SERVER_ADDRESS", "file://localhost/srv/bin/", "file://localhost/srv/bin/"},
        {"UPDATES_SERVER_ADDRESS", "https://[::1]:8443/bin/", "https://[::1]:8443/bin/"},
        {"UPDATES_SERVER_CA_FILE", "ca.pem", env.caFile()},
        {"UPDATES_SERVER_CA_FILE", "", ""},
    };
    for (const auto& c : taken) {
        SCOPED_TRACE((c.key + " " + c.value).toStdString());
        const CliResult r = cli({"settings", c.key, c.value});
        EXPECT_EQ(r.code, OrviExit::Ok) << r.err;
        EXPECT_EQ(cli({"settings", c.key}).out, c.stored + "\n");
    }
    QDir::setCurrent(saved);
}

// The administrator's policy in a folder of $XDG_CONFIG_DIRS of the test tree.
class CliPolicyTest : public CliTest
{
public:
    // Set while the fixture is constructed, after the base class has made `env`, so the policy
    // folder is known before SetUp() or a command reads any settings.
    ScopedEnvVar dirs{"XDG_CONFIG_DIRS", env.tree.path("policy")};

    QString policyFile() const { return env.tree.path("policy/OrVi/global.cfg"); }
    // Replaces the whole policy file with a single parameter. The byte-order mark and the "\r\n"
    // line ends are part of what the reader has to cope with; without `locked` the value is a
    // default that the user may override.
    void policy(const QString& key, const QString& value, bool locked) const
    {
        env.tree.write("policy/OrVi/global.cfg", "\xEF\xBB\xBF<config>\r\n\t<param name=\"" + key.toUtf8() +
                                                     "\" type=\"0\" value=\"" + value.toUtf8() + "\"" +
                                                     (locked ? " locked=\"1\"" : "") + "/>\r\n</config>\r\n");
    }
    // The user's own file as it is on disk.
    std::unique_ptr<TKelSettings> usersFile() const
    {
        auto stored = std::make_unique<TKelSettings>();
        stored->SetFileName(env.dataDir() + "global.cfg");
        stored->ReadParametersList();
        return stored;
    }
};

TEST_F(CliPolicyTest, ThePolicyDecidesTheValueUsedWhatIsShownAndWhatMayBeChanged)
{
    const QString key = SettingsKeys::UpdatesServerAddress;
    const QString policyValue = "https://policy.example/bin/";
    const QString mine = "https://mine.example/bin/";
    const QString next = "https://next.example/bin/";
    enum Policy
    {
        None,
        Default,
        Locked
    };
    // All six combinations. The user's value wins over an unlocked policy, a locked policy wins
    // over the user's value, and the built-in default is used when neither is there.
    const struct
    {
        Policy policy;
        bool userHasIt;
        QString used;
    } cases[] = {
        {None, false, SettingsKeys::DefaultUpdatesServerAddress},
        {None, true, mine},
        {Default, false, policyValue},
        {Default, true, mine},
        {Locked, false, policyValue},
        {Locked, true, policyValue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "policy " << c.policy << ", user's value " << c.userHasIt);
        // The row before may have left a policy, and the rows with None must run without the file.
        QFile::remove(policyFile());
        if (c.policy != None)
            policy(key, policyValue, c.policy == Locked);
        // A new file is written in each row, with or without the key, so the value set by the row
        // before does not carry over.
        env.writeSettings([&](TKelSettings& s) {
            if (c.userHasIt)
                s.SetStrParameter(key, mine);
        });

        EXPECT_EQ(LoadGlobalSettings(env.dataDir())->GetStrParameter(key), c.used)
            << "what the launcher uses";
        const CliResult listed = cli({"settings"});
        ASSERT_EQ(listed.code, OrviExit::Ok) << listed.err;
        // The mark is separated from the value by a tab and appears in the full listing alone;
        // asking for the single key prints the bare value.
        const QString line =
            key + "=" + c.used + (c.policy == Locked ? "\t[задано администратором]" : "") + "\n";
        EXPECT_TRUE(listed.out.contains(line)) << listed.out;
        EXPECT_EQ(listed.out.count("[задано администратором]"), c.policy == Locked ? 1 : 0) << listed.out;
        EXPECT_EQ(listed.err, "");
        EXPECT_EQ(cli({"settings", key}).out, c.used + "\n");

        const CliResult set = cli({"settings", key.toLower(), next});
        if (c.policy == Locked) {
            EXPECT_EQ(set.code, OrviExit::Locked);
            // The message gives the policy file's path, so that the user knows where the value
            // comes from.
            EXPECT_EQ(set.err, "orvi: " + key + ": значение задано администратором (" + policyFile() +
                                   ") и не может быть изменено\n");
            EXPECT_EQ(cli({"settings", key}).out, policyValue + "\n");
            // The user's own value (or its absence) stays, for when the policy goes.
            EXPECT_EQ(usersFile()->GetStrParameter(key, "absent"), c.userHasIt ? mine : "absent");
        } else {
            EXPECT_EQ(set.code, OrviExit::Ok) << set.err;
            EXPECT_EQ(cli({"settings", key}).out, next + "\n");
            EXPECT_EQ(usersFile()->GetStrParameter(key, "absent"), next);
        }
        // A value of the policy never lands in the user's file, whatever else is written.
        ASSERT_EQ(cli({"settings", "REMIND_UPDATES", "false"}).code, OrviExit::Ok);
        // Writing one key saves the user's whole file. The values in memory may include the
        // policy's, and those must be left out.
        EXPECT_NE(usersFile()->GetStrParameter(key), policyValue);
    }
    // Refused whatever the value: the lock comes first.
    policy(key, policyValue, true);
    EXPECT_EQ(cli({"settings", key, "not a url"}).code, OrviExit::Locked);
}

TEST_F(CliPolicyTest, ALockedServerAddressIsTheOneOrviTalksTo)
{
    // The user's address leads nowhere; the administrator's to the test server.
    useServer("https://127.0.0.1:1/bin/");
    policy(SettingsKeys::UpdatesServerAddress, server->address(), true);
    // The install can succeed only through the policy's address, because nothing answers at the
    // user's own.
    const CliResult r = cli({"install", "plain"});
    EXPECT_EQ(r.code, OrviExit::Ok) << r.err;
    EXPECT_EQ(installed("plain"), QStringList{"2.0.0.0"});
}

TEST_F(CliPolicyTest, ADamagedPolicyIsSaidOnceAndTheUsersSettingsAreUsed)
{
    env.writeSettings([&](TKelSettings& s) {
        s.SetStrParameter(SettingsKeys::UpdatesServerAddress, server->address());
        // Turns on the trace log, which is read below through env.traceBodies().
        s.SetBoolParameter(SettingsKeys::GlobalDebugSaveApiLog, true);
    });
    // The element is cut off before its end, so the file cannot be parsed, although the address in
    // it can still be read by eye.
    const QByteArray damaged =
        "<config><param name=\"UPDATES_SERVER_ADDRESS\" type=\"0\" value=\"https://x/\"";
    env.tree.write("policy/OrVi/global.cfg", damaged);
    // An install reads the settings for every request it makes.
    const CliResult r = cli({"install", "plain"});
    EXPECT_EQ(r.code, OrviExit::Ok) << r.err;
    const QString said = "orvi: политика администратора " + policyFile() + ": файл повреждён (";
    EXPECT_EQ(r.err.count(said), 1) << r.err;
    // Counts the bare phrase as well as the full message, so a second warning with another wording
    // would also be noticed.
    EXPECT_EQ(r.err.count("политика администратора"), 1) << r.err;
    EXPECT_EQ(installed("plain"), QStringList{"2.0.0.0"});
    EXPECT_EQ(env.traceBodies().filter("POLICY - политика администратора " + policyFile()).size(), 1)
        << env.traceBodies().join('\n');
    EXPECT_EQ(env.tree.read("policy/OrVi/global.cfg"), damaged) << "never written";
}

TEST_F(CliTest, WritersStayOffADataFolderInUse)
{
    ASSERT_EQ(cli({"install", "plain"}).code, OrviExit::Ok);
    {
        // Holds the data folder's lock as another running program would. The lock goes with the
        // object at the end of the block, before the last removal.
        const std::unique_ptr<QLockFile> held = LockDataFolder(env.dataDir());
        ASSERT_TRUE(held);
        for (const QStringList& args :
             {QStringList{"install", "calc"}, QStringList{"remove", "plain", "--all"}, QStringList{"refresh"},
              QStringList{"verify", "--repair"}}) {
            // Each of these commands changes the data folder and must give up at the lock, before
            // it does anything.
            const CliResult r = cli(args);
            EXPECT_EQ(r.code, OrviExit::Busy) << args.join(' ');
        }
        EXPECT_EQ(cli({"list"}).code, OrviExit::Ok) << "reading needs no lock";
    }
    EXPECT_EQ(installed("plain"), QStringList{"2.0.0.0"});
    // The same kind of command that was refused above goes through once the lock is gone.
    EXPECT_EQ(cli({"remove", "plain", "--all"}).code, OrviExit::Ok);
}

TEST_F(CliTest, BadCommandLinesExitTwoWithAUsageLine)
{
    // Covers missing words, surplus words and unknown ones. `remove` needs either a version or
    // --all, so both giving neither and giving both is an error.
    const QStringList cases[] = {
        {},
        {"frobnicate"},
        {"install"},
        {"install", "calc", "1.0.0.1", "extra"},
        {"list", "--bogus"},
        {"remove", "calc"},
        {"remove", "calc", "1.0.0.1", "--all"},
        {"default", "calc"},
        {"run", "calc", "1.0.0.1", "a", "b"},
    };
    for (const QStringList& args : cases) {
        const CliResult r = cli(args);
        EXPECT_EQ(r.code, OrviExit::Usage) << args.join(' ');
        EXPECT_TRUE(r.err.contains("использование: orvi")) << r.err;
        // The usage line belongs on the error stream; a script that captures the output gets
        // nothing.
        EXPECT_TRUE(r.out.isEmpty());
    }
    EXPECT_EQ(installed("calc"), QStringList());
    EXPECT_EQ(cli({"--version"}).out, "orvi " ORVI_PROJECT_VERSION "\n");
    const CliResult help = cli({"install", "--help"});
    // Help that was asked for is a success and goes to the normal output, in contrast to the usage
    // line of a wrong call.
    EXPECT_EQ(help.code, OrviExit::Ok);
    EXPECT_TRUE(help.out.startsWith("использование: orvi install")) << help.out;
}

namespace {

// The real program with this test's environment.
struct Program
{
    // Destroying a QProcess ends a program that is still running, so a test that fails early
    // leaves none behind.
    QProcess process;
    // Starts at once and does not wait. The program inherits this process's environment, so it
    // finds the same data folder and settings as cli() does.
    explicit Program(const QStringList& args) { process.start(QStringLiteral(ORVI_CLI_PROGRAM), args); }
};

bool HasControlCharacters(const QByteArray& bytes)
{
    // The cast matters where char is signed: the bytes of Cyrillic letters in UTF-8 are 0x80 and
    // above, would be negative without it and would pass for control characters.
    return std::any_of(bytes.begin(), bytes.end(),
                       [](char c) { return (uchar(c) < 0x20 && c != '\n') || c == 0x7f; });
}

} // namespace

TEST_F(CliTest, TheProgramWritesPlainLinesToAPipeAndParsableJson)
{
    Program install({"install", "plain"});
    // Longer than the 30 seconds that QProcess waits by default, to leave room for a slow machine.
    ASSERT_TRUE(install.process.waitForFinished(120000));
    const QByteArray out = install.process.readAllStandardOutput();
    const QByteArray err = install.process.readAllStandardError();
    EXPECT_EQ(install.process.exitCode(), OrviExit::Ok) << err.toStdString();
    EXPECT_TRUE(out.contains("Загружаем [2]b.dat... OK\n")) << out.toStdString();
    // On a pipe no progress line may be drawn; its "\r" and escape sequences would show up here.
    EXPECT_FALSE(HasControlCharacters(out)) << out.toStdString();
    EXPECT_FALSE(HasControlCharacters(err)) << err.toStdString();

    Program list({"list", "--json"});
    ASSERT_TRUE(list.process.waitForFinished(60000));
    EXPECT_EQ(list.process.exitCode(), OrviExit::Ok);
    EXPECT_EQ(VersionMarks(ParseJson(QString::fromUtf8(list.process.readAllStandardOutput())), "plain"),
              (QMap<QString, QString>{{"2.0.0.0", "ID-"}}));

    // A misspelt command is an error and not a guess at the nearest one.
    Program bad({"instal", "plain"});
    ASSERT_TRUE(bad.process.waitForFinished(60000));
    EXPECT_EQ(bad.process.exitCode(), OrviExit::Usage);
    EXPECT_TRUE(bad.process.readAllStandardError().contains("использование: orvi"));
}

TEST_F(CliTest, CtrlCOfTheProgramCancelsTheInstall)
{
    server->server().SetRateLimit(100000); // b.dat takes about three seconds
    Program install({"install", "plain"});
    QByteArray out;
    // The first file's line is complete once the second one has begun.
    while (!out.contains("Загружаем [1]a.so... OK\n") && install.process.state() != QProcess::NotRunning) {
        // Waits for a second at most and then looks again. The loop also ends when the program
        // does, so a failed start cannot hang the test.
        install.process.waitForReadyRead(1000);
        out += install.process.readAllStandardOutput();
    }
    ASSERT_TRUE(out.contains("Загружаем [1]a.so... OK\n")) << out.toStdString();
    ::kill(pid_t(install.process.processId()), SIGINT);
    // The rollback takes place between the signal and the end of the program, so its end has to be
    // awaited before looking at the folder.
    ASSERT_TRUE(install.process.waitForFinished(120000));
    out += install.process.readAllStandardOutput();
    // The program must end by itself with status 130. Being killed by the signal would be reported
    // as a crash exit.
    EXPECT_EQ(install.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(install.process.exitCode(), OrviExit::Interrupted) << out.toStdString();
    EXPECT_TRUE(out.endsWith("Установка отменена\n")) << out.toStdString();
    EXPECT_TRUE(QDir(versionFolder("plain", "2.0.0.0")).entryList(QDir::Files).isEmpty());
    EXPECT_EQ(installed("plain"), QStringList());
}

namespace {

// What a terminal shows of `bytes`: the widest row and the line breaks.
struct Screen
{
    // The highest number of characters that stood in one row. Text wider than the terminal is not
    // wrapped here, so it shows as a number above the column count.
    int widest = 0;
    int lineBreaks = 0;
};

Screen Replay(const QByteArray& bytes)
{
    Screen screen;
    int column = 0;
    // Works on code points, not bytes, so that a Cyrillic letter counts as one column. An escape
    // sequence takes none: for ESC [ K the inner loop stops at the K, and the outer one goes on
    // after it.
    const QList<uint> points = QString::fromUtf8(bytes).toUcs4();
    for (qsizetype i = 0; i < points.size(); ++i) {
        const uint c = points[i];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            ++screen.lineBreaks;
            column = 0;
        } else if (c == 0x1b && i + 1 < points.size() && points[i + 1] == '[') {
            // A control sequence ends with its first letter.
            for (i += 2; i < points.size() && !QChar::isLetter(char32_t(points[i])); ++i) {
            }
        } else if (c >= 0x20) {
            // Printing moves the column forward and the widest point is kept, even if the row is
            // redrawn shorter later.
            screen.widest = std::max(screen.widest, ++column);
        }
    }
    return screen;
}

} // namespace

TEST_F(CliTest, TheProgressLineFitsTheTerminalAndIsRedrawnInPlace)
{
    server->server().SetRateLimit(100000); // b.dat takes about three seconds: many redraws
    // The two fixed widths need no signal; the last row starts at 100 columns and is narrowed to
    // 40 while the download runs.
    const struct
    {
        int columns;
        // Narrowed to this many columns once the first line is drawn; 0: never.
        int resizedTo;
    } cases[] = {{40, 0}, {80, 0}, {100, 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.columns << " columns, then " << c.resizedTo);
        int master = -1;
        int slave = -1;
        winsize size{};
        size.ws_col = ushort(c.columns);
        size.ws_row = 24;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
        termios mode{};
        ASSERT_EQ(tcgetattr(slave, &mode), 0);
        cfmakeraw(&mode); // the bytes as written, no \n turned into \r\n
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &mode), 0);
        // Reading must not block: the same loop also has to notice that the program has ended.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

        QProcess install;
        // The error stream alone becomes the terminal, while the normal output stays a pipe that
        // QProcess reads. The log and the progress line are thus kept apart.
        install.setChildProcessModifier([slave] { dup2(slave, STDERR_FILENO); });
        install.start(QStringLiteral(ORVI_CLI_PROGRAM), {"install", "plain"});
        ASSERT_TRUE(install.waitForStarted());
        // The child has its own copy by now. The test keeps only the master side, from which it
        // reads what the program writes.
        close(slave);
        QByteArray written;
        qsizetype resizedAt = -1;
        const auto drain = [&] {
            char buffer[4096];
            // Reads until nothing is left for the moment: read() then gives a negative number, as
            // it also does once the program has closed its side.
            for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
                written.append(buffer, n);
        };
        // Read while it runs: a full terminal buffer would stop the program.
        while (!install.waitForFinished(50)) {
            drain();
            // A percent sign means that a progress line has been drawn at the old width. The
            // negative resizedAt makes the resize happen once only.
            if (c.resizedTo && resizedAt < 0 && written.contains('%')) {
                // What a terminal does when its window narrows; orvi has no controlling terminal
                // here, so the signal is sent by hand.
                size.ws_col = ushort(c.resizedTo);
                // The new size has to be in place before the signal is sent, since the program
                // asks the terminal for it in response.
                ASSERT_EQ(ioctl(master, TIOCSWINSZ, &size), 0);
                resizedAt = written.size();
                ::kill(pid_t(install.processId()), SIGWINCH);
            }
        }
        // Fetches what the program wrote between the last turn of the loop and its end.
        drain();
        close(master);
        EXPECT_EQ(install.exitCode(), OrviExit::Ok) << install.readAllStandardOutput().toStdString();
        const Screen screen = Replay(written);
        EXPECT_TRUE(written.contains("%")) << "no progress was drawn";
        EXPECT_EQ(screen.lineBreaks, 0) << written.toStdString();
        // Strictly less: the last column stays free, so at 40 columns a line has 39 characters at
        // most and the cursor does not slip to the next row.
        EXPECT_LT(screen.widest, c.columns) << written.toStdString();
        if (c.resizedTo) {
            ASSERT_GE(resizedAt, 0);
            // A redraw under way when the signal came may still be of the old width.
            qsizetype from = written.indexOf('\r', resizedAt);
            // Skips to the second redraw after the resize; the text is judged from there on.
            from = from < 0 ? -1 : written.indexOf('\r', from + 1);
            ASSERT_GE(from, 0) << "no redraw after the resize";
            const QByteArray after = written.mid(from);
            EXPECT_TRUE(after.contains('%')) << after.toStdString();
            EXPECT_LT(Replay(after).widest, c.resizedTo) << after.toStdString();
        }
        // The next row needs a full download again, and an installed version would leave nothing
        // to draw.
        ASSERT_EQ(cli({"remove", "plain", "--all"}).code, OrviExit::Ok);
    }
}

TEST_F(CliTest, TheSettingsListNamesEachSigningKeyByItsId)
{
    using namespace CatalogueSignature;
    const TKeyPair first = GenerateKey();
    const TKeyPair second = GenerateKey();
    // Two keys in one value, separated by a space; the listing has to give the ids in the same
    // order.
    ASSERT_EQ(cli({"settings", "UPDATES_SIGNING_KEYS",
                   first.publicKey.toBase64() + " " + second.publicKey.toBase64()})
                  .code,
              OrviExit::Ok);
    // The ids follow a tab as an addition for the reader, so the value in front of it can still be
    // copied as it stands.
    const CliResult listed = cli({"settings"});
    EXPECT_TRUE(listed.out.contains("UPDATES_SIGNING_KEYS=" + first.publicKey.toBase64() + " " +
                                    second.publicKey.toBase64() + "\t[id: " + KeyId(first.publicKey) + " " +
                                    KeyId(second.publicKey) + "]\n"))
        << listed.out;
    // The value alone for scripts.
    EXPECT_EQ(cli({"settings", "UPDATES_SIGNING_KEYS"}).out,
              first.publicKey.toBase64() + " " + second.publicKey.toBase64() + "\n");
}

TEST_F(CliTest, AVersionOnDiskThatTheCatalogueFileLacksIsVerifiedAndRecorded)
{
    ASSERT_EQ(cli({"install", "plain"}).code, OrviExit::Ok);
    // The files are in place, the catalogue file never recorded them.
    const auto forget = [&] { QFile::remove(env.dataDir() + "starter_config.xml"); };
    forget();
    ASSERT_EQ(installed("plain"), QStringList());
    const qint64 sent = server->server().FileBytesSent();
    CliResult r = cli({"install", "plain"});
    EXPECT_EQ(r.code, OrviExit::Ok) << r.err;
    // The counter has not moved, so the files were recognised by their digests and just recorded
    // again.
    EXPECT_EQ(server->server().FileBytesSent(), sent) << "verified, not fetched again";
    EXPECT_EQ(installed("plain"), QStringList{"2.0.0.0"});
    EXPECT_EQ(defaultOf("plain"), "2.0.0.0");
    EXPECT_EQ(cli({"default", "plain", "2.0.0.0"}).code, OrviExit::Ok);

    // One of them damaged: installed again.
    forget();
    env.tree.write("data/OrVi/orvi.apps/orvi.plain/2.0.0.0/b.dat", "damaged");
    r = cli({"install", "plain"});
    EXPECT_EQ(r.code, OrviExit::Ok) << r.err;
    // Fetching must have taken place this time, as no intact copy of b.dat is left on the disk.
    EXPECT_GT(server->server().FileBytesSent(), sent);
    EXPECT_EQ(installed("plain"), QStringList{"2.0.0.0"});
    // Compares the contents, since a version can be listed as installed without this showing what
    // is in the file.
    EXPECT_EQ(env.tree.read("data/OrVi/orvi.apps/orvi.plain/2.0.0.0/b.dat"), Second);
}

TEST_F(CliTest, AVersionTheJournalNamesIsRecordedByTheNextCommand)
{
    ASSERT_EQ(cli({"install", "plain"}).code, OrviExit::Ok);
    // As a run killed between the move into place and the catalogue save leaves it.
    {
        auto mgr = local();
        // Written while the catalogue still knows the version, since the entry is made from it.
        // The catalogue file is deleted only afterwards, and then the journal is the one record
        // left.
        ASSERT_TRUE(
            WriteInstallJournal(env.dataDir(), mgr->getApp("plain")->getVersion("2.0.0.0", true), true));
    }
    QFile::remove(env.dataDir() + "starter_config.xml");
    // A reader sees it and changes nothing; the first writer records it.
    const CliResult list = cli({"list", "--installed"});
    EXPECT_TRUE(list.out.contains("2.0.0.0  установлена, по умолчанию")) << list.out;
    // The list command showed the version but holds no lock, so the journal must still wait for a
    // writer.
    EXPECT_TRUE(QFileInfo::exists(env.dataDir() + "install-journal.xml"));
    EXPECT_EQ(cli({"default", "plain", "2.0.0.0"}).code, OrviExit::Ok);
    EXPECT_EQ(installed("plain"), QStringList{"2.0.0.0"});
    // Once the catalogue file has the version, the journal has done its work and is removed.
    EXPECT_FALSE(QFileInfo::exists(env.dataDir() + "install-journal.xml"));

    // An entry whose files never arrived is dropped.
    {
        auto mgr = local();
        ASSERT_TRUE(
            WriteInstallJournal(env.dataDir(), mgr->getApp("plain")->getVersion("2.0.0.0", true), false));
    }
    // Takes the files away, so the journal now speaks of a version that is not on disk. The
    // refresh, being a writer, has to clear the entry instead of recording it.
    QDir(versionFolder("plain", "2.0.0.0")).removeRecursively();
    EXPECT_EQ(cli({"refresh"}).code, OrviExit::Ok);
    EXPECT_EQ(installed("plain"), QStringList());
    EXPECT_FALSE(QFileInfo::exists(env.dataDir() + "install-journal.xml"));
}

TEST_F(CliTest, FailuresOfTheFolderAreSaidAsTheyAre)
{
    // A removal that leaves files behind fails, naming them: here the application's folder has
    // become a link to a folder outside the library folder.
    ASSERT_EQ(cli({"install", "plain"}).code, OrviExit::Ok);
    const QString appFolder = env.dataDir() + "orvi.apps/orvi.plain";
    const QString outside = env.tree.path("outside");
    // The files move out of the library folder and a link takes the old folder's place. The paths
    // in the catalogue still lead to them, but through the link.
    ASSERT_TRUE(QDir().rename(appFolder, outside));
    ASSERT_TRUE(QFile::link(outside, appFolder));
    const CliResult removal = cli({"remove", "plain", "--all"});
    EXPECT_EQ(removal.code, OrviExit::Failed) << removal.out;
    // The file is named by its path inside the data folder, which is where the user would look for
    // it.
    EXPECT_TRUE(removal.err.contains("Не удалось удалить файл " + versionFolder("plain", "2.0.0.0") + "a.so"))
        << removal.err;
    // The removal did not follow the link, so the file outside must still be there.
    EXPECT_TRUE(QFileInfo::exists(outside + "/2.0.0.0/a.so"));
    // Removes the link itself and not the folder it points to, clearing the way for the next part.
    QFile::remove(appFolder);

    // Leftovers of old interrupted installs go at a writer's start.
    const QString old = env.tree.write("data/OrVi/orvi.apps/.staging/orvi.old/1.0.0.1/a.so", "old");
    QFile file(old);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // Sets the file's age to eight days, so it counts as a leftover and not as the work of an
    // install that may still be going on. The file has to be open for the change to work.
    ASSERT_TRUE(
        file.setFileTime(QDateTime::currentDateTime().addDays(-8), QFileDevice::FileModificationTime));
    file.close();
    EXPECT_EQ(cli({"refresh"}).code, OrviExit::Ok);
    EXPECT_FALSE(QFileInfo::exists(old));

    // A data folder on a write-protected medium is not "in use by another program".
    SmallTmpfs disk;
    // Where such a disk cannot be mounted, the test ends here as skipped; the parts above have run
    // by then.
    ORVI_SKIP_UNLESS_MOUNTED(disk);
    // The folder and its settings file have to exist before the disk is made read-only, as nothing
    // can be created after that.
    ASSERT_FALSE(disk.write("OrVi/global.cfg", "").isEmpty());
    ASSERT_TRUE(disk.remountReadOnly());
    ScopedEnvironment xdg;
    // Moves the data folder to the small disk for the commands that follow, until `xdg` goes out
    // of scope.
    xdg.set("XDG_DATA_HOME", QFile::encodeName(disk.path()));
    const CliResult r = cli({"refresh"});
    EXPECT_EQ(r.code, OrviExit::Failed) << r.err;
    EXPECT_TRUE(r.err.contains("Папка данных недоступна для записи")) << r.err;
}

TEST_F(CliTest, AClosedOutputDoesNotStopAnInstallHalfWay)
{
    // The reader is gone before the first line; the status is orvi's (141 when SIGPIPE ends it).
    QProcess install;
    // In bash -c the first extra argument becomes $0, here the program's path. `head -c 0` reads
    // nothing and ends at once, and PIPESTATUS[0] is orvi's own status, where $? would be that of
    // head.
    install.start("bash",
                  {"-c", "\"$0\" install plain | head -c 0; exit ${PIPESTATUS[0]}", ORVI_CLI_PROGRAM});
    ASSERT_TRUE(install.waitForFinished(120000));
    const QByteArray err = install.readAllStandardError();
    // The status tells that the output could not be written, although the install itself was
    // carried through.
    EXPECT_EQ(install.exitCode(), OrviExit::Failed) << err.toStdString();
    EXPECT_TRUE(err.contains("стандартный вывод")) << err.toStdString();
    // This is the point of the test: the version is complete and recorded, not abandoned at the
    // first line that could not be printed.
    EXPECT_EQ(installed("plain"), QStringList{"2.0.0.0"});
}

TEST_F(CliTest, DefaultStaysOffADataFolderInUse)
{
    ASSERT_EQ(cli({"install", "calc", "1.0.0.1"}).code, OrviExit::Ok);
    ASSERT_EQ(cli({"install", "calc", "1.0.0.2"}).code, OrviExit::Ok);
    ASSERT_EQ(defaultOf("calc"), "1.0.0.1");
    {
        const std::unique_ptr<QLockFile> held = LockDataFolder(env.dataDir());
        ASSERT_TRUE(held);
        // Changing the default rewrites the catalogue file, so the command needs the lock just as
        // an install does.
        const CliResult r = cli({"default", "calc", "1.0.0.2"});
        EXPECT_EQ(r.code, OrviExit::Busy) << r.err;
        EXPECT_EQ(defaultOf("calc"), "1.0.0.1");
    }
    EXPECT_EQ(cli({"default", "calc", "1.0.0.2"}).code, OrviExit::Ok);
    EXPECT_EQ(defaultOf("calc"), "1.0.0.2");
}

TEST_F(CliTest, InterruptedUpdateLeavesTheNextApplicationsAlone)
{
    ASSERT_EQ(cli({"install", "plain"}).code, OrviExit::Ok);
    ASSERT_EQ(cli({"install", "calc", "1.0.0.1"}).code, OrviExit::Ok);
    // b.dat has to differ from the installed one; a version made of copied files would be in place
    // without any download to interrupt.
    publishChangedVersion("plain", "2.0.0.1");
    server->server().SetRateLimit(100000); // a download lasts for several wait turns
    // "Блокнот" (plain) comes before "Калькулятор" (calc): Ctrl+C during plain's download.
    QStringList interruptedIn;
    onWait = [&](TOrviUpdater& engine) {
        // Acts on the first turn with a download under way and on no later one, so a second entry
        // cannot hide which application was being updated.
        if (interruptedIn.isEmpty() && engine.progress().downloading) {
            interruptedIn << engine.installPackage()->getApp()->getStartCode();
            InterruptOrviCli();
        }
    };
    const CliResult r = cli({"update"});
    EXPECT_EQ(r.code, OrviExit::Interrupted) << r.err;
    EXPECT_EQ(interruptedIn, QStringList{"plain"});
    // The interrupted application stays at its old version, and the next one is not begun: one
    // Ctrl+C ends the whole command.
    EXPECT_EQ(installed("plain"), QStringList{"2.0.0.0"});
    EXPECT_EQ(installed("calc"), QStringList{"1.0.0.1"}) << r.out;
}

TEST_F(CliTest, CtrlCLeavesTheOldStateOrComesTooLateAndIsSaidSoWheneverItComes)
{
    ASSERT_EQ(cli({"install", "plain"}).code, OrviExit::Ok);
    publishChangedVersion("plain", "2.0.0.1");
    // The trace log gives the refresh writes of its own, so Ctrl+C can come during it too.
    env.writeSettings([&](TKelSettings& s) {
        // The settings file is written anew, so the server's address has to be given again beside
        // the new key.
        s.SetStrParameter(SettingsKeys::UpdatesServerAddress, server->address());
        s.SetBoolParameter(SettingsKeys::GlobalDebugSaveApiLog, true);
    });
    const QString config = env.dataDir() + "starter_config.xml";
    // The catalogue before the update. Each run starts again from these bytes.
    const QByteArray before = env.tree.read("data/OrVi/starter_config.xml");
    const auto reset = [&] {
        TempTree::writeFile(config, before);
        QDir(versionFolder("plain", "2.0.0.1")).removeRecursively();
        QDir(env.dataDir() + "orvi.apps/.staging").removeRecursively();
        QFile::remove(env.dataDir() + "install-journal.xml");
    };
    // SIGINT raised at the given write, sync or rename in the data folder (0: none). The shell
    // ignores SIGINT as a script's background job does, so only orvi's own handler can take it.
    const auto update = [&](long at) {
        QProcess p;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        // The preloaded library counts the writing operations under ORVI_FAULT_ROOT and raises the
        // signal at the one chosen by ORVI_FAULT_AT. The number of operations is left in the
        // ORVI_FAULT_COUNT file.
        e.insert("LD_PRELOAD", FAULT_SHIM);
        // The address sanitizer's runtime expects to be loaded first and would stop the program
        // because of the preloaded library, so that check is turned off, and the search for leaks
        // with it.
        e.insert("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0");
        e.insert("ORVI_FAULT_ROOT", QDir::cleanPath(env.dataDir()));
        e.insert("ORVI_FAULT_AT", QString::number(at));
        e.insert("ORVI_FAULT_COUNT", env.tree.path("fault-count"));
        e.insert("ORVI_FAULT_SIGNAL", QString::number(SIGINT));
        p.setProcessEnvironment(e);
        // `exec` puts orvi in the shell's place, so the exit status read below is its own and an
        // ignored SIGINT is passed on to it.
        p.start("bash", {"-c", "trap '' INT; exec \"$0\" update plain", ORVI_CLI_PROGRAM});
        EXPECT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        return CliResult{p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
                         QString::fromUtf8(p.readAllStandardError())};
    };
    reset();
    // A run without a signal, to learn how many points there are. It also shows that the update
    // succeeds under the preloaded library.
    ASSERT_EQ(update(0).code, OrviExit::Ok);
    const long points = env.tree.read("fault-count").trimmed().toLong();
    // Guards against a library that was not loaded: with no points the loop below would check
    // nothing.
    ASSERT_GT(points, 5);
    // Each interrupt either stops the run with the old state, or finds the version in place,
    // where it stays and orvi says so. (Which one depends on the transfers' threads near the
    // move.) Only after the work, when there is nothing left to stop, may it go unsaid.
    int interrupted = 0;
    long lastSaid = 0;
    std::vector<long> unsaid;
    for (long at = 1; at <= points; ++at) {
        SCOPED_TRACE(at);
        // The run before may have installed the version, so each point starts from the same state.
        reset();
        const CliResult r = update(at);
        if (r.code == OrviExit::Interrupted) {
            ++interrupted;
            // Status 130 promises that nothing has changed, so the old version must be the only
            // one recorded and the new folder must hold no library.
            EXPECT_EQ(installed("plain"), QStringList{"2.0.0.0"}) << "the old state";
            EXPECT_FALSE(QFileInfo::exists(versionFolder("plain", "2.0.0.1") + "a.so"));
        } else {
            EXPECT_EQ(r.code, OrviExit::Ok) << r.err;
            // Any other end must be a complete update. A state between the two, such as files in
            // place without a record, fails the test here.
            EXPECT_EQ(installed("plain"), QStringList({"2.0.0.1", "2.0.0.0"}));
            if (r.err.contains("прерывание пришло, когда версия уже была на месте; она установлена"))
                lastSaid = at;
            else
                unsaid.push_back(at);
        }
        if (at == 1)
            EXPECT_EQ(r.code, OrviExit::Interrupted) << "during the lock, before the refresh: " << r.err;
    }
    // Makes sure that the loop met both outcomes and did not pass by always taking the same
    // branch.
    EXPECT_GT(interrupted, 2);
    EXPECT_GT(lastSaid, 0);
    // If the last interrupt that was reported came at point 40, a silent one at 41 is accepted,
    // but one at 38 came while there was still work to do and fails.
    for (long at : unsaid)
        EXPECT_GT(at, lastSaid) << "an interrupt at point " << at << " went unsaid";
}

TEST_F(CliTest, AnInstallWhoseCatalogueCannotBeSavedSaysItIsInPlaceAndTheNextRunRecordsIt)
{
    ASSERT_EQ(cli({"install", "plain"}).code, OrviExit::Ok);
    publishChangedVersion("plain", "2.0.0.1");
    const QString config = env.dataDir() + "starter_config.xml";
    const QByteArray before = env.tree.read("data/OrVi/starter_config.xml");
    // As a full disk at the save: a folder stands where the new catalogue file must go.
    onWait = [&](TOrviUpdater&) {
        // Done on the first wait turn only. By then the old catalogue has been read, so the folder
        // put in its place disturbs nothing but the save.
        if (!QFileInfo(config).isDir()) {
            QFile::remove(config);
            env.tree.write("data/OrVi/starter_config.xml/x", "");
        }
    };
    const CliResult r = cli({"install", "plain", "2.0.0.1"});
    onWait = nullptr;
    // The version is in place, so the command succeeds; the failed save is a message on the error
    // stream.
    EXPECT_EQ(r.code, OrviExit::Ok) << r.err;
    EXPECT_TRUE(
        r.err.contains("orvi: Не удалось сохранить каталог " + config +
                       "; версия 2.0.0.1 установлена и будет записана в каталог при следующем запуске."))
        << r.err;
    // The journal is kept because the save failed; it is what tells the next run about the
    // version.
    EXPECT_TRUE(QFileInfo::exists(env.dataDir() + "install-journal.xml"));

    ASSERT_TRUE(QDir(config).removeRecursively());
    TempTree::writeFile(config, before);
    // The restored file still knows the old version alone. The new one can therefore come from
    // nowhere but the journal once a writer has run.
    EXPECT_EQ(installed("plain"), QStringList{"2.0.0.0"}) << "the file as it was";
    EXPECT_EQ(cli({"default", "plain", "2.0.0.0"}).code, OrviExit::Ok);
    EXPECT_EQ(installed("plain"), QStringList({"2.0.0.1", "2.0.0.0"})) << "recorded by the next writer";
}

TEST_F(CliTest, HelpAndManPageListEveryCommandOfTheTableOnce)
{
    const QStringList names = OrviCommandNames();
    // Two empty lists would be equal, so a table of a plausible size is demanded first.
    ASSERT_GE(names.size(), 10);

    const CliResult help = cli({"--help"});
    ASSERT_EQ(help.code, OrviExit::Ok);
    const QString& out = help.out;
    QStringList listed;
    // Matches lines with exactly two spaces before a word in small letters, so text that is
    // indented further is not taken for a command.
    const QRegularExpression helpLine(QStringLiteral("^  ([a-z]+)(?: |$)"),
                                      QRegularExpression::MultilineOption);
    for (auto it = helpLine.globalMatch(out); it.hasNext();)
        listed << it.next().captured(1);
    // A command with several forms has several lines in the help and counts once.
    listed.removeDuplicates();
    // The order is compared too: the help follows the command table.
    EXPECT_EQ(listed, names) << out;

    // Every entry of the man page's COMMANDS section names a command of the table, and every
    // command has one.
    QFile man(QStringLiteral(ORVI_MAN_PAGE));
    ASSERT_TRUE(man.open(QIODevice::ReadOnly));
    const QString page = QString::fromUtf8(man.readAll());
    const qsizetype from = page.indexOf(".SH COMMANDS");
    ASSERT_GE(from, 0);
    // Cuts out the text from the COMMANDS heading to the next one, so that entries of other
    // sections, such as options or files, are not counted.
    const QString section = page.mid(from, page.indexOf("\n.SH ", from + 1) - from);
    QStringList documented;
    // An entry is a .TP or .TQ line followed by a line in bold whose first word is the command.
    const QRegularExpression entry(QStringLiteral("^\\.T[PQ]\n\\.B[IR]? \"?([a-z]+)"),
                                   QRegularExpression::MultilineOption);
    for (auto it = entry.globalMatch(section); it.hasNext();)
        documented << it.next().captured(1);
    documented.removeDuplicates();
    documented.sort();
    QStringList sorted = names;
    // Sorted on both sides, so the man page is free to describe the commands in an order of its
    // own.
    sorted.sort();
    EXPECT_EQ(documented, sorted);
}

// The man page and the README describe the commands by hand; what they say of each form's
// words (placeholders and flags) is checked against the command table's help forms, and their
// exit statuses against orvi's.
TEST(OrviDocsTest, ManPageAndReadmeGiveTheFormsOfTheTableAndTheExitStatuses)
{
    // The command table holds the placeholders in Russian, while both documents are in English;
    // the forms are translated before they are compared.
    const auto inEnglish = [](QString form) {
        const std::pair<const char*, const char*> names[] = {
            {"ПРИЛ", "APP"}, {"ВЕРСИЯ", "VERSION"}, {"ФАЙЛ", "FILE"}, {"КЛЮЧ", "KEY"}, {"ЗНАЧЕНИЕ", "VALUE"}};
        for (const auto& [russian, english] : names)
            form.replace(QString::fromUtf8(russian), QLatin1String(english));
        return form;
    };
    const auto readText = [](const char* path) {
        QFile file(QString::fromUtf8(path));
        // A file that cannot be opened gives a null string. The checks after the calls turn this
        // into a failure, so that no empty text is searched.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    QStringList forms;
    for (const QString& form : OrviCommandForms())
        forms << inEnglish(form);

    // The README's command table: one row per form, in the help's order.
    const QString readme = readText(ORVI_README);
    ASSERT_FALSE(readme.isEmpty());
    QStringList rows;
    // Takes the form out of a table row that starts with a cell such as `orvi list ...`, without
    // the program's name.
    const QRegularExpression row(QStringLiteral("^\\| `orvi ([a-z][^`]*)` \\|"),
                                 QRegularExpression::MultilineOption);
    for (auto it = row.globalMatch(readme); it.hasNext();)
        rows << it.next().captured(1);
    // Equal lists mean that no form is missing, added, worded differently or out of order.
    EXPECT_EQ(rows, forms);

    // The man page: the heading lines of a command's entries hold every placeholder and flag of
    // each of its forms.
    const QString page = readText(ORVI_MAN_PAGE);
    const qsizetype from = page.indexOf(".SH COMMANDS");
    ASSERT_GE(from, 0);
    const QString section = page.mid(from, page.indexOf("\n.SH ", from + 1) - from);
    // Captures twice: the whole bold line for its placeholders and flags, and the command's name
    // as the key to file it under.
    const QRegularExpression heading(QStringLiteral("^\\.T[PQ]\n(\\.B[IR]? \"?([a-z]+).*)$"),
                                     QRegularExpression::MultilineOption);
    QHash<QString, QString> headings;
    for (auto it = heading.globalMatch(section); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        QString plain = m.captured(1);
        // Takes out the font changes, and the next step turns the escaped hyphens into plain ones:
        // \fB\-\-all\fR becomes --all, as the forms write it.
        plain.replace(QRegularExpression(QStringLiteral("\\\\f[BIRP]")), QString());
        plain.replace(QStringLiteral("\\-"), QStringLiteral("-"));
        // Appended and not assigned, because a command may have several entries and a word may
        // stand in any of them.
        headings[m.captured(2)] += plain + u'\n';
    }
    // Picks the flags and the words in capitals out of a form. Brackets, dots and the command's
    // own name are passed over.
    const QRegularExpression word(QStringLiteral("--[a-z-]+|\\b[A-Z]+\\b"));
    for (const QString& form : forms) {
        const QString command = form.section(u' ', 0, 0);
        for (auto it = word.globalMatch(form); it.hasNext();) {
            const QString w = it.next().captured(0);
            // The word must stand alone: a letter or hyphen next to it does not match, so APP is
            // not found in APPS, nor --all in --all-files.
            EXPECT_TRUE(QRegularExpression(QStringLiteral("(^|[^-A-Za-z])") + QRegularExpression::escape(w) +
                                           QStringLiteral("($|[^-A-Za-z])"))
                            .match(headings.value(command))
                            .hasMatch())
                << "orvi.1 lacks " << w.toStdString() << " of \"" << form.toStdString() << "\"";
        }
    }

    // The exit statuses: the help, the man page's section and the README's paragraph name each
    // status and no other number.
    QString help;
    QTextStream helpStream(&help);
    QString unused;
    QTextStream errStream(&unused);
    // The help needs neither an environment nor a wait hook, so the two streams are all that is
    // set here.
    TCliIo io;
    io.out = &helpStream;
    io.err = &errStream;
    ASSERT_EQ(RunOrviCli({"--help"}, io), OrviExit::Ok);
    helpStream.flush();
    // The order matters, since the numbers are compared as lists: each text has to name the
    // statuses in this order and each of them once.
    const QList<int> statuses{OrviExit::Ok,        OrviExit::Failed,     OrviExit::Usage,
                              OrviExit::NoNetwork, OrviExit::Busy,       OrviExit::Verification,
                              OrviExit::Locked,    OrviExit::Interrupted};
    const auto numbersIn = [](const QString& text) {
        QList<int> numbers;
        // Only digits that stand alone count; a number joined to a letter is passed over.
        const QRegularExpression number(QStringLiteral("\\b[0-9]+\\b"));
        for (auto it = number.globalMatch(text); it.hasNext();)
            numbers << it.next().captured(0).toInt();
        return numbers;
    };
    const qsizetype exits = page.indexOf(".SH EXIT STATUS");
    const qsizetype paragraph = readme.indexOf("Exit status: ");
    ASSERT_GE(exits, 0);
    ASSERT_GE(paragraph, 0);
    // Starts at the heading of the statuses and runs to the end of the help, so numbers in the
    // text before it play no part.
    EXPECT_EQ(numbersIn(help.mid(help.indexOf(QStringLiteral("Коды завершения")))), statuses);
    EXPECT_EQ(numbersIn(page.mid(exits, page.indexOf("\n.SH ", exits + 1) - exits)), statuses);
    // The README's paragraph ends at the first blank line, which keeps numbers of later paragraphs
    // out.
    EXPECT_EQ(numbersIn(readme.mid(paragraph, readme.indexOf("\n\n", paragraph) - paragraph)), statuses);
}

TEST(OrviExitStatusTest, EachOutcomeKindHasItsStatus)
{
    using Kind = TInstallOutcome::Kind;
    // Pairs each kind of outcome with its status after an install and after a removal. The two
    // differ for Script alone, where a removal still ends with Ok.
    const struct
    {
        Kind kind;
        int install;
        int removal;
    } cases[] = {
        {Kind::None, OrviExit::Ok, OrviExit::Ok},
        {Kind::Cancelled, OrviExit::Interrupted, OrviExit::Interrupted},
        {Kind::NoNetwork, OrviExit::NoNetwork, OrviExit::NoNetwork},
        {Kind::Verification, OrviExit::Verification, OrviExit::Verification},
        {Kind::Storage, OrviExit::Failed, OrviExit::Failed},
        {Kind::Download, OrviExit::Failed, OrviExit::Failed},
        {Kind::Registration, OrviExit::Failed, OrviExit::Failed},
        // A removal ends well without an uninstall script that would not start.
        {Kind::Script, OrviExit::Failed, OrviExit::Ok},
        {Kind::TooLarge, OrviExit::Failed, OrviExit::Failed},
        {Kind::Refused, OrviExit::Failed, OrviExit::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.kind));
        // The same texts in each row, so the kind and the flag are the only things that vary.
        const TInstallOutcome outcome{c.kind, "message", "details"};
        // The first argument tells an install (true) from a removal (false).
        EXPECT_EQ(OrviExitStatus(true, outcome), c.install);
        EXPECT_EQ(OrviExitStatus(false, outcome), c.removal);
    }
}
