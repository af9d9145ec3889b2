/*
 * Runs the waiting dialog against a local HTTPS server and checks the order of requests, the
 * caption and counter, tasks, pauses, cancelling, failures and the look taken from an owner
 * window. The server's handler stops at a gate; a timer in the test's event loop notices the held
 * request, looks at the dialog or acts on it, and then releases the request. Server and test
 * therefore share the gate and the lists of times, each guarded by its own mutex. Requests are
 * queued and the timer is started before exec(), which returns only when the dialog has closed.
 */
#include "ui/WaitDialog.h"

#include "fixtures/HttpsTestServer.h"
#include "fixtures/NetTestSupport.h"
#include "fixtures/QtPrinting.h"
#include "net/Download.h"
#include "net/Ps2Encoding.h"
#include "net/Wait.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

using Req = httplib::Request;
using Res = httplib::Response;

namespace {

// Holds each request in the server until the test has looked at the dialog, so the test sees
// every request while it runs, however fast the machine is.
class Gate
{
public:
    // Server side: the n-th request (from 1) waits for its release.
    int arrive()
    {
        std::unique_lock lock(m_lock);
        // The number is taken under the lock, so each request gets its own: the second to arrive
        // goes on once m_released reaches 2 or the gate is open.
        const int n = ++m_arrived;
        // The wait gives up the mutex while it sleeps, so the test can still call waiting() and
        // release(). After 30 seconds the handler goes on regardless, so a failed test cannot
        // block the server for good.
        m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_released >= n || m_open; });
        return n;
    }
    // Test side: one request is waiting for its release.
    bool waiting()
    {
        std::lock_guard lock(m_lock);
        // With two arrivals and one release the second request is still held. Once it is released
        // the counts are equal and this is false again.
        return m_arrived > m_released;
    }
    // Call it only after waiting() has returned true. A release with nothing held puts m_released
    // ahead, and the next request would pass without being seen.
    void release()
    {
        std::lock_guard lock(m_lock);
        ++m_released;
        m_changed.notify_all();
    }
    // Lets everything through (teardown).
    void open()
    {
        std::lock_guard lock(m_lock);
        m_open = true;
        m_changed.notify_all();
    }
    // Counts over the gate's whole life. Tests that check one dialog's requests take the
    // difference from an earlier reading.
    int arrived()
    {
        std::lock_guard lock(m_lock);
        return m_arrived;
    }

private:
    // Guards the two counters and the flag below, which server and test both use.
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_arrived = 0;
    int m_released = 0;
    // Never set back, so once the gate is open no later request is held.
    bool m_open = false;
};

// What the dialog showed while one request was held in the server.
struct Seen
{
    QString caption;
    QString counter;
    int progress;
    bool progressShown;
    bool counterShown;
    bool cancelEnabled;

    // Lets whole lists of records be compared in one EXPECT_EQ.
    bool operator==(const Seen&) const = default;
};

// GoogleTest finds this function through the namespace of Seen, so it must stay in the same one.
// Without it a failed comparison would not print the fields readably.
void PrintTo(const Seen& s, std::ostream* os)
{
    *os << s.caption.toStdString() << " " << s.counter.toStdString() << " bar " << s.progress
        << (s.progressShown ? " shown" : " hidden") << (s.counterShown ? " counter shown" : " counter hidden")
        << (s.cancelEnabled ? " cancel enabled" : " cancel disabled");
}

class WaitDialog : public ::testing::Test
{
protected:
    NetTestEnvironment env;
    HttpsTestServer server{TestCertificates::Get().server};
    Gate gate;
    TFormWait dialog;
    QList<Seen> seen;
    // Runs while the n-th request (from 1) is held, before it is released.
    std::function<void(int)> whileHeld;
    // When each request reached the server and when the server answered it.
    std::mutex timesLock;
    // Both lists are guarded by timesLock. The dialog runs one request at a time, so the same
    // index in both means the same request.
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    std::vector<std::chrono::steady_clock::time_point> answers;

