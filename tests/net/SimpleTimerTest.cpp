#include "net/SimpleTimer.h"

#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

// A wait event whose time is counted, not slept: each wait that may run out blocks until the
// test grants it, then adds its length to a virtual clock. A signal ends a wait at once, as the
// real event does.
class SteppedEvent : public TTimerWaitEvent
{
public:
    bool WaitFor(quint32 ms) override
    {
        QMutexLocker locker(&m_lock);
        m_waiting = true;
        m_changed.wakeAll();
        while (!m_signalled && m_permits == 0)
            m_changed.wait(&m_lock);
        m_waiting = false;
        if (m_signalled) {
            m_signalled = false;
            m_changed.wakeAll();
            return true;
        }
        --m_permits;
        m_steps.append(ms);
        m_now += ms;
        m_changed.wakeAll();
        return false;
    }

    void Signal() override
    {
        QMutexLocker locker(&m_lock);
        m_signalled = true;
        m_changed.wakeAll();
    }

    // Lets `n` more waits run out and returns when the timer thread waits again with none left
    // (so whatever those steps triggered has run).
    void RunSteps(int n)
    {
        QMutexLocker locker(&m_lock);
        m_permits += n;
        m_changed.wakeAll();
        while (m_permits != 0 || !m_waiting)
            m_changed.wait(&m_lock);
    }

    quint64 now() const
    {
        QMutexLocker locker(&m_lock);
        return m_now;
    }

    QList<quint32> steps() const
    {
        QMutexLocker locker(&m_lock);
        return m_steps;
    }

private:
    mutable QMutex m_lock;
    QWaitCondition m_changed;
    int m_permits = 0;
    bool m_signalled = false;
    bool m_waiting = false;
    quint64 m_now = 0;
    QList<quint32> m_steps;
};

// A timer on a stepped event that records the virtual time of each handler call.
struct SteppedTimer
{
    SteppedEvent* event = nullptr; // owned by the timer
    std::unique_ptr<TSimpleTimer> timer;
    QMutex lock;
    QList<quint64> calls;

    SteppedTimer(quint32 interval, bool suspended)
    {
        auto e = std::make_unique<SteppedEvent>();
        event = e.get();
        timer = std::make_unique<TSimpleTimer>(interval, suspended, std::move(e));
        timer->SetOnTimer([this](TSimpleTimer*) { record(); });
    }
    ~SteppedTimer() { StopTimer(timer); }

    void record()
    {
        QMutexLocker locker(&lock);
        calls.append(event->now());
    }
    QList<quint64> recorded()
    {
        QMutexLocker locker(&lock);
        return calls;
    }
};

} // namespace

TEST(SimpleTimerTest, WaitStepIsATenthOfTheIntervalWithinFiftyAndThreeHundred)
{
    const struct
    {
        quint32 interval;
        quint32 period;
    } cases[] = {{0, 50},     {50, 50},    {100, 50},   {200, 50},   {509, 50},   {510, 51},
                 {1000, 100}, {2999, 299}, {3000, 300}, {4000, 300}, {5000, 300}, {0xffffffffu, 300}};
    for (const auto& c : cases)
        EXPECT_EQ(TSimpleTimer::PeriodFor(c.interval), c.period) << c.interval;
}

TEST(SimpleTimerTest, HandlerRunsAfterTheFirstWholeStepThatReachesTheInterval)
{
    const struct
    {
        quint32 interval;
        QList<quint64> firstCalls;
    } cases[] = {
        {50, {50, 100, 150}},        {100, {100, 200, 300}},       {200, {200, 400, 600}},
        {4000, {4200, 8400, 12600}}, {5000, {5100, 10200, 15300}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval);
        SteppedTimer t(c.interval, false);
        const quint32 period = TSimpleTimer::PeriodFor(c.interval);
        t.event->RunSteps(int(c.firstCalls.last() / period));
        EXPECT_EQ(t.recorded(), c.firstCalls);
        for (quint32 step : t.event->steps())
            ASSERT_EQ(step, period);
    }
}

