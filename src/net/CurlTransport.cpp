#include "net/CurlTransport.h"

#include "net/HostProtocols.h"
#include "net/RequestEncoding.h"
#include "net/TransferEngine.h"
#include "platform/AtomicFile.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace {

// A CA file is a handful of certificates; anything larger is not one.
constexpr qint64 MaxCaFileSize = 1024 * 1024;
// Fewer, larger writes to the target file.
constexpr long ReceiveBufferSize = 512 * 1024;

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
    TSystemResult<QByteArray> read = ReadRegularFile(path, MaxCaFileSize);
    if (read) {
        pem = std::move(read).value();
        return QString();
    }
    pem.clear();
    if (read.kind() == std::errc::invalid_argument)
        return OutcomeText::CaFileNotRegular(path);
    if (read.kind() == std::errc::file_too_large)
        return OutcomeText::CaFileTooLarge(path, MaxCaFileSize);
    return OutcomeText::CaFileUnreadable(path, read.error().message);
}

} // namespace

// The easy handle of one job; the transfer engine runs it.
class TCurlTransport::Handles
{
public:
    Handles() : easy(curl_easy_init()) {}
    ~Handles()
    {
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
    }
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;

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

// Between the engine's thread, which receives, and the job's thread, which writes the file and
// hashes it: while one file's bytes are written, the next ones arrive.
struct TCurlTransport::Link : TTransferEngine::Transfer
{
    explicit Link(TCurlTransport& owner) : transport(owner) {}

    CURLcode Check(std::chrono::steady_clock::time_point now) override
    {
        return CURLcode(transport.CheckTransfer(now));
    }
    bool WantsResume() override
    {
        std::lock_guard<std::mutex> locker(lock);
        if (!paused || queued > transport.m_request.limits.receiveQueueBytes / 2)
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

    TCurlTransport& transport;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<QByteArray> chunks;
    // Bytes taken from the engine and not yet written.
    qint64 queued = 0;
    bool paused = false;
    bool done = false;
    CURLcode result = CURLE_OK;
};

struct TCurlCallbacks
{
    static size_t Write(char* data, size_t size, size_t count, void* self)
    {
        const size_t bytes = size * count;
        auto* transport = static_cast<TCurlTransport*>(self);
        transport->m_attempt.pauseAsked = false;
        if (transport->AcceptBytes(data, qint64(bytes)))
            return bytes;
        // Anything but the full count (or a pause) makes libcurl fail the transfer.
        return transport->m_attempt.pauseAsked ? CURL_WRITEFUNC_PAUSE : 0;
    }

    static size_t Header(char* data, size_t size, size_t count, void* self)
    {
        const size_t bytes = size * count;
        // Anything but the full count makes libcurl fail the transfer.
        return static_cast<TCurlTransport*>(self)->AcceptHeaderLine(
                   QByteArray(data, qsizetype(bytes)).trimmed())
                   ? bytes
                   : 0;
    }

    static int Progress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow)
    {
        // Non-zero aborts the transfer.
        return static_cast<TCurlTransport*>(self)->KeepGoing(qint64(dlnow) + qint64(ulnow)) ? 0 : 1;
    }
};

TCurlTransport::TCurlTransport(const TDownloadRequest& request, TDownloadRun& run,
                               const THttpProxySettings& proxy, const QString& caFile)
    : m_request(request), m_run(run), m_proxy(proxy), m_policy(TRetryPolicy::Rules::Of(request)),
      m_link(std::make_unique<Link>(*this))
{
    if (!caFile.isEmpty())
        m_setupError = ReadCaFile(caFile, m_extraCaPem);
    // Jobs of the same trust setting share connections, TLS sessions and name lookups; a job
    // never reuses what was set up under other trust settings.
    m_engine = &TTransferEngine::For(m_extraCaPem + '\n' + m_proxy.host.toUtf8() + ':' +
                                     QByteArray::number(m_proxy.port));
    m_http = std::make_unique<Handles>();
    if (!m_http->valid()) {
        m_http.reset();
        return;
    }
    SetUp();
}

TCurlTransport::~TCurlTransport() = default;

void TCurlTransport::SetUp()
{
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
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &TCurlCallbacks::Write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &TCurlCallbacks::Header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &TCurlCallbacks::Progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, m_http->error);
    if (CURLSH* share = m_engine->Share())
        curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, ReceiveBufferSize);
}

