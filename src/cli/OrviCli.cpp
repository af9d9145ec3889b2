#include "cli/OrviCli.h"

#include "catalogue/InstallJournal.h"
#include "catalogue/OrviVersionMgr.h"
#include "catalogue/Versions.h"
#include "cli/ConsoleHost.h"
#include "core/FileVersion.h"
#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "core/SettingsPolicy.h"
#include "core/SettingsSchema.h"
#include "core/TextUtils.h"
#include "core/TransCodes.h"
#include "installer/CatalogueRefresh.h"
#include "installer/InstallLog.h"
#include "launcher/LaunchLoop.h"
#include "net/CatalogueSignature.h"
#include "net/Download.h"
#include "net/JobWait.h"
#include "net/Wait.h"
#include "platform/DataPath.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <optional>
#include <system_error>

#ifndef ORVI_VERSION
#define ORVI_VERSION "0"
#endif

namespace {

std::atomic<bool> g_interrupted{false};

// Ctrl+C while a writer works asks it to stop at the next safe point: from the moment it opens
// the data folder (the refresh included) to the end of the command, not only while files move.
class InterruptCatcher
{
public:
    InterruptCatcher()
    {
        g_interrupted = false;
        struct sigaction action = {};
        action.sa_handler = [](int) { InterruptOrviCli(); };
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &m_previous);
    }
    ~InterruptCatcher() { sigaction(SIGINT, &m_previous, nullptr); }
    InterruptCatcher(const InterruptCatcher&) = delete;
    InterruptCatcher& operator=(const InterruptCatcher&) = delete;

private:
    struct sigaction m_previous = {};
};

// One run of a command: its streams, its parsed line, and the catalogue it works on.
class Session
{
public:
    Session(const TCliIo& io, QStringList positional, QSet<QString> flags)
        : m_io(io), out(*io.out), err(*io.err), args(std::move(positional)), flags(std::move(flags))
    {}

    int fail(int code, const QString& message)
    {
        QStringList lines = message.split(u'\n');
        for (QString& line : lines)
            line = WithoutControls(line);
        err << QStringLiteral("orvi: ") << lines.join(u'\n') << '\n';
        err.flush();
        return code;
    }
    bool flag(const char* name) const { return flags.contains(QLatin1String(name)); }

    // Reads the catalogue (and for writers takes the data folder's lock first). A reader never
    // deletes a damaged file; a writer does, as the launcher's start does.
    int open(bool write, TIntegrityReport* report = nullptr);
    bool save()
    {
        if (catalogue.saveConfig(GetDataPath(true)))
            return true;
        fail(OrviExit::Failed, QStringLiteral("Не удалось сохранить каталог ") + GetDataPath(true));
        return false;
    }
    TNetworkSettings network() const { return TNetworkSettings::Of(*settings); }
    QString server() const { return network().serverAddress; }
    int refresh();
    TOrviApp* app(const QString& code);
    // The install or uninstall sequence with this console as its host.
    int runSequence(bool install, TOrviInstallPackage* package, const TUpdaterChoices& choices);
    int installVersion(TOrviApp* app, TOrviAppVersion* version, bool makeDefault, bool shortcuts,
                       bool desktop);
    void printList(bool installedOnly, bool json);

    const TCliIo& m_io;
    QTextStream& out;
    QTextStream& err;
    QStringList args;
    QSet<QString> flags;
    TOrviVersionMgr catalogue;
    std::unique_ptr<TKelSettings> settings;
    std::unique_ptr<QLockFile> lock;
    std::optional<InterruptCatcher> interrupts;
    // The versions the catalogue file records, as opened.
    QSet<const TOrviAppVersion*> recorded;
};

