/*
 * Builds the hooks through which the launch loop and the update check reach the widgets. The
 * manager window and the updates dialog are locals of their lambdas and block in exec() until
 * closed, while the refresh hook looks for a manager already open. No lambda captures anything, so
 * the set can be copied and outlive this call.
 */
#include "launcher/LauncherWindows.h"

#include "catalogue/OrviVersionMgr.h"
#include "ui/MessageBoxes.h"
#include "ui/StarterAppManager.h"
#include "ui/UpdatesFound.h"

#include <QApplication>

namespace {

// The launch loop creates the manager window inside its own call and shows it modally.
TFormStarterManager* VisibleManagerWindow()
{
    // The window is a local of the showManager hook, so it is searched for; the pointer found is
    // borrowed and dies when that hook returns.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* manager = qobject_cast<TFormStarterManager*>(w); manager && manager->isVisible())
            return manager;
    }
    return nullptr;
}

} // namespace

TLauncherHooks DefaultLauncherHooks()
{
    TLauncherHooks hooks;
    hooks.showMessage = [](const QString& message) {
        ShowMessageBox(message, QCoreApplication::applicationName(), MB::OK);
    };
    hooks.showManager = [](TOrviVersionMgr* catalogue, const QString& app, const QString& version,
                           TKelSettings* settings) {
        TFormStarterManager window;
        window.setVersionManager(catalogue);
        window.setAppVersion(app, version);
        window.setSettings(settings);
        window.exec();
        // The choice is copied out while the window still exists.
        return TManagerChoice{window.doRun(), window.runApp(), window.runVersion()};
    };
    hooks.check.refreshManager = [](TOrviVersionMgr* catalogue) {
        // With no manager showing, the refresh does nothing.
        if (TFormStarterManager* manager = VisibleManagerWindow()) {
            manager->updateVisibleApps();
            manager->setNewMgrVersion(catalogue ? catalogue->mgrVersion() : QString());
        }
    };
    hooks.check.showUpdatesFound = [](TOrviVersionMgr* catalogue) {
        TUpdatesFoundForm dialog; // owned by the application: it shows over a running program
        dialog.setVersionManager(catalogue);
        dialog.exec();
        return dialog.doShowManager();
    };
    return hooks;
}
