/*
 * Runs the launcher's background update check against an HTTPS server on this machine and watches
 * what comes of it: the requests made, the catalogue merged, the dialog shown and whether the
 * manager opens. A timer tick starts a chain of jobs, first a network test, then the catalogue
 * request, then a signature file or mirrors where they apply. The first tests drive the check by
 * itself, the next run it inside the launcher beside a real application library, and the last
 * cover signatures and mirrors. Jobs finish asynchronously, so results are read only after a wait
 * for the expected number of finished jobs.
 */
#include "launcher/BackgroundCheck.h"

#include "catalogue/OrviVersionMgr.h"
#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "fixtures/CatalogueText.h"
#include "fixtures/HttpsTestServer.h"
#include "fixtures/NetTestSupport.h"
#include "launcher/LaunchLoop.h"
#include "launcher/LauncherWindows.h"
#include "net/CatalogueSignature.h"
#include "net/Download.h"
#include "net/RequestStamp.h"
#include "net/SimpleTimer.h"
#include "ui/StarterAppManager.h"
#include "ui/UpdatesFound.h"

#include <QApplication>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace {

using Req = httplib::Request;
using Res = httplib::Response;

// How the updates-found dialog names the launcher itself; the tests append the version in
// brackets.
const QString Manager = QStringLiteral("\"Управление приложениями ОрВи\"");

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened gives the same empty result as an empty one, so callers have to
    // check for that.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString WebApp(const QString& code, const QString& name, const QString& number)
{
    // The form of arg() with several strings fills all places in one pass, so a percent sign
    // inside a name or the file entry is not taken for a place. The code fills both start and
    // remote_dir.
    return QString("<app start=\"%1\" name=\"%2\" remote_dir=\"%1\"><version value=\"%3\" "
                   "start_file=\"s.so\"><files>%4</files></version></app>")
        .arg(code, name, number, FileEntry("s.so", "new"));
}

// Answers every updates-found dialog that opens: records its list, ticks or clears the box and
// presses "ОК"; then runs `afterAnswer`.
class DialogAnswerer
{
public:
    bool keepTicked = true;
    // One entry for each dialog answered, in order, so an empty list means that none opened.
    QStringList lists;
    // May be left empty. It runs after the click, on the thread of the dialog.
    std::function<void()> afterAnswer;

    DialogAnswerer()
    {
        m_timer.setInterval(5);
        // A modal dialog holds up the code that opened it but keeps delivering timer events, so
        // polling from a timer can answer it while the test itself is waiting. The timer is a
        // member, which ends the connection together with the captured `this`.
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            // Null both when no modal window is open and when it is one of another kind; either
            // way the next tick looks again.
            auto* d = qobject_cast<TUpdatesFoundForm*>(QApplication::activeModalWidget());
            if (!d)
                return;
            // Read before the click, which closes the dialog.
            lists << d->OutAppName->text();
            d->CheckOpenManager->setChecked(keepTicked);
            d->CancelButton->click();
            if (afterAnswer)
                afterAnswer();
        });
        m_timer.start();
    }

private:
    QTimer m_timer;
};

// Installed "Alpha" (a) 1.0.0.0; an update server whose web catalogue each test sets.
class BackgroundCheck : public ::testing::Test
{
protected:
    NetTestEnvironment env;
    HttpsTestServer server{TestCertificates::Get().server};
    TKelSettings settings;
    DialogAnswerer answerer;

    // Guards `status` and `body`: the test sets them while the request handler reads them on a
    // thread of the server.
    std::mutex lock;
    int status = 200;
    std::string body;

    void SetUp() override
    {
        // The jobs read the server's address from the file, the check from the settings object.
        env.writeSettings([this](TKelSettings& s) {
            s.SetStrParameter(SettingsKeys::UpdatesServerAddress, server.url("/bin/"));
        });
        settings.SetStrParameter(SettingsKeys::UpdatesServerAddress, server.url("/bin/"));
        settings.SetStrParameter(SettingsKeys::UpdatesServerCaFile, env.caFile());
        // The answer is looked up at each request, so serve() changes it without registering the
        // handler again.
        server.Get("/bin/apps.php", [this](const Req&, Res& res) {
            std::lock_guard<std::mutex> locker(lock);
            res.status = status;
            res.set_content(body, "text/xml; charset=utf-8");
        });
    }

    void serve(int code, const QString& text)
    {
        std::lock_guard<std::mutex> locker(lock);
        status = code;
        body = text.toStdString();
    }

