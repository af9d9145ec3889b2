#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

// Cuts TLS connections whose request does not arrive in time. The server's read timeout
// starts again with every byte, so a client that sends its handshake, headers or body a
// byte at a time would otherwise keep a worker for as long as it likes.
class TRequestDeadlines
{
public:
    using Clock = std::chrono::steady_clock;

    // `requestTime`: from the start of the handshake, or from the start of the next request
    // on a kept-alive connection, until the request has been read. `idleTime`: how long a
    // kept-alive connection may wait before its next request starts.
    TRequestDeadlines(Clock::duration requestTime, Clock::duration idleTime);
    ~TRequestDeadlines();
    TRequestDeadlines(const TRequestDeadlines&) = delete;
    TRequestDeadlines& operator=(const TRequestDeadlines&) = delete;

    // Follows the connections of `context` from their handshake to their end. Call once,
    // before the server runs; the context must not outlive this object's use.
    void Attach(SSL_CTX* context);
    // The request on `ssl` has been read: its answer is not timed here.
    void RequestRead(const SSL* ssl);
    // The answer on `ssl` went out: the next request is timed.
    void ResponseSent(const SSL* ssl);

private:
    struct Connection
    {
        int fd = -1;
        Clock::time_point deadline = Clock::time_point::max();
    };

    static void OnInfo(const SSL* ssl, int where, int ret);
    static void OnFree(void* parent, void* ptr, CRYPTO_EX_DATA* data, int index, long argl, void* argp);
    void Started(SSL* ssl);
    void Ended(const SSL* ssl);
    void SetDeadline(const SSL* ssl, Clock::time_point deadline);
    void Watch();

    const Clock::duration m_requestTime;
    const Clock::duration m_idleTime;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stopping = false;
    std::unordered_map<const SSL*, Connection> m_connections;
    std::thread m_watcher;
};
