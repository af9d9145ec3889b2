#include "installer/CatalogueFetch.h"

#include "core/DebugUnit.h"
#include "net/CatalogueSignature.h"
#include "net/Download.h"
#include "net/JobWait.h"
#include "net/Ps2Encoding.h"
#include "net/RequestEncoding.h"

#include <QCoreApplication>

TCatalogueFetch::TCatalogueFetch(const TNetworkSettings& settings, TCatalogueMethod method)
    : m_settings(settings), m_method(method), m_url(WebCatalogueUrl(settings.serverAddress)),
      m_signing(!settings.signingKeys.trimmed().isEmpty()),
      m_knownStatic(CatalogueCache::IsStaticHost(settings.serverAddress)),
      m_kept(CatalogueCache::Kept(settings.serverAddress))
{}

TCatalogueFetch::~TCatalogueFetch()
{
    // A completion that still comes (from a job's destructor) finds the fetch closing.
    m_closing = true;
    for (const std::unique_ptr<TDownloadThread>& job : m_jobs)
        job->TerminateDownload();
    m_jobs.clear();
}

TWebCatalogueAnswer TCatalogueFetch::Run()
{
    m_async = false;
    const bool post = m_method == TCatalogueMethod::Post && !m_knownStatic;
    StartRound(post, true, m_signing && m_knownStatic);
    while (!m_finished) {
        for (TDownloadThread* job : {m_round.catalogue, m_round.signature}) {
            if (job) {
                WaitForJob(*job);
                ++m_finishedJobs;
            }
        }
        Step();
    }
    return m_answer;
}

void TCatalogueFetch::Start(std::function<void()> done)
{
    m_async = true;
    m_done = std::move(done);
    const bool post = m_method == TCatalogueMethod::Post && !m_knownStatic;
    StartRound(post, true, m_signing && m_knownStatic);
}

TDownloadThread* TCatalogueFetch::NewJob(const QString& url, bool post, bool conditional, qint64 maxSize)
{
    auto job = std::make_unique<TDownloadThread>(TDownloadThread::do_get_inet_text, m_settings);
    job->SetURL(url);
    // The manager window's request: a form POST of the empty field text.
    if (post)
        job->SetHeaders(Ps2::Encode(QString()));
    if (conditional && m_kept)
        job->SetValidators(m_kept->etag, m_kept->lastModified);
    if (maxSize > 0) {
        // Refused as soon as it grows past what a signature file can be, not read whole; and
        // a file that is not there is not asked for again.
        TDownloadLimits limits;
        limits.maxTextSize = maxSize;
        job->SetLimits(limits);
        job->SetGiveUpWhenNotFound(true);
    }
    if (m_async) {
        // Freed on the main thread; its completion runs there.
        if (QCoreApplication* app = QCoreApplication::instance())
            job->moveToThread(app->thread());
        job->setCallBack([this] { JobEnded(); });
    }
    m_jobs.push_back(std::move(job));
    return m_jobs.back().get();
}

void TCatalogueFetch::StartRound(bool post, bool catalogue, bool signature)
{
    m_round = Round();
    m_round.posted = post;
    if (catalogue)
        m_round.catalogue = NewJob(m_url, post, true, 0);
    if (signature)
        m_round.signature = NewJob(CatalogueSignature::SignatureFileUrl(m_url), false, false,
                                   CatalogueSignature::MaxSignatureFileSize);
    // Together: the signature file does not wait for the catalogue's answer.
    for (TDownloadThread* job : {m_round.catalogue, m_round.signature}) {
        if (job)
            job->start();
    }
}

void TCatalogueFetch::JobEnded()
{
    if (m_closing || m_finished)
        return;
    ++m_finishedJobs;
    if (++m_round.ended < m_round.size())
        return;
    Step();
    if (m_finished && m_done)
        m_done();
}