int Session::open(bool write, TIntegrityReport* report)
{
    const QString dataPath = GetDataPath(false);
    if (dataPath.isEmpty())
        return fail(OrviExit::Failed, QStringLiteral("Папка данных недоступна."));
    if (write) {
        interrupts.emplace();
        QLockFile::LockError lockError = QLockFile::NoError;
        lock = LockDataFolder(dataPath, &lockError);
        if (!lock && lockError == QLockFile::LockFailedError)
            return fail(OrviExit::Busy,
                        QStringLiteral("С папкой данных уже работает OrviLauncher или другой orvi: ") +
                            dataPath);
        if (!lock) {
            const QString reason = QFileInfo(dataPath).isWritable()
                                       ? QStringLiteral("не удалось создать файл блокировки")
                                       : QStringLiteral("нет прав на запись");
            return fail(OrviExit::Failed, QStringLiteral("Папка данных недоступна для записи: ") + dataPath +
                                              QStringLiteral(" (") + reason + u')');
        }
    }
    TIntegrityReport readOnly;
    readOnly.deleteDamaged = false;
    // verify reads every file; everything else may trust the remembered digests.
    if (!catalogue.initConfig(GetDataPath(true),
                              report  ? report
                              : write ? nullptr
                                      : &readOnly,
                              report ? TIntegrityCheck::Full : TIntegrityCheck::Cached))
        return fail(OrviExit::Failed,
                    QStringLiteral("Файл конфигурации не найден. Пожалуйста, переустановите программу."));
    QStringList policyProblems;
    settings = LoadGlobalSettings(dataPath, &policyProblems);
    // Said, and the run goes on with what could be read.
    for (const QString& problem : std::as_const(policyProblems))
        err << QStringLiteral("orvi: ") << WithoutControls(problem) << '\n';
    err.flush();
    // A version that moved into place just before an earlier run died is recorded now; only a
    // writer settles the journal and saves.
    QString journalProblem;
    const bool replayed = ReplayInstallJournal(catalogue, GetDataPath(false), write, &journalProblem);
    if (!journalProblem.isEmpty())
        err << QStringLiteral("orvi: ") << WithoutControls(journalProblem) << '\n';
    if (replayed && write && !save())
        return OrviExit::Failed;
    for (const TOrviApp* app : catalogue.getApps(true)) {
        for (const TOrviAppVersion* version : app->getVersions(true))
            recorded.insert(version);
    }
    if (write) {
        // What interrupted installs left stays for a week, for the next install to continue.
        PruneStaging(catalogue.getAppsPath());
    }
    return OrviExit::Ok;
}

int Session::refresh()
{
    // The manager window's request: a form POST of the empty field text.
    TRequest request(QString(), WebCatalogueUrl(server()), QString());
    request.start();
    const TCatalogueRefresh result = MergeWebCatalogue(
        &catalogue, CompleteWebCatalogueAnswer(TWebCatalogueAnswer::FromRequest(request), true, network()),
        network());
    if (result.ok())
        return OrviExit::Ok;
    const TError<TRefreshError>& error = result.error();
    const int code = fail(error.kind == TRefreshError::NoAnswer ? OrviExit::NoNetwork : OrviExit::Failed,
                          QStringLiteral("Ошибка загрузки данных."));
    for (const QString& line : error.message.split(u'\n', Qt::SkipEmptyParts))
        err << QStringLiteral("  ") << WithoutControls(line) << '\n';
    // Where the window would offer to repeat the request.
    if (!error.details.isEmpty())
        err << error.details << '\n';
    else
        err << QStringLiteral("Повторите команду позже или проверьте адрес сервера: orvi settings ")
            << SettingsKeys::UpdatesServerAddress << '\n';
    err.flush();
    return code;
}

TOrviApp* Session::app(const QString& code)
{
    TOrviApp* found = catalogue.getApp(code);
    if (!found)
        fail(OrviExit::Failed, QStringLiteral("Приложение \"") + code + QStringLiteral("\" не найдено."));
    return found;
}

