#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace httplib {
class TaskQueue;
}

// Admits and times the TLS connections of one server, so that a few slow, idle or greedy
// clients cannot keep the others waiting:
// - every accepted connection runs on a thread of its own; one of the workers is taken only
//   once a request's head has arrived, and given back when its answer went out. A connection
//   in its handshake, or kept alive between requests, holds no worker;
// - a request must arrive in time: from the accept (or from the previous answer on a
//   kept-alive connection) until its head and body have been read;
// - connections are capped in all and per client address. A new connection past a cap closes
//   the one that has been idle longest (in its handshake, or between requests), or is itself
//   closed when every other one is busy.
class TConnectionGate
{
public:
    using Clock = std::chrono::steady_clock;

    struct Limits
    {
        Clock::duration requestTime;
        // How long a kept-alive connection may wait before its next request starts.
        Clock::duration idleTime;
        int workers;
        int maxConnections;
        int maxPerAddress;
    };

    explicit TConnectionGate(const Limits& limits);
    ~TConnectionGate();
    TConnectionGate(const TConnectionGate&) = delete;
    TConnectionGate& operator=(const TConnectionGate&) = delete;

    // The server's task queue: one thread per accepted connection. The server owns it.
    httplib::TaskQueue* NewTaskQueue();
    // Follows the connections of `context` from their handshake to their end. Call once,
    // before the server runs; the context must not outlive this object's use.
    void Attach(SSL_CTX* context);
    // The head of a request on `ssl` has arrived: waits for a free worker. With `bodyFollows`
    // the body is still timed.
    void RequestStarted(const SSL* ssl, bool bodyFollows);
    // The request on `ssl` has been read: its answer is not timed here.
    void RequestRead(const SSL* ssl);
    // The answer on `ssl` went out: its worker is free, the next request is timed.
    void ResponseSent(const SSL* ssl);

    // Connections open now (admitted and not closed by the gate).
    int OpenConnections();

private:
    class Threads;
    enum class State
    {
        Idle,    // in its handshake, or waiting for a request's head
        Waiting, // a request waits for a worker
        Serving,
    };
    struct Connection
    {
        int fd = -1;
        std::string address;
        Clock::time_point deadline = Clock::time_point::max();
        // Since when the connection has been idle; the oldest idle one is closed first.
        Clock::time_point idleSince;
        // What is left of the request's time while it waits for a worker.
        Clock::duration left{};
        State state = State::Idle;
        bool worker = false;
        // Shut down by the gate; it ends as soon as its thread sees that.
        bool closing = false;
    };

    static void OnInfo(const SSL* ssl, int where, int ret);
    static void OnFree(void* parent, void* ptr, CRYPTO_EX_DATA* data, int index, long argl, void* argp);
    void Started(SSL* ssl);
    void Ended(const SSL* ssl);
    // Makes room for one more connection from `address`; false when none can be made.
    bool MakeRoom(const std::string& address);
    static void Close(Connection& connection);
    void ReleaseWorker(Connection& connection);
    void CloseAll();
    void Watch();

    const Limits m_limits;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::condition_variable m_workerFreed;
    // Set while the server stops: no new connection is admitted, no worker handed out.
    bool m_stopping = false;
    bool m_destroyed = false;
    int m_freeWorkers;
    std::unordered_map<const SSL*, Connection> m_connections;
    std::thread m_watcher;
};