    std::unique_ptr<TOrviVersionMgr> makeCatalogue()
    {
        const QByteArray content = "alpha";
        env.tree.write("lib/orvi.a/1.0.0.0/s.so", content);
        env.tree.write("starter_config.xml",
                       "<orvi_start_cfg lib_path=\"" + env.tree.path("lib").toUtf8() +
                           "\"><app start=\"a\" name=\"Alpha\" remote_dir=\"a\"><version value=\"1.0.0.0\" "
                           "start_file=\"s.so\"><files>" +
                           FileEntry("s.so", content).toUtf8() + "</files></version></app></orvi_start_cfg>");
        // The caller owns the catalogue and must keep it alive longer than the launcher and the
        // check, which are given plain pointers to it.
        auto catalogue = std::make_unique<TOrviVersionMgr>();
        EXPECT_TRUE(catalogue->initConfig(env.tree.path("starter_config.xml")));
        return catalogue;
    }

    TBackgroundCheckHooks hooks(bool online)
    {
        // Starts from the launcher's own hooks, so whatever is not replaced below behaves as in
        // the real program.
        TBackgroundCheckHooks h = DefaultLauncherHooks().check;
        // Online: the real network check, which passes for a server on this machine. Offline: a
        // failing request stands in for it, as this machine may well have a network.
        if (!online) {
            const QString url = QString("https://127.0.0.1:%1/alive").arg(ClosedPort());
            // The address is captured by value because the hook is called long after this function
            // has returned.
            h.makeNetworkTest = [url] {
                auto job = std::make_unique<TDownloadThread>(TDownloadThread::do_get_inet_text);
                job->SetURL(url);
                return job;
            };
        }
        h.ownExecutable = QCoreApplication::applicationFilePath();
        return h;
    }

    int catalogueRequests() const
    {
        int n = 0;
        // Counts from the start of the server, so tests with several cases compare against a count
        // taken before. The recorded path has no query, and the signature file has a path of its
        // own.
        for (const RecordedRequest& r : server.requests())
            n += r.path == "/bin/apps.php";
        return n;
    }

    // Lets a real timer on its own thread tick the check and waits until its last job is done.
    static void runCheck(TimerEventHandler& check, int jobs)
    {
        // Declared after `check` exists and destroyed before it, so no tick can reach a check that
        // is gone.
        TSimpleTimer timer(1, false);
        timer.SetOnTimer([&check](TSimpleTimer* sender) { check.OnTimer(sender); });
        // Both halves are needed: the count alone could be right while a further job, one the test
        // does not expect, is already running. ASSERT leaves only this function, not the test that
        // called it.
        ASSERT_TRUE(WaitUntil([&] { return check.finishedCount() == jobs && !check.jobInFlight(); }));
        EXPECT_FALSE(timer.IsActive()) << "the first tick switches the timer off";
    }
};

TEST(RequestStampTest, DaysSinceTheEndOf1899WithTheTimeAsFraction)
{
    // The fraction is written with the system's decimal sign, so the expected texts have to use it
    // too.
    const QString sep = QLocale::system().decimalPoint();
    const struct
    {
        QDateTime when;
        QString stamp;
    } cases[] = {
        {QDateTime(QDate(1899, 12, 30), QTime(0, 0)), "0"},
        {QDateTime(QDate(1900, 1, 1), QTime(12, 0)), "2" + sep + "5"},
        {QDateTime(QDate(2000, 1, 1), QTime(18, 0)), "36526" + sep + "75"},
        {QDateTime(QDate(2026, 12, 15), QTime(0, 0)), "46371"},
        {QDateTime(QDate(2000, 1, 1), QTime(0, 0, 1)), "36526" + sep + "0000115741"},
    };
    // Day 0 is 30 December 1899, so noon on 1 January 1900 is 2.5. One second is 1/86400 of a day,
    // or 0.0000115741 to ten decimals. A time of midnight gives a whole number without a decimal
    // sign.
    for (const auto& c : cases)
        EXPECT_EQ(RequestStamp(c.when, QLocale::system()), c.stamp)
            << c.when.toString(Qt::ISODate).toStdString();
}