int Session::runSequence(bool install, TOrviInstallPackage* package, const TUpdaterChoices& choices)
{
    TUpdaterEnvironment env;
    if (m_io.environment) {
        env = m_io.environment(server());
    } else {
        env = TUpdaterEnvironment::ForThisRun(network());
        // Shortcuts and the association start the launcher, not orvi.
        env.launcherPath = QFileInfo(env.launcherPath).absolutePath() + QStringLiteral("/OrviLauncher");
    }
    TConsoleHost host(out, err, m_io.terminal, choices, m_io.terminalFd);
    TOrviUpdater engine(host, std::move(env));
    host.setEngine(&engine);
    bool cancelled = false;
    host.onWait = [&] {
        if (m_io.onWait)
            m_io.onWait(engine);
        if (g_interrupted && !cancelled) {
            cancelled = true;
            engine.Cancel();
        }
    };
    engine.setInstallPackage(install, package);

    // Interrupted before it began (during the refresh, or between two updates): nothing changes.
    if (install && g_interrupted)
        return fail(OrviExit::Interrupted, QStringLiteral("Установка прервана пользователем"));
    if (install)
        engine.RunInstall();
    else
        engine.RunUninstall();
    host.Finished(false);
    cancelled = cancelled || g_interrupted;
    // An interrupt that came once the version was in place stopped nothing: it is installed
    // (installVersion says so).
    if (install && cancelled && engine.versionMoved() && engine.outcome().kind == TInstallOutcome::Kind::None)
        cancelled = false;
    // What reached this machine over the network against what the package weighs; an
    // interrupted run ends with its interruption.
    if (install && engine.m_connectResult && !cancelled) {
        const auto size = [](qint64 bytes) {
            return FormatFileSize(qint32(std::min<qint64>(bytes, 0x7fffffff)));
        };
        const TOrviUpdater::Transferred t = engine.transferred();
        out << QStringLiteral("Загружено ") << size(t.fetched) << QStringLiteral(" из ") << size(t.whole)
            << '\n';
        out.flush();
    }

    if (!engine.installCompleted())
        return OrviExit::Failed;
    if (install && cancelled)
        return OrviExit::Interrupted;
    return OrviExitStatus(install, engine.outcome());
}

int Session::installVersion(TOrviApp* app, TOrviAppVersion* version, bool makeDefault, bool shortcuts,
                            bool desktop)
{
    // The dialog's boxes as it sets them, then unticked as the options say.
    const bool first = !app->isInstalled();
    TUpdaterChoices choices = DefaultInstallChoices(app, IsPortableDrive());
    choices.menuIconChecked = choices.menuIconChecked && shortcuts;
    choices.desktopIconChecked = choices.desktopIconChecked && shortcuts && desktop;
    choices.shortcutIconChecked = choices.shortcutIconChecked && shortcuts;
    choices.versionDefaultChecked = makeDefault || first;
    std::unique_ptr<TOrviInstallPackage> package =
        first ? app->createInstallPackage(version) : version->createInstallPackage();
    if (!package)
        return fail(OrviExit::Failed, QStringLiteral("Нечего устанавливать."));
    const int code = runSequence(true, package.get(), choices);
    app->defaultAfterInstall();
    const bool saved = catalogue.saveConfig(GetDataPath(true));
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
    if (code == OrviExit::Ok && g_interrupted)
        err << QStringLiteral("orvi: прерывание пришло, когда версия уже была на месте; она установлена.\n");
    err.flush();
    return code;
}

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

int CmdList(Session& s)
{
    if (int code = s.open(false))
        return code;
    s.printList(s.flag("--installed"), s.flag("--json"));
    // The catalogue file keeps installed versions only: what the server offers comes with refresh.
    if (s.catalogue.getAppsCount(false) == 0 && !s.flag("--json")) {
        s.err << QStringLiteral(
            "Установленных приложений нет. Что предлагает сервер обновлений: orvi refresh\n");
        s.err.flush();
    }
    return OrviExit::Ok;
}

int CmdRefresh(Session& s)
{
    if (int code = s.open(true))
        return code;
    if (int code = s.refresh())
        return code;
    if (!s.save())
        return OrviExit::Failed;
    s.printList(false, s.flag("--json"));
    return OrviExit::Ok;
}

