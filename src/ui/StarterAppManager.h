#pragma once

#include "installer/OrviUpdater.h"
#include "ui/FormTransmitter.h"

#include <QList>
#include <QPixmap>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QAction;
class QBoxLayout;
class QComboBox;
class QLabel;
class QPainter;
class QTableWidget;
class TOrviApp;
class TOrviAppVersion;
class TOrviVersionMgr;
class TOrviInstallPackage;

// The manager window: the catalogue's applications, the versions of the selected one, and the
// actions on them. The launch loop shows it modally and reads the run request afterwards.
class TFormStarterManager : public TFormTransmitter
{
    Q_OBJECT

public:
    explicit TFormStarterManager(QWidget* AOwner = nullptr);
    ~TFormStarterManager() override;

    void setVersionManager(TOrviVersionMgr* mgr);
    void setAppVersion(const QString& name, const QString& version);
    bool doRun() const { return m_doRun; }
    QString runApp() const { return m_appStartName; }
    QString runVersion() const { return m_appStartVersion; }
    void updateVisibleApps();
    void setNewMgrVersion(const QString& newVer);
    // For tests: where the installer dialogs take the server, the helper and program starts
    // from (this run's by default).
    void setUpdaterEnvironment(const TUpdaterEnvironment& environment) { m_updaterEnvironment = environment; }

    // Draws one cell of the version grid (row 0 is the header) through its own off-screen pixmap.
    void VersionGridDrawCell(QPainter* canvas, int ACol, int ARow, const QRect& Rect) const;

    // The executable whose version the window shows and compares; the launcher's own by default.
    static void setOwnExecutablePath(const QString& path);

    QAction* AppInstallAction;
    QAction* AppUninstallAction;
    QAction* GlobalUpdateAction;
    QAction* GlobalSettingsAction;
    QAction* VersionRunAction;
    QAction* VersionDefaultAction;
    QAction* VersionDeleteAction;
    QAction* VersionInstallAction;
    QAction* VersionWhatsNewAction;

    QComboBox* AppSelect;
    QTableWidget* VersionGrid;
    QLabel* UpdateLabel;
    QLabel* VersionLabel;
    QLabel* CRLabel;

protected:
    void showEvent(QShowEvent* event) override;

    void FormShow();
    void fillAppList();
    void fillVersionGrid();
    void updateActionStates();
    void AppSelectChange();
    void VersionGridClick();
    void UpdateLabelClick();
    void VersionRunActionExecute();
    void VersionDefaultActionExecute();

    virtual void GlobalUpdateActionExecute();
    virtual void GlobalSettingsActionExecute();
    virtual void AppInstallActionExecute();
    virtual void AppUninstallActionExecute();
    virtual void VersionInstallActionExecute();
    virtual void VersionDeleteActionExecute();
    virtual void VersionWhatsNewActionExecute();

    // Shows the installer dialog for the package modally; true when its sequence ran to its end.
    bool runInstaller(bool isInstall, std::unique_ptr<TOrviInstallPackage> package);
    // What every install or removal from this window does: the installer dialog on `package`
    // of `app`, then, when it ran, the catalogue refresh, `afterRefresh` on the application
    // (found again by its code: the refresh may reorder or rename), the lists and the save.
    void runPackageAction(const TOrviApp* app, bool isInstall, std::unique_ptr<TOrviInstallPackage> package,
                          const std::function<void(TOrviApp*)>& afterRefresh = {});
    void saveCatalogue();

    TOrviApp* selectedApp() const;
    TOrviAppVersion* selectedVersion() const;

    TOrviVersionMgr* m_versionManager = nullptr; // borrowed
    QString m_appStartName;
    QString m_appStartVersion;
    bool m_doRun = false;

private:
    void buildLayout();
    // The parts of the layout; each returns its controls in the order Tab reaches them.
    QList<QWidget*> buildLeftPanel(QBoxLayout* body);
    // `versionCaption`: the "Версия:" caption, which names the grid.
    QList<QWidget*> buildAppPanel(QBoxLayout* right, QLabel*& versionCaption);
    void buildVersionGrid(QBoxLayout* right, QLabel* caption);
    QList<QWidget*> buildVersionButtons(QBoxLayout* right);
    QAction* makeAction(const QString& caption, const QString& category, const QString& image,
                        void (TFormStarterManager::*handler)());
    int gridRowCount() const;
    QString gridCell(int col, int row) const;
    int gridCurrentRow() const;

    QPixmap m_smallIcons[2]; // 0: default version, 1: installed version
    std::optional<TUpdaterEnvironment> m_updaterEnvironment;
    bool m_shown = false;
    QWidget* m_updateButton = nullptr;
};