    void SetUp() override
    {
        env.writeSettings();
        // Answers with the field text it received, decoded.
        server.Post("/bin/r", [this](const Req& req, Res& res) {
            {
                // The inner block frees the mutex before the gate. Held across arrive(), it would
                // block whoever wants the times for as long as the request is held.
                std::lock_guard lock(timesLock);
                arrivals.push_back(std::chrono::steady_clock::now());
            }
            gate.arrive();
            // The guard runs when the handler returns, before the response can reach the client.
            // The time noted is thus no later than the moment the dialog learns of the answer, and
            // a measured pause cannot come out too short because of it.
            const auto answered = qScopeGuard([this] {
                std::lock_guard lock(timesLock);
                answers.push_back(std::chrono::steady_clock::now());
            });
            // Sends back the decoded field, so a result shows what really arrived: "n=2&x=y"
            // returns as "got n=2&x=y", its ampersand still inside the one field.
            res.set_content(
                "got " + Ps2::DecodeValue(QString::fromStdString(req.get_param_value("ps2"))).toStdString(),
                "text/plain; charset=utf-8");
        });
    }
    // Runs before the fixture's members are destroyed, so a handler still held at the gate can
    // finish at once.
    void TearDown() override { gate.open(); }

    QString url() const { return server.url("/bin/r"); }

    // Shows the dialog modally until it closes by itself; false when it does not within a minute.
    bool run()
    {
        int held = 0;
        QTimer observer;
        QObject::connect(&observer, &QTimer::timeout, [&] {
            if (!gate.waiting())
                return;
            ++held;
            // isVisibleTo() asks whether the widget itself was hidden within the dialog, whatever
            // the state of the dialog's own window.
            seen << Seen{dialog.CaptionText->text(),
                         dialog.CountLabel->text(),
                         dialog.ProgressBar->value(),
                         dialog.ProgressBar->isVisibleTo(&dialog),
                         dialog.CountLabel->isVisibleTo(&dialog),
                         dialog.CancelButton->isEnabled()};
            if (whileHeld)
                whileHeld(held);
            // Comes last, so everything recorded above was read while the request was still
            // running.
            gate.release();
        });
        observer.start(1);
        bool closedByItself = true;
        QTimer::singleShot(60000, &dialog, [&] {
            closedByItself = false;
            // Opening the gate first lets a held request finish; hiding the dialog then makes
            // exec() return.
            gate.open();
            dialog.hide();
        });
        dialog.exec();
        return closedByItself && !dialog.isVisible();
    }

    // Results in the order the requests were added. Tasks are not in requests() and so have no
    // entry here.
    QStringList results() const
    {
        QStringList r;
        for (const auto& request : dialog.requests())
            r << request->result();
        return r;
    }
};

} // namespace

TEST_F(WaitDialog, RunsRequestsInOrderShowingCaptionAndCounter)
{
    dialog.add_request("один", url(), "n=1");
    dialog.add_request("два", url(), "n=2&x=y");
    dialog.add_request("три", url(), "");
    ASSERT_TRUE(run());

    // Counter and bar stand at the request that is running, not at the number finished: the first
    // shows 1/3 and 1 while the server still holds it.
    EXPECT_EQ(seen, (QList<Seen>{{"один", "1/3", 1, true, true, true},
                                 {"два", "2/3", 2, true, true, true},
                                 {"три", "3/3", 3, true, true, true}}));
    EXPECT_EQ(dialog.ProgressBar->maximum(), 3);
    EXPECT_EQ(results(), QStringList({"got n=1", "got n=2&x=y", "got "}));
    EXPECT_FALSE(dialog.cancelled());
    EXPECT_FALSE(dialog.CancelButton->isEnabled());
}