int CmdInstall(Session& s)
{
    if (int code = s.open(true))
        return code;
    if (int code = s.refresh())
        return code;
    TOrviApp* app = s.app(s.args[0]);
    if (!app)
        return OrviExit::Failed;
    TOrviAppVersion* version =
        s.args.size() > 1 ? app->getVersion(s.args[1], false) : app->getVersion(0, false);
    if (!version && s.args.size() > 1 && !SplitVersionNumber(s.args[1]))
        return s.fail(OrviExit::Failed,
                      QStringLiteral("\"") + s.args[1] +
                          QStringLiteral("\" — не номер версии: нужны четыре числа через точки, "
                                         "например 1.0.0.0."));
    if (!version)
        return s.fail(OrviExit::Failed, QStringLiteral("Версия \"") + s.args.value(1) +
                                            QStringLiteral("\" приложения \"") + s.args[0] +
                                            QStringLiteral("\" не найдена."));
    if (version->isInstalled() && !s.recorded.contains(version)) {
        // On disk but not in the catalogue file: recorded once every file proves intact,
        // installed again otherwise.
        std::unique_ptr<TOrviInstallPackage> package = app->createInstallPackage(version);
        const auto& files = package->getFiles();
        if (std::all_of(files.begin(), files.end(), [](const TOrviFile* f) { return f->compareHash(); })) {
            if (s.flag("--default"))
                version->setDefault();
            app->defaultAfterInstall();
            if (!s.save())
                return OrviExit::Failed;
            s.out << QStringLiteral("Версия ") << version->getVersion()
                  << QStringLiteral(" уже на месте: файлы проверены, версия записана в каталог.\n");
            return OrviExit::Ok;
        }
    } else if (version->isInstalled()) {
        s.out << QStringLiteral("Версия ") << version->getVersion() << QStringLiteral(" уже установлена.\n");
        if (s.flag("--default") && !version->isDefault()) {
            version->setDefault();
            return s.save() ? OrviExit::Ok : OrviExit::Failed;
        }
        return OrviExit::Ok;
    }
    // The dialog's default: a first install makes the desktop shortcut too.
    return s.installVersion(app, version, s.flag("--default"), !s.flag("--no-shortcuts"),
                            !s.flag("--no-desktop"));
}

int CmdRemove(Session& s)
{
    const bool all = s.flag("--all");
    if (all == (s.args.size() > 1))
        return s.fail(OrviExit::Usage,
                      QStringLiteral("укажите версии или --all\nиспользование: orvi remove ПРИЛ "
                                     "ВЕРСИЯ... | orvi remove ПРИЛ --all"));
    if (int code = s.open(true))
        return code;
    TOrviApp* app = s.app(s.args[0]);
    if (!app)
        return OrviExit::Failed;
    if (!app->isInstalled())
        return s.fail(OrviExit::Failed,
                      QStringLiteral("Приложение \"") + s.args[0] + QStringLiteral("\" не установлено."));
    int code = OrviExit::Ok;
    if (all) {
        std::unique_ptr<TOrviInstallPackage> package = app->createUninstallPackage();
        code = s.runSequence(false, package.get(), {});
    } else {
        std::vector<TOrviAppVersion*> versions;
        for (const QString& text : s.args.mid(1)) {
            TOrviAppVersion* v = app->getVersion(text, true);
            if (!v)
                return s.fail(OrviExit::Failed,
                              QStringLiteral("Версия \"") + text + QStringLiteral("\" не установлена."));
            if (std::find(versions.begin(), versions.end(), v) == versions.end())
                versions.push_back(v);
        }
        if (int(versions.size()) >= app->getVersionsCount(true))
            return s.fail(OrviExit::Failed,
                          QStringLiteral("Это последняя установленная версия; чтобы удалить "
                                         "приложение целиком, укажите --all."));
        for (TOrviAppVersion* v : versions) {
            std::unique_ptr<TOrviInstallPackage> package = v->createUninstallPackage();
            code = std::max(code, s.runSequence(false, package.get(), {}));
        }
    }
    app->defaultAfterRemoval();
    return s.save() ? code : OrviExit::Failed;
}