bool TCurlTransport::Valid() const
{
    return m_http != nullptr;
}

void TCurlTransport::StartJob(std::chrono::steady_clock::time_point now)
{
    m_policy = TRetryPolicy(TRetryPolicy::Rules::Of(m_request));
    m_policy.Start(now);
}

void TCurlTransport::Wake()
{
    m_engine->Wake();
}

void TCurlTransport::Prepare(const QByteArray* postBody, const QList<QByteArray>& headers,
                             const char* userAgent)
{
    CURL* h = m_http->easy;
    const QByteArray url = RequestEncoding::EncodedUrl(m_request.url);
    const TDownloadLimits& limits = m_request.limits;
    curl_easy_setopt(h, CURLOPT_URL, url.constData());
    // Jobs start on HTTPS only, and a redirect may only lead to HTTPS.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, long(limits.maxRedirects));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connectTimeoutMs));
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent);
    QList<QByteArray> lines = headers;
    if (postBody) {
        lines.append(RequestEncoding::NoContinueHeader());
        m_postBody = *postBody;
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(m_postBody.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, m_postBody.constData());
    } else {
        m_postBody.clear();
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    m_http->setHeaders(lines);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(m_request.SizeLimit()));
    TFileSink* file = m_run.file.get();
    // The file job judges statuses itself: a 416 answer still tells the file's size.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, file ? 0L : 1L);
    const bool fileJob = m_request.FileJob();
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, fileJob ? long(limits.lowSpeedBytesPerSecond) : 0L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, fileJob ? long(limits.lowSpeedWindowSeconds) : 0L);
    // Ranges only make sense on bytes exactly as stored.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(h, CURLOPT_RANGE, nullptr);
    if (file && file->RangeFrom() > 0) {
        const QByteArray range = RequestEncoding::RangeFrom(file->RangeFrom());
        curl_easy_setopt(h, CURLOPT_RANGE, range.constData());
        if (!file->Validator().isEmpty()) {
            lines.append(RequestEncoding::IfRangeHeader(file->Validator()));
            m_http->setHeaders(lines);
        }
    }
}

int TCurlTransport::WaitForTransfer()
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
        if (!m_run.localFailure && m_run.file) {
            if (m_run.file->Append(chunk))
                m_run.received = m_run.file->Size();
            else
                m_run.localFailure = true;
        }
        locker.lock();
        link.queued -= chunk.size();
        if (link.paused && link.queued <= m_request.limits.receiveQueueBytes / 2)
            m_engine->Wake();
    }
}

int TCurlTransport::CheckTransfer(std::chrono::steady_clock::time_point now)
{
    if (m_run.cancelled)
        return CURLE_ABORTED_BY_CALLBACK;
    if (m_run.localFailure)
        return CURLE_WRITE_ERROR;
    if (m_policy.Stalled(m_attempt.lastActivity, now)) {
        m_attempt.transferNote = OutcomeText::NoData(m_request.limits.stallTimeoutMs);
        return CURLE_OPERATION_TIMEDOUT;
    }
    if (m_policy.PastDeadline(now)) {
        m_attempt.transferNote = OutcomeText::PastDeadline(m_request.limits.textDeadlineMs);
        return CURLE_OPERATION_TIMEDOUT;
    }
    return CURLE_OK;
}