TEST_F(WaitDialog, ATaskRunsInItsTurnWithItsCaption)
{
    dialog.add_request("один", url(), "n=1");
    QStringList task;
    // Reads the dialog from inside the task. Its counter is 2/3, the first request already has its
    // result, and the second is still empty because its turn has not come.
    dialog.add_task("задача", [&] {
        task << dialog.CaptionText->text() << dialog.CountLabel->text() << dialog.requests()[0]->result()
             << dialog.requests()[1]->result();
    });
    // A task without a function is not counted. The total stays 3, and the last request shows 3/3
    // rather than 4/4.
    dialog.add_task("пусто", {});
    dialog.add_request("два", url(), "n=2");
    ASSERT_TRUE(run());

    EXPECT_EQ(task, QStringList({"задача", "2/3", "got n=1", ""}));
    // Only requests pass the gate, so the task leaves no record.
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen[1].counter, "3/3");
    EXPECT_EQ(results(), QStringList({"got n=1", "got n=2"}));
}

TEST_F(WaitDialog, SingleRequestShowsNoProgressAndClosesByItself)
{
    dialog.add_request("Загрузка", url(), "a=1");
    ASSERT_TRUE(run());
    ASSERT_EQ(seen.size(), 1);
    // With a single entry there is nothing to count, so both bar and counter stay hidden.
    EXPECT_FALSE(seen[0].progressShown);
    EXPECT_FALSE(seen[0].counterShown);
    EXPECT_EQ(seen[0].caption, "Загрузка");
    EXPECT_EQ(results(), QStringList{"got a=1"});
}

TEST_F(WaitDialog, EmptyListClosesByItself)
{
    // No request ever arrives, so true here means the dialog closed without one and well before
    // the one-minute limit.
    EXPECT_TRUE(run());
    EXPECT_TRUE(seen.isEmpty());
}