int CmdUpdate(Session& s)
{
    if (int code = s.open(true))
        return code;
    if (int code = s.refresh())
        return code;
    std::vector<TOrviApp*> apps;
    if (!s.args.isEmpty()) {
        TOrviApp* app = s.app(s.args[0]);
        if (!app)
            return OrviExit::Failed;
        if (!app->isInstalled())
            return s.fail(OrviExit::Failed,
                          QStringLiteral("Приложение \"") + s.args[0] + QStringLiteral("\" не установлено."));
        apps.push_back(app);
    } else {
        apps = s.catalogue.getApps(true);
    }
    int code = OrviExit::Ok;
    int updated = 0;
    for (TOrviApp* app : apps) {
        if (!app->hasNewVersion())
            continue;
        // Whoever kept the newest version as the default keeps following the newest.
        const bool followNewest =
            app->getStartVersion() && app->getStartVersion() == app->getVersion(0, true);
        const int result = s.installVersion(app, app->getVersion(0, false), followNewest, true, false);
        ++updated;
        if (result == OrviExit::Interrupted)
            return result;
        // Interrupted too late to stop this one: the next ones are not begun.
        if (g_interrupted && app != apps.back())
            return s.fail(OrviExit::Interrupted, QStringLiteral("Обновление прервано пользователем"));
        if (result != OrviExit::Ok)
            code = result;
    }
    if (updated == 0)
        s.out << QStringLiteral("Обновлений нет.\n");
    return code;
}

int CmdDefault(Session& s)
{
    if (int code = s.open(true))
        return code;
    TOrviApp* app = s.app(s.args[0]);
    if (!app)
        return OrviExit::Failed;
    TOrviAppVersion* version = app->getVersion(s.args[1], true);
    if (!version)
        return s.fail(OrviExit::Failed,
                      QStringLiteral("Версия \"") + s.args[1] + QStringLiteral("\" не установлена."));
    version->setDefault();
    return s.save() ? OrviExit::Ok : OrviExit::Failed;
}

int CmdRun(Session& s)
{
    QStringList launch{QStringLiteral("app=") + s.args[0]};
    QStringList rest = s.args.mid(1);
    // A second word that reads as a version number is the version; anything else is the document.
    if (!rest.isEmpty() && (rest.size() == 2 || SplitVersionNumber(rest[0])))
        launch << QStringLiteral("ver=") + rest.takeFirst();
    if (rest.size() > 1)
        return s.fail(OrviExit::Usage, QStringLiteral("использование: orvi run ПРИЛ [ВЕРСИЯ] [ФАЙЛ]"));
    if (!rest.isEmpty())
        launch << QStringLiteral("open=") + QFileInfo(rest[0]).absoluteFilePath();
    if (int code = s.open(true))
        return code;
    bool failed = false;
    TLauncherHooks hooks;
    hooks.showMessage = [&](const QString& message) {
        failed = true;
        s.fail(OrviExit::Failed, QString(message).replace(u'\r', u' '));
    };
    // No manager window here: the loop ends where the launcher would show it.
    hooks.showManager = [](TOrviVersionMgr*, const QString&, const QString&, TKelSettings*) {
        return TManagerChoice{};
    };
    TLauncher launcher(&s.catalogue, s.settings.get(), launch, hooks);
    launcher.run();
    if (s.catalogue.isModified() && !s.save())
        return OrviExit::Failed;
    return failed ? OrviExit::Failed : OrviExit::Ok;
}

int CmdVerify(Session& s)
{
    const bool repair = s.flag("--repair");
    TIntegrityReport report;
    report.deleteDamaged = repair;
    if (int code = s.open(repair, &report))
        return code;
    const QString only = s.args.value(0);
    if (!only.isEmpty() && !s.catalogue.getApp(only) &&
        std::none_of(report.problems.begin(), report.problems.end(),
                     [&](const auto& p) { return p.app == only; }))
        return s.fail(OrviExit::Failed,
                      QStringLiteral("Приложение \"") + only + QStringLiteral("\" не найдено."));
    QJsonArray problems;
    for (const TIntegrityReport::Problem& p : report.problems) {
        if (!only.isEmpty() && p.app != only)
            continue;
        problems.append(QJsonObject{{"app", p.app},
                                    {"version", p.version},
                                    {"path", p.path},
                                    {"state", p.missing ? "missing" : "mismatch"}});
        if (!s.flag("--json"))
            s.out << (p.missing ? QStringLiteral("отсутствует: ") : QStringLiteral("не совпадает: "))
                  << p.path << '\n';
    }
    if (s.flag("--json"))
        s.out << QString::fromUtf8(QJsonDocument(QJsonObject{{"problems", problems}, {"repaired", repair}})
                                       .toJson(QJsonDocument::Indented));
    else if (problems.isEmpty())
        s.out << QStringLiteral("Все файлы в порядке.\n");
    s.out.flush();
    // A repair drops every damaged entry, whichever application asked.
    if (repair && !report.problems.empty())
        return s.save() ? OrviExit::Ok : OrviExit::Failed;
    return problems.isEmpty() || repair ? OrviExit::Ok : OrviExit::Failed;
}

