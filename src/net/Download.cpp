#include "Download.h"

#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "core/SettingsSchema.h"
#include "net/FolderSource.h"
#include "net/JobWait.h"
#include "net/TransferEngine.h"
#include "platform/AnsiCodePage.h"
#include "platform/AtomicFile.h"
#include "platform/DataPath.h"
#include "platform/NetworkInterfaces.h"
#include "platform/ThreadId.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QMetaObject>
#include <QMutexLocker>
#include <QStringDecoder>
#include <QUrl>
#include <QWaitCondition>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char UserAgent[] = "OrVi Online";
constexpr qint64 ProgressWorthARetry = 1024 * 1024;
// A CA file is a handful of certificates; anything larger is not one.
constexpr qint64 MaxCaFileSize = 1024 * 1024;
// Fewer, larger writes to the target file.
constexpr long ReceiveBufferSize = 512 * 1024;
// "StreamMutex": one lock shared by all download threads. It guards the receive buffer of a
// file job against the progress display while the buffer is handed over or released.
QMutex& StreamMutex()
{
    static QMutex lock;
    return lock;
}

// Adds the certificates of the extra CA file to the store libcurl has already filled from the
// system, so that both are trusted.
CURLcode AddExtraCertificates(CURL*, void* sslctx, void* userptr)
{
    const auto* pem = static_cast<const QByteArray*>(userptr);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    BIO* bio = BIO_new_mem_buf(pem->constData(), int(pem->size()));
    if (!bio || !store) {
        BIO_free(bio);
        return CURLE_OK;
    }
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert); // a duplicate is harmless
        X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();
    return CURLE_OK;
}

// Reads the extra CA file of the settings. Only a regular file of sane size is read, and it is
// opened without blocking: a FIFO or a device named there must not hang or exhaust the launcher.
// The reason when the file cannot be used, else empty.
QString ReadCaFile(const QString& path, QByteArray& pem)
{
    const QString prefix = QStringLiteral("UPDATES_SERVER_CA_FILE %1: ").arg(path);
    TSystemResult<QByteArray> read = ReadRegularFile(path, MaxCaFileSize);
    pem = read ? std::move(read).value() : QByteArray();
    if (read)
        return QString();
    if (read.kind() == std::errc::invalid_argument)
        return prefix + QStringLiteral("not a regular file");
    if (read.kind() == std::errc::file_too_large)
        return prefix + QStringLiteral("larger than %1 bytes").arg(MaxCaFileSize);
    return prefix + read.error().message;
}

QString CharsetOf(const char* contentType)
{
    if (!contentType)
        return QString();
    const QStringList params = QString::fromLatin1(contentType).split(QLatin1Char(';'));
    for (qsizetype i = 1; i < params.size(); ++i) {
        const QString p = params[i].trimmed();
        if (p.startsWith(QLatin1String("charset="), Qt::CaseInsensitive)) {
            QString value = p.mid(8).trimmed();
            if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
                value = value.mid(1, value.size() - 2);
            return value;
        }
    }
    return QString();
}

} // namespace

// The easy handle of one thread object; the transfer engine runs it.
class TDownloadThread::CurlHandles
{
public:
    CurlHandles() : easy(curl_easy_init()) {}
    ~CurlHandles()
    {
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
    }
    CurlHandles(const CurlHandles&) = delete;
    CurlHandles& operator=(const CurlHandles&) = delete;

    bool valid() const { return easy != nullptr; }
    void setHeaders(const QList<QByteArray>& lines)
    {
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(headers);
        headers = nullptr;
        for (const QByteArray& line : lines)
            headers = curl_slist_append(headers, line.constData());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    }

    CURL* easy;
    curl_slist* headers = nullptr;
    char error[CURL_ERROR_SIZE] = {};
};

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

struct TDownloadThread::Attempt
{
    CURLcode result = CURLE_OK;
    long httpCode = 0;
    QString statusText;
    QString errorText;
};

// Between the engine's thread, which receives, and the job's thread, which writes the file and
// hashes it: while one file's bytes are written, the next ones arrive.
struct TDownloadThread::Link : TTransferEngine::Transfer
{
    explicit Link(TDownloadThread& owner) : job(owner) {}

