#pragma once

#include "core/ByteStream.h"
#include "core/DebugUnit.h"
#include "net/FileSink.h"
#include "net/MultipartFormData.h"

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

class TTransferEngine;

// A completion callback: runs on the main thread after the job, while the job's thread waits.
using TCallbackFunction = std::function<void()>;

// Limits every transfer keeps to. The defaults are the launcher's; tests shorten them.
struct TDownloadLimits
{
    int connectTimeoutMs = 30 * 1000;
    // An attempt during which no byte moves for this long fails (and the next one resumes).
    // A server that stalls every attempt fails the job after MaxAttempts of these.
    int stallTimeoutMs = 15 * 1000;
    // Largest answer of a text, JSON or upload request. The largest one asked for is the web
    // catalogue, whose own limit is as many characters.
    qint64 maxTextSize = 12 * 1024 * 1024;
    // Largest file of the file job when the caller names no smaller size.
    qint64 maxFileSize = 0x7fffffff;
    int maxRedirects = 5;
    // A text, JSON or upload job that has not finished in this time fails, however slowly
    // bytes keep coming: the time is for all its attempts together, so a server that is slow
    // rather than absent is not tried again.
    int textDeadlineMs = 120 * 1000;
    // A file attempt that averages fewer bytes a second than this over the window has stalled.
    int lowSpeedBytesPerSecond = 1024;
    int lowSpeedWindowSeconds = 60;
    // Bytes of a file job received and not yet written, at most: receiving pauses beyond it,
    // so a slow disk bounds memory instead of growing it.
    qint64 receiveQueueBytes = 2 * 1024 * 1024;
};

// What the last attempt of a job came to: for the trace log and for the details a caller shows
// next to its own message.
struct TDownloadOutcome
{
    QString url;
    int attempts = 0;
    // The last answer's HTTP status and reason phrase; 0 when no answer arrived.
    int httpStatus = 0;
    QString statusText;
    // Why the transfer failed (libcurl's explanation), or why nothing was sent.
    QString transferError;
    // The system's reason when the received file could not be written.
    QString localError;
    // The answer was larger than the job's limit (the expected size, say).
    bool tooLarge = false;
    // The server's certificate was not trusted (no CA file, or not the one that signed it).
    bool untrustedPeer = false;
    // The job would not go where it was sent (a redirect that leaves HTTPS), or the settings
    // forbid sending at all (a proxy switched on without a usable address).
    bool refused = false;
    // What was asked for is not there: HTTP 404, or no such file in a folder address.
    bool notFound() const { return httpStatus == 404 || missingFile; }
    bool missingFile = false;

    enum class Kind
    {
        None,
        // No answer: no connection, a TLS failure, a timeout, a broken transfer.
        Transfer,
        // The server's certificate is not trusted here: trying again will not help.
        UntrustedPeer,
        // The server answered with an error status.
        HttpStatus,
        // More than the job's limit arrived.
        TooLarge,
        // Not sent, or not followed: see `refused`. Trying again will not help.
        Refused,
        // What arrived could not be written here.
        LocalStorage,
    };
    // What went wrong, from the fields above; None for a transfer that went well.
    Kind kind() const;

    // Lines for a message box's details.
    QString Details() const;
    // One line for the trace log.
    QString TraceText() const;
};

// One network job on a worker thread of its own (see the job numbers below). The user sets the
// URL and the job's input, optionally a callback, calls start(), then either keeps processing
// events until `Threading` drops or lets the callback carry on. Results are read afterwards.
//
// Transfers verify the peer against the system's CA store plus the optional file named by
// "UPDATES_SERVER_CA_FILE", use TLS 1.2 only, follow at most five redirects and never leave
// HTTPS on a redirect. Jobs 2 and 4 on a "file:" URL read the file from this machine instead.
class TDownloadThread : public QThread
{
public:
    // Attempts of a text, JSON or file job.
    static constexpr int MaxAttempts = 6;

    enum Job : int
    {
        do_check_connection = 1,
        do_get_inet_text = 2,
        do_get_inet_json_text = 3,
        do_get_inet_file = 4,
        do_send_file = 5,
        do_send_stream_data = 6,
    };

    // Reads "global.cfg" of the data directory afresh for the proxy, the trace switch, the
    // extra CA file and the update server. Does not start the thread.
    explicit TDownloadThread(int job_type);
    // Waits for the job to end first. On the main thread a callback that the job is waiting for
    // is run here, so that destroying a running job never deadlocks.
    ~TDownloadThread() override;
    TDownloadThread(const TDownloadThread&) = delete;
    TDownloadThread& operator=(const TDownloadThread&) = delete;

