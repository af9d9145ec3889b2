/*
 * Counts active time on a separate thread in wait steps and calls the handler once the count
 * reaches the interval. Only a wait that times out adds a step; a signalled one adds nothing.
 * Other threads steer the loop through atomics, while a mutex guards the handler. Ending takes a
 * fixed order: set the terminate flag, signal the event, then join.
 */
#include "SimpleTimer.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include <algorithm>
#include <limits>

bool TAutoResetEvent::WaitFor(quint32 ms)
{
    QMutexLocker locker(&m_lock);
    const QDeadlineTimer deadline(qint64(ms), Qt::PreciseTimer);
    // Spurious wake-ups go back to waiting for the rest of the step.
    while (!m_signalled && !deadline.hasExpired())
        m_changed.wait(&m_lock, deadline);
    const bool signalled = m_signalled;
    m_signalled = false;
    return signalled;
}

void TAutoResetEvent::Signal()
{
    QMutexLocker locker(&m_lock);
    // The flag keeps a signal sent while nobody waits, so a Terminate() between two waits still
    // ends the next one at once.
    m_signalled = true;
    m_changed.wakeAll();
}

quint32 TSimpleTimer::PeriodFor(quint32 interval)
{
    // An interval of 1000 gives steps of 100 ms and fires after ten; 120 gives steps of 50 ms and
    // fires after the third, at 150 ms.
    return std::clamp<quint32>(interval / 10, 50, 300);
}

TSimpleTimer::TSimpleTimer(quint32 Interval, bool CreateSuspended, std::unique_ptr<TTimerWaitEvent> waitEvent)
    : isActive(!CreateSuspended), FInterval(Interval), currentPeriod(PeriodFor(Interval)),
      FWaitEvent(waitEvent ? std::move(waitEvent) : std::make_unique<TAutoResetEvent>())
{
    start();
}

TSimpleTimer::~TSimpleTimer()
{
    if (isRunning()) {
        isActive = false;
        Terminate();
        wait();
    }
    QMutexLocker locker(&FHandlerLock);
    FOnTimer = nullptr;
}

void TSimpleTimer::SetActive(bool active)
{
    isActive = active;
    currentValue = 0;
}

void TSimpleTimer::SetOnTimer(TNotifyEvent Value)
{
    {
        QMutexLocker locker(&FHandlerLock);
        FOnTimer = std::move(Value);
    }
    currentValue = 0;
}

void TSimpleTimer::Terminate()
{
    FTerminated = true;
    requestInterruption();
    FWaitEvent->Signal();
}

void TSimpleTimer::CountStep()
{
    // Saturates instead of wrapping, so an interval near the 32-bit limit still fires.
    quint32 value = currentValue.load();
    quint32 next;
    // A failed exchange reloads `value`, so a reset to zero from another thread is not overwritten
    // by an old sum.
    do {
        next = value > std::numeric_limits<quint32>::max() - currentPeriod
                   ? std::numeric_limits<quint32>::max()
                   : value + currentPeriod;
    } while (!currentValue.compare_exchange_weak(value, next));
}

void TSimpleTimer::run()
{
    while (!FTerminated) {
        if (currentValue.load() >= FInterval) {
            TNotifyEvent handler;
            {
                QMutexLocker locker(&FHandlerLock);
                // Called from a copy without the lock, so the handler may itself call
                // SetOnTimer(); a handler just replaced can still run once more.
                handler = FOnTimer;
            }
            if (handler) {
                // A throwing handler must not take the thread (and the process) down with it.
                try {
                    handler(this);
                } catch (...) {
                    qWarning("TSimpleTimer: the handler raised an exception");
                }
                // Reset after the call, so time spent in the handler does not count.
                currentValue = 0;
            }
        }
        while (!FTerminated && !isActive)
            FWaitEvent->WaitFor(10);
        if (isActive && !FTerminated) {
            if (!FWaitEvent->WaitFor(currentPeriod))
                CountStep();
        }
    }
}

void StopTimer(std::unique_ptr<TSimpleTimer>& timer)
{
    if (!timer)
        return;
    timer->SetActive(false);
    timer->Terminate();
    timer->wait();
    timer.reset();
}
