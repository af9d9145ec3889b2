#include "net/JobWait.h"

#include "net/Download.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

struct JobEnds
{
    std::mutex lock;
    std::condition_variable ended;
    // A job ended since the main thread last looked.
    bool pending = false;
    // The event loop that ProcessEventsBriefly runs now, if any.
    QEventLoop* loop = nullptr;
};

JobEnds& Ends()
{
    static JobEnds ends;
    return ends;
}

bool TakePending()
{
    JobEnds& ends = Ends();
    std::lock_guard<std::mutex> locker(ends.lock);
    return std::exchange(ends.pending, false);
}

} // namespace

void NotifyJobEnded()
{
    JobEnds& ends = Ends();
    std::lock_guard<std::mutex> locker(ends.lock);
    ends.pending = true;
    ends.ended.notify_all();
    if (ends.loop)
        QMetaObject::invokeMethod(ends.loop, &QEventLoop::quit, Qt::QueuedConnection);
}

void SleepUntilAJobEnds(int msecs)
{
    JobEnds& ends = Ends();
    std::unique_lock<std::mutex> locker(ends.lock);
    ends.ended.wait_for(locker, std::chrono::milliseconds(msecs), [&] { return ends.pending; });
    ends.pending = false;
}

void ProcessEventsBriefly()
{
    if (TakePending()) {
        QCoreApplication::processEvents();
        return;
    }
    // The jobs end without posting an event of their own: a timer bounds the turn, and a job
    // that ends quits it early.
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    {
        std::lock_guard<std::mutex> locker(Ends().lock);
        if (std::exchange(Ends().pending, false))
            return;
        Ends().loop = &loop;
    }
    loop.exec();
    std::lock_guard<std::mutex> locker(Ends().lock);
    Ends().loop = nullptr;
    Ends().pending = false;
}

void WaitForJob(TDownloadThread& job, const std::function<void()>& turn)
{
    // The flag is the truth; events only keep the callback and the windows alive meanwhile.
    while (job.Threading) {
        if (turn)
            turn();
        else
            ProcessEventsBriefly();
    }
    job.wait();
}