TEST_F(WaitDialog, CancelLetsTheRunningRequestFinishAndStartsNoOther)
{
    const struct
    {
        const char* how;
        std::function<void(TFormWait&)> cancel;
    } ways[] = {
        {"button", [](TFormWait& d) { QTest::mouseClick(d.CancelButton, Qt::LeftButton); }},
        {"Esc", [](TFormWait& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
        {"window close (Alt+F4)", [](TFormWait& d) { d.close(); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        TFormWait d;
        d.add_request("первый", url(), "n=1");
        d.add_request("второй", url(), "n=2");
        // The three dialogs share one gate whose count keeps growing, so each looks at its own
        // difference.
        const int before = gate.arrived();
        QTimer observer;
        QObject::connect(&observer, &QTimer::timeout, [&] {
            if (!gate.waiting())
                return;
            // Cancels while the server still holds the first request. That request must still end
            // normally with its result, and the second must never reach the server.
            way.cancel(d);
            // Even close() must leave the dialog open here, since a request is still running.
            EXPECT_TRUE(d.isVisible()) << "the dialog waits for the running request";
            gate.release();
        });
        observer.start(1);
        QTimer::singleShot(60000, &d, [&] {
            gate.open();
            d.hide();
        });
        d.exec();
        observer.stop();

        EXPECT_TRUE(d.cancelled());
        EXPECT_EQ(d.requests()[0]->result(), "got n=1");
        EXPECT_EQ(d.requests()[1]->result(), "");
        EXPECT_EQ(gate.arrived() - before, 1) << "the second request never started";
        EXPECT_FALSE(d.CancelButton->isEnabled());
    }
}

// The pause comes before the second and every later request: from the server's answer to one
// request to the arrival of the next there is at least the delay. (That there is none before
// the first shows in the cancel test below, whose delay is ten minutes.)
TEST_F(WaitDialog, PausesBeforeEveryRequestButTheFirst)
{
    const struct
    {
        int delay;
        int requests;
    } cases[] = {{100, 3}, {400, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay);
        {
            // The handlers need this mutex, so the block ends before exec() starts the requests.
            std::lock_guard lock(timesLock);
            arrivals.clear();
            answers.clear();
        }
        TFormWait d;
        d.set_delay(c.delay);
        for (int i = 1; i <= c.requests; ++i)
            d.add_request(QString::number(i), url(), QString("n=%1").arg(i));
        QTimer observer;
        QObject::connect(&observer, &QTimer::timeout, [&] {
            // Released as soon as seen; this test looks only at the times.
            if (gate.waiting())
                gate.release();
        });
        observer.start(1);
        QTimer::singleShot(60000, &d, [&] {
            gate.open();
            d.hide();
        });
        d.exec();
        observer.stop();
        std::lock_guard lock(timesLock);
        ASSERT_EQ(int(arrivals.size()), c.requests);
        ASSERT_EQ(int(answers.size()), c.requests);
        // For three requests this compares arrival 2 with answer 1 and arrival 3 with answer 2.
        // Connecting adds to the gap, so only a lower bound is checked.
        for (int i = 1; i < c.requests; ++i) {
            const auto gap =
                std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[i] - answers[i - 1]).count();
            // Two milliseconds are allowed for rounding: a delay of 100 must give a gap of at
            // least 98.
            EXPECT_GE(gap, c.delay - 2) << "before request " << i + 1 << " (timers round to the millisecond)";
        }
    }
}

TEST_F(WaitDialog, CancelDuringThePauseEndsItAndStartsNoFurtherRequest)
{
    TFormWait d;
    const int delay = 20000; // only the cancel ends the pause well before this
    d.set_delay(delay);
    d.add_request("первый", url(), "n=1");
    d.add_request("второй", url(), "n=2");
    const int before = gate.arrived();
    bool cancelled = false;
    QTimer observer;
    QObject::connect(&observer, &QTimer::timeout, [&] {
        if (gate.waiting())
            gate.release();
        // The first request has ended: the dialog is in the pause now.
        if (!cancelled && !d.requests()[0]->result().isEmpty()) {
            // The timer keeps firing during the pause, so the flag makes sure that only one click
            // is queued.
            cancelled = true;
            // The click comes 50 ms later, deep inside the 20-second pause. With d as the timer's
            // context it is dropped if the dialog is gone by then.
            QTimer::singleShot(50, &d, [&d] { QTest::mouseClick(d.CancelButton, Qt::LeftButton); });
        }
    });
    observer.start(1);
    QElapsedTimer clock;
    clock.start();
    d.exec();
    observer.stop();
    // The limit is 10 seconds. A full pause, before either request, would take 20 on its own.
    EXPECT_LT(clock.elapsed(), delay / 2) << "the cancel ended the pause (and none came before the first)";
    EXPECT_TRUE(d.cancelled());
    EXPECT_EQ(d.requests()[0]->result(), "got n=1");
    EXPECT_EQ(d.requests()[1]->result(), "");
    EXPECT_EQ(gate.arrived() - before, 1) << "the second request never started";
}

TEST_F(WaitDialog, FailedRequestLeavesAnEmptyResultAndTheNextOneRuns)
{
    // This server does not use the gate and answers 500 at once, so the observer in run() never
    // sees its request.
    HttpsTestServer broken{TestCertificates::Get().server};
    broken.Post("/bin/r", [](const Req&, Res& res) { res.status = 500; });
    dialog.add_request("сломанный", broken.url("/bin/r"), "n=1");
    // Nothing listens on this port, so the connection itself fails, unlike the first request,
    // which gets an error answer.
    dialog.add_request("закрытый", QString("https://127.0.0.1:%1/bin/r").arg(ClosedPort()), "n=2");
    dialog.add_request("рабочий", url(), "n=3");
    ASSERT_TRUE(run());
    EXPECT_EQ(results(), QStringList({"", "", "got n=3"}));
    // A failure is not a cancel: the queue went on to the end.
    EXPECT_FALSE(dialog.cancelled());
}

TEST_F(WaitDialog, RequestsNeedAnAddressAndUploadsAFileName)
{
    TFormWait d;
    // Each refused call returns null and leaves the queue as it was, which the check for an empty
    // list confirms after all four.
    EXPECT_EQ(d.add_request("a", "", "x=1"), nullptr);
    EXPECT_EQ(d.add_request("a", "", "x=1", std::make_unique<QByteArray>("{}")), nullptr);
    EXPECT_EQ(d.add_request("a", "", "x=1", "file.txt", "f"), nullptr);
    EXPECT_EQ(d.add_request("a", url(), "x=1", "", "f"), nullptr);
    EXPECT_TRUE(d.requests().empty());

    // The returned pointer is only a view. The dialog owns the request through requests(), so it
    // must not be deleted here or used after the dialog is gone.
    TRequest* text = d.add_request("t", url(), "x=1");
    TRequest* json = d.add_request("j", url(), "", std::make_unique<QByteArray>("{}"));
    TRequest* upload = d.add_request("u", url(), "k=v", "file.txt", "attachment");
    ASSERT_EQ(d.requests().size(), 3u);
    EXPECT_EQ(d.requests()[0].get(), text);
    EXPECT_EQ(d.requests()[2].get(), upload);
    const struct
    {
        TRequest* request;
        int job;
        // Only the text request carries its fields encoded. The upload keeps "k=v" as given, and
        // the JSON request has none, because its content is in the byte array.
        QString sent;
    } cases[] = {
        {text, TDownloadThread::do_get_inet_text, Ps2::Encode("x=1")},
        {json, TDownloadThread::do_get_inet_json_text, ""},
        {upload, TDownloadThread::do_send_file, "k=v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request->caption().toStdString());
        EXPECT_EQ(c.request->job_type(), c.job);
        EXPECT_EQ(c.request->job_headers(), c.sent);
    }
}

TEST_F(WaitDialog, NegativeDelayIsIgnored)
{
    // A new dialog waits 100 ms. A negative value leaves the current delay alone, whether that is
    // the default or the 250 set later, while zero is accepted and turns the pause off.
    EXPECT_EQ(dialog.delay(), 100);
    dialog.set_delay(-5);
    EXPECT_EQ(dialog.delay(), 100);
    dialog.set_delay(0);
    EXPECT_EQ(dialog.delay(), 0);
    dialog.set_delay(250);
    dialog.set_delay(-1);
    EXPECT_EQ(dialog.delay(), 250);
}

// A window of the application's own, of a derived class.
class DerivedDialog : public QDialog
{};

TEST(WaitDialogLook, TakesSettingsFromALauncherWindowAndTheColourFromAPlainForm)
{
    TKelSettings* const settings = reinterpret_cast<TKelSettings*>(0x1); // only compared, never used
    const QColor ownerColour(200, 10, 30);
    auto paint = [&](QWidget& w) {
        QPalette p = w.palette();
        p.setColor(QPalette::Window, ownerColour);
        w.setPalette(p);
    };
    TFormTransmitter launcherWindow;
    launcherWindow.setSettings(settings);
    paint(launcherWindow);
    QWidget plainWidget;
    QDialog plainDialog;
    DerivedDialog derived;
    QMainWindow mainWindow;
    const struct
    {
        const char* name;
        QWidget* owner;
        // The exact class decides: a plain QWidget or QDialog passes its colour on, a class merely
        // derived from QDialog does not.
        bool takesColour;
        TKelSettings* settings;
    } cases[] = {
        {"launcher window", &launcherWindow, true, settings}, {"plain widget", &plainWidget, true, nullptr},
        {"plain dialog", &plainDialog, true, nullptr},        {"derived dialog", &derived, false, nullptr},
        {"main window", &mainWindow, false, nullptr},
    };
    // The colour of a dialog without an owner is the reference. If it equalled the owner's colour,
    // the cases could not tell taken from not taken, hence the assertion.
    const QColor own = TFormWait().palette().color(QPalette::Window);
    ASSERT_NE(own, ownerColour);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every owner gets the colour, including those whose colour must be ignored, so an
        // unchanged dialog means it was not taken.
        paint(*c.owner);
        // Destroyed at the end of each pass, before its owner, which was declared outside the
        // loop.
        TFormWait wait(c.owner);
        EXPECT_EQ(wait.settings(), c.settings);
        EXPECT_EQ(wait.palette().color(QPalette::Window), c.takesColour ? ownerColour : own);
        EXPECT_EQ(wait.size(), QSize(290, 137));
    }
}
