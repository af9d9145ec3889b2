#include "ThreadId.h"

#include <unistd.h>

qint64 CurrentThreadId()
{
    return qint64(::gettid());
}
