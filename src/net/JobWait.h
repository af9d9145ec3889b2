#pragma once

#include <functional>

class TDownloadThread;

// Waits for a job on the main thread: runs `turn` until the job's `Threading` flag drops, then
// joins its thread. `turn` must let events run (the job's completion callback needs them);
// without one, events are processed for a few milliseconds a turn.
void WaitForJob(TDownloadThread& job, const std::function<void()>& turn = {});

// One short turn of the event loop (about 10 ms, less when an event arrives or a job ends).
void ProcessEventsBriefly();

// Sleeps for at most `msecs`, less when a job ends meanwhile (or ended since the last such
// wait): a waiting sequence moves on at once instead of at its next turn.
void SleepUntilAJobEnds(int msecs);

// Called by every job as it ends.
void NotifyJobEnded();
