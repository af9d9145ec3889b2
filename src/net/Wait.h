#pragma once

#include "net/Download.h"

#include <QByteArray>
#include <QString>

#include <memory>

// One HTTP request run on a download thread. Text requests send their field text as the single
// form field "ps2" (see Ps2Encoding.h); JSON and upload requests send theirs unchanged.
class TRequest
{
public:
    TRequest(const QString& caption, const QString& url, const QString& headers);
    // A job that still runs is waited for; a JSON body never handed to a job is released.
    ~TRequest();
    TRequest(const TRequest&) = delete;
    TRequest& operator=(const TRequest&) = delete;

    // Makes this a JSON request with `body` (UTF-8 text); the request owns it until start().
    void init_json_request(std::unique_ptr<QByteArray> body);
    // Makes this an upload of `fileName` in the form field `fileField`.
    void init_file_request(const QString& fileName, const QString& fileField);

    // Runs the request to its end, processing events meanwhile (so that the job's callback and
    // the caller's window keep working). An empty result means the request failed.
    void start();
    bool in_progress() const;
    QString result() const { return m_result; }
    // The raw answer the result was decoded from, and the answer's header lines.
    QByteArray body() const { return m_body; }
    const QList<QByteArray>& responseHeaders() const { return m_responseHeaders; }
    // Whether the last run's job succeeded, and what its last attempt came to.
    bool succeeded() const { return m_succeeded; }
    const TDownloadOutcome& outcome() const { return m_outcome; }
    bool tracing() const { return m_tracing; }
    QString caption() const { return m_caption; }
    // Has no effect: the running job always ends by itself.
    void cancel() {}

    int job_type() const { return m_job_type; }
    QString url() const { return m_url; }
    QString headers() const { return m_headers; }
    // The field text as the job sends it: the ps2 form for a text request.
    QString job_headers() const;

private:
    int m_job_type;
    std::unique_ptr<TDownloadThread> m_thread;
    QString m_url;
    QString m_result;
    QByteArray m_body;
    QList<QByteArray> m_responseHeaders;
    bool m_succeeded = false;
    bool m_tracing = false;
    TDownloadOutcome m_outcome;
    QString m_headers;
    std::unique_ptr<QByteArray> m_headers_stream;
    QString m_file_name;
    QString m_file_field;
    QString m_caption;
};