bool TCurlTransport::Perform(TAttemptResult& result)
{
    result = TAttemptResult();
    if (!m_http)
        return false;
    TFileSink* file = m_run.file.get();
    m_attempt = AttemptState();
    m_attempt.lastActivity = std::chrono::steady_clock::now();
    m_attempt.sinkSize = file ? file->Size() : 0;
    m_http->error[0] = 0;

    int code = WaitForTransfer();
    // Bytes that came before the answer proved too large are not worth resuming.
    if (file && m_attempt.overflow && !file->Discard())
        m_run.localFailure = true;

    long httpCode = 0;
    curl_easy_getinfo(m_http->easy, CURLINFO_RESPONSE_CODE, &httpCode);
    result.httpCode = int(httpCode);
    if (httpCode != 0) {
        // "HTTP/1.1 404 Not Found": the text after the code.
        const QList<QByteArray> parts = m_attempt.statusLine.split(' ');
        if (parts.size() > 2)
            result.statusText =
                QString::fromLatin1(m_attempt.statusLine.mid(parts[0].size() + parts[1].size() + 2));
    }
    const bool tooLarge = code == CURLE_FILESIZE_EXCEEDED;
    const bool untrusted = code == CURLE_PEER_FAILED_VERIFICATION;
    if (file)
        code = CheckFileAnswer(code, httpCode);
    result.errorText = ErrorText(code);
    result.tooLarge = m_attempt.overflow || tooLarge;
    result.untrustedPeer = untrusted;
    result.refused = m_attempt.insecureRedirect;
    result.localFailure = m_run.localFailure && file;
    if (result.localFailure)
        result.localError = file->ErrorText();
    if (m_attempt.alreadyComplete && !m_run.cancelled && !m_run.localFailure)
        return true;
    return code == CURLE_OK && !m_attempt.overflow && !m_attempt.insecureRedirect && httpCode >= 200 &&
           httpCode < 300 && !m_run.cancelled && !m_run.localFailure;
}

int TCurlTransport::CheckFileAnswer(int code, long httpCode)
{
    TFileSink& file = *m_run.file;
    if (code == CURLE_OK && !m_attempt.bodyStarted && httpCode >= 200 && httpCode < 300 && !BeginFileBody())
        code = CURLE_WRITE_ERROR;
    // A range past the end of a file we already hold whole: nothing was missing.
    if (httpCode == 416) {
        bool failed = false;
        m_attempt.alreadyComplete = file.RangeNotSatisfiable(m_attempt.contentRange, failed);
        if (failed)
            m_run.localFailure = true;
    }
    // An answer that ended cleanly but short of the size the caller knows was cut on the way
    // (a connection closed early, with no length to tell): the next attempt asks for the rest.
    const bool answered = code == CURLE_OK && httpCode >= 200 && httpCode < 300;
    const qint64 expected = m_request.expectedFileSize;
    if (expected >= 0 && !m_run.localFailure && !m_attempt.overflow &&
        (answered || m_attempt.alreadyComplete) && file.Size() < expected) {
        m_attempt.transferNote = OutcomeText::EndedShort(file.Size(), expected);
        m_attempt.alreadyComplete = false;
        code = CURLE_PARTIAL_FILE;
    }
    return code;
}

QString TCurlTransport::ErrorText(int code) const
{
    if (!m_attempt.transferNote.isEmpty())
        return m_attempt.transferNote;
    if (m_run.localFailure && m_run.file)
        return m_run.file->ErrorText();
    if (m_attempt.overflow)
        return OutcomeText::TooLarge();
    if (m_attempt.insecureRedirect)
        return OutcomeText::InsecureRedirect();
    if (m_run.cancelled)
        return OutcomeText::Cancelled();
    if (m_http->error[0])
        return QString::fromLocal8Bit(m_http->error);
    if (code != CURLE_OK)
        return OutcomeText::TransferFailed(code);
    return QString();
}

