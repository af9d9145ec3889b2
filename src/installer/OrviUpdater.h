#pragma once

#include "catalogue/OrviVersionMgr.h"
#include "core/SettingsKeys.h"
#include "core/SettingsSchema.h"
#include "installer/FetchAhead.h"
#include "installer/HelperProgram.h"
#include "installer/InstallLog.h"
#include "installer/SourceSet.h"
#include "installer/Staging.h"
#include "installer/TransferPlan.h"
#include "installer/TransferRate.h"
#include "net/Download.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class TOrviApp;
class TOrviAppVersion;
class TOrviFile;
class TOrviInstallPackage;

// The choices of the installer's settings page that the sequences read.
struct TUpdaterChoices
{
    bool menuIconShown = false;
    bool menuIconChecked = false;
    bool desktopIconChecked = false;
    bool shortcutIconShown = false;
    bool shortcutIconChecked = false;
    bool versionDefaultChecked = false;
};

// What the installer's settings page offers and ticks for installing a version of `app`:
// shortcuts and the document type only on a first install (the install folder's icon in portable
// mode, else the menu and the desktop), and the version as the start version.
TUpdaterChoices DefaultInstallChoices(const TOrviApp* app, bool portable);

// How a sequence went, for whoever ran it: the kind decides, the message and details say it.
struct TInstallOutcome
{
    enum class Kind
    {
        None,
        Cancelled,
        NoNetwork,
        // Size or digest of a file differs from the catalogue.
        Verification,
        // A file could not be written, moved or deleted on this machine.
        Storage,
        // A file could not be fetched, or the catalogue names it so that it cannot be.
        Download,
        Registration,
        Script,
        // The package is larger than its counters can hold.
        TooLarge,
        // The sequence did not begin: a running version, a symbolic link on the way.
        Refused,
    };
    Kind kind = Kind::None;
    QString message;
    QString details;

    bool failed() const { return kind != Kind::None; }
};

// What the download display shows, in the order the engine goes through it.
enum class TDownloadProgress
{
    FilesBegin, // the size figures appear
    FileBegins, // a file downloads: its figures change every 100 ms or so
    Changed,    // the figures changed; read them through TOrviUpdater::progress()
    FileEnds,
    FilesEnd, // the size figures go and the total starts again from nothing
};

// Whoever shows the install and uninstall sequences: the installer dialog, or a console. The
// engine calls it on the main thread only.
class TUpdaterHost
{
public:
    virtual ~TUpdaterHost() = default;

    // A new line at the end of the shown log (may be empty).
    virtual void LogLine(const QString& line) = 0;
    // The last line of the shown log has grown by " OK".
    virtual void LogAppendOk() = 0;
    // Shows the error's message under the caption "Ошибка" with the error icon, its details on
    // request, and returns once the user has seen it.
    virtual void ShowError(const TInstallOutcome& error) = 0;
    virtual void ProgressEvent(TDownloadProgress event) = 0;
    virtual TUpdaterChoices Choices() const = 0;
    // Lets the user's input and the jobs' completion callbacks run while the engine waits.
    virtual void ProcessEvents() = 0;
    // The sequence has ended: the cancel button reads "Закрыть"; after a cancelled install the
    // window closes.
    virtual void Finished(bool cancelled) = 0;
    // A source of the files (the main address or a mirror) is not used for the rest of the run:
    // `reason` says what it did. Not a line of the shown log; a window may ignore it.
    virtual void SourceSkipped(const QString& address, const QString& reason)
    {
        Q_UNUSED(address);
        Q_UNUSED(reason);
    }
};

// Where the engine finds what it needs outside the catalogue. Defaults are this run's.
struct TUpdaterEnvironment
{
    // "UPDATES_SERVER_ADDRESS", used unchanged (it ends with "/").
    QString serverAddress;
    // "UPDATES_MIRRORS": further addresses serving the same tree, each ending with "/".
    QStringList mirrors;
    // The network settings of the run (proxy, CA file, signing keys), handed to every job. Unset
    // (an environment built by hand): each job reads the file, as a job on its own does.
    std::optional<TNetworkSettings> network;
    // The data directory, ending with "/".
    QString dataPath;
    // The launcher's own executable, for the registration lines.
    QString launcherPath;
    // IconRegistrar beside the launcher.
    QString iconRegistrar;
    bool portable = false;
    // Runs a helper program as the shell's "open" (or "runas" when elevated) verb does, and waits
    // for it: its task is done only when it ends with status 0.
    std::function<THelperRun(const QString& file, const QString& parameters, bool elevate)> runProgram;
    // Starts an install or uninstall script, its output going to the script log in the data
    // folder; with `waitForIt`, returns once it has ended or ScriptWaitMsecs have passed.
    std::function<bool(const QString& file, const QString& parameters, bool waitForIt)> runScript;
    // Limits of the file jobs (tests shorten them).
    TDownloadLimits limits;
    // The trace log is written ("GLOBAL_DEBUG_SAVE_API_LOG").
    bool tracing = false;
    // Files of a package fetched at once: the one the sequence waits for and those after it
    // ("UPDATES_PARALLEL_DOWNLOADS"; 0 lets the server's protocol decide, 1 fetches one file
    // after the other).
    int parallelDownloads = SettingsSchema::IntDefault(SettingsKeys::UpdatesParallelDownloads);
    // Before fetching a file, copy an identical installed one or fetch a listed patch against
    // an installed version ("UPDATES_DELTA"; false fetches every file whole).
    bool delta = SettingsSchema::IntDefault(SettingsKeys::UpdatesDelta) != 0;
    // An identical installed file becomes a second name of the new version's file instead of a
    // copy, and package files are installed read-only ("UPDATES_SHARE_FILES"; false copies and
    // leaves them writable).
    bool shareFiles = SettingsSchema::IntDefault(SettingsKeys::UpdatesShareFiles) != 0;

