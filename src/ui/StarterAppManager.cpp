#include "ui/StarterAppManager.h"

#include "catalogue/OrviVersionMgr.h"
#include "catalogue/Versions.h"
#include "core/FileVersion.h"
#include "core/SettingsKeys.h"
#include "ui/MessageBoxes.h"
#include "ui/StarterAppManagerLook.h"

#include <QAction>
#include <QComboBox>
#include <QDesktopServices>
#include <QImageReader>
#include <QLabel>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>

QPixmap RenderSvg(const QString& resource, int size)
{
    QImageReader reader(resource);
    reader.setScaledSize(QSize(size, size));
    const QImage image = reader.read();
    if (image.isNull()) {
        QPixmap blank(size, size);
        blank.fill(Qt::transparent);
        return blank;
    }
    return QPixmap::fromImage(image);
}

void TFormStarterManager::setOwnExecutablePath(const QString& path)
{
    SetOwnExecutablePath(path);
}

TFormStarterManager::TFormStarterManager(QWidget* AOwner) : TFormTransmitter(AOwner)
{
    setWindowTitle(QStringLiteral("Управление приложениями \"ОрВи\""));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFont(FormFont(11));
    resize(604, 391);
    setFixedWidth(604);
    setMinimumHeight(391);
    setWindowIcon(QIcon(RenderSvg(QStringLiteral(":/orvi/logo.svg"), 64)));
    m_smallIcons[0] = RenderSvg(QStringLiteral(":/orvi/mark_default.svg"), 16);
    m_smallIcons[1] = RenderSvg(QStringLiteral(":/orvi/mark_installed.svg"), 16);

    AppInstallAction =
        makeAction(QStringLiteral("Установить"), QStringLiteral("Application"), QStringLiteral("app_install"),
                   &TFormStarterManager::AppInstallActionExecute);
    AppUninstallAction =
        makeAction(QStringLiteral("Удалить"), QStringLiteral("Application"), QStringLiteral("app_uninstall"),
                   &TFormStarterManager::AppUninstallActionExecute);
    GlobalUpdateAction =
        makeAction(QStringLiteral("Обновить"), QStringLiteral("Global"), QStringLiteral("global_update"),
                   &TFormStarterManager::GlobalUpdateActionExecute);
    GlobalSettingsAction =
        makeAction(QStringLiteral("Настройки"), QStringLiteral("Global"), QStringLiteral("global_settings"),
                   &TFormStarterManager::GlobalSettingsActionExecute);
    VersionRunAction =
        makeAction(QStringLiteral("Запустить"), QStringLiteral("Version"), QStringLiteral("version_run"),
                   &TFormStarterManager::VersionRunActionExecute);
    VersionDefaultAction =
        makeAction(QStringLiteral("По умолчанию"), QStringLiteral("Version"),
                   QStringLiteral("version_default"), &TFormStarterManager::VersionDefaultActionExecute);
    VersionDeleteAction =
        makeAction(QStringLiteral("Удалить"), QStringLiteral("Version"), QStringLiteral("version_delete"),
                   &TFormStarterManager::VersionDeleteActionExecute);
    VersionInstallAction =
        makeAction(QStringLiteral("Установить"), QStringLiteral("Version"), QStringLiteral("version_install"),
                   &TFormStarterManager::VersionInstallActionExecute);
    VersionWhatsNewAction =
        makeAction(QStringLiteral("Что Нового?"), QStringLiteral("Version"),
                   QStringLiteral("version_whatsnew"), &TFormStarterManager::VersionWhatsNewActionExecute);

    // Tool buttons show the action's caption; the screen reader needs what it acts on.
    AppInstallAction->setToolTip(QStringLiteral("Установить приложение"));
    AppUninstallAction->setToolTip(QStringLiteral("Удалить приложение"));
    VersionInstallAction->setToolTip(QStringLiteral("Установить версию"));
    VersionDeleteAction->setToolTip(QStringLiteral("Удалить версию"));
    GlobalUpdateAction->setShortcut(QKeySequence(Qt::Key_F5));
    GlobalUpdateAction->setShortcutContext(Qt::WindowShortcut);
    addAction(GlobalUpdateAction);
    VersionDeleteAction->setShortcut(QKeySequence::Delete);
    // Delete acts on the version the grid (or the button itself) has in focus.
    VersionDeleteAction->setShortcutContext(Qt::WidgetShortcut);

    buildLayout();
    VersionLabel->setText(QStringLiteral("Версия: ") + OwnFileVersion());
    VersionLabel->adjustSize();
    UpdateLabel->hide();
}

TFormStarterManager::~TFormStarterManager() = default;