    void SetURL(const QString& url) { m_url = url; }
    // Form-field text: name=value pieces separated by "&". Any field makes the request a POST.
    void SetHeaders(const QString& hdr) { m_headers = hdr; }
    // JSON body of job 3 (UTF-8 text); the thread takes it over and drops one set earlier.
    void SetHeadersStream(std::unique_ptr<QByteArray> hdr) { m_headersStream = std::move(hdr); }
    void setCallBack(TCallbackFunction callback) { m_callback = std::move(callback); }
    // The file job fails as soon as the file grows past `bytes` (the expected size, say);
    // 0 or less means the 2 GiB limit.
    void SetMaxFileSize(qint64 bytes) { m_maxFileSize = bytes; }
    // The file job's file must have exactly this size: an answer that ends short of it was cut
    // on the way (a connection closed early) and is continued on the next attempt like any
    // broken transfer. Negative (the default): whatever size the answer has.
    void SetExpectedFileSize(qint64 bytes) { m_expectedFileSize = bytes; }
    void SetLimits(const TDownloadLimits& limits) { m_limits = limits; }
    // Job 4 streams the body into this file (beside its destination, on the same file system)
    // instead of into FileStream, hashing it on the way. A file already there is resumed.
    // Afterwards the caller moves the complete file into place or deletes it; a failed job
    // keeps the file only when a later job can resume it.
    void SetTargetFile(const QString& partialPath) { m_targetFile = partialPath; }
    // The target file is synced to disk before the job reports success (the default). A caller
    // that syncs the file itself before relying on it may leave that out: the job then only
    // hands the file to the disk's writeback, so the later sync finds little left to do.
    void SetSyncTargetFile(bool sync) { m_syncTarget = sync; }
    // The job ends at the first "not found" (HTTP 404, no such file in a folder address)
    // instead of asking again: for what may well not exist.
    void SetGiveUpWhenNotFound(bool giveUp) { m_giveUpWhenNotFound = giveUp; }

    // Aborts the transfer in progress: the attempt fails, no further attempt follows, the job
    // ends with ThreadResult false and without its callback. Without a transfer in progress
    // nothing happens. Safe from any thread.
    void TerminateDownload();
    // Bytes the running file job has received so far; 0 when no file job is receiving.
    qint64 GetDownloadedSize() const;

    int JobType() const { return m_job_type; }
    THttpProxySettings ProxySettings() const { return m_proxy; }
    bool TracingEnabled() const { return m_logAPI; }

    // The field text as form fields: every non-empty piece between "&".
    static QStringList FieldsFromText(const QString& text);
    // A form body from such fields, each name and value percent-encoded.
    static QByteArray FormBody(const QStringList& fields);
    // The URL as sent: backslashes before the query become "/", the rest percent-encoded.
    static QByteArray EncodedUrl(const QString& url);
    // What job 1 decides: a network other than the loopback is up, or the server at
    // `serverAddress` (the job's URL, else "UPDATES_SERVER_ADDRESS") is on this machine.
    static bool CheckConnection(const QString& serverAddress);

    // True from construction until the job and its callback have finished.
    std::atomic<bool> Threading{true};
    // Answer of jobs 2, 3, 5 and 6.
    QString StringDownloaded;
    // Body of job 6 (job 5 builds its own).
    std::unique_ptr<TMultipartFormData> StreamData;
    // The file that job 5 uploads and the name of its form field.
    QString FileName;
    QString FileFieldName;
    bool ThreadResult = false;
    // Raw answer of the upload; StringDownloaded holds it decoded in the ANSI code page.
    QByteArray ResponseStream;
    // Raw answer of a successful job 2 or 3, as StringDownloaded was decoded from it.
    QByteArray ResponseBody;
    // The "Name: value" header lines of the last answer (the end of a redirect chain).
    QList<QByteArray> ResponseHeaders;
    // The downloaded file after a successful file job; null otherwise.
    std::unique_ptr<TByteStream> FileStream;
    // After a successful file job with a target file: its size, MD5 digest (16 bytes) and
    // SHA-256 (32 bytes).
    qint64 FileSize = 0;
    QByteArray FileDigest;
    QByteArray FileSha256;
    // What happened on the job's last attempt.
    TDownloadOutcome Outcome;

protected:
    void run() override;

private:
    struct Attempt;
    class CurlHandles;
    struct CallbackHandoff;

    void RunJob();
    void CallCallback();
    void RunCheckConnection();
    void RunGetText();
    void RunGetJsonText();
    void RunGetFile();
    void RunSendFile();
    void RunSendStreamData();
    // Jobs 2 and 4 on a "file:" URL (FolderSource.h): the file is read from this machine.
    void RunFromFolder();

