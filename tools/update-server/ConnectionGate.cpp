/*
 * Limits how many TLS connections an httplib server keeps, in total and per peer address, how long
 * a client may take over a request, and how many requests are served at once. Each accepted
 * connection runs on its own thread. OpenSSL callbacks enter it in a map when its handshake starts
 * and remove it when its SSL object is freed. In between, the calls about requests and responses
 * change its state and deadline and take or return a worker slot. A watcher thread shuts down
 * connections past their deadline. One mutex guards the map, the slots and the stop flags.
 */
#include "ConnectionGate.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Where a context and its connections keep the object that times them.
struct ExDataIndexes
{
    // Both stay -1 until the first Attach registers them. OpenSSL's indexes are process-wide, so
    // all gates share one pair.
    int context = -1;
    int connection = -1;
};

ExDataIndexes& Indexes()
{
    static ExDataIndexes indexes;
    return indexes;
}

// When the connection that the current thread serves was accepted.
thread_local TConnectionGate::Clock::time_point t_accepted;

// The address as text, or empty when the peer is gone or is neither IPv4 nor IPv6. Connections
// with an empty address count together against the cap per address.
std::string PeerAddress(int fd)
{
    sockaddr_storage peer = {};
    socklen_t size = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    const void* address =
        peer.ss_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(peer).sin_addr);
    return ::inet_ntop(peer.ss_family, address, text, sizeof(text)) ? std::string(text) : std::string();
}

} // namespace

// A thread for each accepted connection: a connection waits for its request on a thread of
// its own, never on a worker's.
class TConnectionGate::Threads : public httplib::TaskQueue
{
public:
    // Room for twice the allowed load: 100 connections and 8 workers give a ceiling of 216
    // threads.
    explicit Threads(TConnectionGate& gate)
        : m_gate(gate), m_ceiling(2 * (gate.m_limits.maxConnections + gate.m_limits.workers))
    {}

    void enqueue(std::function<void()> fn) override
    {
        std::unique_lock<std::mutex> locker(m_lock);
        // Connections past the caps are closed within moments of their start; only a flood
        // faster than that meets this ceiling, and then accepting waits.
        m_ended.wait(locker, [this] { return m_running < m_ceiling; });
        ++m_running;
        locker.unlock();
        // The time is taken on the accepting thread, so a slow start of the new thread counts
        // towards the request time.
        std::thread([this, fn = std::move(fn), accepted = Clock::now()] {
            t_accepted = accepted;
            fn();
            // Notifying under the lock keeps shutdown from returning, and the queue from being
            // destroyed, while m_ended is still in use.
            std::lock_guard<std::mutex> done(m_lock);
            --m_running;
            m_ended.notify_all();
        }).detach();
    }

    void shutdown() override
    {
        // Must come before the wait: threads blocked on a silent client would otherwise end only
        // at their deadlines.
        m_gate.CloseAll();
        std::unique_lock<std::mutex> locker(m_lock);
        m_ended.wait(locker, [this] { return m_running == 0; });
    }

private:
    TConnectionGate& m_gate;
    const int m_ceiling;
    std::mutex m_lock;
    std::condition_variable m_ended;
    int m_running = 0;
};

TConnectionGate::TConnectionGate(const Limits& limits)
    : m_limits(limits), m_freeWorkers(limits.workers), m_watcher([this] { Watch(); })
{}

TConnectionGate::~TConnectionGate()
{
    {
        // Set under the lock so that Watch cannot miss the change between testing the flag and
        // going to sleep.
        std::lock_guard<std::mutex> locker(m_lock);
        m_stopping = true;
        m_destroyed = true;
    }
    m_changed.notify_all();
    m_workerFreed.notify_all();
    m_watcher.join();
}

httplib::TaskQueue* TConnectionGate::NewTaskQueue()
{
    {
        std::lock_guard<std::mutex> locker(m_lock);
        // CloseAll leaves the flag set, and Started closes every connection while it is; clearing
        // it lets the gate serve again.
        m_stopping = false;
    }
    return new Threads(*this);
}

void TConnectionGate::Attach(SSL_CTX* context)
{
    static std::once_flag once;
    std::call_once(once, [] {
        Indexes().context = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        // Called as every connection is freed, before the server closes its socket.
        Indexes().connection = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &TConnectionGate::OnFree);
    });
    SSL_CTX_set_ex_data(context, Indexes().context, this);
    SSL_CTX_set_info_callback(context, &TConnectionGate::OnInfo);
}