int CmdHistory(Session& s)
{
    if (int code = s.open(false))
        return code;
    QString error;
    const std::vector<TInstallLogBlock> log = ReadInstallLogBlocks(GetDataPath(false), &error);
    if (!error.isEmpty())
        return s.fail(OrviExit::Failed, error);
    // Blocks name the application by its display name.
    QString name = s.args.value(0);
    if (TOrviApp* app = name.isEmpty() ? nullptr : s.catalogue.getApp(name))
        name = app->getDisplayName();
    int blocks = 0;
    for (const TInstallLogBlock& block : log) {
        if (!name.isEmpty() && block.application != name)
            continue;
        blocks += block.headed ? 1 : 0;
        for (const QString& line : block.lines)
            s.out << WithoutControls(line) << '\n';
    }
    // Silence would read as "nothing happened" rather than "nothing found".
    if (blocks == 0)
        s.out << (name.isEmpty() ? QStringLiteral("Журнал установок пуст.\n")
                                 : QStringLiteral("Записей об установке или удалении \"") +
                                       WithoutControls(name) + QStringLiteral("\" в журнале нет.\n"));
    s.out.flush();
    return OrviExit::Ok;
}

int CmdSettings(Session& s)
{
    using namespace SettingsSchema;
    const TKey* const key = s.args.isEmpty() ? nullptr : FindKey(s.args[0]);
    if (s.args.size() < 2) {
        if (int code = s.open(false))
            return code;
        if (!s.args.isEmpty() && !key)
            return s.fail(OrviExit::Usage, QStringLiteral("неизвестный ключ \"") + s.args[0] + u'"');
        if (key) {
            s.out << ValueText(*s.settings, *key) << '\n';
        } else {
            // A TAB before the mark: values may hold blanks, never a TAB.
            for (const TKey& k : Keys()) {
                s.out << k.name << u'=' << ValueText(*s.settings, k);
                // Refusals name a key by its id: each key's id beside it.
                if (k.name == SettingsKeys::UpdatesSigningKeys) {
                    const QStringList ids = CatalogueSignature::KeyIds(
                        CatalogueSignature::ParsePublicKeys(s.settings->GetStrParameter(k.name, QString())));
                    if (!ids.isEmpty())
                        s.out << QStringLiteral("\t[id: ") << ids.join(u' ') << u']';
                }
                if (s.settings->IsLocked(k.name))
                    s.out << QStringLiteral("\t[задано администратором]");
                s.out << '\n';
            }
        }
        s.out.flush();
        return OrviExit::Ok;
    }
    if (!key)
        return s.fail(OrviExit::Usage, QStringLiteral("неизвестный ключ \"") + s.args[0] + u'"');
    if (const QString policy = SettingsPolicy::LockingFile(key->name); !policy.isEmpty())
        return s.fail(OrviExit::Locked, key->name + QStringLiteral(": значение задано администратором (") +
                                            policy + QStringLiteral(") и не может быть изменено"));
    QVariant value;
    if (!ParseValue(*key, s.args[1], &value))
        return s.fail(OrviExit::Usage, Refusal(*key, s.args[1]));
    using namespace SettingsKeys;
    // The launcher does not start in this folder: a relative file name would not lead there.
    if (key->name == UpdatesServerCaFile && !s.args[1].isEmpty())
        value = QFileInfo(s.args[1]).absoluteFilePath();
    if (int code = s.open(true))
        return code;
    TKelSettings& settings = *s.settings;
    StoreValue(settings, *key, value);
    // The connection dialog's rule, on the values as they would be stored.
    if (settings.GetBoolParameter(UseProxyServer, false)) {
        const TProxyCheck check =
            CheckProxySettings(settings.GetStrParameter(ProxyServerAddress, QString()),
                               QString::number(settings.GetIntParameter(ProxyServerPort, 0)), nullptr);
        if (check != TProxyCheck::Ok)
            return s.fail(OrviExit::Failed, ProxyCheckMessage(check));
    }
    try {
        settings.WriteParametersList();
    } catch (const std::system_error& e) {
        return s.fail(OrviExit::Failed, QString::fromLocal8Bit(e.what()));
    }
    return OrviExit::Ok;
}

