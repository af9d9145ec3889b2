/*
 * Carries out the manager window's commands against the catalogue and leaves the launch itself to
 * the caller. An install or removal takes a package from the selected application or version and
 * hands it to runPackageAction, which runs the installer dialog, triggers the catalogue refresh,
 * then refills the grid and saves. Choosing a version to run only records it in m_appStartName and
 * m_appStartVersion and closes the window.
 */
#include "catalogue/OrviVersionMgr.h"
#include "core/KelSettings.h"
#include "core/SettingsSchema.h"
#include "installer/CatalogueFetch.h"
#include "installer/CatalogueSources.h"
#include "net/Wait.h"
#include "platform/DataPath.h"
#include "ui/FormUpdater.h"
#include "ui/MessageBoxes.h"
#include "ui/StarterAppManager.h"
#include "ui/UpdateSettings.h"
#include "ui/WaitDialog.h"
#include "ui/WhatsNew.h"

#include <QAction>
#include <QComboBox>
#include <QTableWidget>

// What the window's actions do: the catalogue refresh, installs and removals through the
// installer dialog, the settings, running a version and making it the default.

void TFormStarterManager::GlobalUpdateActionExecute()
{
    // One pass is one complete attempt; the loop ends on success, on a signature refusal, or when
    // the user declines to retry.
    for (;;) {
        TCatalogueRefresh refresh;
        QStringList mirrors;
        {
            // Read anew on each pass, so a retry uses the settings as they are then. Without a
            // settings object the server address and mirrors are emptied and the other network
            // values are kept.
            TNetworkSettings network =
                m_settings ? TNetworkSettings::Of(*m_settings) : TNetworkSettings::Now(GetDataPath(false));
            if (!m_settings) {
                network.serverAddress.clear();
                network.mirrors.clear();
            }
            // A form POST; a static host is asked with GET. Each source asked behind a wait
            // window; a cancelled one leaves no answer, and no mirror is asked after it.
            const TSourcedRefresh sourced =
                RefreshFromSources(m_versionManager, network, [this](const TNetworkSettings& source) {
                    // The task writes to `answer` by reference, so `answer` is declared before
                    // `wait` and outlives it.
                    TWebCatalogueAnswer answer;
                    TFormWait wait(this);
                    wait.add_task(QStringLiteral("Загрузка информации о программах и версиях..."), [&] {
                        TCatalogueFetch fetch(source, TCatalogueMethod::Post);
                        answer = fetch.Run();
                    });
                    wait.exec();
                    return answer;
                });
            refresh = sourced.result;
            mirrors = MirrorRefusalLines(sourced.refused);
        }
        if (refresh.ok()) {
            // The combo box comes first, because the grid takes its application from the combo
            // box's current index.
            fillAppList();
            fillVersionGrid();
            updateActionStates();
            setNewMgrVersion(m_versionManager->mgrVersion());
            return;
        }
        // What the user can do about it goes with the details.
        const TError<TRefreshError>& error = refresh.error();
        QString details =
            error.details.isEmpty() ? error.message : error.message + QStringLiteral("\n\n") + error.details;
        if (!mirrors.isEmpty())
            details += QStringLiteral("\n\nЗеркала не подошли:\n") + mirrors.join(u'\n');
        if (IsSignatureRefusal(error.kind)) {
            // Asking the same server again would not make its answer trustworthy.
            ShowMessageBox(QStringLiteral("Каталог обновлений не прошёл проверку подписи"),
                           QStringLiteral("Установка"), MB::OK | MB::ICONERROR, details);
            return;
        }
        if (AskMessageBox(QStringLiteral("Ошибка загрузки данных.\rПовторить запрос?"),
                          QStringLiteral("Установка"), MB::YESNO, details) != MB::IDYES)
            return;
    }
}

bool TFormStarterManager::runInstaller(bool isInstall, std::unique_ptr<TOrviInstallPackage> package)
{
    if (!package)
        return false;
    // The dialog gets a bare pointer while this method keeps ownership; `package` is a parameter,
    // so it outlives the local dialog.
    TFormUpdater dialog(this);
    if (m_updaterEnvironment)
        dialog.setEnvironment(*m_updaterEnvironment);
    dialog.setInstallPackage(isInstall, package.get());
    dialog.exec();
    return dialog.installCompleted();
}

