#pragma once

#include "installer/OrviUpdater.h"
#include "ui/FormTransmitter.h"

#include <QElapsedTimer>
#include <QLocale>

#include <memory>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class TOrviInstallPackage;
class TSimpleTimer;

// The installer dialog: a settings page that shows what will happen and offers the shortcut
// choices, and a progress page with the running log. It hosts the install and uninstall
// sequences of TOrviUpdater.
class TFormUpdater : public TFormTransmitter, public TUpdaterHost
{
    Q_OBJECT

public:
    explicit TFormUpdater(QWidget* AOwner = nullptr);
    ~TFormUpdater() override;

    // The package is borrowed and must outlive the dialog's run.
    void setInstallPackage(bool isInstall, TOrviInstallPackage* package);
    bool installCompleted() const { return m_engine && m_engine->installCompleted(); }
    // For tests: the environment the sequences run in (by default this run's).
    void setEnvironment(const TUpdaterEnvironment& environment);
    TOrviUpdater* engine() const { return m_engine.get(); }

    void OKButtonClick();
    void CancelInstallButtonClick();
    // The progress refresh; runs on the main thread.
    void DownloadTimerTimer();

    // Host of the sequences.
    void LogLine(const QString& line) override;
    void LogAppendOk() override;
    void ShowError(const TInstallOutcome& error) override;
    void ProgressEvent(TDownloadProgress event) override;
    TUpdaterChoices Choices() const override;
    void ProcessEvents() override;
    void Finished(bool cancelled) override;

    // Controls, under the names the dialog's description uses.
    QStackedWidget* PageControl;
    QWidget* InstallerSettingsTab;
    QGroupBox* InstallGroup;
    QLineEdit* OutAppName;
    QLineEdit* OutVerName;
    QCheckBox* CheckVersionDefault;
    QLineEdit* OutFilesSize;
    QCheckBox* CheckMenuIcon;
    QCheckBox* CheckDesktopIcon;
    QCheckBox* CheckShortcutIcon;
    QPushButton* OKButton;
    QPushButton* CancelButton;
    QWidget* DownloadTab;
    QGroupBox* InstallInfoBox;
    QPlainTextEdit* OutLog;
    QLabel* FileLabel;
    QLabel* FileSizeLabel;
    QProgressBar* DownloadProgress;
    QLabel* AllFilesLabel;
    QLabel* AllSizeLabel;
    QProgressBar* TotalDownloadProgress;
    // Speed and time left of the whole package; hidden while nothing downloads.
    QLabel* SpeedLabel;
    QPushButton* CancelInstallButton;

    // Shows what the engine's progress figures say; the refresh's work.
    void ShowProgress(const TOrviUpdater::Progress& p);

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void reject() override;

private:
    void buildSettingsPage();
    void buildProgressPage();
    void rebuildLog();
    void FormClose();

    std::unique_ptr<TOrviUpdater> m_engine;
    TOrviInstallPackage* m_installPackage = nullptr;
    bool m_isInstall = false;
    std::unique_ptr<TSimpleTimer> downloadTimer;
    // The files are fetched: the bars keep what they show.
    bool m_filesEnded = false;
    QLabel* m_settingsPicture = nullptr;
    QLabel* m_progressPicture = nullptr;
    TTransferRate m_rate;
    QElapsedTimer m_clock;
    int m_lastTotalPercent = 0;
    qint64 m_lastTotalBytes = 0;
    // The close box was used while a sequence ran: close once it has ended.
    bool m_closeWhenDone = false;
};

// A progress value in percent, rounded to the nearest whole number with halves to even; 0
// when the whole is 0 or less.
int ProgressPercent(qint64 part, qint64 whole);

// What the two bars and their labels show for `received` bytes of the current file.
struct TProgressView
{
    int filePercent = 0;
    QString fileText;
    int totalPercent = 0;
    QString totalText;
};
TProgressView ProgressView(qint64 received, qint64 currentSize, qint64 totalDone, qint64 totalSize,
                           const QLocale& locale = QLocale());