int Usage(QTextStream& err, const QString& message, const QString& usage)
{
    err << QStringLiteral("orvi: ") << message << '\n' << QStringLiteral("использование: ") << usage << '\n';
    err.flush();
    return OrviExit::Usage;
}

// One row per command: the help, the usage line, the checks of its line and its handler all
// come from here.
struct CommandInfo
{
    QString name;
    QString usage;
    // Lines of the help: what follows "orvi" in each form of the command, and what it does.
    QList<QPair<QString, QString>> help;
    QSet<QString> flags;
    int minPositional;
    int maxPositional; // -1: any number
    int (*handler)(Session&);
};

const std::vector<CommandInfo>& Commands()
{
    static const std::vector<CommandInfo> commands = {
        {"list",
         "orvi list [--installed] [--json]",
         {{"list [--installed] [--json]", "приложения и версии каталога"}},
         {"--installed", "--json"},
         0,
         0,
         CmdList},
        {"refresh",
         "orvi refresh [--json]",
         {{"refresh [--json]", "загрузить каталог с сервера обновлений и показать его"}},
         {"--json"},
         0,
         0,
         CmdRefresh},
        {"install",
         "orvi install ПРИЛ [ВЕРСИЯ] [--default] [--no-shortcuts] [--no-desktop]",
         {{"install ПРИЛ [ВЕРСИЯ] [--default] [--no-shortcuts] [--no-desktop]",
           "установить версию (без ВЕРСИИ — новейшую)"}},
         // --desktop: the default now, still accepted from older scripts.
         {"--default", "--no-shortcuts", "--no-desktop", "--desktop"},
         1,
         2,
         CmdInstall},
        {"remove",
         "orvi remove ПРИЛ ВЕРСИЯ... | orvi remove ПРИЛ --all",
         {{"remove ПРИЛ ВЕРСИЯ...", "удалить версии (последнюю — только с --all)"},
          {"remove ПРИЛ --all", "удалить приложение целиком"}},
         {"--all"},
         1,
         -1,
         CmdRemove},
        {"update",
         "orvi update [ПРИЛ]",
         {{"update [ПРИЛ]", "установить новые версии установленных приложений"}},
         {},
         0,
         1,
         CmdUpdate},
        {"default",
         "orvi default ПРИЛ ВЕРСИЯ",
         {{"default ПРИЛ ВЕРСИЯ", "сделать установленную версию версией по умолчанию"}},
         {},
         2,
         2,
         CmdDefault},
        {"run",
         "orvi run ПРИЛ [ВЕРСИЯ] [ФАЙЛ]",
         {{"run ПРИЛ [ВЕРСИЯ] [ФАЙЛ]", "запустить приложение"}},
         {},
         1,
         3,
         CmdRun},
        {"verify",
         "orvi verify [ПРИЛ] [--repair] [--json]",
         {{"verify [ПРИЛ] [--repair] [--json]", "проверить файлы установленных версий"}},
         {"--repair", "--json"},
         0,
         1,
         CmdVerify},
        {"history",
         "orvi history [ПРИЛ]",
         {{"history [ПРИЛ]", "журнал установок и удалений, последние внизу"}},
         {},
         0,
         1,
         CmdHistory},
        {"settings",
         "orvi settings [КЛЮЧ [ЗНАЧЕНИЕ]]",
         {{"settings [КЛЮЧ [ЗНАЧЕНИЕ]]", "показать или изменить параметр global.cfg"}},
         {},
         0,
         2,
         CmdSettings},
    };
    return commands;
}