    CURLcode Check(std::chrono::steady_clock::time_point now) override
    {
        return CURLcode(job.CheckTransfer(now));
    }
    bool WantsResume() override
    {
        std::lock_guard<std::mutex> locker(lock);
        if (!paused || queued > job.m_limits.receiveQueueBytes / 2)
            return false;
        paused = false;
        return true;
    }
    void Finished(CURLcode code) override
    {
        std::lock_guard<std::mutex> locker(lock);
        result = code;
        done = true;
        changed.notify_all();
    }

    TDownloadThread& job;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<QByteArray> chunks;
    // Bytes taken from the engine and not yet written.
    qint64 queued = 0;
    bool paused = false;
    bool done = false;
    CURLcode result = CURLE_OK;
};

TDownloadOutcome::Kind TDownloadOutcome::kind() const
{
    if (tooLarge)
        return Kind::TooLarge;
    if (!localError.isEmpty())
        return Kind::LocalStorage;
    if (untrustedPeer)
        return Kind::UntrustedPeer;
    if (refused)
        return Kind::Refused;
    if (httpStatus >= 400)
        return Kind::HttpStatus;
    if (!transferError.isEmpty())
        return Kind::Transfer;
    return Kind::None;
}

QString TDownloadOutcome::Details() const
{
    QStringList lines;
    if (!url.isEmpty())
        lines << QStringLiteral("Адрес: ") + url;
    if (httpStatus != 0)
        lines << QStringLiteral("Ответ сервера: HTTP %1 %2").arg(httpStatus).arg(statusText).trimmed();
    if (!transferError.isEmpty())
        lines << QStringLiteral("Ошибка передачи: ") + transferError;
    if (!localError.isEmpty())
        lines << QStringLiteral("Ошибка записи: ") + localError;
    if (attempts > 0)
        lines << QStringLiteral("Попыток: %1").arg(attempts);
    return lines.join(QLatin1Char('\n'));
}

QString TDownloadOutcome::TraceText() const
{
    QString text =
        QStringLiteral("url: %1; attempts: %2; http status: %3").arg(url).arg(attempts).arg(httpStatus);
    if (!statusText.isEmpty())
        text += QLatin1Char(' ') + statusText;
    if (!transferError.isEmpty())
        text += QStringLiteral("; transfer error: ") + transferError;
    if (!localError.isEmpty())
        text += QStringLiteral("; local error: ") + localError;
    return text;
}

struct TransferCallbacks
{
    static size_t Write(char* data, size_t size, size_t count, void* self)
    {
        const size_t bytes = size * count;
        auto* job = static_cast<TDownloadThread*>(self);
        job->m_attempt.pauseAsked = false;
        if (job->AcceptBytes(data, qint64(bytes)))
            return bytes;
        // Anything but the full count (or a pause) makes libcurl fail the transfer.
        return job->m_attempt.pauseAsked ? CURL_WRITEFUNC_PAUSE : 0;
    }

    static size_t Header(char* data, size_t size, size_t count, void* self)
    {
        const size_t bytes = size * count;
        // Anything but the full count makes libcurl fail the transfer.
        return static_cast<TDownloadThread*>(self)->AcceptHeaderLine(
                   QByteArray(data, qsizetype(bytes)).trimmed())
                   ? bytes
                   : 0;
    }

    static int Progress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow)
    {
        // Non-zero aborts the transfer.
        return static_cast<TDownloadThread*>(self)->KeepGoing(qint64(dlnow) + qint64(ulnow)) ? 0 : 1;
    }
};

