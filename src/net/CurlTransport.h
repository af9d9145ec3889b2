#pragma once

#include "core/DebugUnit.h"
#include "net/DownloadJob.h"
#include "net/DownloadOutcome.h"
#include "net/RetryPolicy.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <memory>
#include <utility>

class TTransferEngine;

// The libcurl side of a download job: one easy handle run by the transfer engine of the job's
// trust setting, the request as sent, and what one attempt learns from the answer. The job's
// thread prepares an attempt, performs it and reads the result; libcurl's callbacks run on the
// engine's thread meanwhile. Only the net library's sources include this header.
class TCurlTransport
{
public:
    // Reads the extra CA file (see SetupError) and sets up the handle; the job's request and
    // run state outlive the transport.
    TCurlTransport(const TDownloadRequest& request, TDownloadRun& run, const THttpProxySettings& proxy,
                   const QString& caFile);
    ~TCurlTransport();
    TCurlTransport(const TCurlTransport&) = delete;
    TCurlTransport& operator=(const TCurlTransport&) = delete;

    // False when libcurl could not give a handle: nothing can be sent.
    bool Valid() const;
    // Why nothing may be sent: the extra CA file cannot be used. Empty when it can.
    QString SetupError() const { return m_setupError; }
    // The job's first attempt starts now: the retry policy takes the request's limits as they
    // are now and starts its clock.
    void StartJob(std::chrono::steady_clock::time_point now);
    // When the attempts of the job retry, resume and give up.
    TRetryPolicy& Policy() { return m_policy; }

    // Sets up the next attempt: a POST of `postBody` when there is one, else a GET. A file job
    // with a target file asks for the rest of what the file holds.
    void Prepare(const QByteArray* postBody, const QList<QByteArray>& headers, const char* userAgent);
    // Sends the prepared request once; true when the answer is good. `result` tells what came.
    bool Perform(TAttemptResult& result);
    // Makes the engine look at the transfer now (a cancel).
    void Wake();

    // The answer of a text request, handed over (the buffer is empty afterwards).
    QByteArray TakeText() { return std::exchange(m_text, {}); }
    void ClearText() { m_text.clear(); }
    // Drops the request's body and the answer once the job has what it needs of them.
    void Release()
    {
        m_text.clear();
        m_postBody.clear();
    }
    // The "Name: value" header lines of the last answer.
    QList<QByteArray> HeaderLines() const { return m_attempt.headerLines; }
    // The answer's bytes as text, in the character set its content type names.
    QString DecodedText(const QByteArray& bytes) const;

private:
    class Handles;
    struct Link;
    friend struct TCurlCallbacks;

    void SetUp();
    // Hands the transfer to the engine and writes what the engine's thread queues for the file
    // (hashing it on the way) until the transfer is over; returns its libcurl result code.
    int WaitForTransfer();
    // After the transfer: the checks of a file answer that only its end can tell.
    int CheckFileAnswer(int code, long httpCode);
    QString ErrorText(int code) const;
    // File job with a target file: checks the answer's headers before its first body byte.
    bool BeginFileBody();

    // Called on the engine's thread.
    bool AcceptBytes(const char* data, qint64 size);
    bool AcceptFileBytes(const char* data, qint64 size);
    bool AcceptHeaderLine(const QByteArray& line);
    // Tells the engine's memory which protocol the server of the answer spoke.
    void LearnProtocol() const;
    bool KeepGoing(qint64 moved);
    // The engine's periodic look at the running transfer: cancel, stall, deadline, a failed file.
    // A libcurl result code: 0 to go on.
    int CheckTransfer(std::chrono::steady_clock::time_point now);

    const TDownloadRequest& m_request;
    TDownloadRun& m_run;
    THttpProxySettings m_proxy;
    QByteArray m_extraCaPem;
    QString m_setupError;
    TRetryPolicy m_policy;
    std::unique_ptr<Handles> m_http;
    TTransferEngine* m_engine = nullptr;
    std::unique_ptr<Link> m_link;
    QByteArray m_postBody;
    // The answer of a text request.
    QByteArray m_text;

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
};
