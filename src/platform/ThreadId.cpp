#include "ThreadId.h"

#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>

qint64 CurrentThreadId()
{
    return qint64(::gettid());
}

int CurrentThreadNiceValue()
{
    // -1 is a valid nice value: only errno tells a failure apart.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, id_t(::gettid()));
    return errno == 0 ? nice : 0;
}

bool LowerCurrentThreadPriority()
{
    // PRIO_PROCESS with a thread id changes that thread alone.
    const int nice = CurrentThreadNiceValue();
    return nice >= 19 || ::setpriority(PRIO_PROCESS, id_t(::gettid()), nice + 1) == 0;
}