void TCatalogueFetch::Step()
{
    const Round round = m_round;
    if (m_waiting) {
        TWebCatalogueAnswer answer = std::move(*m_waiting);
        m_waiting.reset();
        Signature(answer, round);
        return Finish(std::move(answer));
    }
    TWebCatalogueAnswer answer = TWebCatalogueAnswer::FromJob(*round.catalogue);
    answer.server = m_settings.serverAddress;
    if (SwitchMethod(answer))
        return;
    if (answer.fetched && answer.outcome.notModified() && m_kept)
        answer = Reused(std::move(answer));
    if (m_signing && answer.fetched && !answer.reused && !answer.text.isEmpty() &&
        !HasSignatureHeader(answer.headers) && !round.signature) {
        // Not signed in its headers: the signature file beside it, now.
        m_waiting = std::move(answer);
        m_waitingPosted = round.posted;
        StartRound(round.posted, false, true);
        return;
    }
    m_waitingPosted = round.posted;
    Signature(answer, round);
    Finish(std::move(answer));
}

bool TCatalogueFetch::SwitchMethod(const TWebCatalogueAnswer& answer)
{
    const int status = answer.outcome.httpStatus;
    if (m_switched || answer.fetched || (status != 405 && status != 501))
        return false;
    m_switched = true;
    const bool posted = m_round.posted;
    if (m_settings.tracing)
        WriteTraceLine(QStringLiteral("web catalogue: the server refused the %1 (%2); asking with %3: ")
                           .arg(posted ? QStringLiteral("POST") : QStringLiteral("GET"))
                           .arg(status)
                           .arg(posted ? QStringLiteral("GET") : QStringLiteral("POST")) +
                       answer.outcome.url);
    // A static host takes GET only; a host that refuses it is not static (any more).
    if (posted || m_knownStatic) {
        m_knownStatic = posted;
        CatalogueCache::RememberStaticHost(m_settings.serverAddress, posted, m_settings.tracing);
    }
    StartRound(!posted, true, posted && m_signing);
    return true;
}

void TCatalogueFetch::Signature(TWebCatalogueAnswer& answer, const Round& round)
{
    if (!m_signing || !answer.fetched)
        return;
    if (HasSignatureHeader(answer.headers)) {
        // Signed in its headers: a server that answers its GET so is no static host.
        if (m_knownStatic && !m_waitingPosted) {
            m_knownStatic = false;
            CatalogueCache::RememberStaticHost(m_settings.serverAddress, false, m_settings.tracing);
        }
        return;
    }
    if (!round.signature) {
        // "Not modified" without a signature: the one the kept copy was accepted with.
        if (answer.reused)
            answer.headers << m_kept->signature;
        return;
    }
    const TWebCatalogueAnswer file = TWebCatalogueAnswer::FromJob(*round.signature);
    const bool usable = file.fetched && CatalogueSignature::SignatureFileLines(file.body).ok();
    if (answer.reused && !usable) {
        answer.headers << m_kept->signature;
        return;
    }
    AddSignatureFile(answer, file);
    // Its GET is answered without signature headers and its signature file lies beside it.
    if (usable && !m_waitingPosted && !m_knownStatic) {
        m_knownStatic = true;
        CatalogueCache::RememberStaticHost(m_settings.serverAddress, true, m_settings.tracing);
    }
}

TWebCatalogueAnswer TCatalogueFetch::Reused(TWebCatalogueAnswer answer) const
{
    answer.reused = true;
    answer.body = m_kept->body;
    const QByteArray contentType = m_kept->contentType;
    answer.text = RequestEncoding::DecodedAnswer(answer.body,
                                                 contentType.isEmpty() ? nullptr : contentType.constData());
    // What "not modified" need not repeat of the answer it stands for.
    const std::pair<QByteArray, QByteArray> kept[] = {
        {"ETag", m_kept->etag}, {"Last-Modified", m_kept->lastModified}, {"Content-Type", contentType}};
    for (const auto& [name, value] : kept) {
        if (!value.isEmpty() && HeaderValue(answer.headers, name).isEmpty())
            answer.headers << name + ": " + value;
    }
    if (answer.tracing)
        WriteTraceLine(
            QStringLiteral("web catalogue: not modified, the kept copy is checked and used; url: ") +
            answer.outcome.url);
    return answer;
}

void TCatalogueFetch::Finish(TWebCatalogueAnswer answer)
{
    m_answer = std::move(answer);
    m_finished = true;
}
