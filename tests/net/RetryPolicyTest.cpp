/*
 * Plays failed attempts through TRetryPolicy without any network or waiting, and checks whether it
 * answers with a new request, a resumed one or the end of the job. Decisions builds the policy
 * from a request's rules, starts it and feeds it the attempts in order, and the table compares the
 * answers with the expected sequence. The second test asks the policy directly about an attempt
 * that is still running: whether it has stalled and whether the job is out of time.
 */
#include "net/RetryPolicy.h"

#include "net/Download.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Next = TRetryPolicy::Next;
using Clock = TRetryPolicy::Clock;
constexpr qint64 MiB = 1024 * 1024;

// One failed attempt as the policy sees it, and when it ended after the job started.
struct Attempt
{
    // From its outcome alone, as most cases of the table give it.
    Attempt(TDownloadOutcome outcome = {}) { failure.outcome = std::move(outcome); }

    TRetryPolicy::Failure failure;
    // Zero puts the failure at the very start of the job, so the deadline plays no part unless a
    // case sets this.
    std::chrono::milliseconds at{0};
};

TDownloadOutcome TransferError(const char* why)
{
    TDownloadOutcome o;
    o.transferError = QString::fromLatin1(why);
    return o;
}

TDownloadOutcome Status(int code)
{
    TDownloadOutcome o;
    o.httpStatus = code;
    return o;
}

// With maxAttempts at 0 the rules come out at six attempts, as the second test checks; a caller's
// 1 makes the first failure that brought little the last.
TDownloadRequest Request(int job, bool giveUpWhenNotFound = false, int maxAttempts = 0)
{
    TDownloadRequest request(job);
    request.giveUpWhenNotFound = giveUpWhenNotFound;
    request.maxAttempts = maxAttempts;
    return request;
}

// A stalled attempt of a file job that writes into a target file.
Attempt FileStall(qint64 before, qint64 after)
{
    Attempt a;
    a.failure.outcome = TransferError("no data for 15000 ms");
    a.failure.resumable = true;
    // The policy sees how much of the file was there before and after the attempt. FileStall(0,
    // 100 * 1024) brought 100 KiB and can be resumed, while FileStall(5000, 0) ends with nothing
    // to resume from.
    a.failure.heldBefore = before;
    a.failure.heldAfter = after;
    return a;
}

// One policy takes all the attempts, since what it has counted so far decides its next answer.
// Their times are added to a start read once, so the results do not depend on how fast the machine
// is. The loop does not stop at GiveUp: there is one answer for each attempt.
std::vector<Next> Decisions(const TDownloadRequest& request, const std::vector<Attempt>& attempts)
{
    TRetryPolicy policy(TRetryPolicy::Rules::Of(request));
    const auto start = Clock::now();
    policy.Start(start);
    std::vector<Next> seen;
    for (const Attempt& a : attempts)
        seen.push_back(policy.AfterFailure(a.failure, start + a.at));
    return seen;
}

std::vector<Attempt> Repeated(const Attempt& a, int times)
{
    return std::vector<Attempt>(size_t(times), a);
}

// As text, a mismatch shows the whole sequence in readable form, and a missing or surplus answer
// makes the strings differ too.
std::string Names(const std::vector<Next>& steps)
{
    std::string text;
    for (Next n : steps)
        text += n == Next::Retry ? "retry " : n == Next::Resume ? "resume " : "give-up ";
    return text;
}

} // namespace

