#include "Download.h"

#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "platform/AnsiCodePage.h"
#include "platform/DataPath.h"
#include "platform/NetworkInterfaces.h"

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
#include <mutex>

namespace {

constexpr char UserAgent[] = "OrVi Online";
constexpr int MaxAttempts = 6;
// A CA file is a handful of certificates; anything larger is not one.
constexpr qint64 MaxCaFileSize = 4 * 1024 * 1024;

// "StreamMutex": one lock shared by all download threads. It guards the receive buffer of a
// file job against the progress display while the buffer is handed over or released.
QMutex& StreamMutex()
{
    static QMutex lock;
    return lock;
}

void InitCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

// The libcurl handles of one thread object: an easy handle for the request and a multi handle
// that runs it, so that TerminateDownload can wake the transfer at once.
class TDownloadThread::CurlHandles
{
public:
    CurlHandles() : easy(curl_easy_init()), multi(curl_multi_init()) {}
    ~CurlHandles()
    {
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
    }
    CurlHandles(const CurlHandles&) = delete;
    CurlHandles& operator=(const CurlHandles&) = delete;

    bool valid() const { return easy && multi; }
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
    CURLM* multi;
    curl_slist* headers = nullptr;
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
};

struct TransferCallbacks
{
    static size_t Write(char* data, size_t size, size_t count, void* self)
    {
        const size_t bytes = size * count;
        // Anything but the full count makes libcurl fail the transfer.
        return static_cast<TDownloadThread*>(self)->AcceptBytes(data, qint64(bytes)) ? bytes : 0;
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

TDownloadThread::TDownloadThread(int job_type) : m_job_type(job_type)
{
    InitCurlOnce();

    // Each job sees the settings file as it is now.
    TKelSettings settings;
    settings.SetFileName(GetDataPath(false) + QStringLiteral("global.cfg"));
    settings.ReadParametersList();
    if (settings.GetBoolParameter(SettingsKeys::UseProxyServer, false) &&
        settings.ParameterExists(SettingsKeys::ProxyServerAddress) &&
        settings.ParameterExists(SettingsKeys::ProxyServerPort)) {
        const QString host = settings.GetStrParameter(SettingsKeys::ProxyServerAddress, QString()).trimmed();
        const int port = settings.GetIntParameter(SettingsKeys::ProxyServerPort, 0);
        // A port no socket can have would make libcurl guess one; treat it as no proxy.
        if (!host.isEmpty() && port > 0 && port <= 65535)
            m_proxy = {host, port};
    }
    m_logAPI = settings.GetBoolParameter(SettingsKeys::GlobalDebugSaveApiLog, false);
    m_updatesServer = settings.GetStrParameter(SettingsKeys::UpdatesServerAddress, QString());
    const QString caFile = settings.GetStrParameter(SettingsKeys::UpdatesServerCaFile, QString());
    if (!caFile.isEmpty()) {
        // An unreadable file only means that nothing beyond the system's store is trusted.
        QFile file(caFile);
        if (file.open(QIODevice::ReadOnly) && file.size() <= MaxCaFileSize)
            m_extraCaPem = file.readAll();
    }

    m_http = std::make_unique<CurlHandles>();
    if (!m_http->valid()) {
        m_http.reset();
        return;
    }
    CURL* h = m_http->easy;
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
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
    return NetworkAvailable(QUrl(serverAddress, QUrl::TolerantMode).host(), LocalInterfaceAddresses());
}

void TDownloadThread::TerminateDownload()
{
    QMutexLocker locker(&m_stateLock);
    if (!m_connected)
        return;
    m_wasTerminated = true;
    if (m_http)
        curl_multi_wakeup(m_http->multi);
}

qint64 TDownloadThread::GetDownloadedSize() const
{
    QMutexLocker locker(&StreamMutex());
    return m_stream ? m_received.load() : 0;
}

void TDownloadThread::run()
{
    setPriority(QThread::LowPriority);
    try {
        if (m_job_type == do_check_connection || !m_url.isEmpty())
            RunJob();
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
    const bool secure =
        QUrl(m_url, QUrl::TolerantMode).scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    // Once on HTTPS, a redirect may only lead to HTTPS.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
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
    const qint64 limit =
        m_job_type == do_get_inet_file
            ? (m_maxFileSize > 0 ? std::min(m_maxFileSize, m_limits.maxFileSize) : m_limits.maxFileSize)
            : m_limits.maxTextSize;
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(limit));
}

bool TDownloadThread::Perform(Attempt& attempt)
{
    if (!m_http) {
        attempt.result = CURLE_FAILED_INIT;
        return false;
    }
    m_statusLine.clear();
    m_overflow = false;
    m_insecureRedirect = false;
    m_lastMoved = -1;
    m_lastActivity = std::chrono::steady_clock::now();

    CURLM* multi = m_http->multi;
    curl_multi_add_handle(multi, m_http->easy);
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        bool done = false;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                done = true;
            }
        }
        if (done || running == 0)
            break;
        if (m_wasTerminated) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (std::chrono::steady_clock::now() - m_lastActivity >
            std::chrono::milliseconds(m_limits.stallTimeoutMs)) {
            result = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Removing the handle also drops a transfer that was cut short.
    curl_multi_remove_handle(multi, m_http->easy);

    attempt.result = result;
    curl_easy_getinfo(m_http->easy, CURLINFO_RESPONSE_CODE, &attempt.httpCode);
    if (attempt.httpCode != 0) {
        // "HTTP/1.1 404 Not Found": the text after the code.
        const QList<QByteArray> parts = m_statusLine.split(' ');
        if (parts.size() > 2)
            attempt.statusText = QString::fromLatin1(m_statusLine.mid(parts[0].size() + parts[1].size() + 2));
    }
    return result == CURLE_OK && !m_overflow && !m_insecureRedirect && attempt.httpCode >= 200 &&
           attempt.httpCode < 300 && !m_wasTerminated;
}

void TDownloadThread::TraceFailure(const Attempt& attempt, const QString& label) const
{
    if (m_logAPI)
        TraceError({int(attempt.httpCode), attempt.statusText}, label);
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
    for (int attempt = 1; attempt <= MaxAttempts; ++attempt) {
        prepare();
        if (m_logAPI)
            TraceRequest(m_proxy, label, method, fields, m_url);
        Attempt outcome;
        if (Perform(outcome)) {
            const QString response = onSuccess();
            if (m_logAPI)
                TraceResponse(label, method, response);
            ThreadResult = !m_wasTerminated;
            break;
        }
        TraceFailure(outcome, label);
        ThreadResult = false;
        if (m_wasTerminated)
            break;
    }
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
        [&] {
            StringDownloaded = DecodedText(m_text);
            m_text.clear();
            return StringDownloaded;
        });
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
        [&] {
            StringDownloaded = DecodedText(m_text);
            m_text.clear();
            return StringDownloaded;
        });
}