void TConnectionGate::OnInfo(const SSL* ssl, int where, int /*ret*/)
{
    if (!(where & SSL_CB_HANDSHAKE_START))
        return;
    auto* self = static_cast<TConnectionGate*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), Indexes().context));
    if (self)
        self->Started(const_cast<SSL*>(ssl));
}

void TConnectionGate::OnFree(void* parent, void* ptr, CRYPTO_EX_DATA*, int, long, void*)
{
    // `ptr` is what Started stored. It is null for an SSL object that never reached Started, as
    // this callback runs for every one freed in the process.
    if (ptr)
        static_cast<TConnectionGate*>(ptr)->Ended(static_cast<const SSL*>(parent));
}

// The caller holds m_lock. A closing connection no longer counts against the caps, and its
// deadline at the maximum keeps Watch from handling it again.
void TConnectionGate::Close(Connection& connection)
{
    // The thread's wait for data ends at once and it drops the connection. The socket stays
    // open until then: a connection leaves the map before it is closed.
    ::shutdown(connection.fd, SHUT_RDWR);
    connection.closing = true;
    connection.deadline = Clock::time_point::max();
}

// Decides whether one more connection from `address` fits, closing the longest idle one if that
// makes room. The newcomer is not in the map yet, hence >=: with a cap of 4 per address and 4
// open, one must go. If none of those is idle, the newcomer is refused. Connections busy with a
// request are never closed for room.
bool TConnectionGate::MakeRoom(const std::string& address)
{
    int total = 0;
    int fromAddress = 0;
    Connection* oldest = nullptr;
    Connection* oldestFromAddress = nullptr;
    for (auto& [ssl, c] : m_connections) {
        if (c.closing)
            continue;
        ++total;
        const bool same = c.address == address;
        fromAddress += same ? 1 : 0;
        if (c.state != State::Idle)
            continue;
        if (!oldest || c.idleSince < oldest->idleSince)
            oldest = &c;
        if (same && (!oldestFromAddress || c.idleSince < oldestFromAddress->idleSince))
            oldestFromAddress = &c;
    }
    if (fromAddress >= m_limits.maxPerAddress) {
        if (!oldestFromAddress)
            return false;
        Close(*oldestFromAddress);
        --total;
        if (oldest == oldestFromAddress)
            oldest = nullptr;
    }
    if (total >= m_limits.maxConnections) {
        if (!oldest) {
            // The oldest idle one may have gone already; look again.
            for (auto& [ssl, c] : m_connections) {
                if (!c.closing && c.state == State::Idle && (!oldest || c.idleSince < oldest->idleSince))
                    oldest = &c;
            }
        }
        if (!oldest)
            return false;
        Close(*oldest);
    }
    return true;
}

void TConnectionGate::Started(SSL* ssl)
{
    // A renegotiation starts a handshake too; the connection is known already then.
    if (SSL_get_ex_data(ssl, Indexes().connection))
        return;
    SSL_set_ex_data(ssl, Indexes().connection, this);
    const Clock::time_point now = Clock::now();
    // A thread not started by Threads has no accept time; its request time then runs from now.
    const Clock::time_point accepted = t_accepted == Clock::time_point() ? now : t_accepted;
    Connection connection;
    connection.fd = SSL_get_fd(ssl);
    connection.address = PeerAddress(connection.fd);
    connection.deadline = accepted + m_limits.requestTime;
    connection.idleSince = accepted;
    {
        std::lock_guard<std::mutex> locker(m_lock);
        // A refused connection still enters the map, marked as closing, so that Ended finds it
        // like any other.
        if (m_stopping || !MakeRoom(connection.address))
            Close(connection);
        m_connections[ssl] = connection;
    }
    m_changed.notify_all();
}

// The flag makes sure a slot is returned once, though both ResponseSent and Ended come here. The
// caller holds m_lock.
void TConnectionGate::ReleaseWorker(Connection& connection)
{
    if (!connection.worker)
        return;
    connection.worker = false;
    ++m_freeWorkers;
    m_workerFreed.notify_one();
}

void TConnectionGate::Ended(const SSL* ssl)
{
    std::lock_guard<std::mutex> locker(m_lock);
    const auto it = m_connections.find(ssl);
    if (it == m_connections.end())
        return;
    // A connection that breaks off before ResponseSent still holds its slot, which would otherwise
    // be lost for good.
    ReleaseWorker(it->second);
    m_connections.erase(it);
}

