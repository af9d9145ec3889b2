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
//
// Standard output is written through its descriptor, not through std::cout: a pipe nobody
// reads must not hold the stream's lock, nor keep the program from ending. Any other stream
// must take what it is given sooner or later.
class TAccessLog
{
public:
    // Without `out` every line is dropped silently.
    TAccessLog(std::ostream* out, size_t maxQueuedBytes);
    // Writes what still waits, with the count of dropped lines. Standard output that takes
    // nothing for two seconds more is given up.
    ~TAccessLog();
    TAccessLog(const TAccessLog&) = delete;
    TAccessLog& operator=(const TAccessLog&) = delete;

    // One line, without its line break.
    void Write(std::string line);
    // Waits until every line queued so far has been written (or given up).
    void Flush();

private:
    struct State;
    static void Run(State& state);

    std::unique_ptr<State> m_state;
    std::thread m_thread;
};
