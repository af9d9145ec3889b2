#include "launcher/LaunchLoop.h"

#include "catalogue/OrviVersionMgr.h"
#include "catalogue/SafeNames.h"
#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "installer/OrviUpdater.h"
#include "net/SimpleTimer.h"
#include "platform/DataPath.h"
#include "platform/ProcessList.h"
#include "platform/SharedLibrary.h"

#include <QDebug>

#include <cstdint>

namespace {

const QString Reinstall = QStringLiteral("\rПожалуйста, переустановите программу.");

using SetAppParamsFn = void (*)(const char16_t*, const char16_t*);
using RunAppFn = void (*)();
using ExitAppFn = int32_t (*)();

// The texts handed to a library live for the whole process, as its contract promises.
constexpr int ParamUnits = 260;
char16_t openFileBuffer[ParamUnits + 1];
char16_t helpFileBuffer[ParamUnits + 1];

// Copies at most 260 UTF-16 units and the terminator; never splits a surrogate pair.
void CopyToBuffer(const QString& text, char16_t* buffer)
{
    qsizetype n = std::min<qsizetype>(text.size(), ParamUnits);
    if (n < text.size() && n > 0 && text[n - 1].isHighSurrogate())
        --n;
    for (qsizetype i = 0; i < n; ++i)
        buffer[i] = text[i].unicode();
    buffer[n] = 0;
}

// The one installed version of `app`, or none. A version listed twice with the same number is
// still one version: lookups by number find its first entry.
TOrviAppVersion* SoleInstalledVersion(const TOrviApp* app)
{
    TOrviAppVersion* first = app->getVersion(0, true);
    for (int i = 1; first && i < app->getVersionsCount(true); ++i) {
        if (app->getVersion(i, true)->getVersion() != first->getVersion())
            return nullptr;
    }
    return first;
}

} // namespace

bool IsFirstInstance(const QString& name, const QStringList& runningProcesses)
{
    // The running launcher counts itself once.
    return CountProcessesNamed(name, runningProcesses) < 2;
}

QString ResolveLaunchTarget(TOrviVersionMgr* catalogue, QString& appName, QString& appVersion,
                            QString& openFile, QString& helpFile, const QStringList& arguments,
                            const std::function<void(const QString&)>& showMessage)
{
    if (!catalogue)
        return QString();
    if (appName.isEmpty()) {
        appVersion.clear();
        for (const QString& arg : arguments) {
            if (arg.startsWith(QLatin1String("app="))) {
                if (appName.isEmpty())
                    appName = arg.mid(4);
            } else if (arg.startsWith(QLatin1String("ver="))) {
                if (appVersion.isEmpty())
                    appVersion = arg.mid(4);
            } else if (arg.startsWith(QLatin1String("open="))) {
                openFile = arg.mid(5);
            }
        }
    }
    if (appName.isEmpty())
        return QString();

    helpFile.clear();
    TOrviApp* app = catalogue->getApp(appName);
    if (!app) {
        showMessage(QStringLiteral("Приложение \"") + appName + QStringLiteral("\" не найдено.") + Reinstall);
        return QString();
    }
    if (appVersion.isEmpty()) {
        if (TOrviAppVersion* start = app->getStartVersion()) {
            appVersion = start->getVersion();
        } else if (TOrviAppVersion* only = SoleInstalledVersion(app)) {
            app->setStartVersion(only);
            appVersion = only->getVersion();
        }
    }
    TOrviAppVersion* version = app->getVersion(appVersion, true);
    if (!version) {
        showMessage(QStringLiteral("Версия \"") + appVersion + QStringLiteral("\" приложения \"") + appName +
                    QStringLiteral("\" не найдена.") + Reinstall);
        return QString();
    }
    if (TOrviFile* help = version->getHelpFile())
        helpFile = help->getFullLocalPath();
    // A bad web catalogue can leave an installed version without a start file. Its folder then
    // stands in: it never loads, so the run ends with the library-not-found message and the
    // manager, as for a start file that has gone.
    TOrviFile* start = version->getStartFile();
    return start ? start->getFullLocalPath() : version->getLocalFolder();
}

TLauncher::TLauncher(TOrviVersionMgr* catalogue, TKelSettings* settings, QStringList arguments,
                     TLauncherHooks hooks)
    : m_catalogue(catalogue), m_settings(settings), m_arguments(std::move(arguments)),
      m_hooks(std::move(hooks))
{}

TLauncher::~TLauncher()
{
    stopUpdateTimer();
}

void TLauncher::setUpdateTimer(std::unique_ptr<TSimpleTimer> timer)
{
    stopUpdateTimer();
    m_timer = std::move(timer);
}

void TLauncher::stopUpdateTimer()
{
    StopTimer(m_timer);
}

