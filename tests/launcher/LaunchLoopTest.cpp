/*
 * Drives the launcher at two levels and checks what the user would see. The LaunchLoop tests run a
 * TLauncher on a catalogue built in a temporary folder, and the LauncherProgram tests call
 * RunOrviLauncher on a data folder, from reading the catalogue file to saving it. In both, hooks
 * stand in for the message box and the manager window: they record what they were given and return
 * a prepared choice or a plain close. Real shared libraries are loaded; they append their calls to
 * the log named by ORVI_FIXTURE_LOG and take their exit code from ORVI_FIXTURE_EXIT, so these
 * variables must be set before a run whose calls or exit code matter.
 */
#include "launcher/LaunchLoop.h"

#include "catalogue/DigestCache.h"
#include "catalogue/OrviVersionMgr.h"
#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "fixtures/CatalogueText.h"
#include "fixtures/FakeSysfs.h"
#include "fixtures/ScopedEnvironment.h"
#include "fixtures/SmallTmpfs.h"
#include "fixtures/TempTree.h"
#include "net/SimpleTimer.h"
#include "platform/DataPath.h"
#include "platform/SharedLibrary.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

namespace {

// A file that cannot be opened gives the same empty array as an empty file. That lets calls()
// report no calls before a library has created the log, but a caller that needs content has to
// check for it, as SetUp does.
QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A catalogue on disk whose start files are the recording fixture libraries.
class LaunchLoop : public ::testing::Test
{
protected:
    TempTree tree;
    TOrviVersionMgr catalogue;
    TKelSettings settings;
    QStringList messages;
    // The application and version the launcher asked the manager to preselect.
    struct ManagerCall
    {
        QString app;
        QString version;
    };
    std::vector<ManagerCall> managerCalls;
    // Answers for the manager, taken from the front, one each time it shows. Once the queue is
    // empty the manager returns a default TManagerChoice, which ends the loop, so a test queues
    // only the runs it wants.
    std::deque<TManagerChoice> choices;
    // What the libraries had recorded each time the manager showed.
    std::vector<QStringList> callsAtManager;

    QString log() const { return tree.path("calls.log"); }
    // One entry per recorded call. Splitting leaves an empty string after the final newline, and a
    // missing log gives a single empty string; removing empty strings turns the latter into an
    // empty list.
    QStringList calls() const
    {
        QStringList lines = QString::fromUtf8(ReadAll(log())).split('\n');
        lines.removeAll(QString());
        return lines;
    }

    void SetUp() override
    {
        // The variable reaches the libraries through the process environment, so it is set before
        // anything is loaded.
        setenv("ORVI_FIXTURE_LOG", QFile::encodeName(log()).constData(), 1);
        // Exit code 0 ends a run without the manager; tests that need the manager after a run set
        // another value.
        setenv("ORVI_FIXTURE_EXIT", "0", 1);
        const QByteArray rec = ReadAll(ORVI_RECORDING_APP);
        const QByteArray noExit = ReadAll(ORVI_NO_EXIT_APP);
        // Stops here if the fixture library could not be read; otherwise empty start files would
        // be written and the later tests would fail for a misleading reason.
        ASSERT_FALSE(rec.isEmpty());
        QString body; // in catalogue order, so that loading changes nothing
        // dup: one version listed twice, no default.
        body += app("dup", "Dup", "",
                    version("dup", "1.0.0.0", "rec.so", rec) + version("dup", "1.0.0.0", "rec.so", rec));
        // This library does load, but the launcher refuses to start it, which is a different
        // failure from a file that cannot be loaded.
        body += app("noexit", "No exit", "", version("noexit", "1.0.0.0", "noexit.so", noExit));
        // one: a single installed version, no default.
        body += app("one", "One", "", version("one", "3.0.0.0", "rec.so", rec));
        // rec: two installed versions, 1.0.0.0 the default, a help file in 2.0.0.0.
        body += app("rec", "Recorder", "start_version=\"1.0.0.0\"",
                    version("rec", "2.0.0.0", "rec.so", rec, "help_file=\"doc/help.html\"") +
                        version("rec", "1.0.0.0", "rec.so", rec));
        // The file entry is made from this same text, so the file matches the catalogue and the
        // failure comes only when it is loaded as a library.
        body += app("text", "Text", "", version("text", "1.0.0.0", "start.so", "not a library at all"));
        // two: two installed versions and no default.
        body += app("two", "Two", "",
                    version("two", "2.0.0.0", "rec.so", rec) + version("two", "1.0.0.0", "rec.so", rec));
        // Building the body has already written the version folders through version(), so the
        // files are in place when initConfig below compares the catalogue with the disk.
        tree.write("data/starter_config.xml", "<orvi_start_cfg lib_path=\"" + tree.path("lib").toUtf8() +
                                                  "\">" + body.toUtf8() + "</orvi_start_cfg>");
        ASSERT_TRUE(catalogue.initConfig(tree.path("data/starter_config.xml")));
        // The six are dup, noexit, one, rec, text and two.
        ASSERT_EQ(catalogue.getAppsCount(true), 6);
        // Starting unmodified lets a test attribute a later change to the launcher's run.
        ASSERT_FALSE(catalogue.isModified());
    }