void TConnectionGate::RequestStarted(const SSL* ssl, bool bodyFollows)
{
    if (!ssl)
        return;
    std::unique_lock<std::mutex> locker(m_lock);
    const auto it = m_connections.find(ssl);
    if (it == m_connections.end() || it->second.worker)
        return;
    // Only this connection's own thread removes it from the map, so the reference holds.
    Connection& c = it->second;
    const Clock::time_point now = Clock::now();
    // Waiting for a worker is the server's time, not the client's.
    c.left = c.deadline == Clock::time_point::max() ? Clock::duration::max() : c.deadline - now;
    c.deadline = Clock::time_point::max();
    c.state = State::Waiting;
    // The wait lets go of m_lock, so other connections can finish and free a slot. On a stop the
    // thread goes on without one, and `worker` stays false so that none is given back.
    m_workerFreed.wait(locker, [this, &c] { return m_freeWorkers > 0 || m_stopping || c.closing; });
    if (m_freeWorkers > 0 && !m_stopping && !c.closing) {
        --m_freeWorkers;
        c.worker = true;
    }
    c.state = State::Serving;
    // The client's clock resumes where it stopped: with 30 s allowed and 10 s used before the
    // wait, the body has 20 s however long the wait was. Time already overrun counts as zero, so
    // Watch closes the connection at once.
    if (bodyFollows && !c.closing && c.left != Clock::duration::max())
        c.deadline = Clock::now() + std::max(c.left, Clock::duration::zero());
    locker.unlock();
    m_changed.notify_all();
}

void TConnectionGate::RequestRead(const SSL* ssl)
{
    if (!ssl)
        return;
    std::lock_guard<std::mutex> locker(m_lock);
    const auto it = m_connections.find(ssl);
    // Producing the response has no time limit. Watch needs no wake-up: at worst it wakes at the
    // old deadline and finds nothing due.
    if (it != m_connections.end() && !it->second.closing)
        it->second.deadline = Clock::time_point::max();
}

void TConnectionGate::ResponseSent(const SSL* ssl)
{
    if (!ssl)
        return;
    {
        std::lock_guard<std::mutex> locker(m_lock);
        const auto it = m_connections.find(ssl);
        if (it == m_connections.end())
            return;
        Connection& c = it->second;
        ReleaseWorker(c);
        if (c.closing)
            return;
        const Clock::time_point now = Clock::now();
        c.state = State::Idle;
        c.idleSince = now;
        // One deadline covers both the idle wait and the reading of the next request: 5 s idle and
        // 10 s request time give 15 s. The state stays Idle until RequestStarted, so MakeRoom may
        // close the connection until then.
        c.deadline = now + m_limits.idleTime + m_limits.requestTime;
    }
    m_changed.notify_all();
}

int TConnectionGate::OpenConnections()
{
    std::lock_guard<std::mutex> locker(m_lock);
    int open = 0;
    for (const auto& [ssl, c] : m_connections)
        open += c.closing ? 0 : 1;
    return open;
}

void TConnectionGate::CloseAll()
{
    {
        std::lock_guard<std::mutex> locker(m_lock);
        // Set in the same locked section as the closing, so a connection that starts later is
        // refused by Started and none slips through.
        m_stopping = true;
        for (auto& [ssl, c] : m_connections) {
            if (!c.closing)
                Close(c);
        }
    }
    m_workerFreed.notify_all();
    m_changed.notify_all();
}

// Sleeps until the nearest deadline: with deadlines 4 s and 9 s away it wakes after 4 s, closes
// the first and sleeps 5 s more. Whoever sets an earlier deadline must notify m_changed, or it is
// noticed late. A wake-up for no reason only repeats the scan.
void TConnectionGate::Watch()
{
    std::unique_lock<std::mutex> locker(m_lock);
    while (!m_destroyed) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        for (auto& [ssl, connection] : m_connections) {
            if (connection.deadline <= now)
                Close(connection);
            else if (connection.deadline < next)
                next = connection.deadline;
        }
        // With no deadline pending there is no time to wait for, only a notification.
        if (next == Clock::time_point::max())
            m_changed.wait(locker);
        else
            m_changed.wait_until(locker, next);
    }
}
