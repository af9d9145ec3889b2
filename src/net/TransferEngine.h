#pragma once

#include <QByteArray>
#include <QString>

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

// Runs the transfers of the download jobs that share one trust setting (extra CA and proxy) on
// one worker thread with one long-lived libcurl multi handle. The multi handle's connection
// cache outlives every job, so the next file to the same server reuses an open connection (or
// an HTTP/2 stream of it) instead of a new TCP and TLS handshake; TLS sessions and name lookups
// are shared beside it. Transfers to a server that speaks HTTP/2 wait for its first connection
// and run as streams of it; on HTTP/1.1 the engine keeps a few connections per server
// (HostProtocols.h keeps what it learnt). The engine lives as long as the process: a pooled
// connection must never outlive the multi handle that made it, and jobs may still end while
// static objects go.
class TTransferEngine
{
public:
    // What the engine asks of a transfer; called on the engine's thread.
    class Transfer
    {
    public:
        virtual ~Transfer() = default;
        // CURLE_OK to go on; anything else ends the transfer with that result (a cancel, a stall).
        virtual CURLcode Check(std::chrono::steady_clock::time_point now) = 0;
        // The transfer paused its body (its sink was full) and the sink has room again.
        virtual bool WantsResume() = 0;
        // The transfer is over and its handle is out of the engine: the last call for it.
        virtual void Finished(CURLcode result) = 0;
    };

    // The engine of one trust setting.
    static TTransferEngine& For(const QByteArray& trustKey);

    // TLS sessions and name lookups for the easy handles run here.
    CURLSH* Share() const { return m_share; }
    // Hands `easy` to the engine; its callbacks run on the engine's thread from now until
    // `transfer->Finished` has been called. False when the engine could not start.
    bool Start(CURL* easy, Transfer* transfer);
    // Makes the engine look at its transfers now (a cancel, a sink that has room again).
    void Wake();

private:
    TTransferEngine();
    void Run();
    void Finish(CURL* easy, CURLcode result);
    // Counts the transfers that have sent their request, by server.
    void CountInFlight();

    struct Active
    {
        CURL* easy;
        Transfer* transfer;
        // The origin of the request once it has been sent; empty before.
        QString sentTo;
    };

    CURLM* m_multi = nullptr;
    CURLSH* m_share = nullptr;
    std::mutex m_lock;
    std::vector<Active> m_incoming;
    // Only the engine's thread touches the list of running transfers.
    std::vector<Active> m_running;
    // Transfers sent and not ended, by origin; the engine's thread only.
    std::map<QString, int> m_inFlight;
    static constexpr int LockCount = CURL_LOCK_DATA_LAST;
    std::mutex m_shareLocks[LockCount];
};