    // The environment belongs to the whole process, so values left here would reach the tests that
    // follow.
    void TearDown() override
    {
        unsetenv("ORVI_FIXTURE_LOG");
        unsetenv("ORVI_FIXTURE_EXIT");
    }

    // attrs goes into the tag as it stands, so the caller writes complete attributes with their
    // quotes. The four-argument arg() replaces the markers in one pass, so a percent sign in an
    // inserted value is not taken for a marker.
    QString app(const QString& code, const QString& name, const QString& attrs, const QString& versions)
    {
        return QString("<app start=\"%1\" name=\"%2\" %3>%4</app>").arg(code, name, attrs, versions);
    }

    QString version(const QString& code, const QString& number, const QString& start,
                    const QByteArray& content, const QString& extra = QString())
    {
        const QString folder = "lib/orvi." + code + "/" + number + "/";
        tree.write(folder + start, content);
        QString files = FileEntry(start, content);
        // The help file's path is fixed here, so an extra with help_file has to name
        // doc/help.html; another name would have neither a file nor an entry.
        if (extra.contains("help_file")) {
            tree.write(folder + "doc/help.html", "<html/>");
            files += FileEntry("doc/help.html", "<html/>");
        }
        return QString("<version value=\"%1\" start_file=\"%2\" %3><files>%4</files></version>")
            .arg(number, start, extra, files);
    }

    // What the user saw, in order: "message", "manager", and "timer" for the update timer's start.
    QStringList events;

    // Runs one launcher to its end with the recording hooks. The lists are not cleared, so a test
    // that calls this repeatedly resets what it compares. Without makeTimer an empty function is
    // passed on.
    void run(const QStringList& args, const std::function<std::unique_ptr<TSimpleTimer>()>& makeTimer = {})
    {
        TLauncherHooks hooks;
        hooks.showMessage = [this](const QString& m) {
            messages << m;
            events << "message";
        };
        // Checks that the manager gets the fixture's own catalogue and settings, and reads the log
        // at this moment, so a test can tell what happened before the manager showed from what
        // came after.
        hooks.showManager = [this](TOrviVersionMgr* c, const QString& a, const QString& v, TKelSettings* s) {
            EXPECT_EQ(c, &catalogue);
            EXPECT_EQ(s, &settings);
            events << "manager";
            managerCalls.push_back({a, v});
            callsAtManager.push_back(calls());
            if (choices.empty())
                return TManagerChoice{};
            // Copied before pop_front, which destroys the element that front() refers to.
            TManagerChoice next = choices.front();
            choices.pop_front();
            return next;
        };
        TLauncher launcher(&catalogue, &settings, args, hooks);
        launcher.run(makeTimer);
    }

