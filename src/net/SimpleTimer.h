#pragma once

#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <functional>
#include <memory>

// What a timer thread waits on: an event with automatic reset. The timer counts only wait steps
// that ran out, so a test can hand in an event whose time is not the wall clock's.
class TTimerWaitEvent
{
public:
    virtual ~TTimerWaitEvent() = default;
    // Waits at most `ms` milliseconds. True when the event was signalled (which resets it),
    // false when the time ran out.
    virtual bool WaitFor(quint32 ms) = 0;
    virtual void Signal() = 0;
};

// The real event: a condition variable and a flag.
class TAutoResetEvent final : public TTimerWaitEvent
{
public:
    bool WaitFor(quint32 ms) override;
    void Signal() override;

private:
    QMutex m_lock;
    QWaitCondition m_changed;
    bool m_signalled = false;
};

// A timer on a thread of its own: while active, it calls its handler each time `Interval`
// milliseconds of active time have passed, counted in whole wait steps of Interval / 10 ms
// (at least 50, at most 300). The handler runs on the timer's thread.
class TSimpleTimer final : public QThread
{
public:
    using TNotifyEvent = std::function<void(TSimpleTimer* Sender)>;

    // The thread starts at once; `CreateSuspended` only decides whether the timer counts.
    // `waitEvent` replaces the real event (tests); null means the real one.
    TSimpleTimer(quint32 Interval, bool CreateSuspended,
                 std::unique_ptr<TTimerWaitEvent> waitEvent = nullptr);
    // Stops and joins the thread when its owner did not. Never destroy a timer from its own
    // handler: the thread would wait for itself.
    ~TSimpleTimer() override;
    TSimpleTimer(const TSimpleTimer&) = delete;
    TSimpleTimer& operator=(const TSimpleTimer&) = delete;

    // Starts or stops counting; either way the count starts again from zero.
    void SetActive(bool active);
    bool IsActive() const { return isActive.load(); }
    // Replaces the handler (may be empty) and starts the count again from zero.
    void SetOnTimer(TNotifyEvent Value);
    // Asks the thread to end and wakes it from its wait at once.
    void Terminate();
    bool Terminated() const { return FTerminated.load(); }

    quint32 Interval() const { return FInterval; }
    quint32 CurrentPeriod() const { return currentPeriod; }
    // Length of one wait step for an interval.
    static quint32 PeriodFor(quint32 interval);

protected:
    void run() override;

private:
    void CountStep();

    std::atomic<bool> isActive;
    const quint32 FInterval;
    std::atomic<quint32> currentValue{0};
    const quint32 currentPeriod;
    std::unique_ptr<TTimerWaitEvent> FWaitEvent;
    std::atomic<bool> FTerminated{false};
    mutable QMutex FHandlerLock;
    TNotifyEvent FOnTimer;
};

// Deactivates the timer, asks its thread to end, waits for that and releases the timer; an
// empty pointer is left alone. Must not be called from the timer's own handler.
void StopTimer(std::unique_ptr<TSimpleTimer>& timer);