void TLauncher::run(const std::function<std::unique_ptr<TSimpleTimer>()>& makeUpdateTimer)
{
    m_appName.clear();
    m_appVersion.clear();
    m_openFile.clear();
    m_helpFile.clear();
    m_libraryPath = ResolveLaunchTarget(m_catalogue, m_appName, m_appVersion, m_openFile, m_helpFile,
                                        m_arguments, m_hooks.showMessage);
    m_showManager = m_libraryPath.isEmpty();
    // Only now: a check must not start while a message about the command line is still open.
    if (makeUpdateTimer) {
        if (std::unique_ptr<TSimpleTimer> timer = makeUpdateTimer())
            setUpdateTimer(std::move(timer));
    }
    m_stopLoop = false;

    do {
        if (m_showManager || m_managerRequested) {
            // Once the manager has been shown the background check never starts.
            stopUpdateTimer();
            const TManagerChoice choice =
                m_hooks.showManager(m_catalogue, m_appName, m_appVersion, m_settings);
            m_libraryPath.clear();
            if (choice.doRun) {
                m_appName = choice.app;
                m_appVersion = choice.version;
                m_libraryPath = ResolveLaunchTarget(m_catalogue, m_appName, m_appVersion, m_openFile,
                                                    m_helpFile, m_arguments, m_hooks.showMessage);
                m_openFile.clear(); // a document only goes to a run from the command line
            }
            if (m_libraryPath.isEmpty())
                break;
        }
        runLibrary();
    } while (!m_stopLoop || m_showManager || m_managerRequested);
}

void TLauncher::runLibrary()
{
    TSharedLibrary library;
    // The start file must really lie in the library folder: no symbolic link leads elsewhere.
    const bool loaded =
        IsPathInside(m_libraryPath, m_catalogue->getAppsPath()) && library.load(m_libraryPath);
    if (!loaded) {
        m_hooks.showMessage(QStringLiteral("Библиотека \"") + m_libraryPath +
                            QStringLiteral("\" не найдена.") + Reinstall);
        m_stopLoop = true;
        m_showManager = true;
        return;
    }
    auto runApp = reinterpret_cast<RunAppFn>(library.symbol("runApp"));
    auto exitApp = reinterpret_cast<ExitAppFn>(library.symbol("exitApp"));
    auto setAppParams = reinterpret_cast<SetAppParamsFn>(library.symbol("setAppParams"));
    if (runApp && exitApp && setAppParams) {
        CopyToBuffer(m_openFile, openFileBuffer);
        CopyToBuffer(m_helpFile, helpFileBuffer);
        setAppParams(openFileBuffer, helpFileBuffer);
        m_managerRequested = false;
        runApp();
        const int32_t r = exitApp();
        m_stopLoop = r == 0;
        m_showManager = r != 0;
    } else {
        m_hooks.showMessage(QStringLiteral("Версия \"") + m_appVersion + QStringLiteral("\" приложения \"") +
                            m_appName + QStringLiteral("\" не может быть запущена.") + Reinstall);
        m_stopLoop = true;
        m_showManager = true;
    }
    library.unload();
}

int RunOrviLauncher(const QStringList& arguments, const TLauncherHooks& hooks, const QString& exeName,
                    std::future<std::optional<QStringList>> runningProcesses)
{
    // Without the process list the rule cannot be decided, and the launcher does not start.
    const std::optional<QStringList> running =
        runningProcesses.valid() ? runningProcesses.get() : RunningProcessNames();
    if (!running) {
        hooks.showMessage(QStringLiteral("Не удалось получить список запущенных процессов."));
        return 0;
    }
    if (!IsFirstInstance(exeName, *running)) {
        hooks.showMessage(QStringLiteral("Приложение уже запущено."));
        return 0;
    }
    // orvi works on the same catalogue: it holds the same lock while it writes. Only another
    // holder keeps the launcher out; a folder that cannot be written is read, and nothing is
    // saved to it.
    TOrviVersionMgr catalogue;
    const TDataFolder folder = OpenDataFolder(catalogue, {TDataFolderUse::Lock::IfWritable, nullptr});
    if (folder.failure == TDataFolder::Failure::Busy) {
        hooks.showMessage(QStringLiteral("Приложение уже запущено."));
        return 0;
    }
    for (const QString& problem : folder.policyProblems)
        qWarning().noquote() << problem;
    if (folder.failure != TDataFolder::Failure::None) {
        hooks.showMessage(QStringLiteral("Файл конфигурации не найден.") + Reinstall);
        return 0;
    }
    if (!folder.journalProblem.isEmpty())
        qWarning().noquote() << folder.journalProblem;
    const bool writable = folder.writable();
    TKelSettings* const settings = folder.settings.get();

    TLauncher launcher(&catalogue, settings, arguments, hooks);
    // The timer is stopped below before the check goes out of scope.
    TimerEventHandler check(&catalogue, settings, &launcher, hooks.check);
    launcher.run([&]() -> std::unique_ptr<TSimpleTimer> {
        if (!settings->GetBoolParameter(SettingsKeys::RemindUpdates))
            return nullptr;
        auto timer = std::make_unique<TSimpleTimer>(hooks.updateCheckIntervalMs, false);
        timer->SetOnTimer([&check](TSimpleTimer* sender) { check.OnTimer(sender); });
        return timer;
    });
    // The timer's thread may still be starting the check: stop it before the check goes.
    launcher.stopUpdateTimer();

    // The path is computed again at exit, not taken from the load.
    if (catalogue.isModified() && writable)
        catalogue.saveConfig(GetDataPath(true));
    return 0;
}