TEST_F(BackgroundCheck, OutcomesOfTheCheck)
{
    const struct
    {
        const char* name;
        bool online;
        int status;
        QString web;
        bool keepTicked;
        QStringList dialogs;
        bool managerRequested;
        // Catalogue requests alone. The six for a server error all belong to a single job, as the
        // run still ends after two finished jobs: the download repeats its request before it gives
        // up.
        int requests;
    } cases[] = {
        // The web catalogue's lib_path, if any, is no business of this machine.
        {"newer application, box kept",
         true,
         200,
         "<r mgr_version=\"2.2.13.2\" lib_path=\"/elsewhere\">" + WebApp("a", "Alpha", "2.0.0.0") + "</r>",
         true,
         {"\"Alpha\" (2.0.0.0)"},
         true,
         1},
        {"newer launcher only, box cleared",
         true,
         200,
         "<r mgr_version=\"3.0.0.0\">" + WebApp("a", "Alpha", "1.0.0.0") + "</r>",
         false,
         {Manager + " (3.0.0.0)"},
         false,
         1},
        {"nothing new",
         true,
         200,
         "<r mgr_version=\"2.2.13.2\">" + WebApp("a", "Alpha", "1.0.0.0") + "</r>",
         true,
         {},
         false,
         1},
        {"server error", true, 500, "<r mgr_version=\"9.0.0.0\"/>", true, {}, false, 6},
        {"not a catalogue", true, 200, "<html><body>maintenance</body></html>", true, {}, false, 1},
        {"no network", false, 200, "<r mgr_version=\"9.0.0.0\"/>", true, {}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server is shared by the cases and keeps its record, so only the difference belongs
        // to this one.
        const int before = catalogueRequests();
        serve(c.status, c.web);
        answerer.keepTicked = c.keepTicked;
        answerer.lists.clear();
        auto catalogue = makeCatalogue();
        // Never run here; it only receives the check's wish to open the manager.
        TLauncher launcher(catalogue.get(), &settings, {}, TLauncherHooks{});
        {
            // The inner block destroys the check before the results are read.
            TimerEventHandler check(catalogue.get(), &settings, &launcher, hooks(c.online));
            // Online, the network test and the catalogue request; offline, the failed test ends
            // the check before anything is asked of the server.
            runCheck(check, c.online ? 2 : 1);
        }
        EXPECT_EQ(answerer.lists, c.dialogs);
        EXPECT_EQ(launcher.managerRequested(), c.managerRequested);
        EXPECT_EQ(catalogueRequests() - before, c.requests);
        // Holds for the first case above all, where the web catalogue names another library
        // folder.
        EXPECT_EQ(catalogue->getAppsPath(), env.tree.path("lib"));
    }
    // Every catalogue request carries the stamp.
    static const QRegularExpression target(QStringLiteral("^/bin/apps\\.php\\?bla=\\d+([.,]\\d+)?$"));
    // The target includes the query, which the path lacks. Either decimal sign is accepted, as it
    // depends on the locale, and the fraction may be missing, as it is at midnight.
    for (const RecordedRequest& r : server.requests()) {
        if (r.path == "/bin/apps.php") {
            EXPECT_TRUE(target.match(QString::fromStdString(r.target)).hasMatch()) << r.target;
        }
    }
}

TEST_F(BackgroundCheck, ManagerWindowIsRefreshedEvenWhenTheMergeFails)
{
    const struct
    {
        const char* name;
        int status;
        QString web;
        bool labelVisible;
        // Compared only when the label is expected to show.
        QString label;
        QStringList dialogs;
    } cases[] = {
        {"server error", 500, "", false, "", {}},
        {"newer launcher",
         200,
         "<r mgr_version=\"3.0.0.0\">" + WebApp("a", "Alpha", "1.0.0.0") + "</r>",
         true,
         "Новая версия: 3.0.0.0",
         {Manager + " (3.0.0.0)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.status, c.web);
        answerer.lists.clear();
        auto catalogue = makeCatalogue();
        // The window gets the catalogue, but neither the launcher nor the check is handed the
        // window.
        TFormStarterManager window;
        window.setVersionManager(catalogue.get());
        window.show();
        window.setNewMgrVersion("9.9.9.9"); // a stale label the refresh must replace
        QCoreApplication::processEvents();
        // Asks whether the label would show within its window, which does not depend on the window
        // being on screen. Without this step the server error case could pass with a label that
        // had never appeared.
        ASSERT_TRUE(window.UpdateLabel->isVisibleTo(&window));
        TLauncher launcher(catalogue.get(), &settings, {}, TLauncherHooks{});
        {
            TimerEventHandler check(catalogue.get(), &settings, &launcher, hooks(true));
            runCheck(check, 2);
        }
        EXPECT_EQ(window.UpdateLabel->isVisibleTo(&window), c.labelVisible);
        if (c.labelVisible) {
            EXPECT_EQ(window.UpdateLabel->text(), c.label);
        }
        EXPECT_EQ(answerer.lists, c.dialogs) << "the dialog shows over the manager window";
    }
}

TEST_F(BackgroundCheck, ASecondTickStartsNoSecondCheck)
{
    serve(200, "<r mgr_version=\"2.2.13.2\">" + WebApp("a", "Alpha", "1.0.0.0") + "</r>");
    auto catalogue = makeCatalogue();
    TLauncher launcher(catalogue.get(), &settings, {}, TLauncherHooks{});
    TimerEventHandler check(catalogue.get(), &settings, &launcher, hooks(true));
    // Called directly and without a sender, so there is no timer that could be switched off and
    // the check itself has to ignore the second tick. No events are processed between the two
    // calls, so the first check is still under way.
    check.OnTimer(nullptr);
    check.OnTimer(nullptr);
    ASSERT_TRUE(WaitUntil([&] { return check.finishedCount() == 2 && !check.jobInFlight(); }));
    EXPECT_EQ(catalogueRequests(), 1);
}

// A wait that never runs out: the timer never ticks.
class StoppedClock : public TTimerWaitEvent
{
public:
    // Ignores the interval it is given and returns only after Signal(), so a timer built on it can
    // be stopped but does not run out.
    bool WaitFor(quint32) override
    {
        QMutexLocker locker(&m_lock);
        // A loop, as a wait condition may wake without cause. A signal given before the wait began
        // is found in the flag and is not lost.
        while (!m_signalled)
            m_changed.wait(&m_lock);
        // Uses the signal up, so the next wait blocks again.
        m_signalled = false;
        return true;
    }
    void Signal() override
    {
        QMutexLocker locker(&m_lock);
        // Set under the lock: otherwise a waiter that had just read the flag but was not yet
        // waiting would miss the wake-up.
        m_signalled = true;
        m_changed.wakeAll();
    }

private:
    QMutex m_lock;
    QWaitCondition m_changed;
    bool m_signalled = false;
};

// The events application installed as "ev"; ORVI_FIXTURE_EXIT is its exit code.
class LauncherWithCheck : public BackgroundCheck
{
protected:
    void SetUp() override
    {
        // The base comes first, as it registers the catalogue handler and writes the settings
        // these tests build on.
        BackgroundCheck::SetUp();
        const QByteArray lib = ReadAll(ORVI_EVENTS_APP);
        // A missing library would read as empty; failing here keeps the test body from running at
        // all.
        ASSERT_FALSE(lib.isEmpty());
        // These tests mostly run the launcher as a whole, and it finds its configuration by
        // itself, so the library and the catalogue go into the data folder rather than the tree
        // used by makeCatalogue().
        TempTree::writeFile(env.dataDir() + "apps/orvi.ev/1.0.0.0/ev.so", lib);
        TempTree::writeFile(
            env.dataDir() + "starter_config.xml",
            "<orvi_start_cfg lib_path=\"" + (env.dataDir() + "apps").toUtf8() +
                "\"><app start=\"ev\" name=\"Events\" remote_dir=\"ev\" start_version=\"1.0.0.0\">"
                "<version value=\"1.0.0.0\" start_file=\"ev.so\"><files>" +
                FileEntry("ev.so", lib).toUtf8() + "</files></version></app></orvi_start_cfg>");
        // The application library ends its run once this property is true, which lets a test
        // decide how long the application lives.
        qApp->setProperty("orviFixtureDone", false);
    }

    void TearDown() override
    {
        // Setting an invalid value removes a dynamic property, so nothing is left for later tests
        // in the same process.
        qApp->setProperty("orviFixtureDone", QVariant());
        unsetenv("ORVI_FIXTURE_EXIT");
    }
};

TEST_F(LauncherWithCheck, AnswerGivenWhileTheApplicationRunsDecidesWhetherTheManagerOpens)
{
    const struct
    {
        bool keepTicked;
        // How often the manager opens: the ticked box opens it once after the application has
        // ended, the cleared box not at all.
        int managerShown;
    } cases[] = {{true, 1}, {false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keepTicked);
        serve(200, "<r mgr_version=\"2.2.13.2\">" + WebApp("ev", "Events", "2.0.0.0") + "</r>");
        // The launcher reads its settings from the file, so reminders are switched on there and
        // not in the `settings` member.
        env.writeSettings([this](TKelSettings& s) {
            s.SetStrParameter(SettingsKeys::UpdatesServerAddress, server.url("/bin/"));
            s.SetBoolParameter(SettingsKeys::RemindUpdates, true);
        });
        // An exit code other than 0 opens the manager by itself; with 0, the answer in the dialog
        // is the only cause left.
        setenv("ORVI_FIXTURE_EXIT", "0", 1);
        // Cleared again for the second case, since answering the first dialog has set it.
        qApp->setProperty("orviFixtureDone", false);
        answerer.keepTicked = c.keepTicked;
        answerer.lists.clear();
        // The application ends once the user has answered.
        answerer.afterAnswer = [] { qApp->setProperty("orviFixtureDone", true); };

        QStringList messages;
        int managerShown = 0;
        TLauncherHooks launcherHooks;
        launcherHooks.showMessage = [&](const QString& m) { messages << m; };
        // Only counts. The choice returned by default lets the launcher end instead of starting
        // anything further.
        launcherHooks.showManager = [&](TOrviVersionMgr*, const QString&, const QString&, TKelSettings*) {
            ++managerShown;
            return TManagerChoice{};
        };
        launcherHooks.check = hooks(true);
        // The first tick comes almost at once, well within the life of the application, which
        // waits for the dialog to be answered.
        launcherHooks.updateCheckIntervalMs = 1;
        EXPECT_EQ(RunOrviLauncher({"app=ev"}, launcherHooks, "orvi-test-launcher-none"), 0);

        EXPECT_TRUE(messages.isEmpty()) << messages.join('|').toStdString();
        EXPECT_EQ(answerer.lists, QStringList({"\"Events\" (2.0.0.0)"}));
        EXPECT_EQ(managerShown, c.managerShown);
    }
}

// The launcher checks only with reminders on, and only when its first tick comes while the
// application still runs.
TEST_F(LauncherWithCheck, NoCheckWithoutRemindersOrWhenTheApplicationEndsBeforeTheFirstTick)
{
    serve(200, "<r mgr_version=\"2.2.13.2\">" + WebApp("ev", "Events", "1.0.0.0") + "</r>");
    // The first case gives a 1 ms timer a whole second in which nothing may happen; in the second
    // the application is told to end at once, long before the 5 second tick. The third shows that
    // the same set-up does run a check when it is allowed to.
    const struct
    {
        const char* name;
        bool remind;
        quint32 intervalMs;
        int endAfterMs; // -1: once the catalogue request has come
        int networkTests;
        int catalogueRequests;
    } cases[] = {
        {"reminders off", false, 1, 1000, 0, 0},
        {"ends before the first tick", true, 5000, 0, 0, 0},
        {"runs past the first tick", true, 1, -1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.writeSettings([&](TKelSettings& s) {
            s.SetStrParameter(SettingsKeys::UpdatesServerAddress, server.url("/bin/"));
            s.SetBoolParameter(SettingsKeys::RemindUpdates, c.remind);
        });
        setenv("ORVI_FIXTURE_EXIT", "0", 1);
        // Set before the start only in the case that ends at once; in the others the timer below
        // sets it.
        qApp->setProperty("orviFixtureDone", c.endAfterMs == 0);
        const int before = catalogueRequests();
        // Atomic, because the hook need not be called on the test's thread.
        std::atomic<int> networkTests = 0;
        TLauncherHooks launcherHooks;
        launcherHooks.showMessage = [](const QString& m) { ADD_FAILURE() << m.toStdString(); };
        launcherHooks.showManager = [](TOrviVersionMgr*, const QString&, const QString&, TKelSettings*) {
            ADD_FAILURE() << "no manager";
            return TManagerChoice{};
        };
        launcherHooks.check = hooks(true);
        // Replaces the factory set by hooks() to count the calls, but still returns the real
        // network check, so the chain goes on to the catalogue request.
        launcherHooks.check.makeNetworkTest = [&networkTests] {
            ++networkTests;
            return std::make_unique<TDownloadThread>(TDownloadThread::do_check_connection);
        };
        launcherHooks.updateCheckIntervalMs = c.intervalMs;
        // Runs inside the application, which processes the launcher's events.
        QElapsedTimer clock;
        clock.start();
        QTimer end;
        QObject::connect(&end, &QTimer::timeout, [&] {
            // The 30 seconds are a way out for the last case: if the request never comes, the
            // application still ends and the counts below fail instead of the test hanging.
            const bool done = c.endAfterMs >= 0 ? clock.elapsed() >= c.endAfterMs
                                                : catalogueRequests() > before || clock.elapsed() > 30000;
            if (done)
                qApp->setProperty("orviFixtureDone", true);
        });
        end.start(5);
        EXPECT_EQ(RunOrviLauncher({"app=ev"}, launcherHooks, "orvi-test-launcher-none"), 0);
        EXPECT_EQ(networkTests, c.networkTests);
        EXPECT_EQ(catalogueRequests() - before, c.catalogueRequests);
        // The web catalogue offers the installed version again, so even the check that does run
        // has nothing to show.
        EXPECT_TRUE(answerer.lists.isEmpty());
    }
}

TEST_F(LauncherWithCheck, TimerIsStoppedWhenTheManagerIsFirstShown)
{
    qApp->setProperty("orviFixtureDone", true); // the application ends at once
    // The two ways to the manager tried here: a start without arguments, and an application that
    // ends with a code other than 0.
    const struct
    {
        const char* name;
        QStringList args;
        const char* exitCode;
    } cases[] = {{"no arguments", {}, "0"}, {"application returns 5", {"app=ev"}, "5"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("ORVI_FIXTURE_EXIT", c.exitCode, 1);
        TOrviVersionMgr catalogue;
        ASSERT_TRUE(catalogue.initConfig(env.dataDir() + "starter_config.xml"));
        // The hook needs the launcher, which can only be built once the hooks exist. The pointer
        // is filled in before run(), the first moment the hook can be called.
        TLauncher* self = nullptr;
        // One entry for each time the manager is shown, so the comparison with a single false also
        // proves that it was shown just once.
        QList<bool> timerAtManager;
        TLauncherHooks h;
        h.showMessage = [](const QString& m) { ADD_FAILURE() << m.toStdString(); };
        h.showManager = [&](TOrviVersionMgr*, const QString&, const QString&, TKelSettings*) {
            timerAtManager << self->hasUpdateTimer();
            return TManagerChoice{};
        };
        TLauncher launcher(&catalogue, &settings, c.args, h);
        self = &launcher;
        // With a clock that never runs out, no tick can switch the timer off, so a timer missing
        // at the manager was removed by the launcher itself.
        launcher.setUpdateTimer(
            std::make_unique<TSimpleTimer>(5000, false, std::make_unique<StoppedClock>()));
        ASSERT_TRUE(launcher.hasUpdateTimer());
        launcher.run();
        EXPECT_EQ(timerAtManager, QList<bool>({false}));
    }
}

// A catalogue with one application, as a static host serves it.
QByteArray StaticHostCatalogue()
{
    // Built as bytes, not as a QString, because the same bytes are both served and signed. The
    // size of 3 is the length of "new", the content both digests are taken from.
    return "<r mgr_version=\"2.2.13.2\"><app start=\"a\" name=\"Alpha\" "
           "remote_dir=\"a\"><version value=\"2.0.0.0\" "
           "start_file=\"s.so\"><files><file name=\"s.so\" size=\"3\" hash=\"" +
           Md5Hex("new").toLatin1() + "\" sha256=\"" +
           QCryptographicHash::hash("new", QCryptographicHash::Sha256).toHex() +
           "\"/></files></version></app></r>";
}

// One background check, run to its end (`jobs` finished), into `catalogue` read afresh from an
// empty file.
void CheckOnce(NetTestEnvironment& env, TKelSettings& settings, TOrviVersionMgr& catalogue, int jobs = 3)
{
    env.tree.write("starter_config.xml",
                   "<orvi_start_cfg lib_path=\"" + env.tree.path("lib").toUtf8() + "\"></orvi_start_cfg>");
    // The catalogue starts without applications, so finding "a" in it afterwards means that the
    // web catalogue was merged.
    ASSERT_TRUE(catalogue.initConfig(env.tree.path("starter_config.xml")));
    TBackgroundCheckHooks hooks = DefaultLauncherHooks().check;
    // Opens no dialog: these tests have no DialogAnswerer, and a modal window would wait for a
    // click that never comes.
    hooks.showUpdatesFound = [](TOrviVersionMgr*) { return false; };
    hooks.ownExecutable = QCoreApplication::applicationFilePath();
    TimerEventHandler check(&catalogue, &settings, nullptr, hooks);
    TSimpleTimer timer(1, false);
    timer.SetOnTimer([&check](TSimpleTimer* sender) { check.OnTimer(sender); });
    // By default three jobs: the network test, the catalogue and its signature file. A failed
    // ASSERT leaves only this function, so callers that must not go on wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(WaitUntil([&] { return check.finishedCount() == jobs && !check.jobInFlight(); }));
}

} // namespace

// A static host sends no signature headers: the check fetches the signature file beside the
// catalogue and holds the answer to it.
TEST(BackgroundCheckSignatureFile, TheCheckFetchesTheSignatureFileOfAStaticHost)
{
    const CatalogueSignature::TKeyPair key = CatalogueSignature::GenerateKey();
    const QByteArray web = StaticHostCatalogue();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const struct
    {
        const char* name;
        // What the signature is made for, while the server always sends `web`. A single added
        // blank is enough to make the two differ.
        QByteArray signedBody;
        int signatureStatus;
        bool merged;
    } cases[] = {
        {"the signature file signs the answer", web, 200, true},
        {"the signature file signs another answer", web + " ", 200, false},
        {"no signature file", web, 404, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetTestEnvironment env;
        HttpsTestServer server{TestCertificates::Get().server};
        // Valid for ten minutes from now, so the period of validity plays no part in the outcome.
        const QByteArray signature = CatalogueSignature::SignatureFileText(
            CatalogueSignature::SignCatalogue(key, c.signedBody, now, now + 600));
        server.Get("/bin/apps.php",
                   [&](const Req&, Res& res) { res.set_content(web.toStdString(), "text/xml"); });
        server.Get("/bin/apps.php.sig", [&](const Req&, Res& res) {
            // The 404 case still sends a body with a matching signature; it must not count,
            // because the status says that there is no such file.
            res.status = c.signatureStatus;
            res.set_content(signature.toStdString(), "application/octet-stream");
        });
        // The keys are those of the settings object the check is handed, not read from the disk.
        TKelSettings settings;
        settings.SetStrParameter(SettingsKeys::UpdatesServerAddress, server.url("/bin/"));
        settings.SetStrParameter(SettingsKeys::UpdatesSigningKeys,
                                 QString::fromLatin1(key.publicKey.toBase64()));
        settings.SetStrParameter(SettingsKeys::UpdatesServerCaFile, env.caFile());
        env.writeSettings([&](TKelSettings& s) {
            s.SetStrParameter(SettingsKeys::UpdatesServerAddress, server.url("/bin/"));
        });
        TOrviVersionMgr catalogue;
        ASSERT_NO_FATAL_FAILURE(CheckOnce(env, settings, catalogue));
        EXPECT_EQ(catalogue.getApp("a") != nullptr, c.merged);
        bool askedForSignature = false;
        // rfind with position 0 tests for a prefix. The request for the signature file carries the
        // stamp as well, and it is made in each case, whatever comes of it.
        for (const RecordedRequest& r : server.requests())
            askedForSignature = askedForSignature || r.target.rfind("/bin/apps.php.sig?bla=", 0) == 0;
        EXPECT_TRUE(askedForSignature);
    }
}

// The check learns that a host is static from its signature file, asks it for the catalogue and
// the signature file together next time, and merges its kept copy when the catalogue did not
// change.
TEST(BackgroundCheckSignatureFile, ASecondCheckOfAnUnchangedStaticHostMergesTheKeptCopy)
{
    const CatalogueSignature::TKeyPair key = CatalogueSignature::GenerateKey();
    const QByteArray web = StaticHostCatalogue();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // One environment and one server for both checks: what the first check keeps has to be there
    // for the second.
    NetTestEnvironment env;
    HttpsTestServer server{TestCertificates::Get().server};
    // Guards `asked`, which both handlers fill on threads of the server.
    std::mutex lock;
    QStringList asked;
    server.Get("/bin/apps.php", [&](const Req& req, Res& res) {
        // Empty when the request has no such header, which leaves "GET apps.php " with a trailing
        // blank in the list.
        const std::string tag = req.get_header_value("If-None-Match");
        {
            std::lock_guard<std::mutex> locker(lock);
            asked << QString::fromStdString("GET apps.php " + tag);
        }
        res.set_header("ETag", "\"1\"");
        // The tag includes its quotes. A 304 has no body, so an application found after the second
        // check cannot have come from this answer.
        if (tag == "\"1\"")
            res.status = 304;
        else
            res.set_content(web.toStdString(), "text/xml");
    });
    server.Get("/bin/apps.php.sig", [&](const Req&, Res& res) {
        {
            std::lock_guard<std::mutex> locker(lock);
            asked << "GET apps.php.sig";
        }
        res.set_content(
            CatalogueSignature::SignatureFileText(CatalogueSignature::SignCatalogue(key, web, now, now + 600))
                .toStdString(),
            "text/plain");
    });
    TKelSettings settings;
    settings.SetStrParameter(SettingsKeys::UpdatesServerAddress, server.url("/bin/"));
    settings.SetStrParameter(SettingsKeys::UpdatesSigningKeys, QString::fromLatin1(key.publicKey.toBase64()));
    settings.SetStrParameter(SettingsKeys::UpdatesServerCaFile, env.caFile());
    env.writeSettings();
    // The first check knows no tag yet; the second sends back the one it was given.
    const QStringList expected[] = {
        {"GET apps.php ", "GET apps.php.sig"},
        {"GET apps.php \"1\"", "GET apps.php.sig"},
    };
    for (const QStringList& requests : expected) {
        SCOPED_TRACE(requests.join(", ").toStdString());
        asked.clear();
        // New for each pass, so the second one cannot simply find what the first had merged.
        TOrviVersionMgr catalogue;
        ASSERT_NO_FATAL_FAILURE(CheckOnce(env, settings, catalogue));
        EXPECT_NE(catalogue.getApp("a"), nullptr);
        std::lock_guard<std::mutex> locker(lock);
        // Requests sent together may arrive in either order. After sorting, the catalogue comes
        // first, because a blank sorts before the dot of ".sig".
        asked.sort();
        EXPECT_EQ(asked, requests);
    }
}

// The update server down: the check asks the mirrors in turn, past one that is down too, and
// merges the first signed catalogue; without signing keys it asks none.
TEST(BackgroundCheckMirrors, TheCheckTakesTheCatalogueOfTheFirstSignedMirrorThatAnswers)
{
    const CatalogueSignature::TKeyPair key = CatalogueSignature::GenerateKey();
    const QByteArray web = StaticHostCatalogue();
    for (const bool signing : {true, false}) {
        SCOPED_TRACE(signing ? "signing keys" : "no signing keys");
        NetTestEnvironment env;
        HttpsTestServer mirror{TestCertificates::Get().server};
        // This mirror signs in the headers of its answer, so no signature file has to be fetched
        // and no job is added for it.
        mirror.Get("/bin/apps.php", [&](const Req&, Res& res) {
            const qint64 now = QDateTime::currentSecsSinceEpoch();
            for (const auto& [name, value] : CatalogueSignature::SignCatalogue(key, web, now, now + 600))
                res.set_header(name.toStdString(), value.toStdString());
            res.set_content(web.toStdString(), "text/xml");
        });
        // A port on which nothing listens, so the connection is refused at once instead of running
        // into a timeout.
        const QString down = QStringLiteral("https://127.0.0.1:%1/bin/").arg(ClosedPort());
        TKelSettings settings;
        settings.SetStrParameter(SettingsKeys::UpdatesServerAddress, down);
        // Addresses are separated by blanks. The one that is down stands first, so the working
        // mirror is reached only if the check goes on after a failure.
        settings.SetStrParameter(SettingsKeys::UpdatesMirrors,
                                 QStringLiteral("https://127.0.0.1:%1/bin/ ").arg(ClosedPort()) +
                                     mirror.url("/bin/"));
        // Left out in the second pass, where the mirrors are still listed but must not be asked.
        if (signing)
            settings.SetStrParameter(SettingsKeys::UpdatesSigningKeys,
                                     QString::fromLatin1(key.publicKey.toBase64()));
        settings.SetStrParameter(SettingsKeys::UpdatesServerCaFile, env.caFile());
        env.writeSettings(
            [&](TKelSettings& s) { s.SetStrParameter(SettingsKeys::UpdatesServerAddress, down); });
        TOrviVersionMgr catalogue;
        // The network test and the update server's request; with keys, one per mirror too.
        CheckOnce(env, settings, catalogue, signing ? 4 : 2);
        // With the update server down, the mirror is the only possible origin of the application.
        EXPECT_EQ(catalogue.getApp("a") != nullptr, signing);
        // Counts requests of any kind to the mirror, so the 1 also shows that nothing was asked of
        // it besides the catalogue.
        EXPECT_EQ(mirror.requestCount(), signing ? 1 : 0);
    }
}