TEST(RetryPolicyTest, DecidesAfterEachFailedAttempt)
{
    constexpr int text = TDownloadThread::do_get_inet_text;
    constexpr int file = TDownloadThread::do_get_inet_file;
    TDownloadOutcome untrusted = TransferError("SSL certificate problem");
    untrusted.untrustedPeer = true;
    TDownloadOutcome redirectOffHttps = TransferError("redirect from https to http refused");
    redirectOffHttps.refused = true;
    TDownloadOutcome missingInFolder;
    missingInFolder.missingFile = true;
    // This one and diskFull start from a stall that would be resumed by itself, as fileLate shows
    // with the same byte counts, so the flag alone accounts for giving up.
    Attempt cancelled = FileStall(0, 10);
    cancelled.failure.cancelled = true;
    Attempt diskFull = FileStall(0, 10);
    diskFull.failure.localFailure = true;
    Attempt intoMemory{TransferError("no data for 15000 ms")};
    const TDownloadLimits launcher;
    // The attempt ends exactly on the deadline, which is already too late for another one. The
    // file job below fails at twice that time and still goes on.
    Attempt textPastDeadline{TransferError("timeout")};
    textPastDeadline.at = std::chrono::milliseconds(launcher.textDeadlineMs);
    Attempt fileLate = FileStall(0, 10);
    fileLate.at = std::chrono::milliseconds(launcher.textDeadlineMs) * 2;

    // Ten attempts add 1 MiB each, from 0 up to 10 MiB, and use up none of the allowance. The six
    // after them each start at 10 MiB and bring one byte, so they are counted: five more resumes,
    // then the end.
    std::vector<Attempt> bigSteps;
    for (int i = 0; i < 10; ++i)
        bigSteps.push_back(FileStall(i * MiB, (i + 1) * MiB));
    for (int i = 0; i < TDownloadThread::MaxAttempts; ++i)
        bigSteps.push_back(FileStall(10 * MiB, 10 * MiB + 1));

    const std::vector<Next> fiveResumesThenGiveUp{Next::Resume, Next::Resume, Next::Resume,
                                                  Next::Resume, Next::Resume, Next::GiveUp};
    std::vector<Next> tenFreeResumes(10, Next::Resume);
    tenFreeResumes.insert(tenFreeResumes.end(), fiveResumesThenGiveUp.begin(), fiveResumesThenGiveUp.end());

    const struct
    {
        const char* name;
        TDownloadRequest request;
        // A bare outcome in the rows below becomes an Attempt through the converting constructor,
        // hence the second pair of braces; a ready Attempt needs one pair.
        std::vector<Attempt> attempts;
        std::vector<Next> expected;
    } cases[] = {
        {"an untrusted certificate is not asked again", Request(text), {{untrusted}}, {Next::GiveUp}},
        {"a redirect off HTTPS is never followed again", Request(file), {{redirectOffHttps}}, {Next::GiveUp}},
        {"a cancelled job stops", Request(file), {cancelled}, {Next::GiveUp}},
        {"a file that cannot be written stops", Request(file), {diskFull}, {Next::GiveUp}},
        {"not found stops a job that may well ask for nothing",
         Request(text, true),
         {{Status(404)}},
         {Next::GiveUp}},
        {"no such file in a folder is not found too",
         Request(file, true),
         {{missingInFolder}},
         {Next::GiveUp}},
        {"not found is asked again otherwise", Request(text), {{Status(404)}}, {Next::Retry}},
        {"a server error is asked again", Request(text, true), {{Status(503)}}, {Next::Retry}},
        {"a method the server does not allow is not asked again",
         Request(text),
         {{Status(405)}},
         {Next::GiveUp}},
        {"a method the server does not implement is not asked again",
         Request(file),
         {{Status(501)}},
         {Next::GiveUp}},
        {"a stall resumes with a range", Request(file), {FileStall(0, 100 * 1024)}, {Next::Resume}},
        {"a stall that left nothing asks for all of it", Request(file), {FileStall(5000, 0)}, {Next::Retry}},
        {"a stall into memory asks for all of it", Request(file), {intoMemory}, {Next::Retry}},
        {"a text job past its deadline stops", Request(text), {textPastDeadline}, {Next::GiveUp}},
        {"a file job has no deadline", Request(file), {fileLate}, {Next::Resume}},
        {"attempts run out",
         Request(text),
         Repeated(intoMemory, TDownloadThread::MaxAttempts),
         {Next::Retry, Next::Retry, Next::Retry, Next::Retry, Next::Retry, Next::GiveUp}},
        {"attempts that brought little run out", Request(file), Repeated(FileStall(100, 200), 6),
         fiveResumesThenGiveUp},
        {"attempts that brought a good piece each use none up", Request(file), bigSteps, tenFreeResumes},
        {"a job with another server to turn to gives up at its first failure",
         Request(file, false, 1),
         {FileStall(0, 100 * 1024)},
         {Next::GiveUp}},
        {"such a job still goes on while each attempt brings a good piece",
         Request(file, false, 1),
         {FileStall(0, 2 * MiB), FileStall(2 * MiB, 2 * MiB + 10)},
         {Next::Resume, Next::GiveUp}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Next> seen = Decisions(c.request, c.attempts);
        EXPECT_EQ(Names(seen), Names(c.expected));
    }
}

TEST(RetryPolicyTest, ARunningAttemptStallsAfterTheLimitAndATextOneRunsOutOfTime)
{
    // The launcher's own limits.
    const TRetryPolicy::Rules rules = TRetryPolicy::Rules::Of(Request(TDownloadThread::do_get_inet_text));
    EXPECT_EQ(rules.stall, std::chrono::seconds(15));
    EXPECT_EQ(rules.maxAttempts, 6);

    TRetryPolicy text(rules);
    const auto start = Clock::now();
    text.Start(start);
    // The stall is counted from the last bytes, three seconds into the job, and not from its
    // start. Exactly 15 seconds of silence is still allowed, although the job is 18 seconds old by
    // then; one millisecond more is a stall.
    const auto last = start + std::chrono::seconds(3);
    EXPECT_FALSE(text.Stalled(last, last + std::chrono::seconds(15)));
    EXPECT_TRUE(text.Stalled(last, last + std::chrono::seconds(15) + std::chrono::milliseconds(1)));

    // The deadline runs from Start, whatever data has arrived. The limit itself still counts as in
    // time for a running attempt.
    const auto deadline = start + rules.textDeadline;
    EXPECT_FALSE(text.PastDeadline(deadline));
    EXPECT_TRUE(text.PastDeadline(deadline + std::chrono::milliseconds(1)));

    // A file may take as long as it takes while bytes keep coming.
    TRetryPolicy file(TRetryPolicy::Rules::Of(Request(TDownloadThread::do_get_inet_file)));
    file.Start(start);
    EXPECT_FALSE(file.PastDeadline(deadline + std::chrono::hours(1)));

    // Shorter limits of the caller count.
    TDownloadRequest quick(TDownloadThread::do_get_inet_file);
    quick.limits.stallTimeoutMs = 1000;
    TRetryPolicy shortStall(TRetryPolicy::Rules::Of(quick));
    // 1001 ms is far below the usual 15 seconds, so only the caller's own 1000 ms can make this a
    // stall.
    EXPECT_TRUE(shortStall.Stalled(last, last + std::chrono::milliseconds(1001)));
}
