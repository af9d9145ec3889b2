#include "AccessLog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iostream>
#include <mutex>
#include <poll.h>
#include <unistd.h>
#include <utility>

namespace {

// How long a stopping log waits for a descriptor that takes nothing.
constexpr auto StopGrace = std::chrono::seconds(2);

} // namespace

struct TAccessLog::State
{
    std::ostream* out = nullptr;
    // Written instead of `out` when not -1.
    int fd = -1;
    size_t maxQueuedBytes = 0;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> queue;
    size_t queuedBytes = 0;
    // Dropped and not yet said in the log.
    std::uint64_t dropped = 0;
    std::uint64_t queued = 0;
    std::uint64_t written = 0;
    std::atomic<bool> stopping{false};
    bool finished = false;
};

namespace {

// Writes `text` as the descriptor takes it, never blocking in a write, so that a stop is seen.
// False when the descriptor fails, or takes nothing for StopGrace once the log stops.
bool WriteToDescriptor(int fd, const std::string& text, const std::atomic<bool>& stopping)
{
    using Clock = std::chrono::steady_clock;
    size_t done = 0;
    Clock::time_point moved = Clock::now();
    while (done < text.size()) {
        pollfd wait{fd, POLLOUT, 0};
        const int ready = ::poll(&wait, 1, 100);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0) {
            if (wait.revents & (POLLERR | POLLNVAL))
                return false;
            // A pipe with room takes this much without blocking.
            const ssize_t n = ::write(fd, text.data() + done, std::min<size_t>(text.size() - done, PIPE_BUF));
            if (n > 0) {
                done += size_t(n);
                moved = Clock::now();
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
        }
        if (stopping && Clock::now() - moved > StopGrace)
            return false;
    }
    return true;
}

} // namespace

TAccessLog::TAccessLog(std::ostream* out, size_t maxQueuedBytes) : m_state(std::make_unique<State>())
{
    m_state->out = out;
    m_state->maxQueuedBytes = maxQueuedBytes;
    if (out == &std::cout) {
        std::cout.flush();
        m_state->fd = STDOUT_FILENO;
    }
    if (out)
        m_thread = std::thread(&TAccessLog::Run, std::ref(*m_state));
}

TAccessLog::~TAccessLog()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> locker(m_state->lock);
        m_state->stopping = true;
    }
    m_state->changed.notify_all();
    m_thread.join();
}

void TAccessLog::Write(std::string line)
{
    if (!m_state->out)
        return;
    {
        std::lock_guard<std::mutex> locker(m_state->lock);
        // One line always fits, however long.
        if (!m_state->queue.empty() && m_state->queuedBytes + line.size() > m_state->maxQueuedBytes) {
            ++m_state->dropped;
            return;
        }
        m_state->queuedBytes += line.size();
        m_state->queue.push_back(std::move(line));
        ++m_state->queued;
    }
    m_state->changed.notify_all();
}

void TAccessLog::Flush()
{
    if (!m_state->out)
        return;
    std::unique_lock<std::mutex> locker(m_state->lock);
    const std::uint64_t queued = m_state->queued;
    m_state->changed.wait(locker, [&] { return m_state->written >= queued || m_state->finished; });
}

void TAccessLog::Run(State& state)
{
    std::unique_lock<std::mutex> locker(state.lock);
    bool broken = false;
    for (;;) {
        state.changed.wait(locker,
                           [&] { return !state.queue.empty() || state.dropped > 0 || state.stopping; });
        if (state.queue.empty() && state.dropped == 0)
            break;
        std::deque<std::string> lines;
        lines.swap(state.queue);
        state.queuedBytes = 0;
        const std::uint64_t dropped = std::exchange(state.dropped, 0);
        locker.unlock();
        // Only this thread waits while the log does not take what is written.
        std::string text;
        for (const std::string& line : lines)
            text += line + '\n';
        if (dropped > 0)
            text += "warning: " + std::to_string(dropped) +
                    " log lines dropped: the log did not take them in time\n";
        if (state.fd >= 0) {
            broken = broken || !WriteToDescriptor(state.fd, text, state.stopping);
        } else {
            *state.out << text;
            state.out->flush();
        }
        locker.lock();
        state.written += lines.size();
        state.changed.notify_all();
        if (broken && state.stopping)
            break;
    }
    state.finished = true;
    state.changed.notify_all();
}
