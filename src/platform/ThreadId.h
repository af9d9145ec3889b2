#pragma once

#include <QtGlobal>

// The kernel's numeric id of the calling thread; for the main thread it equals the process id.
qint64 CurrentThreadId();
