#pragma once

#include <QtGlobal>

// The kernel's numeric id of the calling thread; for the main thread it equals the process id.
qint64 CurrentThreadId();

// The nice value of the calling thread (on Linux each thread has its own).
int CurrentThreadNiceValue();

// Makes the calling thread one step nicer than it is, so that it yields to normal work. Thread
// priorities of the scheduler's normal policy do nothing; only the nice value does. New
// threads inherit it. False when the system refused.
bool LowerCurrentThreadPriority();
