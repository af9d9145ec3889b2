/*
 * Shuts down connections that outstay their deadline. OpenSSL's callbacks enter a connection in a
 * map when its handshake starts and take it out when it is freed; in between, the server's calls
 * move its deadline. One watcher thread sleeps until the nearest deadline and is woken whenever a
 * deadline is set. The map and the stop flag are shared between the threads under one lock.
 */
#include "RequestDeadlines.h"

#include <mutex>
#include <sys/socket.h>

namespace {

// Where a context and its connections keep the object that times them.
struct ExDataIndexes
{
    int context = -1;
    int connection = -1;
};

ExDataIndexes& Indexes()
{
    static ExDataIndexes indexes;
    return indexes;
}

} // namespace

// The watcher starts here, so its member is declared last: the lock, the condition and the map
// exist before the thread uses them.
TRequestDeadlines::TRequestDeadlines(Clock::duration requestTime, Clock::duration idleTime)
    : m_requestTime(requestTime), m_idleTime(idleTime), m_watcher([this] { Watch(); })
{}

TRequestDeadlines::~TRequestDeadlines()
{
    {
        // Set under the lock, so the change cannot fall between the watcher's check of the flag
        // and its wait, which would lose the wake-up and block the join.
        std::lock_guard<std::mutex> locker(m_lock);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_watcher.join();
}

void TRequestDeadlines::Attach(SSL_CTX* context)
{
    static std::once_flag once;
    std::call_once(once, [] {
        Indexes().context = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        // Called as every connection is freed, before the server closes its socket.
        Indexes().connection = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &TRequestDeadlines::OnFree);
    });
    SSL_CTX_set_ex_data(context, Indexes().context, this);
    SSL_CTX_set_info_callback(context, &TRequestDeadlines::OnInfo);
}

void TRequestDeadlines::OnInfo(const SSL* ssl, int where, int /*ret*/)
{
    if (!(where & SSL_CB_HANDSHAKE_START))
        return;
    auto* self =
        static_cast<TRequestDeadlines*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), Indexes().context));
    if (self)
        self->Started(const_cast<SSL*>(ssl));
}

void TRequestDeadlines::OnFree(void* parent, void* ptr, CRYPTO_EX_DATA*, int, long, void*)
{
    if (ptr)
        static_cast<TRequestDeadlines*>(ptr)->Ended(static_cast<const SSL*>(parent));
}

void TRequestDeadlines::Started(SSL* ssl)
{
    // A renegotiation starts a handshake too; the connection is known already then.
    if (SSL_get_ex_data(ssl, Indexes().connection))
        return;
    SSL_set_ex_data(ssl, Indexes().connection, this);
    {
        std::lock_guard<std::mutex> locker(m_lock);
        m_connections[ssl] = Connection{SSL_get_fd(ssl), Clock::now() + m_requestTime};
    }
    m_changed.notify_all();
}

void TRequestDeadlines::Ended(const SSL* ssl)
{
    // Waits for a running pass of the watcher, so the socket is not closed while that pass may
    // still shut it down.
    std::lock_guard<std::mutex> locker(m_lock);
    m_connections.erase(ssl);
}

void TRequestDeadlines::RequestRead(const SSL* ssl)
{
    SetDeadline(ssl, Clock::time_point::max());
}

void TRequestDeadlines::ResponseSent(const SSL* ssl)
{
    // With an idle time of 5 s and a request time of 30 s, the next request must have been read
    // within 35 s of this answer.
    SetDeadline(ssl, Clock::now() + m_idleTime + m_requestTime);
}

void TRequestDeadlines::SetDeadline(const SSL* ssl, Clock::time_point deadline)
{
    if (!ssl)
        return;
    {
        std::lock_guard<std::mutex> locker(m_lock);
        const auto it = m_connections.find(ssl);
        if (it == m_connections.end())
            return;
        it->second.deadline = deadline;
    }
    m_changed.notify_all();
}

void TRequestDeadlines::Watch()
{
    std::unique_lock<std::mutex> locker(m_lock);
    while (!m_stopping) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        for (auto& [ssl, connection] : m_connections) {
            if (connection.deadline <= now) {
                // The worker's wait for data ends at once and it drops the connection. The
                // socket is still open: a connection leaves the map before it is closed.
                ::shutdown(connection.fd, SHUT_RDWR);
                // The entry stays until the connection is freed; without this, each later pass
                // would shut it down again and the loop would never sleep.
                connection.deadline = Clock::time_point::max();
            } else if (connection.deadline < next) {
                next = connection.deadline;
            }
        }
        if (next == Clock::time_point::max())
            m_changed.wait(locker);
        else
            m_changed.wait_until(locker, next);
    }
}