QString HelpText()
{
    // The summaries start in one column; a form too long for it puts its summary below.
    constexpr qsizetype Column = 35;
    QString text = QStringLiteral("Использование: orvi КОМАНДА [ПАРАМЕТРЫ]\n\nКоманды:\n");
    for (const CommandInfo& command : Commands()) {
        for (const auto& [form, summary] : command.help) {
            const QString line = QStringLiteral("  ") + form;
            text += line.size() + 2 <= Column ? line.leftJustified(Column) + summary + u'\n'
                                              : line + u'\n' + QString(Column, u' ') + summary + u'\n';
        }
    }
    return text +
           QStringLiteral("  --version, --help, КОМАНДА --help\n\n"
                          "Коды завершения: 0 успех, 1 ошибка, 2 неверная командная строка, 3 нет сети,\n"
                          "4 папка данных занята OrviLauncher или другим orvi, 5 файл не прошёл проверку,\n"
                          "6 параметр задан администратором, 130 прервано.\n");
}

} // namespace

QStringList OrviCommandNames()
{
    QStringList names;
    for (const CommandInfo& command : Commands())
        names << command.name;
    return names;
}

int OrviExitStatus(bool install, const TInstallOutcome& outcome)
{
    using Kind = TInstallOutcome::Kind;
    switch (outcome.kind) {
    case Kind::None:
        return OrviExit::Ok;
    case Kind::Cancelled:
        return OrviExit::Interrupted;
    case Kind::NoNetwork:
        return OrviExit::NoNetwork;
    case Kind::Verification:
        return OrviExit::Verification;
    case Kind::Script:
        // A removal goes on without a script that would not start, and ends well.
        return install ? OrviExit::Failed : OrviExit::Ok;
    case Kind::Storage:
    case Kind::Download:
    case Kind::Registration:
    case Kind::TooLarge:
    case Kind::Refused:
        break;
    }
    return OrviExit::Failed;
}

void InterruptOrviCli()
{
    g_interrupted = true;
}

int RunOrviCli(const QStringList& arguments, const TCliIo& io)
{
    QTextStream& out = *io.out;
    QTextStream& err = *io.err;
    const QString general = QStringLiteral("orvi КОМАНДА [ПАРАМЕТРЫ] (orvi --help — список команд)");
    if (arguments.isEmpty())
        return Usage(err, QStringLiteral("не указана команда"), general);
    const QString first = arguments.first();
    if (first == QLatin1String("--help") || first == QLatin1String("-h")) {
        out << HelpText();
        return OrviExit::Ok;
    }
    if (first == QLatin1String("--version")) {
        out << QStringLiteral("orvi " ORVI_VERSION "\n");
        return OrviExit::Ok;
    }
    const auto command = std::find_if(Commands().begin(), Commands().end(),
                                      [&](const CommandInfo& c) { return c.name == first; });
    if (command == Commands().end())
        return Usage(err, QStringLiteral("неизвестная команда \"") + first + u'"', general);

    QStringList positional;
    QSet<QString> flags;
    for (const QString& arg : arguments.mid(1)) {
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            out << QStringLiteral("использование: ") << command->usage << '\n';
            return OrviExit::Ok;
        }
        // No question is ever asked, so yes is the only answer there is.
        if (arg == QLatin1String("-y") || arg == QLatin1String("--yes"))
            continue;
        if (arg.startsWith(u'-') && arg.size() > 1) {
            if (!command->flags.contains(arg))
                return Usage(err, QStringLiteral("неизвестный параметр \"") + arg + u'"', command->usage);
            flags.insert(arg);
        } else {
            positional << arg;
        }
    }
    if (positional.size() < command->minPositional ||
        (command->maxPositional >= 0 && positional.size() > command->maxPositional))
        return Usage(err, QStringLiteral("неверное число аргументов"), command->usage);

    Session session(io, positional, flags);
    return command->handler(session);
}
