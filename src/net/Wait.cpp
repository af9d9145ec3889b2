/*
 * Runs one download job per start() and keeps its answer. The init methods choose the job type and
 * what goes with it, so they have to come before start(), which holds its caller until the job
 * ends while events are still dispatched. The job object exists only during the run.
 */
#include "Wait.h"

#include "net/Download.h"
#include "net/JobWait.h"
#include "net/Ps2Encoding.h"

#include <QEventLoop>
#include <QTimer>

TRequest::TRequest(const QString& caption, const QString& url, const QString& headers)
    : m_job_type(TDownloadThread::do_get_inet_text), m_url(url), m_headers(headers), m_caption(caption)
{}

TRequest::~TRequest() = default;

void TRequest::init_json_request(std::unique_ptr<QByteArray> body)
{
    m_job_type = TDownloadThread::do_get_inet_json_text;
    m_headers_stream = std::move(body);
}

void TRequest::init_file_request(const QString& fileName, const QString& fileField)
{
    m_job_type = TDownloadThread::do_send_file;
    m_file_name = fileName;
    m_file_field = fileField;
}

QString TRequest::job_headers() const
{
    // Goes by the current job type, so the same field text comes out encoded before
    // init_json_request() and unchanged after it.
    return m_job_type == TDownloadThread::do_get_inet_text ? Ps2::Encode(m_headers) : m_headers;
}

bool TRequest::in_progress() const
{
    return m_thread && m_thread->Threading;
}

void TRequest::start()
{
    if (m_thread)
        return; // already running: start() was re-entered from the events it processes
    m_thread = std::make_unique<TDownloadThread>(m_job_type);
    TDownloadThread* job = m_thread.get();
    job->SetURL(m_url);
    job->FileName = m_file_name;
    job->FileFieldName = m_file_field;
    if (m_headers_stream)
        job->SetHeadersStream(std::move(m_headers_stream));
    job->SetHeaders(job_headers());

    // Wait for the job while the main thread keeps dispatching events: the job's callback and
    // the caller's window need them.
    job->start();
    WaitForJob(*job);

    // Copied before the reset below destroys the job; until here the accessors still show the
    // previous run.
    m_result = job->StringDownloaded;
    m_body = job->ResponseBody;
    m_responseHeaders = job->ResponseHeaders;
    m_succeeded = job->ThreadResult;
    m_outcome = job->Outcome;
    m_tracing = job->TracingEnabled();
    m_thread.reset();
}
