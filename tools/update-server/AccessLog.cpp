#include "AccessLog.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

struct TAccessLog::State
{
    std::ostream* out = nullptr;
    size_t maxQueuedBytes = 0;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> queue;
    size_t queuedBytes = 0;
    // Dropped and not yet said in the log.
    std::uint64_t dropped = 0;
    std::uint64_t queued = 0;
    std::uint64_t written = 0;
    bool stopping = false;
    bool finished = false;
};

TAccessLog::TAccessLog(std::ostream* out, size_t maxQueuedBytes) : m_state(std::make_shared<State>())
{
    m_state->out = out;
    m_state->maxQueuedBytes = maxQueuedBytes;
    if (out)
        m_thread = std::thread(&TAccessLog::Run, m_state);
}

TAccessLog::~TAccessLog()
{
    if (!m_thread.joinable())
        return;
    std::unique_lock<std::mutex> locker(m_state->lock);
    m_state->stopping = true;
    m_state->changed.notify_all();
    // Stopping must not hang on a log nobody reads.
    const bool finished =
        m_state->changed.wait_for(locker, std::chrono::seconds(5), [this] { return m_state->finished; });
    locker.unlock();
    if (finished)
        m_thread.join();
    else
        m_thread.detach();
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

void TAccessLog::Run(const std::shared_ptr<State>& state)
{
    std::unique_lock<std::mutex> locker(state->lock);
    for (;;) {
        state->changed.wait(locker,
                            [&] { return !state->queue.empty() || state->dropped > 0 || state->stopping; });
        if (state->queue.empty() && state->dropped == 0)
            break;
        std::deque<std::string> lines;
        lines.swap(state->queue);
        state->queuedBytes = 0;
        const std::uint64_t dropped = std::exchange(state->dropped, 0);
        locker.unlock();
        // Only this thread waits while the log does not take what is written.
        for (const std::string& line : lines)
            *state->out << line << '\n';
        if (dropped > 0)
            *state->out << "warning: " << dropped
                        << " log lines dropped: the log did not take them in time\n";
        state->out->flush();
        locker.lock();
        state->written += lines.size();
        state->changed.notify_all();
    }
    state->finished = true;
    state->changed.notify_all();
}