    // This run's: the data directory, the launcher beside which IconRegistrar lies, portable
    // mode, the real program start, and the settings as `settings` has them now (the caller's
    // object, administrator's policy included; nothing is read from disk here or later).
    static TUpdaterEnvironment ForThisRun(const TKelSettings& settings);
};

// Where install and uninstall scripts write their output and errors, in the data folder.
inline const QString ScriptLogName = QStringLiteral("OrviScripts.log");
// How long the removal waits for each uninstall script before it deletes the files.
constexpr int ScriptWaitMsecs = 10000;

// The install and uninstall sequences of the installer, without any window.
class TOrviUpdater
{
public:
    TOrviUpdater(TUpdaterHost& host, TUpdaterEnvironment environment);
    ~TOrviUpdater();
    TOrviUpdater(const TOrviUpdater&) = delete;
    TOrviUpdater& operator=(const TOrviUpdater&) = delete;

    // The package is borrowed; the catalogue it points into must outlive the run.
    void setInstallPackage(bool isInstall, TOrviInstallPackage* package);
    TOrviInstallPackage* installPackage() const { return m_installPackage; }
    bool isInstall() const { return m_isInstall; }
    const TUpdaterEnvironment& environment() const { return m_env; }

    void RunInstall();
    void RunUninstall();
    // "ОШИБКА: " + message to the log, then the error box; returns once the user closed it.
    void ReportError(TInstallOutcome::Kind kind, const QString& message, const QString& details = QString());
    // Appends this run's block to "OrviInstallLogs.txt" in the data directory; false (with
    // the reason in `error`) when the file cannot be written.
    bool WriteInstallLog(const TOrviApp* app, const std::vector<TOrviAppVersion*>& versions,
                         QString* error = nullptr);

    // The cancel button: aborts the running download (or discards the network check).
    void Cancel() { m_installCancelled = true; }
    bool installCompleted() const { return m_installCompleted; }
    // The version moved into place in this run (it may have been rolled back after).
    bool versionMoved() const { return m_moved; }
    // The weightiest error the sequence reported: a cancel, then no network, then a failed
    // verification, then a storage failure or a refusal, then the first of the others.
    const TInstallOutcome& outcome() const { return m_outcome; }
    bool isRunning() const { return m_running; }
    const QStringList& log() const { return m_log; }

    struct Progress
    {
        bool downloading = false;
        qint64 received = 0;    // of the current file
        qint64 currentSize = 0; // catalogue size of the current file
        qint64 totalDone = 0;   // catalogue sizes of the files finished
        qint64 totalSize = 0;
        // Received so far by the files fetched ahead of the current one: for the speed only.
        qint64 receivedAhead = 0;
    };
    Progress progress() const;
    // What the last install fetched against the whole size of its package.
    struct Transferred
    {
        qint64 fetched = 0;
        qint64 whole = 0;
    };
    Transferred transferred() const { return {m_fetched, m_wholeSize}; }

    // Fields of the sequences.
    bool m_connectResult = false;
    bool m_registerResult = false;
    bool m_scriptResult = false;
    int m_filesSuccess = 0;

private:
    // Where an install stands; each step runs only while it is Running.
    enum class State
    {
        Running,
        // Reported; the rollback follows.
        RollBack,
        // Reported; nothing to roll back.
        Over,
    };

