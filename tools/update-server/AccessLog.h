#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

// The server's log, written to `out` by a thread of its own, so that a log that does not take
// lines (a pipe nobody reads, a terminal on hold) never holds up whoever logs. Up to
// `maxQueuedBytes` of lines wait for it; lines past that are dropped and counted, and the count
// is written as soon as the log takes lines again.
class TAccessLog
{
public:
    // Without `out` every line is dropped silently.
    TAccessLog(std::ostream* out, size_t maxQueuedBytes);
    // Writes what still waits, with the count of dropped lines. A log that takes nothing for a
    // few seconds more is left to the thread, which then ends with the process.
    ~TAccessLog();
    TAccessLog(const TAccessLog&) = delete;
    TAccessLog& operator=(const TAccessLog&) = delete;

    // One line, without its line break.
    void Write(std::string line);
    // Waits until every line queued so far has been written.
    void Flush();

private:
    struct State;
    static void Run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> m_state;
    std::thread m_thread;
};
