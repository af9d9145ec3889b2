#include "net/TransferEngine.h"

#include "net/HostProtocols.h"
#include "platform/ThreadId.h"

#include <algorithm>
#include <map>

namespace {

void InitCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// More idle connections than one server gets (HostProtocols::ConnectionsPerHost): a few servers
// fit without closing each other's connections.
constexpr long CachedConnections = 32;
// The longest the engine sleeps without looking at its transfers (stall and cancel checks).
constexpr int LongestPollMs = 250;

} // namespace

TTransferEngine& TTransferEngine::For(const QByteArray& trustKey)
{
    static std::mutex lock;
    // Never destroyed: jobs may still run while static objects go at exit.
    static auto* engines = new std::map<QByteArray, TTransferEngine*>;
    std::lock_guard<std::mutex> locker(lock);
    TTransferEngine*& entry = (*engines)[trustKey];
    if (!entry)
        entry = new TTransferEngine;
    return *entry;
}

TTransferEngine::TTransferEngine()
{
    InitCurlOnce();
    m_share = curl_share_init();
    if (m_share) {
        curl_share_setopt(
            m_share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* self) {
                static_cast<TTransferEngine*>(self)->m_shareLocks[data % LockCount].lock();
            });
        curl_share_setopt(
            m_share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* self) {
                static_cast<TTransferEngine*>(self)->m_shareLocks[data % LockCount].unlock();
            });
        curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    m_multi = curl_multi_init();
    if (!m_multi)
        return;
    curl_multi_setopt(m_multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, CachedConnections);
    // Past these a transfer waits for a connection or a stream to become free.
    curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, long(HostProtocols::ConnectionsPerHost));
    curl_multi_setopt(m_multi, CURLMOPT_MAX_CONCURRENT_STREAMS, long(HostProtocols::StreamsPerConnection));
    std::thread([this] { Run(); }).detach();
}

bool TTransferEngine::Start(CURL* easy, Transfer* transfer)
{
    if (!m_multi)
        return false;
    {
        std::lock_guard<std::mutex> locker(m_lock);
        m_incoming.push_back({easy, transfer, QString()});
    }
    Wake();
    return true;
}

void TTransferEngine::Wake()
{
    if (m_multi)
        curl_multi_wakeup(m_multi);
}

void TTransferEngine::Finish(CURL* easy, CURLcode result)
{
    // Removing the handle also drops a transfer that was cut short; its connection is closed,
    // a finished one's goes back to the cache.
    curl_multi_remove_handle(m_multi, easy);
    const auto it =
        std::find_if(m_running.begin(), m_running.end(), [&](const Active& a) { return a.easy == easy; });
    if (it == m_running.end())
        return;
    Transfer* transfer = it->transfer;
    if (!it->sentTo.isEmpty())
        --m_inFlight[it->sentTo];
    m_running.erase(it);
    transfer->Finished(result);
}

void TTransferEngine::CountInFlight()
{
    for (Active& a : m_running) {
        curl_off_t pretransfer = 0;
        const char* url = nullptr;
        if (!a.sentTo.isEmpty() ||
            curl_easy_getinfo(a.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) != CURLE_OK ||
            pretransfer <= 0 || curl_easy_getinfo(a.easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url)
            continue;
        a.sentTo = HostProtocols::OriginOf(QString::fromUtf8(url));
        if (!a.sentTo.isEmpty())
            HostProtocols::SawInFlight(a.sentTo, ++m_inFlight[a.sentTo]);
    }
}

void TTransferEngine::Run()
{
    // The transfers are the download jobs' work: at their priority, one step below normal.
    LowerCurrentThreadPriority();
    for (;;) {
        std::vector<Active> incoming;
        {
            std::lock_guard<std::mutex> locker(m_lock);
            incoming.swap(m_incoming);
        }
        for (const Active& a : incoming) {
            m_running.push_back(a);
            if (curl_multi_add_handle(m_multi, a.easy) != CURLM_OK)
                Finish(a.easy, CURLE_FAILED_INIT);
        }
        int still = 0;
        const CURLMcode performed = curl_multi_perform(m_multi, &still);
        // Before the ended ones leave: a transfer sent and done in one go was on its way too.
        CountInFlight();
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(m_multi, &queued)) {
            if (msg->msg == CURLMSG_DONE)
                Finish(msg->easy_handle, msg->data.result);
        }
        const auto now = std::chrono::steady_clock::now();
        // Copied: Finish changes the list.
        const std::vector<Active> running = m_running;
        for (const Active& a : running) {
            const CURLcode verdict = performed != CURLM_OK ? CURLE_FAILED_INIT : a.transfer->Check(now);
            if (verdict != CURLE_OK)
                Finish(a.easy, verdict);
            else if (a.transfer->WantsResume())
                curl_easy_pause(a.easy, CURLPAUSE_CONT);
        }
        curl_multi_poll(m_multi, nullptr, 0, LongestPollMs, nullptr);
    }
}