void TDownloadThread::RunGetFile()
{
    if (!m_http)
        return;
    const QStringList fields = FieldsFromText(m_headers);
    const QByteArray body = FormBody(fields);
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
    PrepareRequest(&body, {"Content-Type: " + contentType.toLatin1()}, nullptr);
    if (m_logAPI)
        TraceRequest(m_proxy, label, QStringLiteral("POST"), nullptr,
                     m_url + QLatin1Char(' ') + contentType + QStringLiteral(", bytes: ") +
                         QString::number(body.size()));
    Attempt outcome;
    if (Perform(outcome)) {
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
    if (m_job_type == do_get_inet_file) {
        const qint64 limit =
            m_maxFileSize > 0 ? std::min(m_maxFileSize, m_limits.maxFileSize) : m_limits.maxFileSize;
        if (!m_stream || m_received.load() + size > limit || !m_stream->AppendData(data, qint32(size))) {
            m_overflow = true;
            return false;
        }
        m_received += size;
        return true;
    }
    if (m_text.size() + size > m_limits.maxTextSize) {
        m_overflow = true;
        return false;
    }
    m_text.append(data, size);
    return true;
}

bool TDownloadThread::AcceptHeaderLine(const QByteArray& line)
{
    // Each response of a redirect chain starts with its status line; the last one counts.
    if (line.startsWith("HTTP/")) {
        m_statusLine = line;
        return true;
    }
    // A chain that started on HTTP may reach HTTPS, but must not leave it again: libcurl only
    // checks the redirect protocols against the start of the chain.
    if (line.size() > 9 && line.left(9).toLower() == "location:" &&
        line.mid(9).trimmed().toLower().startsWith("http:")) {
        const char* current = nullptr;
        curl_easy_getinfo(m_http->easy, CURLINFO_EFFECTIVE_URL, &current);
        if (current && QByteArray(current).toLower().startsWith("https:")) {
            m_insecureRedirect = true;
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
    if (moved != m_lastMoved) {
        m_lastMoved = moved;
        m_lastActivity = now;
        return true;
    }
    return now - m_lastActivity <= std::chrono::milliseconds(m_limits.stallTimeoutMs);
}
