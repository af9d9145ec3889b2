#include "Download.h"

#include "core/SettingsSchema.h"
#include "net/CurlTransport.h"
#include "net/FolderSource.h"
#include "net/JobWait.h"
#include "net/RequestEncoding.h"
#include "platform/DataPath.h"
#include "platform/NetworkInterfaces.h"
#include "platform/ThreadId.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMetaObject>
#include <QMutexLocker>
#include <QStringDecoder>
#include <QUrl>
#include <QWaitCondition>

namespace {

constexpr char UserAgent[] = "OrVi Online";
// "StreamMutex": one lock shared by all download threads. It guards the receive buffer of a
// file job against the progress display while the buffer is handed over or released.
QMutex& StreamMutex()
{
    static QMutex lock;
    return lock;
}

} // namespace

// A callback handed to the main thread. Whoever comes first runs it: the main thread's event
// loop, or the destructor of a thread object that is waiting for its job on the main thread.
struct TDownloadThread::CallbackHandoff
{
    explicit CallbackHandoff(TCallbackFunction f) : fn(std::move(f)) {}

    void RunOnce()
    {
        {
            QMutexLocker locker(&lock);
            if (claimed)
                return;
            claimed = true;
        }
        try {
            fn();
        } catch (...) {
            qWarning("TDownloadThread: the completion callback raised an exception");
        }
        QMutexLocker locker(&lock);
        finished = true;
        done.wakeAll();
    }

    void WaitFinished()
    {
        QMutexLocker locker(&lock);
        while (!finished)
            done.wait(&lock);
    }

    QMutex lock;
    QWaitCondition done;
    bool claimed = false;
    bool finished = false;
    TCallbackFunction fn;
};

TDownloadThread::TDownloadThread(int job_type, const TNetworkSettings& settings) : m_request(job_type)
{
    if (!settings.proxyHost.isEmpty())
        m_proxy = {settings.proxyHost, settings.proxyPort};
    m_proxyError = settings.proxyError;
    m_logAPI = settings.tracing;
    m_updatesServer = settings.serverAddress;
    m_curl = std::make_unique<TCurlTransport>(m_request, m_run, m_proxy, settings.caFile);
}

// Each job sees the settings file as it is now.
TDownloadThread::TDownloadThread(int job_type)
    : TDownloadThread(job_type, TNetworkSettings::Now(GetDataPath(false)))
{}

TDownloadThread::~TDownloadThread()
{
    if (isRunning()) {
        QCoreApplication* app = QCoreApplication::instance();
        const bool onMainThread = app && QThread::currentThread() == app->thread();
        if (!onMainThread) {
            wait();
        } else {
            // The job may be waiting for the main thread to run its callback; run it here.
            while (!wait(QDeadlineTimer(10))) {
                std::shared_ptr<CallbackHandoff> pending;
                {
                    QMutexLocker locker(&m_stateLock);
                    pending = m_pendingCallback;
                }
                if (pending)
                    pending->RunOnce();
            }
        }
    }
}

QStringList TDownloadThread::FieldsFromText(const QString& text)
{
    return RequestEncoding::FieldsFromText(text);
}

QByteArray TDownloadThread::FormBody(const QStringList& fields)
{
    return RequestEncoding::FormBody(fields);
}

QByteArray TDownloadThread::EncodedUrl(const QString& url)
{
    return RequestEncoding::EncodedUrl(url);
}

bool TDownloadThread::CheckConnection(const QString& serverAddress)
{
    // A folder needs no network; whether it is there shows when it is read.
    if (IsFolderAddress(serverAddress))
        return true;
    return NetworkAvailable(QUrl(serverAddress, QUrl::TolerantMode).host(), LocalInterfaceAddresses());
}

void TDownloadThread::TerminateDownload()
{
    QMutexLocker locker(&m_stateLock);
    if (!m_connected)
        return;
    m_run.cancelled = true;
    m_curl->Wake();
}

qint64 TDownloadThread::GetDownloadedSize() const
{
    QMutexLocker locker(&StreamMutex());
    return m_run.stream || m_run.file ? m_run.received.load() : 0;
}

void TDownloadThread::SetConnected(bool connected)
{
    QMutexLocker locker(&m_stateLock);
    m_connected = connected;
}