    void Log(const QString& line);
    void AppendOk();
    // "Установка прервана пользователем", as ReportError.
    void ReportCancelled();
    // Waits for `job` while letting the host run events; true when cancelled meanwhile.
    bool WaitFor(TDownloadThread& job, bool abortOnCancel, const std::function<void()>& eachTurn = {});
    // The address of `file` at the source `address`.
    QString FileUrl(const QString& address, const TOrviFile* file) const;
    // The steps of the install, in order.
    State CheckConnection();
    State CountPackage();
    // Decides for each file where its bytes come from (TransferPlan) and counts what will travel.
    void PlanFiles();
    State DownloadFiles();
    State MoveIntoPlace();
    void RegisterAndRunScript(const TUpdaterChoices& choices, QString& argumentText);
    // Downloads one file into staging; on failure reports the error and says what follows.
    enum class FileStep
    {
        Good,
        Failed,    // reported; the next file follows
        StopLoop,  // reported; downloading stops
        Cancelled, // reported
    };
    FileStep DownloadFile(size_t index);
    // Where `file` waits in staging and grows as a part, their folders made; anything else
    // (reported) for a file the catalogue names so that it has no place there.
    FileStep StagingPlaces(const TOrviFile* file, QString& staged, QString& partial);
    // The current file is staged: " OK" and one more file done.
    FileStep Done();
    // A started job for the file at `index`, or for its patch when that is the plan, into
    // `target`.
    std::unique_ptr<TDownloadThread> StartFileJob(size_t index, const QString& target);
    // A job of this run, with the run's network settings when it has them.
    std::unique_ptr<TDownloadThread> NewJob(int jobType) const;
    // Where the job for the file at `index` writes: its part, or its patch.
    QString JobTarget(size_t index) const;
    // A file an interrupted install already completed in staging.
    bool ReuseStaged(size_t index, const QString& staged);
    // Copies the installed file the plan names into staging; false when it no longer matches.
    bool CopyInstalled(size_t index, const QString& partial, const QString& staged);
    enum class LinkStep
    {
        Linked,
        CopyInstead, // no link could be made (another file system, too many links)
        Changed,     // the installed file is no longer what was verified
    };
    // Stages the installed file the plan names under a second name.
    LinkStep LinkInstalled(size_t index, const QString& staged);
    // Gives every name of the files linked in this run its new stamp in the remembered digests.
    void RecordLinkedNames() const;
    // Applies the fetched patch into staging; why it did not give the file, or empty text.
    QString ApplyFetchedPatch(size_t index, const QString& partial, const QString& staged);
    // Lets the host run its events while the engine works without waiting for a job, at most
    // every 100 ms.
    void KeepResponsive();
    // The file at `index` is fetched whole after all: its size joins the total.
    void FallBackToWhole(size_t index, const QString& why);
    // What a finished file job brought.
    struct Received
    {
        bool ok = false;
        TDownloadOutcome outcome;
        qint64 size = 0;
        QByteArray md5;
        QByteArray sha256;
        // The job was given fewer attempts, having other sources to turn to.
        bool hurried = false;
    };
    // Takes over the job that fetched ahead for the file at `index`, or starts one, and waits
    // for it; true when cancelled meanwhile.
    bool RunFileJob(size_t index, std::unique_ptr<TDownloadThread> job, Received& received);
    // Why what arrived for the file at `index` is the source's fault and another source may do
    // better (a failed transfer, bytes that differ from the catalogue), or empty text.
    QString SourceFault(size_t index, const Received& received) const;
    // Fetches the file at `index` again from another source while the one that delivered
    // `received` is at fault and can be skipped; true when cancelled meanwhile.
    bool RetryElsewhere(size_t index, Received& received);
    // Traces what each source delivered in this run.
    void TraceSources() const;
    // Checks what arrived for `file` at `partial` and stages it, or reports why not.
    FileStep AcceptDownload(const TOrviFile* file, const Received& received, const QString& partial);
    // Checks the patch that arrived for the file at `index` and applies it into staging; why it
    // did not give the file, or empty text. The fetched patch goes either way.
    QString AcceptPatch(size_t index, const Received& received, const QString& partial,
                        const QString& staged);
    // Reports a symbolic link on the way to any place the package writes; true when refused.
    bool RefuseLinksOnTheWay();
    void Trace(const QString& text) const;
    bool RunScript(const TOrviFile* script, bool waitForIt);
    // Refuses a sequence that would replace or delete the library of a running version.
    bool RefuseRunningVersion(const TOrviAppVersion* version, bool install);
    // " OK" for a step that started, else its error; returns `started`.
    bool Outcome(bool started, TInstallOutcome::Kind kind, const QString& error, const QString& details);
    // Outcome of an IconRegistrar run, its error lines in the details.
    bool HelperOutcome(const THelperRun& run, const QString& error);
    void RollBack(const QString& argumentText, const TUpdaterChoices& choices);
    void Finish();

    TUpdaterHost& m_host;
    TUpdaterEnvironment m_env;
    TOrviInstallPackage* m_installPackage = nullptr;
    bool m_isInstall = false;
    // Where each file of the package comes from.
    std::vector<TFilePlan> m_plans;
    // The installed files this run gave new names.
    std::vector<TLinkedFile> m_linked;
    qint64 m_wholeSize = 0;
    qint64 m_fetched = 0;
    QElapsedTimer m_lastTurn;
    std::unique_ptr<TDownloadThread> m_downloadThread;
    TFetchAhead m_ahead;
    // Where this run's files come from.
    TSourceSet m_sources;
    qint64 m_totalFilesSize = 0;
    qint64 m_totalDownloaded = 0;
    qint64 m_currentFileSize = 0;
    bool m_installCancelled = false;
    bool m_installCompleted = false;
    bool m_running = false;
    // The staged files are in place: a rollback deletes the installed files.
    bool m_moved = false;
    TInstallOutcome m_outcome;
    QStringList m_log;
};
