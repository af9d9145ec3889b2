#pragma once

#include "net/DownloadJob.h"
#include "net/DownloadOutcome.h"

#include <QtGlobal>

#include <chrono>

// When a job's transfer tries again, continues what it holds, or gives up; and when a running
// attempt has stalled or run out of time. Decides from what an attempt came to, without a network.
class TRetryPolicy
{
public:
    using Clock = std::chrono::steady_clock;

    struct Rules
    {
        // Attempts that may fail before the job does.
        int maxAttempts = 0;
        // An attempt during which nothing moves for this long has stalled.
        std::chrono::milliseconds stall{0};
        // Text jobs only: the time for all attempts together.
        std::chrono::milliseconds textDeadline{0};
        bool fileJob = false;
        // The job ends at the first "not found" instead of asking again.
        bool giveUpWhenNotFound = false;
        // A file attempt that moved the file forward by this much does not use up an attempt.
        qint64 progressWorthARetry = 1024 * 1024;

        // The rules of a job as its caller asked for it.
        static Rules Of(const TDownloadRequest& request);
    };

    explicit TRetryPolicy(const Rules& rules) : m_rules(rules) {}

    const Rules& rules() const { return m_rules; }
    // The job's first attempt starts: the deadline runs from here and no attempt is used up.
    void Start(Clock::time_point now);

    // A running attempt with nothing moving since `lastActivity` has stalled.
    bool Stalled(Clock::time_point lastActivity, Clock::time_point now) const;
    // A running text attempt past the job's deadline.
    bool PastDeadline(Clock::time_point now) const;

    enum class Next
    {
        // The next attempt asks for the whole answer again.
        Retry,
        // The next attempt asks for the rest of the file held (a range).
        Resume,
        GiveUp,
    };
    // What a failed attempt came to.
    struct Failure
    {
        TDownloadOutcome outcome;
        bool cancelled = false;
        // The file could not be written.
        bool localFailure = false;
        // The attempt wrote into a file that later attempts continue; its size before and after.
        bool resumable = false;
        qint64 heldBefore = 0;
        qint64 heldAfter = 0;
    };
    Next AfterFailure(const Failure& failure, Clock::time_point now);
    // Attempts used up so far.
    int counted() const { return m_counted; }

private:
    Rules m_rules;
    Clock::time_point m_started;
    int m_counted = 0;
};
