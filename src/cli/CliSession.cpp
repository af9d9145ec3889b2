/*
 * Carries one command from opening the data folder to its messages and exit code. open comes
 * first, because it fills the catalogue and the settings that the later steps read; for a writer
 * it also takes a lock that the session keeps. refresh updates the catalogue from the network,
 * while installVersion builds a package, passes it to runSequence and then saves the catalogue.
 * Ctrl+C is recorded in one process-wide flag, which the wait hook of a running sequence turns
 * into a cancel. Failures are told on the error stream and passed back as return values.
 */
#include "cli/CliSession.h"

#include "catalogue/Versions.h"
#include "cli/ConsoleHost.h"
#include "core/SettingsKeys.h"
#include "core/TextUtils.h"
#include "core/TransCodes.h"
#include "installer/CatalogueFetch.h"
#include "installer/CatalogueSources.h"
#include "launcher/DataFolder.h"
#include "net/JobWait.h"
#include "net/Wait.h"
#include "platform/DataPath.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>

namespace OrviCommands {

namespace {

// Process-wide because a signal handler receives no pointer to a session, and atomic because it
// may be touched while ordinary code is reading it.
std::atomic<bool> g_interrupted{false};

} // namespace

// Reading does not clear the flag: it stays set until the next InterruptCatcher resets it, so
// several places can ask about the same interrupt.
bool Interrupted()
{
    return g_interrupted;
}

void SetInterrupted(bool interrupted)
{
    g_interrupted = interrupted;
}

// The text is split before it is cleaned, so its own line breaks survive while each line loses its
// control characters. Returning the code lets a caller report and leave in one statement.
int Session::fail(int code, const QString& message)
{
    QStringList lines = message.split(u'\n');
    for (QString& line : lines)
        line = WithoutControls(line);
    err << QStringLiteral("orvi: ") << lines.join(u'\n') << '\n';
    err.flush();
    return code;
}

// Reports its own failure, so a caller only has to turn false into an exit code and should not
// print a second message.
bool Session::save()
{
    if (catalogue.saveConfig(GetDataPath(true)))
        return true;
    fail(OrviExit::Failed, QStringLiteral("Не удалось сохранить каталог ") + GetDataPath(true));
    return false;
}

// Returns Ok only when the catalogue and settings are ready for use; other codes have already been
// explained on the error stream, and the caller should just return them.
int Session::open(bool write, TIntegrityReport* report)
{
    // Installed before the folder is opened, so that Ctrl+C during the opening already sets the
    // flag instead of ending the process. Constructing the catcher also clears an interrupt left
    // from earlier.
    if (write)
        interrupts.emplace();
    using Failure = TDataFolder::Failure;
    TDataFolder folder = OpenDataFolder(
        catalogue, {write ? TDataFolderUse::Lock::Required : TDataFolderUse::Lock::None, report});
    // Moved into the session because the folder object is local and the lock would otherwise be
    // released on return. Members are destroyed in reverse order of declaration, so the previous
    // SIGINT action comes back first, then the lock goes, then the settings and the catalogue.
    lock = std::move(folder.lock);
    settings = std::move(folder.settings);
    switch (folder.failure) {
    case Failure::None:
        break;
    case Failure::NoFolder:
        return fail(OrviExit::Failed, QStringLiteral("Папка данных недоступна."));
    case Failure::Busy:
        return fail(OrviExit::Busy,
                    QStringLiteral("С папкой данных уже работает OrviLauncher или другой orvi: ") +
                        folder.dataPath);
    // One failure covers two causes; asking whether the folder is writable tells missing rights
    // from a lock file that could not be created.
    case Failure::NotWritable: {
        const QString reason = QFileInfo(folder.dataPath).isWritable()
                                   ? QStringLiteral("не удалось создать файл блокировки")
                                   : QStringLiteral("нет прав на запись");
        return fail(OrviExit::Failed, QStringLiteral("Папка данных недоступна для записи: ") +
                                          folder.dataPath + QStringLiteral(" (") + reason + u')');
    }
    case Failure::NoCatalogue:
        return fail(OrviExit::Failed,
                    QStringLiteral("Файл конфигурации не найден. Пожалуйста, переустановите программу."));
    }
    // Said, and the run goes on with what could be read.
    for (const QString& problem : std::as_const(folder.policyProblems))
        err << QStringLiteral("orvi: ") << WithoutControls(problem) << '\n';
    if (!folder.journalProblem.isEmpty())
        err << QStringLiteral("orvi: ") << WithoutControls(folder.journalProblem) << '\n';
    err.flush();
    // Unlike the problems listed above, this one ends the command.
    if (folder.replayNotSaved)
        return fail(OrviExit::Failed, QStringLiteral("Не удалось сохранить каталог ") + folder.configPath);
    // A snapshot of the versions known as installed now, before a refresh or an install can change
    // the catalogue. It holds plain pointers that the catalogue owns, so they are good only while
    // those version objects exist.
    for (const TOrviApp* app : catalogue.getApps(true)) {
        for (const TOrviAppVersion* version : app->getVersions(true))
            recorded.insert(version);
    }
    return OrviExit::Ok;
}

// Needs a successful open, since network() dereferences the settings. A server that gave no answer
// yields NoNetwork and other errors yield Failed, so a caller can tell the two apart by the code.
int Session::refresh()
{
    // The manager window's request: a form POST of the empty field text.
    const TNetworkSettings net = network();
    const TSourcedRefresh sourced = RefreshFromSources(&catalogue, net, TCatalogueMethod::Post);
    const QStringList mirrors = MirrorRefusalLines(sourced.refused);
    // A reference into sourced, which therefore has to stay alive for the rest of the method.
    const TCatalogueRefresh& result = sourced.result;
    if (result.ok()) {
        // On the error stream: the standard output may be --json.
        if (sourced.fromMirror(net)) {
            for (const QString& line : mirrors)
                err << QStringLiteral("orvi: зеркало не подошло: ") << WithoutControls(line) << '\n';
            err << QStringLiteral("orvi: сервер обновлений ") << WithoutControls(net.serverAddress)
                << QStringLiteral(" недоступен; каталог получен с зеркала ")
                << WithoutControls(sourced.source) << '\n';
            err.flush();
        }
        return OrviExit::Ok;
    }
    const TError<TRefreshError>& error = result.error();
    // The code is kept rather than returned at once, because the reasons and the advice still have
    // to follow the headline.
    const int code = fail(error.kind == TRefreshError::NoAnswer ? OrviExit::NoNetwork : OrviExit::Failed,
                          QStringLiteral("Ошибка загрузки данных."));
    for (const QString& line : error.message.split(u'\n', Qt::SkipEmptyParts))
        err << QStringLiteral("  ") << WithoutControls(line) << '\n';
    if (!mirrors.isEmpty()) {
        err << QStringLiteral("Зеркала не подошли:\n");
        for (const QString& line : mirrors)
            err << QStringLiteral("  ") << WithoutControls(line) << '\n';
    }
    // Where the window would offer to repeat the request.
    if (!error.details.isEmpty())
        err << error.details << '\n';
    else
        err << QStringLiteral("Повторите команду позже или проверьте адрес сервера: orvi settings ")
            << SettingsKeys::UpdatesServerAddress << '\n';
    err.flush();
    return code;
}

// A null result has already been reported, so the caller only returns its failure code.
TOrviApp* Session::app(const QString& code)
{
    TOrviApp* found = catalogue.getApp(code);
    if (!found)
        fail(OrviExit::Failed, QStringLiteral("Приложение \"") + code + QStringLiteral("\" не найдено."));
    return found;
}

// Runs one install or uninstall to its end and maps the outcome to an exit code. It does not save
// the catalogue; that is left to the caller. The settings must be open, and the package must
// outlive the call because the engine gets a bare pointer.
int Session::runSequence(bool install, TOrviInstallPackage* package, const TUpdaterChoices& choices)
{
    TUpdaterEnvironment env;
    // An environment supplied by the caller replaces the default one completely, including the
    // launcher path set below.
    if (m_io.environment) {
        env = m_io.environment(server());
    } else {
        env = TUpdaterEnvironment::ForThisRun(*settings);
        // Shortcuts and the association start the launcher, not orvi.
        env.launcherPath = QFileInfo(env.launcherPath).absolutePath() + QStringLiteral("/OrviLauncher");
    }
    // Host and engine refer to each other: the engine is built on the host, then the host is given
    // the engine so it can read the progress. Declared in this order, the engine is destroyed
    // first and never outlives its host.
    TConsoleHost host(out, err, m_io.terminal, choices, m_io.terminalFd);
    TOrviUpdater engine(host, std::move(env));
    host.setEngine(&engine);
    bool cancelled = false;
    // Called from the host's ProcessEvents, so Cancel runs in ordinary code and not inside the
    // signal handler. The local flag makes sure Cancel is sent only once, however often the hook
    // runs afterwards.
    host.onWait = [&] {
        if (m_io.onWait)
            m_io.onWait(engine);
        if (Interrupted() && !cancelled) {
            cancelled = true;
            engine.Cancel();
        }
    };
    engine.setInstallPackage(install, package);

    // Interrupted before it began (during the refresh, or between two updates): nothing changes.
    if (install && Interrupted())
        return fail(OrviExit::Interrupted, QStringLiteral("Установка прервана пользователем"));
    if (install)
        engine.RunInstall();
    else
        engine.RunUninstall();
    host.Finished(false);
    // Also catches an interrupt that arrived after the last wait, which the hook had no chance to
    // see.
    cancelled = cancelled || Interrupted();
    // An interrupt that came once the version was in place stopped nothing: it is installed
    // (installVersion says so).
    if (install && cancelled && engine.versionMoved() && engine.outcome().kind == TInstallOutcome::Kind::None)
        cancelled = false;
    // What reached this machine over the network against what the package weighs; an
    // interrupted run ends with its interruption.
    if (install && engine.m_connectResult && !cancelled) {
        const auto size = [](qint64 bytes) {
            // Capped before narrowing to 32 bits: 3221225472 bytes would otherwise turn into
            // -1073741824, and with the cap it is shown as 2147483647 bytes.
            return FormatFileSize(qint32(std::min<qint64>(bytes, 0x7fffffff)));
        };
        const TOrviUpdater::Transferred t = engine.transferred();
        out << QStringLiteral("Загружено ") << size(t.fetched) << QStringLiteral(" из ") << size(t.whole)
            << '\n';
        out.flush();
    }

    // Tested before the interruption, so a run the engine does not call completed ends as Failed
    // even if it was cancelled.
    if (!engine.installCompleted())
        return OrviExit::Failed;
    if (install && cancelled)
        return OrviExit::Interrupted;
    return OrviExitStatus(install, engine.outcome());
}

// Runs the install, then saves the catalogue whatever the run returned. The run's own code takes
// precedence: a failed save turns Ok into Failed only when the version is not in place.
int Session::installVersion(TOrviApp* app, TOrviAppVersion* version, bool makeDefault, bool shortcuts,
                            bool desktop)
{
    // The dialog's boxes as it sets them, then unticked as the options say.
    const bool first = !app->isInstalled();
    TUpdaterChoices choices = DefaultInstallChoices(app, IsPortableDrive());
    // Options can only untick: a box that DefaultInstallChoices left clear stays clear. With
    // shortcuts on and desktop off, the menu icon keeps its default and the desktop icon is
    // dropped.
    choices.menuIconChecked = choices.menuIconChecked && shortcuts;
    choices.desktopIconChecked = choices.desktopIconChecked && shortcuts && desktop;
    choices.shortcutIconChecked = choices.shortcutIconChecked && shortcuts;
    // The first version of an application becomes the default even when this was not asked for, as
    // there is no other installed one to start.
    choices.versionDefaultChecked = makeDefault || first;
    std::unique_ptr<TOrviInstallPackage> package =
        first ? app->createInstallPackage(version) : version->createInstallPackage();
    if (!package)
        return fail(OrviExit::Failed, QStringLiteral("Нечего устанавливать."));
    const int code = runSequence(true, package.get(), choices);
    app->defaultAfterInstall();
    const bool saved = catalogue.saveConfig(GetDataPath(true));
    // Both steps failed: the save is reported, but the code of the run is returned, so that an
    // interrupted install still ends as Interrupted.
    if (!saved && code != OrviExit::Ok) {
        fail(OrviExit::Failed, QStringLiteral("Не удалось сохранить каталог ") + GetDataPath(true));
        return code;
    }
    if (!saved) {
        // The version is in place and the install journal names it: the next start records it.
        if (!version->isInstalled())
            return fail(OrviExit::Failed,
                        QStringLiteral("Не удалось сохранить каталог ") + GetDataPath(true));
        err << QStringLiteral("orvi: Не удалось сохранить каталог ") << GetDataPath(true)
            << QStringLiteral("; версия ") << WithoutControls(version->getVersion())
            << QStringLiteral(" установлена и будет записана в каталог при следующем запуске.\n");
    }
    // Works because runSequence clears only its local cancelled flag for a late interrupt; the
    // process-wide one is still set here.
    if (code == OrviExit::Ok && Interrupted())
        err << QStringLiteral("orvi: прерывание пришло, когда версия уже была на месте; она установлена.\n");
    err.flush();
    return code;
}

// Text is written while walking the catalogue, whereas the JSON is gathered on the way and written
// at the end as a single document. The array is built in both modes, but only --json prints it.
void Session::printList(bool installedOnly, bool json)
{
    QJsonArray apps;
    for (TOrviApp* app : catalogue.getApps(installedOnly)) {
        QJsonArray versions;
        if (!json)
            out << WithoutControls(app->getStartCode()) << QStringLiteral("  ")
                << WithoutControls(app->getDisplayName()) << '\n';
        for (TOrviAppVersion* v : app->getVersions(installedOnly)) {
            const bool installed = v->isInstalled();
            const bool isDefault = installed && v->isDefault();
            // The newest version that is not installed yet is what an update would bring.
            const bool isNew = !installed && app->getVersion(0, false) == v;
            versions.append(QJsonObject{{"version", v->getVersion()},
                                        {"installed", installed},
                                        {"default", isDefault},
                                        {"new", isNew},
                                        {"size", qint64(v->getTotalFilesSize())}});
            if (json)
                continue;
            QStringList marks{installed ? QStringLiteral("установлена") : QStringLiteral("не установлена")};
            if (isDefault)
                marks << QStringLiteral("по умолчанию");
            if (isNew)
                marks << QStringLiteral("новая");
            out << QStringLiteral("    ") << WithoutControls(v->getVersion()) << QStringLiteral("  ")
                << marks.join(QStringLiteral(", ")) << '\n';
        }
        // May be null or a version that is not installed; in both cases "default" becomes a JSON
        // null instead of a version that cannot be started.
        TOrviAppVersion* start = app->getStartVersion();
        apps.append(QJsonObject{
            {"code", app->getStartCode()},
            {"name", app->getDisplayName()},
            {"installed", app->isInstalled()},
            {"default", start && start->isInstalled() ? QJsonValue(start->getVersion()) : QJsonValue()},
            {"newVersion", app->isInstalled() && app->hasNewVersion()},
            {"versions", versions}});
    }
    if (json)
        out << QString::fromUtf8(
            QJsonDocument(QJsonObject{{"applications", apps}}).toJson(QJsonDocument::Indented));
    out.flush();
}

} // namespace OrviCommands