QAction* TFormStarterManager::makeAction(const QString& caption, const QString& category,
                                         const QString& image, void (TFormStarterManager::*handler)())
{
    auto* action = new QAction(caption, this);
    action->setIcon(QIcon(RenderSvg(QStringLiteral(":/orvi/%1.svg").arg(image), 32)));
    action->setProperty("category", category);
    // Through a lambda so that the virtual handlers of later windows are reached.
    connect(action, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
    return action;
}

void TFormStarterManager::setVersionManager(TOrviVersionMgr* mgr)
{
    m_versionManager = mgr;
    if (mgr)
        setNewMgrVersion(mgr->mgrVersion());
}

void TFormStarterManager::setAppVersion(const QString& name, const QString& version)
{
    m_appStartName = name;
    m_appStartVersion = version;
}

void TFormStarterManager::updateVisibleApps()
{
    fillAppList();
    fillVersionGrid();
    updateActionStates();
}

void TFormStarterManager::setNewMgrVersion(const QString& newVer)
{
    const QString shown = CompareVersions(OwnFileVersion(), newVer) == 1 ? newVer : QString();
    UpdateLabel->setText(QStringLiteral("Новая версия: ") + shown);
    UpdateLabel->adjustSize();
    UpdateLabel->setVisible(!shown.isEmpty());
    UpdateLabel->setAccessibleName(UpdateLabel->text());
}

void TFormStarterManager::showEvent(QShowEvent* event)
{
    TFormTransmitter::showEvent(event);
    if (!m_shown) {
        m_shown = true;
        FormShow();
    }
}

void TFormStarterManager::FormShow()
{
    CRLabel->setText(QStringLiteral("© ОрВи Онлайн, ") + GetYearsLabel());
    CRLabel->adjustSize();
    fillAppList();
    fillVersionGrid();
    updateActionStates();
    // The keyboard starts where the work is: the versions, else the applications, else the refresh.
    if (VersionGrid->isEnabled())
        VersionGrid->setFocus();
    else if (AppSelect->isEnabled())
        AppSelect->setFocus();
    else
        m_updateButton->setFocus();
    if (!m_versionManager || m_versionManager->getAppsCount(false) == 0) {
        // Asked once the window is on screen, so the question has its window behind it.
        QTimer::singleShot(0, this, [this] {
            if (AskMessageBox(QStringLiteral("Приложения не обнаружены.\rЖелаете обновить с сайта?"),
                              QStringLiteral("Установка"), MB::YESNO) == MB::IDYES)
                GlobalUpdateAction->trigger();
        });
    }
}

void TFormStarterManager::fillAppList()
{
    const QString remembered = AppSelect->count() > 0 ? AppSelect->currentText() : QString();
    AppSelect->clear();
    if (!m_versionManager)
        return;
    int select = -1;
    const int count = m_versionManager->getAppsCount(false);
    for (int i = 0; i < count; ++i) {
        TOrviApp* app = m_versionManager->getApp(i, false);
        AppSelect->addItem(app->getDisplayName());
        if (select < 0 && ((!m_appStartName.isEmpty() && m_appStartName == app->getStartCode()) ||
                           (!remembered.isEmpty() && remembered == app->getDisplayName())))
            select = i;
    }
    AppSelect->setCurrentIndex(select < 0 ? 0 : select);
}

void TFormStarterManager::updateActionStates()
{
    AppSelect->setEnabled(m_versionManager && m_versionManager->getAppsCount(false) > 0);
    TOrviApp* app = selectedApp();
    VersionGrid->setEnabled(app && app->getVersionsCount(false) > 0);
    TOrviAppVersion* version = selectedVersion();
    const bool versionInstalled = version && version->isInstalled();

    AppInstallAction->setEnabled(app && app->getVersionsCount(true) == 0);
    AppUninstallAction->setEnabled(app && app->getVersionsCount(true) > 0);
    GlobalUpdateAction->setEnabled(true);
    GlobalSettingsAction->setEnabled(true);
    VersionRunAction->setEnabled(versionInstalled);
    VersionDefaultAction->setEnabled(versionInstalled && app->getStartVersion() != version);
    VersionDeleteAction->setEnabled(versionInstalled && app->getVersionsCount(true) > 1);
    VersionInstallAction->setEnabled(version && !versionInstalled && app->isInstalled());
    VersionWhatsNewAction->setEnabled(version && !version->getWhatsNewText().isEmpty());
    VersionGrid->viewport()->update();
}

TOrviApp* TFormStarterManager::selectedApp() const
{
    if (!m_versionManager || !AppSelect->isEnabled())
        return nullptr;
    return m_versionManager->getApp(AppSelect->currentIndex(), false);
}

TOrviAppVersion* TFormStarterManager::selectedVersion() const
{
    TOrviApp* app = selectedApp();
    if (!app || !VersionGrid->isEnabled())
        return nullptr;
    return app->getVersion(gridCurrentRow() - 1, false);
}

void TFormStarterManager::AppSelectChange()
{
    fillVersionGrid();
    updateActionStates();
}

void TFormStarterManager::VersionGridClick()
{
    updateActionStates();
}

void TFormStarterManager::UpdateLabelClick()
{
    QDesktopServices::openUrl(QUrl(SettingsKeys::DownloadPageAddress));
}
