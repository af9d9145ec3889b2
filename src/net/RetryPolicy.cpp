#include "net/RetryPolicy.h"

#include "net/Download.h"

TRetryPolicy::Rules TRetryPolicy::Rules::Of(const TDownloadRequest& request)
{
    Rules rules;
    rules.maxAttempts = request.maxAttempts > 0 ? request.maxAttempts : TDownloadThread::MaxAttempts;
    rules.stall = std::chrono::milliseconds(request.limits.stallTimeoutMs);
    rules.textDeadline = std::chrono::milliseconds(request.limits.textDeadlineMs);
    rules.fileJob = request.FileJob();
    rules.giveUpWhenNotFound = request.giveUpWhenNotFound;
    return rules;
}

void TRetryPolicy::Start(Clock::time_point now)
{
    m_started = now;
    m_counted = 0;
}

bool TRetryPolicy::Stalled(Clock::time_point lastActivity, Clock::time_point now) const
{
    return now - lastActivity > m_rules.stall;
}

bool TRetryPolicy::PastDeadline(Clock::time_point now) const
{
    return !m_rules.fileJob && now - m_started > m_rules.textDeadline;
}

TRetryPolicy::Next TRetryPolicy::AfterFailure(const Failure& failure, Clock::time_point now)
{
    // A file that cannot be written will not be written by trying again, nor will a certificate
    // become trusted or a method the server does not take be taken (405, 501), and a text answer
    // gets no time beyond its deadline.
    const TDownloadOutcome& outcome = failure.outcome;
    if (failure.cancelled || failure.localFailure || outcome.untrustedPeer || outcome.refused ||
        outcome.httpStatus == 405 || outcome.httpStatus == 501 ||
        (m_rules.giveUpWhenNotFound && outcome.notFound()) ||
        (!m_rules.fileJob && now >= m_started + m_rules.textDeadline))
        return Next::GiveUp;
    // A file attempt that moved the file forward by a good piece before it broke does not use up
    // a retry: a connection that keeps dropping still gets a large file through, a piece at a
    // time, and the file's size bounds how often that can happen.
    if (!failure.resumable || failure.heldAfter - failure.heldBefore < m_rules.progressWorthARetry)
        ++m_counted;
    if (m_counted >= m_rules.maxAttempts)
        return Next::GiveUp;
    return failure.resumable && failure.heldAfter > 0 ? Next::Resume : Next::Retry;
}