void TDownloadThread::run()
{
    // One step below normal. QThread's priorities need a real-time policy on Linux; the
    // nice value is what counts there.
    LowerCurrentThreadPriority();
    const int job = m_request.jobType;
    try {
        if (job == do_check_connection || (!m_request.url.isEmpty() && !RefusedBeforeSending()))
            IsFolderAddress(m_request.url) && job != do_check_connection ? RunFromFolder() : RunJob();
    } catch (...) {
        // Whatever went wrong, the job ends normally with a failure.
        ThreadResult = false;
    }
    if (m_run.cancelled) {
        ThreadResult = false;
    } else {
        try {
            CallCallback();
        } catch (...) {
        }
    }
    Threading = false;
    NotifyJobEnded();
}

bool TDownloadThread::RefusedBeforeSending()
{
    const int job = m_request.jobType;
    if (job < do_get_inet_text || job > do_send_stream_data)
        return false;
    const QString& url = m_request.url;
    QString reason = m_curl->SetupError();
    bool refused = false;
    // The update server is only ever spoken to over HTTPS with a verified peer; a folder on this
    // machine is only read from.
    if (IsFolderAddress(url)) {
        if (job != do_get_inet_text && job != do_get_inet_file)
            reason = OutcomeText::FolderIsReadOnly(url);
    } else if (QUrl(url, QUrl::TolerantMode).scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) !=
               0) {
        reason = OutcomeText::OnlyHttps(url);
    } else if (!m_proxyError.isEmpty()) {
        // A proxy that is switched on is never bypassed: without a usable one nothing is sent.
        reason = m_proxyError;
        refused = true;
    }
    if (reason.isEmpty())
        return false;
    Outcome = TDownloadOutcome();
    Outcome.url = url;
    Outcome.transferError = reason;
    Outcome.refused = refused;
    ThreadResult = false;
    if (m_logAPI)
        WriteTraceLine(QStringLiteral("FAILED - refused: ") + Outcome.TraceText());
    return true;
}

void TDownloadThread::RunJob()
{
    switch (m_request.jobType) {
    case do_check_connection:
        RunCheckConnection();
        break;
    case do_get_inet_text:
        RunGetText();
        break;
    case do_get_inet_json_text:
        RunGetJsonText();
        break;
    case do_get_inet_file:
        RunGetFile();
        break;
    case do_send_file:
        RunSendFile();
        break;
    case do_send_stream_data:
        RunSendStreamData();
        break;
    default:
        break;
    }
}

void TDownloadThread::CallCallback()
{
    if (!m_callback)
        return;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        // No main thread to hand it to.
        CallbackHandoff(m_callback).RunOnce();
        return;
    }
    auto handoff = std::make_shared<CallbackHandoff>(m_callback);
    {
        QMutexLocker locker(&m_stateLock);
        m_pendingCallback = handoff;
    }
    QMetaObject::invokeMethod(
        app, [handoff] { handoff->RunOnce(); }, Qt::QueuedConnection);
    handoff->WaitFinished();
    QMutexLocker locker(&m_stateLock);
    m_pendingCallback.reset();
}

void TDownloadThread::RunCheckConnection()
{
    ThreadResult = CheckConnection(m_request.url.isEmpty() ? m_updatesServer : m_request.url);
}

void TDownloadThread::TraceFailure(const TAttemptResult& attempt, const QString& label) const
{
    if (m_logAPI)
        TraceError({attempt.httpCode, attempt.statusText}, label);
}

void TDownloadThread::TraceFailed(const QString& label) const
{
    if (m_logAPI)
        WriteTraceLine(QStringLiteral("FAILED - ") + label + QStringLiteral(": ") + Outcome.TraceText());
}

QString TDownloadThread::KeepTextAnswer()
{
    ResponseBody = m_curl->TakeText();
    ResponseHeaders = m_curl->HeaderLines();
    StringDownloaded = m_curl->DecodedText(ResponseBody);
    return StringDownloaded;
}