    QString lib(const QString& relative) const { return tree.path("lib/" + relative); }
};

// The common ending of the messages about a missing or unusable application, version, library or
// configuration. The message that the program is already running does not have it.
const QString Reinstall = QStringLiteral("\rПожалуйста, переустановите программу.");

// No choice is queued, so the manager returns the default choice: the loop ends after one showing,
// with no library called.
TEST_F(LaunchLoop, NoArgumentsShowsTheManagerAndEndsWhenItClosesWithoutRun)
{
    run({});
    ASSERT_EQ(managerCalls.size(), 1u);
    EXPECT_EQ(managerCalls[0].app, QString());
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_TRUE(calls().isEmpty());
}

TEST_F(LaunchLoop, DefaultVersionRunsWithDocumentAndHelpFileAndExitZeroEnds)
{
    run({"app=rec", "open=/home/u/Документ \"1\".orv"});
    EXPECT_TRUE(managerCalls.empty());
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_EQ(calls(), QStringList({"setAppParams|/home/u/Документ \"1\".orv||24",
                                    "runApp|" + QString::fromUtf8(ORVI_RECORDING_NAME), "exitApp"}));
}

// The version comes before the application here, so the order of the arguments does not matter.
// The help file is handed over as a full path, and a missing document as an empty text of length
// 0.
TEST_F(LaunchLoop, ExplicitVersionAndHelpFile)
{
    run({"ver=2.0.0.0", "app=rec"});
    ASSERT_EQ(calls().size(), 3);
    EXPECT_EQ(calls()[0], "setAppParams||" + lib("orvi.rec/2.0.0.0/doc/help.html") + "|0");
}

// The first app= wins and the last open= wins: with rec, two, a and b, rec runs with document b of
// length 1, whereas two would have stopped with a message for want of a default. Keys match
// exactly and by case, so APP=, xapp= and a bare app are ignored without a message. Values are not
// trimmed, so " rec" is an unknown application. A version without an application just opens the
// manager.
TEST_F(LaunchLoop, CommandLineRules)
{
    struct Case
    {
        QStringList args;
        QString expectedParams; // the setAppParams line, or empty when nothing runs
        int managerShown;
        QStringList messages;
    } cases[] = {
        {{"app=rec", "app=two", "open=a", "open=b"}, "setAppParams|b||1", 0, {}},
        {{"ver=1.0.0.0"}, QString(), 1, {}},
        {{"APP=rec", "xapp=rec", "app"}, QString(), 1, {}},
        {{"app=unknown"}, QString(), 1, {"Приложение \"unknown\" не найдено." + Reinstall}},
        {{"app=rec", "ver=9.9.9.9"},
         QString(),
         1,
         {"Версия \"9.9.9.9\" приложения \"rec\" не найдена." + Reinstall}},
        {{"app=two"}, QString(), 1, {"Версия \"\" приложения \"two\" не найдена." + Reinstall}},
        // The same version twice is still the only one.
        {{"app=dup"}, "setAppParams|||0", 0, {}},
        {{"app= rec"}, QString(), 1, {"Приложение \" rec\" не найдено." + Reinstall}},
    };
    for (const Case& c : cases) {
        // Without this, calls() would still begin with the lines of an earlier case, and got[0]
        // would be that case's parameters.
        QFile::remove(log());
        messages.clear();
        managerCalls.clear();
        run(c.args);
        const QStringList got = calls();
        EXPECT_EQ(got.isEmpty() ? QString() : got[0], c.expectedParams) << c.args.join(' ').toStdString();
        EXPECT_EQ(int(managerCalls.size()), c.managerShown) << c.args.join(' ').toStdString();
        EXPECT_EQ(messages, c.messages) << c.args.join(' ').toStdString();
    }
}

// The manager receives the names as typed even though the catalogue has no such application.
TEST_F(LaunchLoop, UnknownApplicationIsPreselectedInTheManager)
{
    run({"app=unknown", "ver=1.2.3.4"});
    ASSERT_EQ(managerCalls.size(), 1u);
    EXPECT_EQ(managerCalls[0].app, "unknown");
    EXPECT_EQ(managerCalls[0].version, "1.2.3.4");
}

// Three calls are one complete run: setAppParams, runApp, exitApp. SetUp gave this application no
// default, so both the start version and the modified flag come from this run.
TEST_F(LaunchLoop, TheOnlyInstalledVersionBecomesTheDefault)
{
    run({"app=one"});
    EXPECT_EQ(calls().size(), 3);
    EXPECT_EQ(catalogue.getApp("one")->getStartVersion()->getVersion(), "3.0.0.0");
    EXPECT_TRUE(catalogue.isModified());
}

// The cases include both ends of the int range and negative codes, so the test for zero must be
// exact. The manager closes without a choice, hence three calls and not six.
TEST_F(LaunchLoop, ExitZeroEndsAndEveryOtherExitCodeShowsTheManager)
{
    const struct
    {
        const char* exit;
        size_t managerShown;
    } cases[] = {
        {"0", 0}, {"1", 1}, {"5", 1}, {"-1", 1}, {"-2147483648", 1}, {"2147483647", 1},
    };
    for (const auto& c : cases) {
        QFile::remove(log());
        managerCalls.clear();
        setenv("ORVI_FIXTURE_EXIT", c.exit, 1);
        run({"app=rec"});
        EXPECT_EQ(managerCalls.size(), c.managerShown) << "exitApp " << c.exit;
        EXPECT_EQ(calls().size(), 3) << "one run, exitApp " << c.exit;
    }
}

TEST_F(LaunchLoop, NonZeroExitShowsTheManagerAndItsChoiceRunsWithoutTheDocument)
{
    // The fixture returns these codes in turn: 5 from the first run brings up the manager, and 0
    // from the run chosen there ends the loop.
    setenv("ORVI_FIXTURE_EXIT", "5,0", 1);
    choices.push_back({true, "rec", "2.0.0.0"});
    run({"app=rec", "open=doc.orv"});
    ASSERT_EQ(managerCalls.size(), 1u);
    EXPECT_EQ(managerCalls[0].app, "rec");
    EXPECT_EQ(managerCalls[0].version, "1.0.0.0");
    const QStringList got = calls();
    // Two runs of three calls each, so index 3 is the second run's setAppParams. The document's 7
    // characters go with the first run only; the second gets an empty text and length 0.
    ASSERT_EQ(got.size(), 6);
    EXPECT_EQ(got[0], "setAppParams|doc.orv||7");
    EXPECT_EQ(got[3], "setAppParams||" + lib("orvi.rec/2.0.0.0/doc/help.html") + "|0");
}

// A run chosen in the manager ends the launcher just as one from the command line does; the
// manager does not come back after exit code 0.
TEST_F(LaunchLoop, ExitZeroAfterManagerRunEnds)
{
    choices.push_back({true, "two", "1.0.0.0"});
    run({});
    EXPECT_EQ(calls().size(), 3);
    EXPECT_EQ(managerCalls.size(), 1u);
}

TEST_F(LaunchLoop, LibraryFailuresShowTheirMessageAndThenTheManager)
{
    struct Case
    {
        QString app;
        QString message;
        // Path below the library folder of a file to delete between the check and the run; empty
        // when nothing is deleted.
        QString removedAfterCheck = {};
    } cases[] = {
        {"noexit", "Версия \"1.0.0.0\" приложения \"noexit\" не может быть запущена." + Reinstall},
        {"text", "Библиотека \"" + lib("orvi.text/1.0.0.0/start.so") + "\" не найдена." + Reinstall},
        // The version is no longer installed, although the check found the file.
        {"rec", "Версия \"1.0.0.0\" приложения \"rec\" не найдена." + Reinstall, "orvi.rec/1.0.0.0/rec.so"},
    };
    for (const Case& c : cases) {
        messages.clear();
        managerCalls.clear();
        callsAtManager.clear();
        QFile::remove(log());
        // A check a minute on: the folders written by the fixture count as long settled.
        catalogue.setClock([] { return WallClockNs() + 60'000'000'000LL; });
        // Loads the catalogue afresh for each case. The deletion has to follow it, since this
        // check would otherwise already record the version as not installed.
        ASSERT_TRUE(catalogue.initConfig(tree.path("data/starter_config.xml")));
        if (!c.removedAfterCheck.isEmpty()) {
            ASSERT_TRUE(QFile::remove(lib(c.removedAfterCheck)));
        }
        run({"app=" + c.app});
        EXPECT_EQ(messages, QStringList({c.message})) << c.app.toStdString();
        // Guards the index into callsAtManager below, which the hook fills together with
        // managerCalls.
        ASSERT_EQ(managerCalls.size(), 1u) << c.app.toStdString();
        // No entry point of a broken library is called, and one that loaded is unloaded before
        // the manager shows.
        const QStringList loadedAndUnloaded =
            c.app == "noexit" ? QStringList({"loaded|noexit", "unloaded|noexit"}) : QStringList();
        EXPECT_EQ(callsAtManager[0], loadedAndUnloaded) << c.app.toStdString();
    }
}

// Two ways a start file can be present by name and still be refused. The link leads to a working
// library with the right content, so only the place it resolves to can rule it out.
TEST_F(LaunchLoop, StartFileReplacedByAFolderOrALinkOutOfTheLibraryIsRefused)
{
    // A link to a real library outside the library folder.
    const QString outside = tree.write("outside/rec.so", ReadAll(ORVI_RECORDING_APP));
    const QString start = lib("orvi.rec/1.0.0.0/rec.so");
    ASSERT_TRUE(QFile::remove(start));
    ASSERT_TRUE(QFile::link(outside, start));
    run({"app=rec"});
    EXPECT_EQ(messages, QStringList({"Библиотека \"" + start + "\" не найдена." + Reinstall}));

    messages.clear();
    const QString other = lib("orvi.one/3.0.0.0/rec.so");
    ASSERT_TRUE(QFile::remove(other));
    ASSERT_TRUE(QDir().mkpath(other));
    // With its file replaced by a folder, the only version no longer counts as installed. As the
    // application has no default either, no version can be picked, and the message names an empty
    // one.
    run({"app=one"});
    EXPECT_EQ(messages, QStringList({"Версия \"\" приложения \"one\" не найдена." + Reinstall}))
        << "a folder is no installed file";
    EXPECT_TRUE(calls().isEmpty());
}

TEST_F(LaunchLoop, VersionLeftWithoutAStartFileFailsToLoadAndTheManagerFollows)
{
    // A web catalogue that names no listed start file for the installed default version.
    const QByteArray rec = ReadAll(ORVI_RECORDING_APP);
    // The web catalogue lists rec.so but names gone.so as the start file. The call returns false,
    // and afterwards the version has no start file, as the next assertion confirms.
    ASSERT_FALSE(catalogue.initWebConfig("<r><app start=\"rec\" name=\"Recorder\" remote_dir=\"rec\">"
                                         "<version value=\"1.0.0.0\" start_file=\"gone.so\"><files>" +
                                         FileEntry("rec.so", rec) + "</files></version></app></r>"));
    ASSERT_EQ(catalogue.getApp("rec")->getVersion("1.0.0.0", true)->getStartFile(), nullptr);
    // With no start file to name, the message gives the version's folder instead.
    const QString message = "Библиотека \"" + lib("orvi.rec/1.0.0.0") + "\" не найдена." + Reinstall;

    run({"app=rec"});
    EXPECT_EQ(events, QStringList({"message", "manager"}));
    EXPECT_EQ(messages, QStringList({message}));

    // Chosen in the manager: the same message, and the manager again.
    events.clear();
    messages.clear();
    // One choice, then an empty queue: the manager shows and picks the version, loading fails with
    // the message, and the manager shows again and closes.
    choices.push_back({true, "rec", "1.0.0.0"});
    run({});
    EXPECT_EQ(events, QStringList({"manager", "message", "manager"}));
    EXPECT_EQ(messages, QStringList({message}));
    EXPECT_TRUE(calls().isEmpty());
}

// The order of events shows the stages. A name that cannot be resolved is reported before the
// timer is made, while a library that fails to load is reported after it. The timer is made even
// when the manager never shows.
TEST_F(LaunchLoop, UpdateTimerStartsOnlyOnceTheCommandLineIsResolved)
{
    const struct
    {
        QStringList args;
        QStringList events;
    } cases[] = {
        {{"app=unknown"}, {"message", "timer", "manager"}},
        {{"app=rec", "ver=9.9.9.9"}, {"message", "timer", "manager"}},
        {{}, {"timer", "manager"}},
        {{"app=text"}, {"timer", "message", "manager"}}, // found, but it does not load
        {{"app=rec"}, {"timer"}},
    };
    for (const auto& c : cases) {
        events.clear();
        run(c.args, [this] {
            events << "timer";
            return std::make_unique<TSimpleTimer>(5000, true); // never ticks
        });
        EXPECT_EQ(events, c.events) << c.args.join(' ').toStdString();
    }
}

TEST_F(LaunchLoop, AnApplicationThatHasEndedLeavesItsVersionFreeToReplace)
{
    // The maps file lists resolved paths, so any link in the temporary folder's path has to be
    // resolved before searching for it.
    const QString start = QFileInfo(lib("orvi.rec/1.0.0.0/rec.so")).canonicalFilePath();
    run({"app=rec"});
    ASSERT_EQ(calls().size(), 3);
    // Built as publishers build theirs, the library stays mapped after it is unloaded, when it
    // is the first in the process to bring its unique symbols (as in a test run on its own).
    QFile maps("/proc/self/maps");
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    // If the library is no longer mapped, a negative answer below would prove nothing about a
    // mapping left behind, so the test is skipped.
    if (!maps.readAll().contains(QFile::encodeName(start)))
        GTEST_SKIP() << "an earlier test of this process loaded the fixture first";
    EXPECT_FALSE(IsLibraryInUse(start));
}

// The document is cut to 260 UTF-16 units, and the length passed on is that of the cut text, not
// of the original 10000.
TEST_F(LaunchLoop, LongAndUnusualDocumentTextsAreHandedOverSafely)
{
    const QString longText(10000, QChar(u'Ж'));
    run({"app=rec", "open=" + longText});
    ASSERT_FALSE(calls().isEmpty());
    EXPECT_EQ(calls()[0], "setAppParams|" + longText.left(260) + "||260");

    // A pair of surrogates is never cut in half.
    QFile::remove(log());
    // The emoji takes two units, at positions 259 and 260 counted from zero. A cut at 260 would
    // keep only its first half, so the text ends at 259.
    const QString emoji = QString(259, QChar('a')) + QString::fromUtf8("😀") + "tail";
    run({"app=rec", "open=" + emoji});
    EXPECT_EQ(calls()[0], "setAppParams|" + emoji.left(259) + "||259");
}

} // namespace

namespace {

// The whole program body on the data folder of this test process.
class LauncherProgram : public ::testing::Test
{
protected:
    // File names are appended to this directly, so it has to end with a slash.
    QString data;
    QStringList messages;
    int managerShown = 0;
    // The catalogue as the manager saw it the last time it showed.
    int appsAtManager = -1;
    QString appsPathAtManager;
    // Chosen so that no other process carries it: the single-instance rule lets it start.
    QString exeName = "orvi-test-launcher-none";

    void SetUp() override
    {
        data = GetDataPath(false);
        // An empty path would make QDir mean the current directory, which the next line would then
        // delete with its contents.
        ASSERT_FALSE(data.isEmpty());
        // Clears the catalogue, settings and digests an earlier test left, so each test begins
        // with its own files.
        QDir(data).removeRecursively();
        data = GetDataPath(false);
    }

    // Runs the whole program once and returns its exit code. The manager closes without a choice
    // each time. The catalogue is created inside the run, so the hook copies out what the tests
    // need instead of keeping the pointer.
    int run(const QStringList& args)
    {
        TLauncherHooks hooks;
        hooks.showMessage = [this](const QString& m) { messages << m; };
        hooks.showManager = [this](TOrviVersionMgr* catalogue, const QString&, const QString&,
                                   TKelSettings*) {
            ++managerShown;
            appsAtManager = catalogue->getAppsCount(false);
            appsPathAtManager = catalogue->getAppsPath();
            return TManagerChoice{};
        };
        return RunOrviLauncher(args, hooks, exeName);
    }

    static QByteArray read(const QString& path) { return ReadAll(path); }
};

// A file that parses but names no library folder ends the program before the manager, although it
// lists the requested application. The exit code is still 0, so only the message tells of the
// problem.
TEST_F(LauncherProgram, ConfigurationWithoutLibraryFolderEndsWithItsMessage)
{
    const QByteArray config = "<orvi_start_cfg><app start=\"a\" name=\"A\"/></orvi_start_cfg>";
    TempTree::writeFile(data + "starter_config.xml", config);
    EXPECT_EQ(run({"app=a"}), 0);
    EXPECT_EQ(messages, QStringList({"Файл конфигурации не найден." + Reinstall}));
    EXPECT_EQ(managerShown, 0);
    EXPECT_EQ(read(data + "starter_config.xml"), config) << "nothing is rewritten";
    EXPECT_FALSE(QFile::exists(data + "global.cfg")) << "defaults stay in memory";
}

TEST_F(LauncherProgram, ModifiedCatalogueIsSavedAtExitAndAnUnchangedOneIsNot)
{
    // One installed version and no default: asking for the application makes it the default.
    const QByteArray rec = ReadAll(ORVI_RECORDING_APP);
    TempTree::writeFile(data + "orvi.apps/orvi.rec/1.0.0.0/rec.so", rec);
    // The three leading bytes are the UTF-8 byte order mark. The escape \xBF ends at the angle
    // bracket because that is no hexadecimal digit; a letter from a to f there would be read as
    // part of it.
    const QByteArray config = "\xEF\xBB\xBF<orvi_start_cfg lib_path=\"" + (data + "orvi.apps").toUtf8() +
                              "\"><app start=\"rec\" name=\"Recorder\"><version value=\"1.0.0.0\" "
                              "start_file=\"rec.so\"><files>" +
                              FileEntry("rec.so", rec).toUtf8() + "</files></version></app></orvi_start_cfg>";
    TempTree::writeFile(data + "starter_config.xml", config);
    setenv("ORVI_FIXTURE_EXIT", "0", 1);

    EXPECT_EQ(run({}), 0) << "no arguments: the manager, closed without a run";
    EXPECT_EQ(managerShown, 1);
    EXPECT_EQ(read(data + "starter_config.xml"), config) << "an unchanged catalogue is not written";

    // The file had no start_version, so finding it shows both that the run set the default and
    // that the change was saved at exit.
    EXPECT_EQ(run({"app=rec"}), 0);
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_TRUE(read(data + "starter_config.xml").contains("<app start_version=\"1.0.0.0\" start=\"rec\""));
    unsetenv("ORVI_FIXTURE_EXIT");
}

// data.bin was altered in place, but a remembered digest vouches for its current stamp: only
// a start that reads every file finds the damage.
TEST_F(LauncherProgram, FullIntegrityCheckSettingReadsEveryFile)
{
    const QByteArray rec = ReadAll(ORVI_RECORDING_APP);
    const QString version = data + "orvi.apps/orvi.rec/1.0.0.0/";
    TempTree::writeFile(version + "rec.so", rec);
    // Both texts have 8 characters, so the size does not give the change away; only the digest of
    // the content does.
    TempTree::writeFile(version + "data.bin", "altered!");
    TempTree::writeFile(data + "starter_config.xml",
                        "\xEF\xBB\xBF<orvi_start_cfg lib_path=\"" + (data + "orvi.apps").toUtf8() +
                            "\"><app start=\"rec\" name=\"Recorder\"><version value=\"1.0.0.0\" "
                            "start_file=\"rec.so\"><files>" +
                            (FileEntry("rec.so", rec) + FileEntry("data.bin", "original")).toUtf8() +
                            "</files></version></app></orvi_start_cfg>");
    setenv("ORVI_FIXTURE_EXIT", "0", 1);

    // Without the key the remembered digests are used.
    ASSERT_FALSE(QFile::exists(data + "global.cfg"));
    // The pass without the full check has to come first, because the full check removes data.bin.
    for (const bool full : {false, true}) {
        TDigestCache cache(QFileInfo(data + "starter_config.xml").absolutePath(), data + "orvi.apps",
                           WallClockNs() + 3600'000'000'000LL);
        // Pairs the real stamp of the altered file with the digest of the original text, which is
        // also the one the catalogue expects. A start that relies on the cache therefore finds the
        // file in order.
        cache.insert(version + "data.bin", *FileStampOf(version + "data.bin"), Md5Hex("original"));
        ASSERT_TRUE(cache.save(data + DigestCacheFileName));
        if (full) {
            TKelSettings settings;
            settings.SetFileName(data + "global.cfg");
            settings.SetBoolParameter(SettingsKeys::GlobalFullIntegrityCheck, true);
            ASSERT_TRUE(settings.WriteParametersList());
        }
        EXPECT_EQ(run({}), 0);
        // With remembered digests the damaged file stays; with the full check it is found and
        // deleted. The intact rec.so survives both passes, as checked after the loop.
        EXPECT_EQ(QFile::exists(version + "data.bin"), !full) << "full check " << full;
    }
    EXPECT_EQ(managerShown, 2);
    EXPECT_TRUE(QFile::exists(version + "rec.so"));
    unsetenv("ORVI_FIXTURE_EXIT");
}

} // namespace

namespace {

// No process carries this fixture's program name, so the refusal comes from the lock on the folder
// and not from the single-instance rule.
TEST_F(LauncherProgram, ADataFolderHeldByOrviKeepsTheLauncherOut)
{
    const QByteArray config = "<orvi_start_cfg lib_path=\"" + (data + "orvi.apps").toUtf8() + "\"/>";
    TempTree::writeFile(data + "starter_config.xml", config);
    {
        // The lock lasts until the end of this block. The first run happens inside it and is
        // refused; the second follows it and reaches the manager.
        const std::unique_ptr<QLockFile> held = LockDataFolder(data);
        ASSERT_TRUE(held);
        EXPECT_EQ(run({}), 0);
        EXPECT_EQ(messages, QStringList{"Приложение уже запущено."});
        EXPECT_EQ(managerShown, 0);
    }
    messages.clear();
    EXPECT_EQ(run({}), 0);
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_EQ(managerShown, 1) << "the lock goes with its holder";
}

} // namespace

namespace {

// The installed application "rec" (one version, no default) in a catalogue file, for a data
// folder `data` whose library folder is `libPath`; running it makes it the default, which
// changes the catalogue.
QByteArray CatalogueWithRec(const QString& data, const QString& libPath)
{
    const QByteArray rec = ReadAll(ORVI_RECORDING_APP);
    // The library goes below data even when libPath names another place, so a caller can describe
    // a catalogue whose library folder has since moved.
    TempTree::writeFile(data + "orvi.apps/orvi.rec/1.0.0.0/rec.so", rec);
    return "\xEF\xBB\xBF<orvi_start_cfg lib_path=\"" + libPath.toUtf8() +
           "\"><app start=\"rec\" name=\"Recorder\"><version value=\"1.0.0.0\" "
           "start_file=\"rec.so\"><files>" +
           FileEntry("rec.so", rec).toUtf8() + "</files></version></app></orvi_start_cfg>";
}

TEST_F(LauncherProgram, ACatalogueFileThatDoesNotParseGivesAnEmptyCatalogue)
{
    // An element left open, a byte order mark followed by junk, binary data and an empty file. The
    // binary one is given its length of 10 because the text would otherwise end at its leading
    // zero byte. The first names a library folder, yet the default one is expected, so nothing is
    // kept from a file that fails partway.
    const QByteArray broken[] = {
        "<orvi_start_cfg lib_path=\"/elsewhere\"><app start=\"a\" name=\"A\">",
        "\xEF\xBB\xBF<<<>>>",
        QByteArray("\0\x01\xFF binary", 10),
        "",
    };
    for (const QByteArray& config : broken) {
        SCOPED_TRACE(config.toStdString());
        TempTree::writeFile(data + "starter_config.xml", config);
        managerShown = 0;
        EXPECT_EQ(run({"app=a"}), 0);
        EXPECT_EQ(messages, QStringList({"Приложение \"a\" не найдено." + Reinstall}));
        EXPECT_EQ(managerShown, 1);
        EXPECT_EQ(appsAtManager, 0);
        EXPECT_EQ(appsPathAtManager, data + "orvi.apps") << "the default library folder";
        EXPECT_EQ(read(data + "starter_config.xml"), config) << "an unchanged catalogue is not written";
        messages.clear();
    }
}

// Another launcher of this user runs, whatever data folder it works on: here two processes
// carry the name (the rule counts the running launcher itself once).
TEST_F(LauncherProgram, ASecondLauncherOfTheSameUserIsRefusedByItsName)
{
    TempTree tree;
    // Fourteen characters fit within the 15 that Linux keeps of a process name, so the name is not
    // cut short.
    exeName = "orviSecondLnch";
    const QString copy = tree.path(exeName);
    // A process started from this copy carries the copy's file name, which makes it look like a
    // launcher.
    ASSERT_TRUE(QFile::copy("/bin/sleep", copy));
    ASSERT_TRUE(QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    // The test process has another name, so the first copy takes the place of the running launcher
    // itself. One copy is therefore allowed, and the second is the other launcher that causes the
    // refusal.
    const struct
    {
        int running;
        int managerShown;
        QStringList messages;
    } cases[] = {{1, 1, {}}, {2, 0, {"Приложение уже запущено."}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.running);
        std::vector<std::unique_ptr<QProcess>> others;
        for (int i = 0; i < c.running; ++i) {
            others.push_back(std::make_unique<QProcess>());
            others.back()->start(copy, {"60"});
            ASSERT_TRUE(others.back()->waitForStarted());
        }
        messages.clear();
        managerShown = 0;
        EXPECT_EQ(run({}), 0);
        EXPECT_EQ(messages, c.messages);
        EXPECT_EQ(managerShown, c.managerShown);
        for (auto& p : others) {
            // Killing and waiting in each case ensures that the next one counts just the processes
            // it starts.
            p->kill();
            p->waitForFinished();
        }
    }
}

// A data folder that cannot be written (a write-protected stick, a read-only home) is read and
// the application runs; what would be saved is not.
TEST_F(LauncherProgram, ADataFolderThatCannotBeWrittenIsReadAndTheApplicationRuns)
{
    SmallTmpfs disk;
    ORVI_SKIP_UNLESS_MOUNTED(disk);
    const QString readOnly = disk.path("OrVi") + "/";
    // The catalogue and library are written before the remount below, after which nothing can be
    // added to the disk.
    const QByteArray config = CatalogueWithRec(readOnly, readOnly + "orvi.apps");
    TempTree::writeFile(readOnly + "starter_config.xml", config);
    ASSERT_TRUE(disk.remountReadOnly());
    ScopedEnvironment env;
    env.set("XDG_DATA_HOME", QFile::encodeName(disk.path()));
    ASSERT_EQ(GetDataPath(false), readOnly);
    // The log needs a folder of its own because the disk holding the data can no longer be
    // written.
    TempTree tree;
    env.set("ORVI_FIXTURE_LOG", QFile::encodeName(tree.path("calls.log")));
    env.set("ORVI_FIXTURE_EXIT", "0");

    // Making rec the default changes the catalogue in memory, so the run has something to save. It
    // must still succeed without a message, and the file must keep its bytes.
    EXPECT_EQ(run({"app=rec"}), 0);
    EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
    EXPECT_TRUE(tree.read("calls.log").contains("runApp|recording"));
    EXPECT_EQ(managerShown, 0);
    EXPECT_EQ(read(readOnly + "starter_config.xml"), config);
}

// A launcher on a USB stick keeps everything on the stick: its folder is the data folder, and a
// library folder stored under the stick's mount point on another machine is found on this one.
TEST_F(LauncherProgram, PortableModeWorksOnTheLaunchersOwnVolume)
{
    TempTree tree;
    // Resolved once, so that the mount table and the expected paths agree even if the temporary
    // folder is reached through a link.
    const QString base = QFileInfo(tree.path()).canonicalFilePath();
    const QString launcher = tree.write("media/stick/orvi/OrviLauncher", "#!");
    const FakeSysfs sys(tree, launcher, UsbPartition, true, QByteArray("1\n"));
    // Makes the folder above the launcher the mount point of a volume of its own, device 8:17,
    // which is sdb1.
    tree.write("mountinfo",
               "40 22 8:17 / " + QFile::encodeName(base) + "/media/stick rw - vfat /dev/sdb1 rw\n");
    const EnvironmentScope scope({sys.root, tree.path("mountinfo"), launcher});
    // Confirms that the simulated stick is recognised before the program runs; otherwise it would
    // work on the user's data folder and the later checks would mislead.
    ASSERT_TRUE(IsPortableDrive());
    const QString stick = base + "/media/stick/orvi/";
    ASSERT_EQ(GetDataPath(false), stick);

    // Written on a machine that mounted the stick elsewhere, at as many levels.
    QString elsewhere;
    // Builds a mount point with as many levels as this one: if base were /tmp/x, the path
    // /tmp/x/media/stick has four slashes and gives /m0/m1/m2/m3. The stored library folder then
    // differs only in its leading part.
    for (qsizetype i = 0; i < (base + "/media/stick").count('/'); ++i)
        elsewhere += QStringLiteral("/m%1").arg(i);
    // The library itself lies on the stick, while the catalogue points to the old mount point, so
    // the run succeeds only if the stored folder is translated.
    TempTree::writeFile(stick + "starter_config.xml", CatalogueWithRec(stick, elsewhere + "/orvi/orvi.apps"));
    ScopedEnvironment env;
    env.set("ORVI_FIXTURE_LOG", QFile::encodeName(tree.path("calls.log")));
    env.set("ORVI_FIXTURE_EXIT", "0");

    EXPECT_EQ(run({"app=rec"}), 0);
    EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
    EXPECT_TRUE(tree.read("calls.log").contains("runApp|recording"));
    // The new default is saved on the stick, with the library folder where it now is.
    const QByteArray saved = read(stick + "starter_config.xml");
    EXPECT_TRUE(saved.contains("start_version=\"1.0.0.0\"")) << saved.toStdString();
    EXPECT_TRUE(saved.contains("lib_path=\"" + QFile::encodeName(stick) + "orvi.apps\""))
        << saved.toStdString();
    EXPECT_FALSE(QFileInfo::exists(data + "starter_config.xml")) << "nothing in the user's data folder";
}

} // namespace
