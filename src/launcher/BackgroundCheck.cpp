/*
 * Checks once, in the background, whether the web catalogue offers updates. A timer tick starts a
 * network test; if that succeeds, the catalogue is fetched and merged into the local one, trying
 * the mirrors in turn when the main server cannot be reached. Each step is started by the
 * completion of the one before. m_lock guards the current jobs and the m_closing flag, which
 * completions test before going on, so that shutdown can interrupt the chain between steps.
 */
#include "launcher/BackgroundCheck.h"

#include "catalogue/OrviVersionMgr.h"
#include "core/DebugUnit.h"
#include "core/FileVersion.h"
#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "core/SettingsSchema.h"
#include "installer/CatalogueFetch.h"
#include "installer/CatalogueSources.h"
#include "net/Download.h"
#include "net/SimpleTimer.h"
#include "platform/DataPath.h"

#include <QCoreApplication>

TimerEventHandler::TimerEventHandler(TOrviVersionMgr* catalogue, TKelSettings* settings,
                                     TManagerRequestTarget* launcher, TBackgroundCheckHooks hooks)
    : m_catalogue(catalogue), m_settings(settings), m_launcher(launcher), m_hooks(std::move(hooks))
{
    // Hooks the caller left empty get the real connection test and the program's own path; those
    // that were set stay.
    if (!m_hooks.makeNetworkTest) {
        m_hooks.makeNetworkTest = [] {
            return std::make_unique<TDownloadThread>(TDownloadThread::do_check_connection);
        };
    }
    if (m_hooks.ownExecutable.isEmpty())
        m_hooks.ownExecutable = OwnExecutablePath();
}

TimerEventHandler::~TimerEventHandler()
{
    std::unique_ptr<TDownloadThread> running;
    std::unique_ptr<TCatalogueFetch> fetch;
    std::vector<std::unique_ptr<TCatalogueFetch>> fetches;
    {
        // Ownership moves to locals under the lock, but the jobs are ended after it is released: a
        // completion arriving meanwhile needs the same lock to see m_closing.
        std::lock_guard<std::mutex> locker(m_lock);
        m_closing = true;
        running = std::move(currentDownload);
        fetch = std::move(m_fetch);
        fetches = std::move(m_finishedFetches);
    }
    // A job left running would outlive the program's objects; abort it instead of waiting for
    // the whole transfer. Its completion, if it still comes, sees m_closing.
    if (running)
        running->TerminateDownload();
    running.reset();
    // Aborts the catalogue's jobs the same way.
    fetch.reset();
    fetches.clear();
    finishedDownloads.clear();
}

TNetworkSettings TimerEventHandler::networkSettings() const
{
    // Without a settings object they are read afresh through the data path.
    return m_settings ? TNetworkSettings::Of(*m_settings) : TNetworkSettings::Now(GetDataPath(false));
}

QString TimerEventHandler::catalogueUrl() const
{
    return WebCatalogueUrl(m_settings ? TNetworkSettings::Of(*m_settings).serverAddress : QString());
}

bool TimerEventHandler::jobInFlight() const
{
    std::lock_guard<std::mutex> locker(m_lock);
    // A fetch stays in m_fetch after it ends, so its presence alone does not mean work in
    // progress; the connection test is moved out on completion.
    return currentDownload != nullptr || (m_fetch && !m_fetch->Finished());
}

int TimerEventHandler::finishedCount() const
{
    std::lock_guard<std::mutex> locker(m_lock);
    // Counts finished connection tests, the jobs of the present fetch and those of the fetches a
    // mirror replaced.
    int count = int(finishedDownloads.size()) + (m_fetch ? m_fetch->FinishedJobs() : 0);
    for (const std::unique_ptr<TCatalogueFetch>& fetch : m_finishedFetches)
        count += fetch->FinishedJobs();
    return count;
}

void TimerEventHandler::startJob(std::unique_ptr<TDownloadThread> job, void (TimerEventHandler::*handler)())
{
    // Kept because the unique_ptr is moved away before the job is started.
    TDownloadThread* raw = job.get();
    // The job is freed on the main thread; make it belong there.
    raw->moveToThread(QCoreApplication::instance() ? QCoreApplication::instance()->thread() : nullptr);
    raw->setCallBack([this, handler] { (this->*handler)(); });
    {
        std::lock_guard<std::mutex> locker(m_lock);
        if (m_closing)
            return;
        // Stored before the start, so that even a job that ends at once is found by takeCurrent.
        // When closing, the job is freed unstarted instead.
        currentDownload = std::move(job);
    }
    raw->start();
}

std::unique_ptr<TDownloadThread> TimerEventHandler::takeCurrent()
{
    std::lock_guard<std::mutex> locker(m_lock);
    // Null tells the completion to stop; the destructor then owns the job.
    if (m_closing)
        return nullptr;
    return std::move(currentDownload);
}