void TDownloadThread::RetryLoop(const QString& label, const QStringList* fields,
                                const std::function<void()>& prepare,
                                const std::function<QString()>& onSuccess)
{
    const bool post = m_request.jobType == do_get_inet_json_text ? m_request.jsonBody != nullptr
                                                                 : fields && !fields->isEmpty();
    const QString method = post ? QStringLiteral("POST") : QStringLiteral("GET");
    SetConnected(true);
    m_curl->StartJob(std::chrono::steady_clock::now());
    TRetryPolicy& policy = m_curl->Policy();
    for (int attempt = 1;; ++attempt) {
        TRetryPolicy::Failure failure;
        failure.resumable = m_run.file != nullptr;
        failure.heldBefore = m_run.file ? m_run.file->Size() : 0;
        prepare();
        if (m_logAPI)
            TraceRequest(m_proxy, label, method, fields, m_request.url);
        TAttemptResult result;
        // A conditional request's "not modified" is an answer too: the caller keeps its copy.
        const bool done = m_curl->Perform(result) || (m_request.Conditional() && result.httpCode == 304 &&
                                                      result.errorText.isEmpty() && !m_run.cancelled);
        Outcome = OutcomeOf(m_request.url, attempt, result);
        if (done) {
            const QString response = onSuccess();
            if (m_logAPI)
                TraceResponse(label, method, response);
            ThreadResult = !m_run.cancelled;
            break;
        }
        TraceFailure(result, label);
        ThreadResult = false;
        failure.outcome = Outcome;
        failure.cancelled = m_run.cancelled;
        failure.localFailure = m_run.localFailure;
        failure.heldAfter = m_run.file ? m_run.file->Size() : 0;
        if (policy.AfterFailure(failure, std::chrono::steady_clock::now()) == TRetryPolicy::Next::GiveUp)
            break;
    }
    if (!ThreadResult)
        TraceFailed(label);
    SetConnected(false);
}

void TDownloadThread::RunGetText()
{
    if (!m_curl->Valid())
        return;
    const QStringList fields = RequestEncoding::FieldsFromText(m_request.fields);
    const QByteArray body = RequestEncoding::FormBody(fields);
    const QList<QByteArray> headers =
        RequestEncoding::ConditionalHeaders(m_request.ifNoneMatch, m_request.ifModifiedSince);
    RetryLoop(
        QStringLiteral("do_get_inet_text"), &fields,
        [&] {
            m_curl->ClearText();
            m_curl->Prepare(fields.isEmpty() ? nullptr : &body, headers, UserAgent);
        },
        [&] { return KeepTextAnswer(); });
}

void TDownloadThread::RunGetJsonText()
{
    if (!m_curl->Valid())
        return;
    const QList<QByteArray> headers = RequestEncoding::JsonHeaders();
    RetryLoop(
        QStringLiteral("do_get_inet_json_text"), nullptr,
        [&] {
            m_curl->ClearText();
            m_curl->Prepare(m_request.jsonBody.get(), headers, UserAgent);
        },
        [&] { return KeepTextAnswer(); });
}

void TDownloadThread::RunGetFile()
{
    if (!m_curl->Valid())
        return;
    const QStringList fields = RequestEncoding::FieldsFromText(m_request.fields);
    const QByteArray body = RequestEncoding::FormBody(fields);
    if (!m_request.targetFile.isEmpty())
        return RunGetFileToTarget(fields, body);
    {
        QMutexLocker locker(&StreamMutex());
        m_run.stream = std::make_unique<TByteStream>();
        m_run.received = 0;
    }
    RetryLoop(
        QStringLiteral("do_get_inet_file"), &fields,
        [&] {
            // Every attempt starts from an empty buffer: left-overs of a broken attempt would
            // only make the file fail its size or digest check.
            m_run.stream->ClearData();
            m_run.received = 0;
            m_curl->Prepare(fields.isEmpty() ? nullptr : &body, {}, UserAgent);
        },
        [] { return QString(); });
    QMutexLocker locker(&StreamMutex());
    // The receive buffer becomes the result itself: no second copy of a large file.
    if (ThreadResult)
        FileStream = std::move(m_run.stream);
    m_run.stream.reset();
    m_run.received = 0;
}

void TDownloadThread::RunGetFileToTarget(const QStringList& fields, const QByteArray& body)
{
    const QString label = QStringLiteral("do_get_inet_file");
    {
        QMutexLocker locker(&StreamMutex());
        m_run.file = std::make_unique<TFileSink>();
    }
    TFileSink& file = *m_run.file;
    if (!file.Open(m_request.targetFile)) {
        m_run.localFailure = true;
        Outcome.url = m_request.url;
        Outcome.localError = file.ErrorText();
        TraceFailed(label);
        FinishTargetFile(file, false, m_request.syncTarget, false);
    } else {
        m_run.received = file.Size();
        RetryLoop(
            label, &fields,
            [&] {
                // Ask for the rest of what we hold; an unusable answer empties the file first.
                file.BeginAttempt();
                m_curl->Prepare(fields.isEmpty() ? nullptr : &body, {}, UserAgent);
            },
            [] { return QString(); });
        // A failed job leaves its file only when a later job can continue it: not after an
        // answer too large for it, whether that showed in its length or in its bytes.
        const bool resumable = !m_run.localFailure && !Outcome.tooLarge && file.Size() > 0;
        if (!FinishTargetFile(file, ThreadResult, m_request.syncTarget, resumable) && ThreadResult) {
            m_run.localFailure = true;
            ThreadResult = false;
        }
    }
    QMutexLocker locker(&StreamMutex());
    m_run.file.reset();
    m_run.received = 0;
}