TEST(SimpleTimerTest, InactiveTimerIdlesInTenMillisecondStepsUntilActivated)
{
    SteppedTimer t(500, true);
    t.event->RunSteps(60);
    EXPECT_TRUE(t.recorded().isEmpty());
    for (quint32 step : t.event->steps())
        ASSERT_EQ(step, 10u);

    t.timer->SetActive(true);
    // The idle wait in progress ends first; then ten steps of 50 ms.
    t.event->RunSteps(1 + 10);
    EXPECT_EQ(t.recorded(), QList<quint64>{600 + 10 + 500});
    EXPECT_EQ(t.event->steps().mid(61), QList<quint32>(10, 50));
}

TEST(SimpleTimerTest, ActivatingAgainOrChangingTheHandlerStartsTheCountFromZero)
{
    const struct
    {
        const char* name;
        std::function<void(SteppedTimer&)> restart;
    } cases[] = {
        {"SetActive(true)", [](SteppedTimer& t) { t.timer->SetActive(true); }},
        {"SetOnTimer", [](SteppedTimer& t) { t.timer->SetOnTimer([&t](TSimpleTimer*) { t.record(); }); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SteppedTimer t(1000, false); // steps of 100 ms
        t.event->RunSteps(7);
        c.restart(t);
        // Without the restart the tenth step would fire.
        t.event->RunSteps(9);
        EXPECT_TRUE(t.recorded().isEmpty());
        t.event->RunSteps(1);
        EXPECT_EQ(t.recorded(), QList<quint64>{1700});
    }
}

TEST(SimpleTimerTest, DeactivatedTimerDoesNotCarryTimeOver)
{
    SteppedTimer t(1000, false);
    t.event->RunSteps(9);
    t.timer->SetActive(false);
    t.event->RunSteps(1 + 20); // the active step in progress, then idle steps
    t.timer->SetActive(true);
    t.event->RunSteps(1 + 9);
    EXPECT_TRUE(t.recorded().isEmpty());
    t.event->RunSteps(1);
    ASSERT_EQ(t.recorded().size(), 1);
}

TEST(SimpleTimerTest, StopTimerWakesTheThreadFromItsWaitAtOnce)
{
    // No step of the stepped event ever runs out: only the termination signal can end the wait.
    auto event = std::make_unique<SteppedEvent>();
    SteppedEvent* raw = event.get();
    auto timer = std::make_unique<TSimpleTimer>(5000, false, std::move(event));
    raw->RunSteps(0);
    auto stopped = std::async(std::launch::async, [&] { StopTimer(timer); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(timer, nullptr);
}

TEST(SimpleTimerTest, StopTimerIgnoresAnEmptyPointer)
{
    std::unique_ptr<TSimpleTimer> none;
    StopTimer(none);
    EXPECT_EQ(none, nullptr);
}

TEST(SimpleTimerTest, HandlerThatThrowsDoesNotEndTheTimer)
{
    SteppedTimer t(100, false);
    int calls = 0;
    t.timer->SetOnTimer([&](TSimpleTimer* sender) {
        EXPECT_EQ(sender, t.timer.get());
        if (++calls == 1)
            throw std::runtime_error("handler failure");
    });
    t.event->RunSteps(4);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(t.timer->isRunning());
}

TEST(SimpleTimerTest, RealTimerFiresNoEarlierThanItsInterval)
{
    QMutex lock;
    QWaitCondition fired;
    qint64 firstCallMs = -1;
    QElapsedTimer clock;
    auto timer = std::make_unique<TSimpleTimer>(100, true);
    timer->SetOnTimer([&](TSimpleTimer* sender) {
        sender->SetActive(false);
        QMutexLocker locker(&lock);
        if (firstCallMs < 0)
            firstCallMs = clock.elapsed();
        fired.wakeAll();
    });
    clock.start();
    timer->SetActive(true);
    {
        QMutexLocker locker(&lock);
        // Generous: a loaded machine may be slow, never early.
        fired.wait(&lock, QDeadlineTimer(30000));
    }
    StopTimer(timer);
    ASSERT_GE(firstCallMs, 0) << "the handler never ran";
    EXPECT_GE(firstCallMs, 95);
}