void TFormStarterManager::saveCatalogue()
{
    if (m_versionManager)
        m_versionManager->saveConfig(GetDataPath(true));
}

void TFormStarterManager::runPackageAction(const TOrviApp* app, bool isInstall,
                                           std::unique_ptr<TOrviInstallPackage> package,
                                           const std::function<void(TOrviApp*)>& afterRefresh)
{
    if (!app)
        return;
    // Copied before the dialog opens, because `app` is not used again once the refresh may have
    // changed the catalogue.
    const QString startCode = app->getStartCode();
    if (!runInstaller(isInstall, std::move(package)))
        return;
    // The outcome is not checked: the steps below also run when the refresh failed and the user
    // gave up.
    GlobalUpdateAction->trigger();
    TOrviApp* again = m_versionManager->getApp(startCode);
    if (again && afterRefresh)
        afterRefresh(again);
    // Filled again after the refresh, since `afterRefresh` may have moved the default mark.
    fillVersionGrid();
    updateActionStates();
    saveCatalogue();
}

void TFormStarterManager::AppInstallActionExecute()
{
    if (!m_versionManager || AppSelect->count() == 0)
        return;
    if (TOrviApp* app = selectedApp())
        runPackageAction(app, true, app->createInstallPackage(),
                         [](TOrviApp* a) { a->defaultAfterInstall(); });
}

void TFormStarterManager::AppUninstallActionExecute()
{
    if (!m_versionManager || AppSelect->count() == 0)
        return;
    if (TOrviApp* app = selectedApp())
        runPackageAction(app, false, app->createUninstallPackage());
}

void TFormStarterManager::VersionInstallActionExecute()
{
    // Row 0 is the header, so a value of 0 or less means that no version is current.
    if (!m_versionManager || AppSelect->count() == 0 || gridCurrentRow() <= 0)
        return;
    // No callback is passed, so unlike AppInstallActionExecute this does not ask for a new
    // default.
    if (TOrviAppVersion* version = selectedApp() ? selectedVersion() : nullptr)
        runPackageAction(selectedApp(), true, version->createInstallPackage());
}

void TFormStarterManager::VersionDeleteActionExecute()
{
    if (!m_versionManager || AppSelect->count() == 0 || gridCurrentRow() <= 0)
        return;
    if (TOrviAppVersion* version = selectedApp() ? selectedVersion() : nullptr)
        runPackageAction(selectedApp(), false, version->createUninstallPackage(),
                         [](TOrviApp* a) { a->defaultAfterRemoval(); });
}

void TFormStarterManager::GlobalSettingsActionExecute()
{
    TFormConnectionSett dialog(this);
    dialog.exec();
}

void TFormStarterManager::VersionRunActionExecute()
{
    // Enter and a double click in the grid call this method directly, past the action, so the
    // enabled state is brought up to date and tested here.
    updateActionStates();
    if (!VersionRunAction->isEnabled())
        return;
    TOrviApp* app = selectedApp();
    TOrviAppVersion* version = selectedVersion();
    if (!version)
        return;
    // Stored before accept() ends the modal loop, as the caller reads the request afterwards.
    m_appStartName = app->getStartCode();
    m_appStartVersion = version->getVersion();
    m_doRun = true;
    accept();
}

void TFormStarterManager::VersionWhatsNewActionExecute()
{
    if (!m_versionManager || AppSelect->count() == 0 || gridCurrentRow() <= 0)
        return;
    TOrviApp* app = selectedApp();
    TOrviAppVersion* version = selectedVersion();
    if (!app || !version || version->getWhatsNewText().isEmpty())
        return;
    TWhatsNewForm dialog(this);
    dialog.InitData(app->getDisplayName(), version->getVersion(), version->getWhatsNewText());
    dialog.exec();
}

void TFormStarterManager::VersionDefaultActionExecute()
{
    TOrviApp* app = selectedApp();
    TOrviAppVersion* version = selectedVersion();
    if (!version || version->isDefault())
        return;
    version->setDefault();
    // fillVersionGrid looks for this pair to choose the current row, so the new default stays
    // selected after the refill. m_doRun is untouched, so nothing is launched.
    m_appStartName = app->getStartCode();
    m_appStartVersion = version->getVersion();
    fillVersionGrid();
    updateActionStates();
}
