#include "net/JobWait.h"

#include "net/Download.h"

#include <QEventLoop>
#include <QTimer>

void ProcessEventsBriefly()
{
    // The jobs end without posting an event: a timer bounds the turn.
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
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