void TimerEventHandler::OnTimer(TSimpleTimer* Sender)
{
    if (Sender)
        Sender->SetActive(false); // the check runs once
    {
        std::lock_guard<std::mutex> locker(m_lock);
        // Later ticks end here, even if the timer was not passed in and so could not be switched
        // off.
        if (m_started || m_closing)
            return;
        m_started = true;
    }
    std::unique_ptr<TDownloadThread> job = m_hooks.makeNetworkTest();
    if (job)
        startJob(std::move(job), &TimerEventHandler::OnNetworkTestDone);
}

void TimerEventHandler::RememberFinishedThread(std::unique_ptr<TDownloadThread> thread)
{
    if (thread)
        finishedDownloads.push_back(std::move(thread));
}

void TimerEventHandler::OnNetworkTestDone()
{
    std::unique_ptr<TDownloadThread> done = takeCurrent();
    if (!done)
        return;
    // Read before the job is handed over, as `done` is empty afterwards. The job is kept rather
    // than freed because this handler runs inside its callback.
    const bool online = done->ThreadResult;
    RememberFinishedThread(std::move(done));
    if (!online)
        return;
    auto fetch = std::make_unique<TCatalogueFetch>(networkSettings(), TCatalogueMethod::Get);
    TCatalogueFetch* raw = fetch.get();
    {
        std::lock_guard<std::mutex> locker(m_lock);
        if (m_closing)
            return;
        m_fetch = std::move(fetch);
    }
    // Started outside the lock, since the completion takes it too and std::mutex cannot be locked
    // twice by one thread.
    raw->Start([this] { OnWebCatalogueLoaded(); });
}

void TimerEventHandler::OnWebCatalogueLoaded()
{
    TCatalogueFetch* fetch = nullptr;
    {
        std::lock_guard<std::mutex> locker(m_lock);
        if (m_closing)
            return; // the launcher is shutting down
        fetch = m_fetch.get();
    }
    if (fetch)
        mergeCatalogue(fetch->Answer());
}

void TimerEventHandler::mergeCatalogue(const TWebCatalogueAnswer& answer)
{
    const TNetworkSettings network = networkSettings();
    // m_mirror names the source this answer came from; empty means the main server.
    const TNetworkSettings source = m_mirror.isEmpty() ? network : SettingsForSource(network, m_mirror);
    const bool merged = MergeWebCatalogue(m_catalogue, answer, source).ok();
    // True means another fetch has taken over, or the program is closing, so nothing is shown yet.
    if (!merged && askNextMirror(answer, network))
        return;
    // Also runs when the merge failed and no mirror is left; only the update notice below needs a
    // merged catalogue.
    if (m_hooks.refreshManager)
        m_hooks.refreshManager(m_catalogue);
    if (!merged)
        return;
    const QString current = GetExeFileVersion(m_hooks.ownExecutable);
    if (m_catalogue->updatesExist(current) && m_hooks.showUpdatesFound) {
        const bool wantsManager = m_hooks.showUpdatesFound(m_catalogue);
        if (m_launcher)
            m_launcher->setManagerRequested(wantsManager);
    }
}

bool TimerEventHandler::askNextMirror(const TWebCatalogueAnswer& answer, const TNetworkSettings& network)
{
    // A catalogue the update server did serve is not overruled by a mirror; without keys no
    // mirror's catalogue could be trusted.
    if ((m_mirror.isEmpty() && !SourceUnreachable(answer)) || network.signingKeys.trimmed().isEmpty())
        return false;
    // The main address listed again is not asked twice.
    while (m_mirrorsAsked < network.mirrors.size() &&
           network.mirrors[m_mirrorsAsked] == network.serverAddress)
        ++m_mirrorsAsked;
    // With the main address first and one other mirror, the index skips from 0 to 1 and that
    // mirror is asked; the next failure finds index 2 and gives up.
    if (m_mirrorsAsked >= network.mirrors.size())
        return false;
    const QString mirror = network.mirrors[m_mirrorsAsked];
    if (network.tracing)
        WriteTraceLine(QStringLiteral("web catalogue: asking the mirror ") + mirror);
    auto fetch = std::make_unique<TCatalogueFetch>(SettingsForSource(network, mirror), TCatalogueMethod::Get);
    TCatalogueFetch* raw = fetch.get();
    {
        std::lock_guard<std::mutex> locker(m_lock);
        if (m_closing)
            return true;
        // This runs inside the completion of m_fetch: it is kept, not freed.
        m_finishedFetches.push_back(std::move(m_fetch));
        m_fetch = std::move(fetch);
        m_mirror = mirror;
        // Advanced before the start, so that this mirror's own completion goes on to the following
        // one.
        ++m_mirrorsAsked;
    }
    raw->Start([this] { OnWebCatalogueLoaded(); });
    return true;
}