bool TDownloadThread::FinishTargetFile(TFileSink& file, bool success, bool sync, bool keepFailed)
{
    // On the job's own thread, so that the next files arrive meanwhile. A caller that syncs
    // the file itself later only has the disk start on it now.
    bool written = true;
    if (success && !(sync ? file.Sync() : file.StartWriteback())) {
        success = false;
        written = false;
        Outcome.localError = file.ErrorText();
    }
    if (success) {
        FileSize = file.Size();
        FileDigest = file.Digest();
        FileSha256 = file.Sha256();
    }
    file.Close(success || (keepFailed && written));
    return success;
}

void TDownloadThread::RunSendFile()
{
    StreamData = std::make_unique<TMultipartFormData>();
    StreamData->AddFormField(QStringLiteral("submit"), QStringLiteral("Send"));
    if (StreamData->AddFile(FileFieldName, FileName, QStringLiteral("multipart/form-data")))
        RunSendStreamData();
    else
        ThreadResult = false;
    StreamData.reset();
}

void TDownloadThread::RunSendStreamData()
{
    if (!m_curl->Valid() || !StreamData) {
        ThreadResult = false;
        return;
    }
    const QString label = QStringLiteral("do_send_stream_data");
    const QString contentType = StreamData->RequestContentType();
    const QByteArray body = StreamData->Body();
    SetConnected(true);
    m_curl->ClearText();
    m_curl->StartJob(std::chrono::steady_clock::now());
    m_curl->Prepare(&body, RequestEncoding::UploadHeaders(contentType), nullptr);
    if (m_logAPI)
        TraceRequest(m_proxy, label, QStringLiteral("POST"), nullptr,
                     m_request.url + QLatin1Char(' ') + contentType + QStringLiteral(", bytes: ") +
                         QString::number(body.size()));
    TAttemptResult result;
    const bool sent = m_curl->Perform(result);
    Outcome = OutcomeOf(m_request.url, 1, result);
    if (sent) {
        ResponseStream = m_curl->TakeText();
        StringDownloaded = RequestEncoding::AnsiDecoded(ResponseStream);
        ThreadResult = !m_run.cancelled;
        if (m_logAPI)
            TraceResponse(label, QStringLiteral("POST"), StringDownloaded);
    } else {
        TraceFailure(result, label);
        ThreadResult = false;
    }
    m_curl->Release();
    SetConnected(false);
}

void TDownloadThread::RunFromFolder()
{
    const QString label = m_request.jobType == do_get_inet_text ? QStringLiteral("do_get_inet_text")
                                                                : QStringLiteral("do_get_inet_file");
    TFolderTransport folder(m_request, m_run.cancelled);
    const auto failed = [&] {
        Outcome = OutcomeOf(m_request.url, 1, folder.Result());
        ThreadResult = false;
        TraceFailed(label);
    };
    const QString path = folder.Path();
    if (path.isEmpty())
        return failed();
    if (m_logAPI)
        WriteTraceLine(label + QStringLiteral(": reading ") + path);
    if (!folder.OpenSource())
        return failed();
    SetConnected(true);
    if (!folder.OpenTarget()) {
        Outcome = OutcomeOf(m_request.url, 1, folder.Result());
        ThreadResult = false;
        SetConnected(false);
        return;
    }
    CopyFromFolder(folder, label);
}

void TDownloadThread::CopyFromFolder(TFolderTransport& folder, const QString& label)
{
    bool ok = folder.Copy();
    Outcome = OutcomeOf(m_request.url, 1, folder.Result());
    if (TFileSink* target = folder.Target()) {
        // Nothing to resume from a folder: a failed copy leaves no file.
        ok = FinishTargetFile(*target, ok, true, false);
    } else if (ok && m_request.FileJob()) {
        FileStream = folder.TakeStream();
    } else if (ok) {
        ResponseBody = folder.TakeText();
        StringDownloaded = QStringDecoder(QStringConverter::Utf8).decode(ResponseBody);
    }
    SetConnected(false);
    if (!ok) {
        ThreadResult = false;
        TraceFailed(label);
        return;
    }
    ThreadResult = !m_run.cancelled;
    if (m_logAPI)
        WriteTraceLine(
            label + QStringLiteral(": read %1 bytes").arg(folder.Target() ? FileSize : folder.SourceSize()));
}
