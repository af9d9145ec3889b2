#pragma once

#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class TCatalogueFetch;
class TDownloadThread;
class TKelSettings;
class TOrviVersionMgr;
class TSimpleTimer;
struct TNetworkSettings;
struct TWebCatalogueAnswer;

// What the check may ask of the launch loop: to show the manager once the application ends.
class TManagerRequestTarget
{
public:
    virtual void setManagerRequested(bool requested) = 0;

protected:
    ~TManagerRequestTarget() = default;
};

// What the update check needs from its surroundings. An empty network test or executable means
// the real one; the two window hooks come from the program (empty: no windows to tell).
struct TBackgroundCheckHooks
{
    // The network availability job, not yet started; the real one tests the host's address.
    std::function<std::unique_ptr<TDownloadThread>()> makeNetworkTest;
    // Shows the merged catalogue in the manager window when that is showing.
    std::function<void(TOrviVersionMgr* catalogue)> refreshManager;
    // Shows the updates-found dialog over whatever runs; true when the user wants the manager.
    std::function<bool(TOrviVersionMgr* catalogue)> showUpdatesFound;
    // The executable whose version counts as the launcher's own.
    QString ownExecutable;
};

// The background update check: a timer tick starts a network test, its completion starts the
// requests for the web catalogue (asked with GET, conditionally on the kept copy), and their
// end merges it and tells the user about updates. Runs at most once.
class TimerEventHandler
{
public:
    // All four are borrowed and outlive the check.
    TimerEventHandler(TOrviVersionMgr* catalogue, TKelSettings* settings, TManagerRequestTarget* launcher,
                      TBackgroundCheckHooks hooks = {});
    // Aborts a job still in flight (its completion does nothing any more) and frees every job.
    ~TimerEventHandler();
    TimerEventHandler(const TimerEventHandler&) = delete;
    TimerEventHandler& operator=(const TimerEventHandler&) = delete;

    // The timer's tick, on the timer's thread: switches the timer off and starts the network test.
    void OnTimer(TSimpleTimer* Sender);
    // Completion handlers, on the main thread.
    void OnNetworkTestDone();
    // The catalogue's requests (TCatalogueFetch) are over.
    void OnWebCatalogueLoaded();
    void RememberFinishedThread(std::unique_ptr<TDownloadThread> thread);

    // The address of the web catalogue request made now.
    QString catalogueUrl() const;
    // True until the last job of the check has finished.
    bool jobInFlight() const;
    // Jobs whose completion has run: the network test's and the catalogue's.
    int finishedCount() const;

private:
    std::unique_ptr<TDownloadThread> takeCurrent();
    void mergeCatalogue(const TWebCatalogueAnswer& answer);
    // After a failed merge: starts the next mirror's requests when the update server could not
    // be reached (or a mirror did not serve), signing keys are set and a mirror is left.
    bool askNextMirror(const TWebCatalogueAnswer& answer, const TNetworkSettings& network);
    void startJob(std::unique_ptr<TDownloadThread> job, void (TimerEventHandler::*handler)());

    // The settings object's network settings (the file's when there is none) for this step.
    TNetworkSettings networkSettings() const;

    TOrviVersionMgr* m_catalogue;      // borrowed
    TKelSettings* m_settings;          // borrowed
    TManagerRequestTarget* m_launcher; // borrowed
    TBackgroundCheckHooks m_hooks;

    // Written by the timer's thread when the check starts, read on the main thread afterwards.
    mutable std::mutex m_lock;
    std::unique_ptr<TDownloadThread> currentDownload;
    bool m_closing = false;
    bool m_started = false;
    // Jobs whose completion has run; a job is never freed inside its own completion.
    std::vector<std::unique_ptr<TDownloadThread>> finishedDownloads;
    // The catalogue's requests, once the network test passed.
    std::unique_ptr<TCatalogueFetch> m_fetch;
    // The mirror m_fetch asks (empty: the update server) and how many mirrors were asked.
    QString m_mirror;
    int m_mirrorsAsked = 0;
    // Fetches before m_fetch: never freed inside their own completion.
    std::vector<std::unique_ptr<TCatalogueFetch>> m_finishedFetches;
};
