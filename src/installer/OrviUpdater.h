#pragma once

#include "net/Download.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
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
    // Shows the message under the caption "Ошибка" with the error icon, `details` on request,
    // and returns once the user has seen it.
    virtual void ShowError(const QString& message, const QString& details) = 0;
    // The engine's progress figures changed; read them through TOrviUpdater::progress().
    virtual void RefreshProgress() = 0;
    // The two size labels of the download, shown while files download.
    virtual void SetSizeLabelsVisible(bool visible) = 0;
    virtual void ResetTotalProgress() = 0;
    // Periodic progress refresh (every 100 ms) while a file downloads.
    virtual void SetProgressTimerActive(bool active) = 0;
    virtual TUpdaterChoices Choices() const = 0;
    // Lets the user's input and the jobs' completion callbacks run while the engine waits.
    virtual void ProcessEvents() = 0;
    // The sequence has ended: the cancel button now reads "Закрыть".
    virtual void SequenceFinished() = 0;
    // Closes the window after a cancelled install.
    virtual void Close() = 0;
};

// Where the engine finds what it needs outside the catalogue. Defaults are this run's.
struct TUpdaterEnvironment
{
    // "UPDATES_SERVER_ADDRESS", used unchanged (it ends with "/").
    QString serverAddress;
    // The data directory, ending with "/".
    QString dataPath;
    // The launcher's own executable, for the registration lines.
    QString launcherPath;
    // IconRegistrar beside the launcher.
    QString iconRegistrar;
    bool portable = false;
    // Starts a program as the shell's "open" (or "runas" when elevated) verb does.
    std::function<bool(const QString& file, const QString& parameters, bool elevate)> runProgram;
    // Starts an install or uninstall script, its output going to the script log in the data
    // folder; with `waitForIt`, returns once it has ended or ScriptWaitMsecs have passed.
    std::function<bool(const QString& file, const QString& parameters, bool waitForIt)> runScript;
    // Limits of the file jobs (tests shorten them).
    TDownloadLimits limits;
    // The trace log is written ("GLOBAL_DEBUG_SAVE_API_LOG").
    bool tracing = false;

    // This run's: the data directory, the launcher beside which IconRegistrar lies, portable
    // mode, and the real program start.
    static TUpdaterEnvironment ForThisRun(const QString& serverAddress);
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
    void ReportError(const QString& message, const QString& details = QString());
    // Appends this run's block to "OrviInstallLogs.txt" in the data directory; false (with
    // the reason in `error`) when the file cannot be written.
    bool WriteInstallLog(const TOrviApp* app, const std::vector<TOrviAppVersion*>& versions,
                         QString* error = nullptr);

    // The cancel button: aborts the running download (or discards the network check).
    void Cancel() { m_installCancelled = true; }
    bool installCompleted() const { return m_installCompleted; }
    // The sequence refused to begin (a running version, a symbolic link on the way).
    bool refused() const { return m_refused; }
    // The removal could not delete some files (each reported).
    bool filesLeft() const { return m_filesLeft; }
    bool isRunning() const { return m_running; }
    const QStringList& log() const { return m_log; }

    struct Progress
    {
        bool downloading = false;
        qint64 received = 0;    // of the current file
        qint64 currentSize = 0; // catalogue size of the current file
        qint64 totalDone = 0;   // catalogue sizes of the files finished
        qint64 totalSize = 0;
    };
    Progress progress() const;

    // Fields of the sequences.
    bool m_connectResult = false;
    bool m_registerResult = false;
    bool m_scriptResult = false;
    int m_filesSuccess = 0;

private:
    void Log(const QString& line);
    void AppendOk();
    // Waits for `job` while letting the host run events; true when cancelled meanwhile.
    bool WaitFor(TDownloadThread& job, bool abortOnCancel);
    QString FileUrl(const TOrviFile* file) const;
    // Downloads one file into place; on failure reports the error and says what follows.
    enum class FileStep
    {
        Good,
        Failed,    // reported; the next file follows
        StopLoop,  // reported; downloading stops
        Cancelled, // reported
    };
    FileStep DownloadFile(const TOrviFile* file);
    // Where a file waits until every file of the package is there: the library folder's
    // ".staging" folder, with the file's place below the library folder.
    QString StagedPath(const TOrviFile* file) const;
    // Where its download grows: apart from the staged files, so that no name can meet another.
    QString PartialPath(const TOrviFile* file) const;
    QString StagingRoot() const;
    // Reports a symbolic link on the way to any place the package writes; true when refused.
    bool RefuseLinksOnTheWay();
    // Moves the staged version into place; false (reported) when that fails.
    bool MoveIntoPlace();
    void RemoveStaging();
    void Trace(const QString& text) const;
    bool RunScript(const TOrviFile* script, bool waitForIt);
    // Refuses a sequence that would replace or delete the library of a running version.
    bool RefuseRunningVersion(const TOrviAppVersion* version, bool install);
    // " OK" for a step that started, else its error; returns `started`.
    bool Outcome(bool started, const QString& error, const QString& details);
    void RollBack(const QString& argumentText, const TUpdaterChoices& choices);
    void Finish();

    TUpdaterHost& m_host;
    TUpdaterEnvironment m_env;
    TOrviInstallPackage* m_installPackage = nullptr;
    bool m_isInstall = false;
    std::unique_ptr<TDownloadThread> m_downloadThread;
    qint64 m_totalFilesSize = 0;
    qint64 m_totalDownloaded = 0;
    qint64 m_currentFileSize = 0;
    bool m_installCancelled = false;
    bool m_installCompleted = false;
    bool m_running = false;
    // The staged files are in place: a rollback deletes the installed files.
    bool m_moved = false;
    bool m_moveFailed = false;
    bool m_refused = false;
    bool m_filesLeft = false;
    QStringList m_log;
};

// Removes what interrupted installs left in the library folder's staging folder once it has
// not changed for `maxAgeDays`; younger leftovers stay, so that the next install of the same
// version continues them.
void PruneStaging(const QString& libPath, int maxAgeDays = 7);

// The lines of the install log in the data folder, decoded as WriteInstallLog reads it (its
// byte-order mark, else the system's code page); none without a file. `error` gets why it could
// not be read.
QStringList ReadInstallLogLines(const QString& dataPath, QString* error = nullptr);

// Download speed over a sliding window and the time left, for the progress display.
class TTransferRate
{
public:
    // `bytes` received in total at `msecs` (any clock that only moves forward).
    void AddSample(qint64 msecs, qint64 bytes);
    void Reset()
    {
        m_samples.clear();
        m_firstMsecs = -1;
    }
    // Bytes a second over the last five seconds or so; 0 until two samples are apart.
    double BytesPerSecond() const;
    // Seconds left for `remaining` bytes at that speed; -1 in the first three seconds or
    // without a speed.
    qint64 SecondsLeft(qint64 remaining) const;
    // "2,40 M/с · осталось 0:42" (no time left while unknown); empty without a speed.
    QString Text(qint64 remaining) const;

private:
    struct Sample
    {
        qint64 msecs;
        qint64 bytes;
    };
    std::vector<Sample> m_samples;
    qint64 m_firstMsecs = -1;
};