QString TCurlTransport::DecodedText(const QByteArray& bytes) const
{
    const char* contentType = nullptr;
    if (m_http)
        curl_easy_getinfo(m_http->easy, CURLINFO_CONTENT_TYPE, &contentType);
    return RequestEncoding::DecodedAnswer(bytes, contentType);
}

bool TCurlTransport::BeginFileBody()
{
    m_attempt.bodyStarted = true;
    const TFileSink::Answer answer{int(m_attempt.httpCode), m_attempt.etag, m_attempt.lastModified,
                                   m_attempt.contentRange, m_attempt.contentLength};
    switch (m_run.file->BeginBody(answer, m_attempt.transferNote)) {
    case TFileSink::Verdict::Accept:
        if (answer.httpCode != 206) {
            m_attempt.sinkSize = 0;
            m_run.received = 0;
        }
        return true;
    case TFileSink::Verdict::Restart:
        // Not the rest of our file: start again from its first byte on the next attempt.
        m_run.received = 0;
        return false;
    case TFileSink::Verdict::Failed:
        m_run.localFailure = true;
        m_run.received = 0;
        return false;
    }
    return false;
}

bool TCurlTransport::AcceptBytes(const char* data, qint64 size)
{
    if (m_run.file)
        return AcceptFileBytes(data, size);
    if (m_request.FileJob()) {
        if (!m_run.stream || m_run.received.load() + size > m_request.SizeLimit() ||
            !m_run.stream->AppendData(data, qint32(size))) {
            m_attempt.overflow = true;
            return false;
        }
        m_run.received += size;
        return true;
    }
    if (m_text.size() + size > m_request.SizeLimit()) {
        m_attempt.overflow = true;
        return false;
    }
    m_text.append(data, size);
    return true;
}

bool TCurlTransport::AcceptFileBytes(const char* data, qint64 size)
{
    // The body of an error answer never reaches the file; a redirect's is skipped.
    if (m_attempt.httpCode >= 300 && m_attempt.httpCode < 400)
        return true;
    if (m_attempt.httpCode < 200 || m_attempt.httpCode >= 300) {
        m_attempt.transferNote = OutcomeText::ErrorAnswer();
        return false;
    }
    if (m_run.localFailure || (!m_attempt.bodyStarted && !BeginFileBody()))
        return false;
    if (m_attempt.sinkSize + size > m_request.SizeLimit()) {
        // Larger than allowed: nothing of it is worth resuming (emptied once the queue is).
        m_attempt.overflow = true;
        m_run.received = 0;
        return false;
    }
    Link& link = *m_link;
    std::lock_guard<std::mutex> locker(link.lock);
    if (link.queued >= m_request.limits.receiveQueueBytes) {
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

void TCurlTransport::LearnProtocol() const
{
    long version = 0;
    const char* url = nullptr;
    if (curl_easy_getinfo(m_http->easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
        curl_easy_getinfo(m_http->easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url)
        return;
    using HostProtocols::TProtocol;
    // A proxy's answer to CONNECT may end here too: the server's own answer follows and counts.
    const TProtocol protocol = version >= long(CURL_HTTP_VERSION_2_0) ? TProtocol::Streams
                               : version > 0                          ? TProtocol::OneAtATime
                                                                      : TProtocol::Unknown;
    HostProtocols::Learn(QString::fromUtf8(url), protocol);
}

bool TCurlTransport::AcceptHeaderLine(const QByteArray& line)
{
    // The end of an answer's headers: the server's protocol is known now.
    if (line.isEmpty()) {
        LearnProtocol();
        return true;
    }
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

bool TCurlTransport::KeepGoing(qint64 moved)
{
    if (m_run.cancelled)
        return false;
    const auto now = std::chrono::steady_clock::now();
    if (moved != m_attempt.lastMoved) {
        m_attempt.lastMoved = moved;
        m_attempt.lastActivity = now;
        return true;
    }
    return !m_policy.Stalled(m_attempt.lastActivity, now);
}