TDownloadThread::TDownloadThread(int job_type) : m_job_type(job_type), m_link(std::make_unique<Link>(*this))
{
    // Each job sees the settings file as it is now.
    const TNetworkSettings net = TNetworkSettings::Now(GetDataPath(false));
    if (!net.proxyHost.isEmpty())
        m_proxy = {net.proxyHost, net.proxyPort};
    m_proxyError = net.proxyError;
    m_logAPI = net.tracing;
    m_updatesServer = net.serverAddress;
    if (!net.caFile.isEmpty())
        m_setupError = ReadCaFile(net.caFile, m_extraCaPem);

    // Jobs of the same trust setting share connections, TLS sessions and name lookups; a job
    // never reuses what was set up under other trust settings.
    m_engine = &TTransferEngine::For(m_extraCaPem + '\n' + m_proxy.host.toUtf8() + ':' +
                                     QByteArray::number(m_proxy.port));
    m_http = std::make_unique<CurlHandles>();
    if (!m_http->valid()) {
        m_http.reset();
        return;
    }
    CURL* h = m_http->easy;
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // HTTP/2 where the server offers it, with the transfers to one server as streams of one
    // connection; HTTP/1.1 with kept-open connections otherwise.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION,
                     long(CURL_SSLVERSION_TLSv1_2) | long(CURL_SSLVERSION_MAX_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_extraCaPem.isEmpty()) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &AddExtraCertificates);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &m_extraCaPem);
    }
    // Error statuses end the transfer before their body arrives.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    // The settings decide; proxy variables of the environment do not.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    if (m_proxy.port != 0) {
        curl_easy_setopt(h, CURLOPT_PROXY, m_proxy.host.toUtf8().constData());
        curl_easy_setopt(h, CURLOPT_PROXYPORT, long(m_proxy.port));
    } else {
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &TransferCallbacks::Write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &TransferCallbacks::Header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &TransferCallbacks::Progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, m_http->error);
    if (CURLSH* share = m_engine->Share())
        curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, ReceiveBufferSize);
}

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
    return text.split(QLatin1Char('&'), Qt::SkipEmptyParts);
}

QByteArray TDownloadThread::FormBody(const QStringList& fields)
{
    QByteArray body;
    for (const QString& field : fields) {
        if (!body.isEmpty())
            body += '&';
        const qsizetype eq = field.indexOf(QLatin1Char('='));
        if (eq < 0) {
            body += QUrl::toPercentEncoding(field);
        } else {
            body +=
                QUrl::toPercentEncoding(field.left(eq)) + '=' + QUrl::toPercentEncoding(field.mid(eq + 1));
        }
    }
    return body;
}