    // The retry loop of jobs 2, 3, 4. `prepare` sets up one attempt and returns its method.
    // `onSuccess` stores the answer and returns the response text for the trace.
    void RetryLoop(const QString& label, const QStringList* fields, const std::function<void()>& prepare,
                   const std::function<QString()>& onSuccess);
    // Sends the prepared request once.
    bool Perform(Attempt& attempt);
    void PrepareRequest(const QByteArray* postBody, const QList<QByteArray>& headers, const char* userAgent);
    QString DecodedText(const QByteArray& bytes) const;
    // Stores the answer of a successful text or JSON attempt; returns its text.
    QString KeepTextAnswer();
    void TraceFailure(const Attempt& attempt, const QString& label) const;
    void RecordOutcome(const Attempt& attempt, int attempts);
    // Refuses a job that must not or cannot run: not HTTPS, an unusable CA file.
    bool RefusedBeforeSending();
    // File job with a target file: checks the answer's headers before its first body byte.
    bool BeginFileBody();
    void PrepareFileAttempt();
    void FinishFile(bool success);

    // Called by libcurl's transfer callbacks.
    friend struct TransferCallbacks;
    bool AcceptBytes(const char* data, qint64 size);
    bool AcceptHeaderLine(const QByteArray& line);
    bool KeepGoing(qint64 moved);
    // The engine's periodic look at the running transfer: cancel, stall, deadline, a failed file.
    // A libcurl result code: 0 to go on.
    int CheckTransfer(std::chrono::steady_clock::time_point now);
    // The job's file size limit: the caller's size when smaller than the limits' one.
    qint64 FileSizeLimit() const;
    // Writes what the engine's thread queued for the file (hashing it on the way) until the
    // transfer is over; returns its libcurl result code.
    int WaitForTransfer();

    const int m_job_type;
    std::unique_ptr<CurlHandles> m_http;
    QString m_url;
    QString m_headers;
    std::unique_ptr<QByteArray> m_headersStream;
    // Receive buffer of the file job while it runs; guarded by the shared stream lock.
    std::unique_ptr<TByteStream> m_stream;
    std::atomic<qint64> m_received{0};
    QByteArray m_text;
    std::atomic<bool> m_wasTerminated{false};
    // A transfer is in progress; TerminateDownload only acts then.
    bool m_connected = false;
    mutable QMutex m_stateLock;
    bool m_logAPI = false;
    QString m_updatesServer;
    THttpProxySettings m_proxy;
    QByteArray m_extraCaPem;
    QString m_setupError;
    TDownloadLimits m_limits;
    qint64 m_maxFileSize = 0;
    qint64 m_expectedFileSize = -1;
    // Why the settings forbid sending anything (a switched-on proxy without a usable address).
    QString m_proxyError;
    TCallbackFunction m_callback;
    std::shared_ptr<CallbackHandoff> m_pendingCallback;

    // What one attempt learns and decides; reset by one assignment when an attempt starts. The
    // engine's thread writes it while the transfer runs; the job reads it once the engine let go.
    struct AttemptState
    {
        QByteArray statusLine;
        QList<QByteArray> headerLines;
        bool overflow = false;
        bool insecureRedirect = false;
        qint64 lastMoved = -1;
        std::chrono::steady_clock::time_point lastActivity;
        int httpCode = 0;
        QByteArray etag;
        QByteArray lastModified;
        QByteArray contentRange;
        qint64 contentLength = -1;
        bool bodyStarted = false;
        // The file is complete although the server had nothing left to send (416 on a range).
        bool alreadyComplete = false;
        QString transferNote;
        // The file's size as the receiving side sees it: what is written plus what is queued.
        qint64 sinkSize = 0;
        // The last body bytes were refused for now, not for good: the sink was full.
        bool pauseAsked = false;
    };
    AttemptState m_attempt;
    // When the job's first attempt started: the text deadline runs from here.
    std::chrono::steady_clock::time_point m_jobStarted;
    QByteArray m_postBody;

    // File job with a target file.
    QString m_targetFile;
    bool m_giveUpWhenNotFound = false;
    std::unique_ptr<TFileSink> m_file;
    bool m_syncTarget = true;
    // Set by the job's thread when the file cannot be written; the transfer then stops.
    std::atomic<bool> m_localFailure{false};
    // The bytes on their way from the engine's thread to the file, and the engine's view of
    // this job's transfer.
    struct Link;
    std::unique_ptr<Link> m_link;
    TTransferEngine* m_engine = nullptr;
};
