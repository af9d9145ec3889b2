#pragma once

#include "launcher/BackgroundCheck.h"
#include "launcher/DataFolder.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <future>
#include <memory>
#include <optional>

class TKelSettings;
class TOrviVersionMgr;
class TSimpleTimer;

// What the manager window reports when it closes.
struct TManagerChoice
{
    bool doRun = false;
    QString app;
    QString version;
};

// What the launch loop needs from the user interface; the launcher's windows in the program
// (LauncherWindows.h), stand-ins in orvi and the tests.
struct TLauncherHooks
{
    std::function<void(const QString& message)> showMessage;
    std::function<TManagerChoice(TOrviVersionMgr* catalogue, const QString& app, const QString& version,
                                 TKelSettings* settings)>
        showManager;
    // The background update check, and the delay of its start after the launch.
    TBackgroundCheckHooks check;
    quint32 updateCheckIntervalMs = 5000;
};

// True when fewer than two of the running processes of this user carry the launcher's name.
bool IsFirstInstance(const QString& name, const QStringList& runningProcesses);

// The start library to load for the application and version, or empty. Reads the command
// line only when appName is empty on entry. Messages go through showMessage.
QString ResolveLaunchTarget(TOrviVersionMgr* catalogue, QString& appName, QString& appVersion,
                            QString& openFile, QString& helpFile, const QStringList& arguments,
                            const std::function<void(const QString&)>& showMessage);

// The launch loop: hosts one application library at a time and shows the manager window
// between runs or when nothing can be run.
class TLauncher final : public TManagerRequestTarget
{
public:
    TLauncher(TOrviVersionMgr* catalogue, TKelSettings* settings, QStringList arguments,
              TLauncherHooks hooks);
    // Stops the update timer if it still runs.
    ~TLauncher();
    TLauncher(const TLauncher&) = delete;
    TLauncher& operator=(const TLauncher&) = delete;

    // Resolves the command line (showing its messages), then creates the update timer with
    // `makeUpdateTimer` when given (it may return none), and runs the loop until it ends.
    void run(const std::function<std::unique_ptr<TSimpleTimer>()>& makeUpdateTimer = {});
    // Asked by the update check while an application runs: show the manager afterwards.
    void requestManager() { m_managerRequested = true; }
    void setManagerRequested(bool requested) override { m_managerRequested = requested; }
    bool managerRequested() const { return m_managerRequested; }

    // The timer that starts the update check; it lives until the manager window first shows.
    void setUpdateTimer(std::unique_ptr<TSimpleTimer> timer);
    bool hasUpdateTimer() const { return m_timer != nullptr; }
    void stopUpdateTimer();

    QString appName() const { return m_appName; }
    QString appVersion() const { return m_appVersion; }

private:
    void runLibrary();

    TOrviVersionMgr* m_catalogue; // borrowed
    TKelSettings* m_settings;     // borrowed
    QStringList m_arguments;
    TLauncherHooks m_hooks;

    QString m_appName;
    QString m_appVersion;
    QString m_openFile;
    QString m_helpFile;
    QString m_libraryPath;
    bool m_showManager = false;
    bool m_stopLoop = false;
    bool m_managerRequested = false;
    std::unique_ptr<TSimpleTimer> m_timer;
};

// The whole program after the GUI framework is up: single-instance rule, catalogue, settings,
// launch loop and shutdown. `arguments` excludes the program name; `exeName` is the launcher's
// file name without folder, as the single-instance rule compares it. `runningProcesses`, when
// given, is the process list taken while the GUI framework came up; else it is taken here.
int RunOrviLauncher(const QStringList& arguments, const TLauncherHooks& hooks, const QString& exeName,
                    std::future<std::optional<QStringList>> runningProcesses = {});
