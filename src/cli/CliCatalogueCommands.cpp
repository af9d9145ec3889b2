/*
 * Implements the command-line commands on the catalogue and ties them to their syntax.
 * CatalogueCommands returns a table that pairs each command's name, help, options and argument
 * counts with its handler. A handler works on the shared Session: it opens it, refreshes from the
 * server if it has to know what is on offer, changes the catalogue and returns an OrviExit code. A
 * nonzero code from open() or refresh() is passed straight back, so nothing later in the handler
 * runs on a catalogue that failed to load.
 */
#include "catalogue/Versions.h"
#include "cli/CliSession.h"
#include "launcher/LaunchLoop.h"
#include "platform/DataPath.h"

#include <QFileInfo>

#include <algorithm>

// The commands on the catalogue and what is installed: list, refresh, install, remove, update,
// default, run.
namespace OrviCommands {

namespace {

// Unlike the other handlers this one passes false to open(), and it does not call save().
int CmdList(Session& s)
{
    if (int code = s.open(false))
        return code;
    s.printList(s.flag("--installed"), s.flag("--json"));
    // The catalogue file keeps installed versions only: what the server offers comes with refresh.
    if (s.catalogue.getAppsCount(false) == 0 && !s.flag("--json")) {
        // The hint goes to the error stream and is left out with --json. An empty list still ends
        // with Ok.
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
    // Saved before printing, so a failed save ends the command without showing a list.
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
    // With no version given, index 0 picks the newest. The false flag lets the lookup find
    // versions that are not installed yet; other handlers pass true to accept installed ones only.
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
    // Three cases part here: installed but not recorded, installed and recorded, not installed.
    // The first reaches installVersion at the end only if a file fails its hash check, the last
    // always does.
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
        // For a recorded version only the default can change, and the catalogue is saved only if
        // it does.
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
        // Every version is looked up before the first one is removed, so a mistyped number leaves
        // them all installed.
        for (const QString& text : s.args.mid(1)) {
            TOrviAppVersion* v = app->getVersion(text, true);
            if (!v)
                return s.fail(OrviExit::Failed,
                              QStringLiteral("Версия \"") + text + QStringLiteral("\" не установлена."));
            // A version named twice is kept once. Otherwise it would be uninstalled twice, and
            // with two versions installed, naming one of them twice would look like removing both.
            if (std::find(versions.begin(), versions.end(), v) == versions.end())
                versions.push_back(v);
        }
        if (int(versions.size()) >= app->getVersionsCount(true))
            return s.fail(OrviExit::Failed,
                          QStringLiteral("Это последняя установленная версия; чтобы удалить "
                                         "приложение целиком, укажите --all."));
        for (TOrviAppVersion* v : versions) {
            std::unique_ptr<TOrviInstallPackage> package = v->createUninstallPackage();
            // A failure does not stop the remaining removals, and the highest code is kept so that
            // a later success cannot hide it.
            code = std::max(code, s.runSequence(false, package.get(), {}));
        }
    }
    // Runs even after a failed removal, since other versions may already be gone and the catalogue
    // has to be saved in that state. A failed save overrides the removal's own code.
    app->defaultAfterRemoval();
    return s.save() ? code : OrviExit::Failed;
}

int CmdUpdate(Session& s)
{
    if (int code = s.open(true))
        return code;
    if (int code = s.refresh())
        return code;
    // A named application has to be installed; without a name all installed ones are taken.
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
        // followNewest is worked out before this call because afterwards the newest installed
        // version can be the one just added. The last two arguments ask for shortcuts but no
        // desktop one, in the same order as in CmdInstall.
        const int result = s.installVersion(app, app->getVersion(0, false), followNewest, true, false);
        // Counts attempts, failed ones included, so "no updates" is printed only when no
        // application had a new version.
        ++updated;
        if (result == OrviExit::Interrupted)
            return result;
        // Interrupted too late to stop this one: the next ones are not begun.
        if (Interrupted() && app != apps.back())
            return s.fail(OrviExit::Interrupted, QStringLiteral("Обновление прервано пользователем"));
        // Another failure does not end the loop: the remaining applications are still updated, and
        // the last code other than Ok is returned.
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
    // Both arguments can be indexed unchecked because the command table demands exactly two.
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
    // Made absolute so that the path means the same file whatever working directory the
    // application gets.
    if (!rest.isEmpty())
        launch << QStringLiteral("open=") + QFileInfo(rest[0]).absoluteFilePath();
    if (int code = s.open(true))
        return code;
    // The result of run() is not used, so this flag carries failure out of the hook: any message
    // the launcher shows makes the command end with Failed. The hook captures it by reference, so
    // it has to outlive the launcher.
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
    // The launcher may have changed the catalogue even when it reported an error, so saving does
    // not depend on the failed flag.
    if (s.catalogue.isModified() && !s.save())
        return OrviExit::Failed;
    return failed ? OrviExit::Failed : OrviExit::Ok;
}

} // namespace

// Each row holds the name, the usage line, the help entries, the accepted options, the least and
// greatest number of arguments, and the handler; -1 means no upper limit. Handlers index s.args by
// these minimums, so lowering one calls for a check in its handler.
std::vector<CommandInfo> CatalogueCommands()
{
    return {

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
    };
}

} // namespace OrviCommands
