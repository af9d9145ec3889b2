#pragma once

#include "core/ByteStream.h"
#include "core/DebugUnit.h"
#include "net/DownloadJob.h"
#include "net/DownloadOutcome.h"
#include "net/MultipartFormData.h"

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

class TCurlTransport;
class TFolderTransport;
struct TNetworkSettings;

// A completion callback: runs on the main thread after the job, while the job's thread waits.
using TCallbackFunction = std::function<void()>;

// One network job on a worker thread of its own (see the job numbers below). The user sets the
// URL and the job's input, optionally a callback, calls start(), then either keeps processing
// events until `Threading` drops or lets the callback carry on. Results are read afterwards.
//
// Transfers verify the peer against the system's CA store plus the optional file named by
// "UPDATES_SERVER_CA_FILE", use TLS 1.2 only, follow at most five redirects and never leave
// HTTPS on a redirect. Jobs 2 and 4 on a "file:" URL read the file from this machine instead.
//
// Inside, the job runs on one of two transports, libcurl's (CurlTransport.h) or a folder's
// (FolderSource.h); both write a file job's target through TFileSink and keep to the request's
// one size limit (DownloadJob.h). RetryPolicy.h decides when to try again, DownloadOutcome.h
// turns what an attempt came to into the outcome, RequestEncoding.h puts the request on the wire.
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

    // Takes the proxy, the trace switch, the extra CA file and the update server from the
    // settings snapshot of the caller's run. Does not start the thread.
    TDownloadThread(int job_type, const TNetworkSettings& settings);
    // The same with "global.cfg" of the data directory read afresh: for callers without a
    // snapshot.
    explicit TDownloadThread(int job_type);
    // Waits for the job to end first. On the main thread a callback that the job is waiting for
    // is run here, so that destroying a running job never deadlocks.
    ~TDownloadThread() override;
    TDownloadThread(const TDownloadThread&) = delete;
    TDownloadThread& operator=(const TDownloadThread&) = delete;

    void SetURL(const QString& url) { m_request.url = url; }
    // Form-field text: name=value pieces separated by "&". Any field makes the request a POST.
    void SetHeaders(const QString& hdr) { m_request.fields = hdr; }
    // JSON body of job 3 (UTF-8 text); the thread takes it over and drops one set earlier.
    void SetHeadersStream(std::unique_ptr<QByteArray> hdr) { m_request.jsonBody = std::move(hdr); }
    void setCallBack(TCallbackFunction callback) { m_callback = std::move(callback); }
    // The file job fails as soon as the file grows past `bytes` (the expected size, say);
    // 0 or less means the 2 GiB limit.
    void SetMaxFileSize(qint64 bytes) { m_request.maxFileSize = bytes; }
    // The file job's file must have exactly this size: an answer that ends short of it was cut
    // on the way (a connection closed early) and is continued on the next attempt like any
    // broken transfer. Negative (the default): whatever size the answer has.
    void SetExpectedFileSize(qint64 bytes) { m_request.expectedFileSize = bytes; }
    void SetLimits(const TDownloadLimits& limits) { m_request.limits = limits; }
    // Job 4 streams the body into this file (beside its destination, on the same file system)
    // instead of into FileStream, hashing it on the way. A file already there is resumed.
    // Afterwards the caller moves the complete file into place or deletes it; a failed job
    // keeps the file only when a later job can resume it.
    void SetTargetFile(const QString& partialPath) { m_request.targetFile = partialPath; }
    // The target file is synced to disk before the job reports success (the default). A caller
    // that syncs the file itself before relying on it may leave that out: the job then only
    // hands the file to the disk's writeback, so the later sync finds little left to do.
    void SetSyncTargetFile(bool sync) { m_request.syncTarget = sync; }
    // The job ends at the first "not found" (HTTP 404, no such file in a folder address)
    // instead of asking again: for what may well not exist.
    void SetGiveUpWhenNotFound(bool giveUp) { m_request.giveUpWhenNotFound = giveUp; }
    // Attempts before the job fails (at most MaxAttempts): fewer for a caller that has another
    // server to turn to.
    void SetMaxAttempts(int attempts) { m_request.maxAttempts = std::clamp(attempts, 1, MaxAttempts); }
    // Job 2 asks only for an answer other than the copy the caller keeps, named by its ETag
    // and Last-Modified (either may be empty). A 304 then ends the job well with no body:
    // ThreadResult true, Outcome.notModified().
    void SetValidators(const QByteArray& etag, const QByteArray& lastModified)
    {
        m_request.ifNoneMatch = etag;
        m_request.ifModifiedSince = lastModified;
    }

    // Aborts the transfer in progress: the attempt fails, no further attempt follows, the job
    // ends with ThreadResult false and without its callback. Without a transfer in progress
    // nothing happens. Safe from any thread.
    void TerminateDownload();
    // Bytes the running file job has received so far; 0 when no file job is receiving.
    qint64 GetDownloadedSize() const;

    int JobType() const { return m_request.jobType; }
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
    struct CallbackHandoff;

    void RunJob();
    void CallCallback();
    void RunCheckConnection();
    void RunGetText();
    void RunGetJsonText();
    void RunGetFile();
    // Job 4 into the target file, continuing what it holds.
    void RunGetFileToTarget(const QStringList& fields, const QByteArray& body);
    void RunSendFile();
    void RunSendStreamData();
    // Jobs 2 and 4 on a "file:" URL (FolderSource.h): the file is read from this machine.
    void RunFromFolder();
    // The folder job's end once its file was opened.
    void CopyFromFolder(TFolderTransport& folder, const QString& label);

    // The retry loop of jobs 2, 3, 4. `prepare` sets up one attempt and returns its method.
    // `onSuccess` stores the answer and returns the response text for the trace.
    void RetryLoop(const QString& label, const QStringList* fields, const std::function<void()>& prepare,
                   const std::function<QString()>& onSuccess);
    // Stores the answer of a successful text or JSON attempt; returns its text.
    QString KeepTextAnswer();
    void TraceFailure(const TAttemptResult& attempt, const QString& label) const;
    // The "FAILED" line of the trace log for the job's outcome.
    void TraceFailed(const QString& label) const;
    // Refuses a job that must not or cannot run: not HTTPS, an unusable CA file.
    bool RefusedBeforeSending();
    // Either transport's target file at the end of the job: synced (or handed to writeback),
    // its size and digests kept on success; closed, and removed unless it succeeded or
    // `keepFailed` lets a later job continue it. False when the sync failed.
    bool FinishTargetFile(TFileSink& file, bool success, bool sync, bool keepFailed);
    void SetConnected(bool connected);

    // What the caller asked for.
    TDownloadRequest m_request;
    // What the thread, its transport and the progress display share while the job runs.
    TDownloadRun m_run;
    bool m_logAPI = false;
    QString m_updatesServer;
    THttpProxySettings m_proxy;
    // Why the settings forbid sending anything (a switched-on proxy without a usable address).
    QString m_proxyError;
    std::unique_ptr<TCurlTransport> m_curl;
    // A transfer is in progress; TerminateDownload only acts then.
    bool m_connected = false;
    mutable QMutex m_stateLock;
    TCallbackFunction m_callback;
    std::shared_ptr<CallbackHandoff> m_pendingCallback;
};