QByteArray TDownloadThread::EncodedUrl(const QString& url)
{
    QString text = url;
    qsizetype end = text.size();
    for (QChar c : {QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = text.indexOf(c);
        if (at >= 0)
            end = std::min(end, at);
    }
    for (qsizetype i = 0; i < end; ++i) {
        if (text[i] == QLatin1Char('\\'))
            text[i] = QLatin1Char('/');
    }
    const QUrl parsed(text, QUrl::TolerantMode);
    // An address QUrl cannot make sense of goes out as it is; libcurl then refuses it.
    return parsed.isValid() ? parsed.toEncoded() : text.toUtf8();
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
    m_wasTerminated = true;
    m_engine->Wake();
}

qint64 TDownloadThread::GetDownloadedSize() const
{
    QMutexLocker locker(&StreamMutex());
    return m_stream || m_file ? m_received.load() : 0;
}

void TDownloadThread::run()
{
    // One step below normal. QThread's priorities need a real-time policy on Linux; the
    // nice value is what counts there.
    LowerCurrentThreadPriority();
    try {
        if (m_job_type == do_check_connection || (!m_url.isEmpty() && !RefusedBeforeSending()))
            IsFolderAddress(m_url) && m_job_type != do_check_connection ? RunFromFolder() : RunJob();
    } catch (...) {
        // Whatever went wrong, the job ends normally with a failure.
        ThreadResult = false;
    }
    if (m_wasTerminated) {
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
    if (m_job_type < do_get_inet_text || m_job_type > do_send_stream_data)
        return false;
    QString reason = m_setupError;
    bool refused = false;
    // The update server is only ever spoken to over HTTPS with a verified peer; a folder on this
    // machine is only read from.
    if (IsFolderAddress(m_url)) {
        if (m_job_type != do_get_inet_text && m_job_type != do_get_inet_file)
            reason = QStringLiteral("a folder address can only be read from: ") + m_url;
    } else if (QUrl(m_url, QUrl::TolerantMode)
                   .scheme()
                   .compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) {
        reason = QStringLiteral("only https addresses are allowed: ") + m_url;
    } else if (!m_proxyError.isEmpty()) {
        // A proxy that is switched on is never bypassed: without a usable one nothing is sent.
        reason = m_proxyError;
        refused = true;
    }
    if (reason.isEmpty())
        return false;
    Outcome = TDownloadOutcome();
    Outcome.url = m_url;
    Outcome.transferError = reason;
    Outcome.refused = refused;
    ThreadResult = false;
    if (m_logAPI)
        WriteTraceLine(QStringLiteral("FAILED - refused: ") + Outcome.TraceText());
    return true;
}

void TDownloadThread::RunJob()
{
    switch (m_job_type) {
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
    ThreadResult = CheckConnection(m_url.isEmpty() ? m_updatesServer : m_url);
}

void TDownloadThread::PrepareRequest(const QByteArray* postBody, const QList<QByteArray>& headers,
                                     const char* userAgent)
{
    CURL* h = m_http->easy;
    const QByteArray url = EncodedUrl(m_url);
    curl_easy_setopt(h, CURLOPT_URL, url.constData());
    // Jobs start on HTTPS only, and a redirect may only lead to HTTPS.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, long(m_limits.maxRedirects));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(m_limits.connectTimeoutMs));
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent);
    QList<QByteArray> lines = headers;
    if (postBody) {
        // No "100 Continue" round trip before the body.
        lines.append("Expect:");
        m_postBody = *postBody;
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(m_postBody.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, m_postBody.constData());
    } else {
        m_postBody.clear();
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    m_http->setHeaders(lines);
    const qint64 limit = m_job_type == do_get_inet_file ? FileSizeLimit() : m_limits.maxTextSize;
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(limit));
    const bool toFile = m_file != nullptr;
    // The file job judges statuses itself: a 416 answer still tells the file's size.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, toFile ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT,
                     m_job_type == do_get_inet_file ? long(m_limits.lowSpeedBytesPerSecond) : 0L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     m_job_type == do_get_inet_file ? long(m_limits.lowSpeedWindowSeconds) : 0L);
    // Ranges only make sense on bytes exactly as stored.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(h, CURLOPT_RANGE, nullptr);
    if (toFile && m_file->RangeFrom() > 0) {
        const QByteArray range = QByteArray::number(m_file->RangeFrom()) + '-';
        curl_easy_setopt(h, CURLOPT_RANGE, range.constData());
        if (!m_file->Validator().isEmpty()) {
            lines.append("If-Range: " + m_file->Validator());
            m_http->setHeaders(lines);
        }
    }
}

int TDownloadThread::WaitForTransfer()
{
    Link& link = *m_link;
    {
        std::lock_guard<std::mutex> locker(link.lock);
        link.chunks.clear();
        link.queued = 0;
        link.paused = false;
        link.done = false;
    }
    if (!m_engine->Start(m_http->easy, &link))
        return CURLE_FAILED_INIT;
    std::unique_lock<std::mutex> locker(link.lock);
    for (;;) {
        link.changed.wait(locker, [&] { return link.done || !link.chunks.empty(); });
        if (link.chunks.empty())
            return link.result;
        // The chunk counts as queued until it is written: the bound covers it too.
        const QByteArray chunk = std::move(link.chunks.front());
        link.chunks.pop_front();
        locker.unlock();
        if (!m_localFailure && m_file) {
            if (m_file->Append(chunk))
                m_received = m_file->Size();
            else
                m_localFailure = true;
        }
        locker.lock();
        link.queued -= chunk.size();
        if (link.paused && link.queued <= m_limits.receiveQueueBytes / 2)
            m_engine->Wake();
    }
}

int TDownloadThread::CheckTransfer(std::chrono::steady_clock::time_point now)
{
    if (m_wasTerminated)
        return CURLE_ABORTED_BY_CALLBACK;
    if (m_localFailure)
        return CURLE_WRITE_ERROR;
    if (now - m_attempt.lastActivity > std::chrono::milliseconds(m_limits.stallTimeoutMs)) {
        m_attempt.transferNote = QStringLiteral("no data for %1 ms").arg(m_limits.stallTimeoutMs);
        return CURLE_OPERATION_TIMEDOUT;
    }
    if (m_job_type != do_get_inet_file &&
        now - m_jobStarted > std::chrono::milliseconds(m_limits.textDeadlineMs)) {
        m_attempt.transferNote =
            QStringLiteral("the answer took longer than %1 ms").arg(m_limits.textDeadlineMs);
        return CURLE_OPERATION_TIMEDOUT;
    }
    return CURLE_OK;
}

qint64 TDownloadThread::FileSizeLimit() const
{
    return m_maxFileSize > 0 ? std::min(m_maxFileSize, m_limits.maxFileSize) : m_limits.maxFileSize;
}

bool TDownloadThread::Perform(Attempt& attempt)
{
    if (!m_http) {
        attempt.result = CURLE_FAILED_INIT;
        return false;
    }
    m_attempt = AttemptState();
    m_attempt.lastActivity = std::chrono::steady_clock::now();
    m_attempt.sinkSize = m_file ? m_file->Size() : 0;
    m_http->error[0] = 0;

    CURLcode result = CURLcode(WaitForTransfer());
    // Bytes that came before the answer proved too large are not worth resuming.
    if (m_file && m_attempt.overflow && !m_file->Discard())
        m_localFailure = true;

    attempt.result = result;
    curl_easy_getinfo(m_http->easy, CURLINFO_RESPONSE_CODE, &attempt.httpCode);
    if (attempt.httpCode != 0) {
        // "HTTP/1.1 404 Not Found": the text after the code.
        const QList<QByteArray> parts = m_attempt.statusLine.split(' ');
        if (parts.size() > 2)
            attempt.statusText =
                QString::fromLatin1(m_attempt.statusLine.mid(parts[0].size() + parts[1].size() + 2));
    }
    if (result == CURLE_OK && m_file && !m_attempt.bodyStarted && attempt.httpCode >= 200 &&
        attempt.httpCode < 300 && !BeginFileBody())
        result = CURLE_WRITE_ERROR;
    // A range past the end of a file we already hold whole: nothing was missing.
    if (m_file && attempt.httpCode == 416) {
        bool failed = false;
        m_attempt.alreadyComplete = m_file->RangeNotSatisfiable(m_attempt.contentRange, failed);
        if (failed)
            m_localFailure = true;
    }
    // An answer that ended cleanly but short of the size the caller knows was cut on the way
    // (a connection closed early, with no length to tell): the next attempt asks for the rest.
    const bool answered = result == CURLE_OK && attempt.httpCode >= 200 && attempt.httpCode < 300;
    if (m_file && m_expectedFileSize >= 0 && !m_localFailure && !m_attempt.overflow &&
        (answered || m_attempt.alreadyComplete) && m_file->Size() < m_expectedFileSize) {
        m_attempt.transferNote = QStringLiteral("the transfer ended after %1 of %2 bytes")
                                     .arg(m_file->Size())
                                     .arg(m_expectedFileSize);
        m_attempt.alreadyComplete = false;
        result = CURLE_PARTIAL_FILE;
    }
    if (!m_attempt.transferNote.isEmpty())
        attempt.errorText = m_attempt.transferNote;
    else if (m_localFailure && m_file)
        attempt.errorText = m_file->ErrorText();
    else if (m_attempt.overflow)
        attempt.errorText = QStringLiteral("the answer is larger than allowed");
    else if (m_attempt.insecureRedirect)
        attempt.errorText = QStringLiteral("redirect from https to http refused");
    else if (m_wasTerminated)
        attempt.errorText = QStringLiteral("cancelled");
    else if (m_http->error[0])
        attempt.errorText = QString::fromLocal8Bit(m_http->error);
    else if (result != CURLE_OK)
        attempt.errorText = QStringLiteral("transfer failed (%1)").arg(int(result));
    if (m_attempt.alreadyComplete && !m_wasTerminated && !m_localFailure)
        return true;
    return result == CURLE_OK && !m_attempt.overflow && !m_attempt.insecureRedirect &&
           attempt.httpCode >= 200 && attempt.httpCode < 300 && !m_wasTerminated && !m_localFailure;
}

void TDownloadThread::RecordOutcome(const Attempt& attempt, int attempts)
{
    Outcome.url = m_url;
    Outcome.attempts = attempts;
    Outcome.httpStatus = int(attempt.httpCode);
    Outcome.statusText = attempt.statusText;
    Outcome.transferError.clear();
    Outcome.localError.clear();
    Outcome.tooLarge = m_attempt.overflow || attempt.result == CURLE_FILESIZE_EXCEEDED;
    Outcome.untrustedPeer = attempt.result == CURLE_PEER_FAILED_VERIFICATION;
    Outcome.refused = m_attempt.insecureRedirect;
    if (m_localFailure && m_file)
        Outcome.localError = m_file->ErrorText();
    else
        Outcome.transferError = attempt.errorText;
}

void TDownloadThread::TraceFailure(const Attempt& attempt, const QString& label) const
{
    if (m_logAPI)
        TraceError({int(attempt.httpCode), attempt.statusText}, label);
}

QString TDownloadThread::KeepTextAnswer()
{
    ResponseBody = std::exchange(m_text, {});
    ResponseHeaders = m_attempt.headerLines;
    StringDownloaded = DecodedText(ResponseBody);
    return StringDownloaded;
}

QString TDownloadThread::DecodedText(const QByteArray& bytes) const
{
    const char* contentType = nullptr;
    if (m_http)
        curl_easy_getinfo(m_http->easy, CURLINFO_CONTENT_TYPE, &contentType);
    const QString charset = CharsetOf(contentType);
    // Without a declared (or known) character set the answer is taken as UTF-8.
    QStringDecoder decoder(charset.isEmpty() ? "UTF-8" : charset.toLatin1().constData());
    if (!decoder.isValid())
        decoder = QStringDecoder(QStringConverter::Utf8);
    return decoder.decode(bytes);
}

void TDownloadThread::RetryLoop(const QString& label, const QStringList* fields,
                                const std::function<void()>& prepare,
                                const std::function<QString()>& onSuccess)
{
    const bool post =
        m_job_type == do_get_inet_json_text ? m_headersStream != nullptr : fields && !fields->isEmpty();
    const QString method = post ? QStringLiteral("POST") : QStringLiteral("GET");
    {
        QMutexLocker locker(&m_stateLock);
        m_connected = true;
    }
    // A file attempt that moved the file forward by a good piece before it broke does not use up
    // a retry: a connection that keeps dropping still gets a large file through, a piece at a
    // time, and the file's size bounds how often that can happen.
    int counted = 0;
    m_jobStarted = std::chrono::steady_clock::now();
    const auto deadline = m_jobStarted + std::chrono::milliseconds(m_limits.textDeadlineMs);
    for (int attempt = 1; counted < MaxAttempts; ++attempt) {
        const qint64 sizeBefore = m_file ? m_file->Size() : 0;
        prepare();
        if (m_logAPI)
            TraceRequest(m_proxy, label, method, fields, m_url);
        Attempt outcome;
        const bool done = Perform(outcome);
        RecordOutcome(outcome, attempt);
        if (done) {
            const QString response = onSuccess();
            if (m_logAPI)
                TraceResponse(label, method, response);
            ThreadResult = !m_wasTerminated;
            break;
        }
        TraceFailure(outcome, label);
        ThreadResult = false;
        // A file that cannot be written will not be written by trying again, nor will a
        // certificate become trusted, and a text answer gets no time beyond its deadline.
        if (m_wasTerminated || m_localFailure || Outcome.untrustedPeer || Outcome.refused ||
            (m_giveUpWhenNotFound && Outcome.notFound()) ||
            (m_job_type != do_get_inet_file && std::chrono::steady_clock::now() >= deadline))
            break;
        if (!m_file || m_file->Size() - sizeBefore < ProgressWorthARetry)
            ++counted;
    }
    if (!ThreadResult && m_logAPI)
        WriteTraceLine(QStringLiteral("FAILED - ") + label + QStringLiteral(": ") + Outcome.TraceText());
    QMutexLocker locker(&m_stateLock);
    m_connected = false;
}

void TDownloadThread::RunGetText()
{
    if (!m_http)
        return;
    const QStringList fields = FieldsFromText(m_headers);
    const QByteArray body = FormBody(fields);
    RetryLoop(
        QStringLiteral("do_get_inet_text"), &fields,
        [&] {
            m_text.clear();
            PrepareRequest(fields.isEmpty() ? nullptr : &body, {}, UserAgent);
        },
        [&] { return KeepTextAnswer(); });
}

void TDownloadThread::RunGetJsonText()
{
    if (!m_http)
        return;
    const QList<QByteArray> headers{"Content-Type: application/json", "Accept: application/json"};
    RetryLoop(
        QStringLiteral("do_get_inet_json_text"), nullptr,
        [&] {
            m_text.clear();
            PrepareRequest(m_headersStream.get(), headers, UserAgent);
        },
        [&] { return KeepTextAnswer(); });
}

void TDownloadThread::RunGetFile()
{
    if (!m_http)
        return;
    const QStringList fields = FieldsFromText(m_headers);
    const QByteArray body = FormBody(fields);
    if (!m_targetFile.isEmpty()) {
        {
            QMutexLocker locker(&StreamMutex());
            m_file = std::make_unique<TFileSink>();
        }
        if (!m_file->Open(m_targetFile)) {
            m_localFailure = true;
            Outcome.url = m_url;
            Outcome.localError = m_file->ErrorText();
            if (m_logAPI)
                WriteTraceLine(QStringLiteral("FAILED - do_get_inet_file: ") + Outcome.TraceText());
            FinishFile(false);
            return;
        }
        m_received = m_file->Size();
        RetryLoop(
            QStringLiteral("do_get_inet_file"), &fields,
            [&] {
                PrepareFileAttempt();
                PrepareRequest(fields.isEmpty() ? nullptr : &body, {}, UserAgent);
            },
            [] { return QString(); });
        FinishFile(ThreadResult);
        return;
    }
    {
        QMutexLocker locker(&StreamMutex());
        m_stream = std::make_unique<TByteStream>();
        m_received = 0;
    }
    RetryLoop(
        QStringLiteral("do_get_inet_file"), &fields,
        [&] {
            // Every attempt starts from an empty buffer: left-overs of a broken attempt would
            // only make the file fail its size or digest check.
            m_stream->ClearData();
            m_received = 0;
            PrepareRequest(fields.isEmpty() ? nullptr : &body, {}, UserAgent);
        },
        [] { return QString(); });
    QMutexLocker locker(&StreamMutex());
    // The receive buffer becomes the result itself: no second copy of a large file.
    if (ThreadResult)
        FileStream = std::move(m_stream);
    m_stream.reset();
    m_received = 0;
}

void TDownloadThread::PrepareFileAttempt()
{
    // Ask for the rest of what we hold; an unusable answer empties the file first.
    m_file->BeginAttempt();
}

bool TDownloadThread::BeginFileBody()
{
    m_attempt.bodyStarted = true;
    const TFileSink::Answer answer{int(m_attempt.httpCode), m_attempt.etag, m_attempt.lastModified,
                                   m_attempt.contentRange, m_attempt.contentLength};
    switch (m_file->BeginBody(answer, m_attempt.transferNote)) {
    case TFileSink::Verdict::Accept:
        if (answer.httpCode != 206) {
            m_attempt.sinkSize = 0;
            m_received = 0;
        }
        return true;
    case TFileSink::Verdict::Restart:
        // Not the rest of our file: start again from its first byte on the next attempt.
        m_received = 0;
        return false;
    case TFileSink::Verdict::Failed:
        m_localFailure = true;
        m_received = 0;
        return false;
    }
    return false;
}

void TDownloadThread::FinishFile(bool success)
{
    // On the job's own thread, so that the next files arrive meanwhile. A caller that syncs
    // the file itself later only has the disk start on it now.
    if (success && !(m_syncTarget ? m_file->Sync() : m_file->StartWriteback())) {
        success = false;
        m_localFailure = true;
        Outcome.localError = m_file->ErrorText();
        ThreadResult = false;
    }
    if (success) {
        FileSize = m_file->Size();
        FileDigest = m_file->Digest();
        FileSha256 = m_file->Sha256();
    }
    // A failed job leaves its file only when a later job can continue it: not after an answer
    // too large for it, whether that showed in its length or in its bytes.
    m_file->Close(success || (!m_localFailure && !Outcome.tooLarge && m_file->Size() > 0));
    QMutexLocker locker(&StreamMutex());
    m_file.reset();
    m_received = 0;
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
    if (!m_http || !StreamData) {
        ThreadResult = false;
        return;
    }
    const QString label = QStringLiteral("do_send_stream_data");
    const QString contentType = StreamData->RequestContentType();
    const QByteArray body = StreamData->Body();
    {
        QMutexLocker locker(&m_stateLock);
        m_connected = true;
    }
    m_text.clear();
    m_jobStarted = std::chrono::steady_clock::now();
    PrepareRequest(&body, {"Content-Type: " + contentType.toLatin1()}, nullptr);
    if (m_logAPI)
        TraceRequest(m_proxy, label, QStringLiteral("POST"), nullptr,
                     m_url + QLatin1Char(' ') + contentType + QStringLiteral(", bytes: ") +
                         QString::number(body.size()));
    Attempt outcome;
    const bool sent = Perform(outcome);
    RecordOutcome(outcome, 1);
    if (sent) {
        ResponseStream = m_text;
        QStringDecoder decoder(SystemAnsiCodePage().constData());
        if (!decoder.isValid())
            decoder = QStringDecoder(QStringConverter::System);
        StringDownloaded = decoder.decode(ResponseStream);
        ThreadResult = !m_wasTerminated;
        if (m_logAPI)
            TraceResponse(label, QStringLiteral("POST"), StringDownloaded);
    } else {
        TraceFailure(outcome, label);
        ThreadResult = false;
    }
    m_text.clear();
    m_postBody.clear();
    QMutexLocker locker(&m_stateLock);
    m_connected = false;
}

bool TDownloadThread::AcceptBytes(const char* data, qint64 size)
{
    if (m_file) {
        // The body of an error answer never reaches the file; a redirect's is skipped.
        if (m_attempt.httpCode >= 300 && m_attempt.httpCode < 400)
            return true;
        if (m_attempt.httpCode < 200 || m_attempt.httpCode >= 300) {
            m_attempt.transferNote = QStringLiteral("the server answered with an error");
            return false;
        }
        if (m_localFailure || (!m_attempt.bodyStarted && !BeginFileBody()))
            return false;
        if (m_attempt.sinkSize + size > FileSizeLimit()) {
            // Larger than allowed: nothing of it is worth resuming (emptied once the queue is).
            m_attempt.overflow = true;
            m_received = 0;
            return false;
        }
        Link& link = *m_link;
        std::lock_guard<std::mutex> locker(link.lock);
        if (link.queued >= m_limits.receiveQueueBytes) {
            // libcurl keeps the bytes and offers them again once the writer caught up.
            link.paused = true;
            m_attempt.pauseAsked = true;
            return false;
        }
        link.chunks.emplace_back(data, qsizetype(size));
        link.queued += size;
        m_attempt.sinkSize += size;
        link.changed.notify_all();
        return true;
    }
    if (m_job_type == do_get_inet_file) {
        const qint64 limit = FileSizeLimit();
        if (!m_stream || m_received.load() + size > limit || !m_stream->AppendData(data, qint32(size))) {
            m_attempt.overflow = true;
            return false;
        }
        m_received += size;
        return true;
    }
    if (m_text.size() + size > m_limits.maxTextSize) {
        m_attempt.overflow = true;
        return false;
    }
    m_text.append(data, size);
    return true;
}

bool TDownloadThread::AcceptHeaderLine(const QByteArray& line)
{
    // Each response of a redirect chain starts with its status line; the last one counts.
    if (line.startsWith("HTTP/")) {
        m_attempt.statusLine = line;
        m_attempt.headerLines.clear();
        const QList<QByteArray> parts = line.split(' ');
        m_attempt.httpCode = parts.size() > 1 ? parts[1].toInt() : 0;
        m_attempt.etag.clear();
        m_attempt.lastModified.clear();
        m_attempt.contentRange.clear();
        m_attempt.contentLength = -1;
        return true;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon > 0) {
        m_attempt.headerLines.append(line.trimmed());
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "etag")
            m_attempt.etag = value;
        else if (name == "last-modified")
            m_attempt.lastModified = value;
        else if (name == "content-range")
            m_attempt.contentRange = value;
        else if (name == "content-length")
            m_attempt.contentLength = value.toLongLong();
    }
    // A chain that started on HTTP may reach HTTPS, but must not leave it again: libcurl only
    // checks the redirect protocols against the start of the chain.
    if (line.size() > 9 && line.left(9).toLower() == "location:" &&
        line.mid(9).trimmed().toLower().startsWith("http:")) {
        const char* current = nullptr;
        curl_easy_getinfo(m_http->easy, CURLINFO_EFFECTIVE_URL, &current);
        if (current && QByteArray(current).toLower().startsWith("https:")) {
            m_attempt.insecureRedirect = true;
            return false;
        }
    }
    return true;
}

bool TDownloadThread::KeepGoing(qint64 moved)
{
    if (m_wasTerminated)
        return false;
    const auto now = std::chrono::steady_clock::now();
    if (moved != m_attempt.lastMoved) {
        m_attempt.lastMoved = moved;
        m_attempt.lastActivity = now;
        return true;
    }
    return now - m_attempt.lastActivity <= std::chrono::milliseconds(m_limits.stallTimeoutMs);
}
