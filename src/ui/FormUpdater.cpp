/*
 * Drives the installation or removal of a package from a two-page dialog, the choices first and
 * the log with its progress bars second. The dialog is also the host of its engine: the OK handler
 * starts a sequence and stays inside that call, while the engine calls back for choices, log
 * lines, progress and event processing. Clicks and close requests therefore arrive in the middle
 * of a run, and the handlers test isRunning() before acting. A close request is only noted in
 * m_closeWhenDone and carried out after the sequence has returned. setInstallPackage() has to come
 * before the OK click.
 */
#include "ui/FormUpdater.h"

#include "catalogue/OrviVersionMgr.h"
#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "core/TransCodes.h"
#include "net/JobWait.h"
#include "net/SimpleTimer.h"
#include "platform/DataPath.h"
#include "ui/MessageBoxes.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGroupBox>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

QProgressBar* Bar(QWidget* parent, int x, int y, int w)
{
    auto* bar = new QProgressBar(parent);
    bar->setGeometry(x, y, w, 17);
    // Percent, the unit of TProgressView, whose values are already clamped to this range.
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    return bar;
}

} // namespace

// Ties go to the even number: 1 of 8 is 12.5 and gives 12, 3 of 8 is 37.5 and gives 38. The result
// exceeds 100 when part is larger than whole, so ProgressView() clamps it.
int ProgressPercent(qint64 part, qint64 whole)
{
    if (whole <= 0)
        return 0;
    // nearbyint rounds halves to even in the default rounding mode.
    return int(std::nearbyint(double(part) / double(whole) * 100.0));
}

namespace {

// The clamp comes before the narrowing cast: 3000000000 becomes 2147483647 instead of wrapping to
// a negative number, and a negative count becomes 0.
QString SizeText(qint64 bytes, const QLocale& locale)
{
    return FormatFileSize(qint32(std::clamp<qint64>(bytes, 0, std::numeric_limits<qint32>::max())), locale);
}

} // namespace

// The current file counts towards both bars. With 50 of 200 bytes received, 300 done before and
// 1000 in all, the file stands at 25 percent and the total at 350 of 1000, or 35. Only the
// percentages are held to 100; the texts may show more bytes than the expected size.
TProgressView ProgressView(qint64 received, qint64 currentSize, qint64 totalDone, qint64 totalSize,
                           const QLocale& locale)
{
    TProgressView view;
    view.filePercent = std::clamp(ProgressPercent(received, currentSize), 0, 100);
    view.fileText = SizeText(received, locale) + QStringLiteral(" / ") + SizeText(currentSize, locale);
    view.totalPercent = std::clamp(ProgressPercent(received + totalDone, totalSize), 0, 100);
    view.totalText =
        SizeText(received + totalDone, locale) + QStringLiteral(" / ") + SizeText(totalSize, locale);
    return view;
}

// The page that shows what is installed or removed, with the icon choices.
void TFormUpdater::buildSettingsPage()
{
    // Created without a parent; addWidget() below hands the page to PageControl, which then owns
    // it and everything on it.
    InstallerSettingsTab = new QWidget;
    InstallGroup = new QGroupBox(QStringLiteral(" Параметры "), InstallerSettingsTab);
    InstallGroup->setGeometry(8, 8, 352, 258);
    m_settingsPicture = PlacePicture(InstallGroup, QStringLiteral(":/orvi/app_install.svg"), 16, 24);
    QLabel* Label1 = PlaceLabel(InstallGroup, QStringLiteral("Приложение:"), 64, 22);
    OutAppName = PlaceReadOnlyField(InstallGroup, 64, 40, 272);
    Label1->setBuddy(OutAppName);
    QLabel* Label2 = PlaceLabel(InstallGroup, QStringLiteral("Версия:"), 64, 70);
    OutVerName = PlaceReadOnlyField(InstallGroup, 64, 88, 140);
    Label2->setBuddy(OutVerName);
    CheckVersionDefault = new QCheckBox(QStringLiteral("По умолчанию"), InstallGroup);
    CheckVersionDefault->move(216, 90);
    CheckVersionDefault->adjustSize();
    QLabel* Label3 = PlaceLabel(InstallGroup, QStringLiteral("Размер:"), 64, 118);
    OutFilesSize = PlaceReadOnlyField(InstallGroup, 64, 136, 140);
    Label3->setBuddy(OutFilesSize);
    CheckMenuIcon = new QCheckBox(QStringLiteral("Создать иконку приложения в Главном меню"), InstallGroup);
    CheckMenuIcon->move(16, 180);
    CheckMenuIcon->adjustSize();
    CheckShortcutIcon = new QCheckBox(QStringLiteral("Создать иконку в каталоге установки"), InstallGroup);
    // The same spot as CheckMenuIcon, so the two would overlap if both were visible.
    // setInstallPackage() sets the visibility of each.
    CheckShortcutIcon->move(16, 180);
    CheckShortcutIcon->adjustSize();
    CheckShortcutIcon->setChecked(true);
    CheckDesktopIcon =
        new QCheckBox(QStringLiteral("Создать иконку приложения на Рабочем столе"), InstallGroup);
    CheckDesktopIcon->move(16, 206);
    CheckDesktopIcon->adjustSize();
    OKButton = new QPushButton(QStringLiteral("ОК"), InstallerSettingsTab);
    OKButton->setGeometry(176, 278, 88, 25);
    connect(OKButton, &QPushButton::clicked, this, [this] { OKButtonClick(); });
    CancelButton = new QPushButton(QStringLiteral("Отмена"), InstallerSettingsTab);
    CancelButton->setGeometry(272, 278, 88, 25);
    // Esc reaches reject(), which closes with the cancel result as this button does.
    connect(CancelButton, &QPushButton::clicked, this, [this] { reject(); });
    PageControl->addWidget(InstallerSettingsTab);
    // Only now is the button inside the dialog, which records it as the one Enter presses.
    OKButton->setDefault(true);
    OKButton->setFocus();
}

// The page that shows the log and the progress while the sequence runs.
void TFormUpdater::buildProgressPage()
{
    DownloadTab = new QWidget;
    InstallInfoBox = new QGroupBox(QStringLiteral(" Загрузка "), DownloadTab);
    InstallInfoBox->setGeometry(8, 8, 352, 258);
    m_progressPicture = PlacePicture(InstallInfoBox, QStringLiteral(":/orvi/app_install.svg"), 16, 24);
    OutLog = new QPlainTextEdit(InstallInfoBox);
    OutLog->setGeometry(64, 22, 276, 122);
    OutLog->setReadOnly(true);
    OutLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    OutLog->setLineWrapMode(QPlainTextEdit::NoWrap);
    OutLog->setAccessibleName(QStringLiteral("Журнал"));
    FileLabel = PlaceLabel(InstallInfoBox, QStringLiteral("Загрузка:"), 16, 150);
    FileSizeLabel = new QLabel(InstallInfoBox);
    // A fixed box with right alignment, because the text changes with each refresh and would
    // otherwise need a new size every time.
    FileSizeLabel->setGeometry(150, 150, 190, 16);
    FileSizeLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    DownloadProgress = Bar(InstallInfoBox, 16, 168, 324);
    AllFilesLabel = PlaceLabel(InstallInfoBox, QStringLiteral("Всего:"), 16, 192);
    AllSizeLabel = new QLabel(InstallInfoBox);
    AllSizeLabel->setGeometry(150, 192, 190, 16);
    AllSizeLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    TotalDownloadProgress = Bar(InstallInfoBox, 16, 210, 324);
    DownloadProgress->setAccessibleName(QStringLiteral("Загрузка"));
    TotalDownloadProgress->setAccessibleName(QStringLiteral("Всего"));
    SpeedLabel = new QLabel(InstallInfoBox);
    SpeedLabel->setGeometry(16, 232, 324, 16);
    SpeedLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    SpeedLabel->hide();
    CancelInstallButton = new QPushButton(QStringLiteral("Отмена"), DownloadTab);
    CancelInstallButton->setGeometry(272, 278, 88, 25);
    // One button for two jobs: it cancels while a sequence runs and closes the dialog after
    // Finished() has changed its text.
    connect(CancelInstallButton, &QPushButton::clicked, this, [this] { CancelInstallButtonClick(); });
    PageControl->addWidget(DownloadTab);
}

// The engine is created last, so that the controls its callbacks write to already exist.
TFormUpdater::TFormUpdater(QWidget* AOwner) : TFormTransmitter(AOwner)
{
    setWindowTitle(QStringLiteral("Установка/Удаление"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFont(FormFont(11));
    setFixedSize(368, 312);

    PageControl = new QStackedWidget(this);
    PageControl->setGeometry(0, 0, 368, 312);

    buildSettingsPage();
    buildProgressPage();
    PageControl->setCurrentWidget(InstallerSettingsTab);

    // FormCreate: the progress refresh, inactive until a download runs.
    downloadTimer = std::make_unique<TSimpleTimer>(100, true);
    // With the dialog as the context object, Qt discards calls still queued when the dialog is
    // destroyed.
    downloadTimer->SetOnTimer([this](TSimpleTimer*) {
        // The timer's thread never touches the controls.
        QMetaObject::invokeMethod(
            this, [this] { DownloadTimerTimer(); }, Qt::QueuedConnection);
    });

    // Without the owner's settings object the dialog reads the file itself, once, here.
    TKelSettings fromFile;
    if (!m_settings)
        SettingsSchema::OpenGlobalSettings(fromFile, GetDataPath(false));
    m_engine = std::make_unique<TOrviUpdater>(
        *this, TUpdaterEnvironment::ForThisRun(m_settings ? *m_settings : fromFile));
}

TFormUpdater::~TFormUpdater()
{
    // Stops the timer before the members its callback uses are destroyed.
    FormClose();
}

void TFormUpdater::setEnvironment(const TUpdaterEnvironment& environment)
{
    // The old engine is destroyed here, so this must not be called while one of its sequences
    // runs. The new engine knows no package yet and is given the one stored earlier.
    m_engine = std::make_unique<TOrviUpdater>(*this, environment);
    m_engine->setInstallPackage(m_isInstall, m_installPackage);
}

void TFormUpdater::setInstallPackage(bool isInstall, TOrviInstallPackage* package)
{
    m_isInstall = isInstall;
    m_installPackage = package;
    // The engine is told even of a null or empty package; the page then keeps what it showed
    // before.
    m_engine->setInstallPackage(isInstall, package);
    if (!package || package->getVersions().empty())
        return;
    TOrviApp* app = package->getApp();
    const auto& versions = package->getVersions();
    OutAppName->setText(app->getDisplayName());
    // An installation names the first version. A removal does so only when it is the sole one:
    // with three versions the field reads "Все версии".
    OutVerName->setText(isInstall || versions.size() == 1 ? versions.front()->getVersion()
                                                          : QStringLiteral("Все версии"));
    OutFilesSize->setText(FormatFileSize(package->getTotalFilesSize()));

    // For a removal these defaults are replaced: versionDefaultChecked is set and the other
    // choices take the struct's own defaults.
    TUpdaterChoices choices = DefaultInstallChoices(app, m_engine->environment().portable);
    if (!isInstall)
        choices = TUpdaterChoices{.versionDefaultChecked = true};
    CheckMenuIcon->setVisible(choices.menuIconShown);
    CheckMenuIcon->setChecked(choices.menuIconChecked);
    // The desktop box has no visibility flag of its own and follows the menu box.
    CheckDesktopIcon->setVisible(choices.menuIconShown);
    CheckDesktopIcon->setChecked(choices.desktopIconChecked);
    CheckShortcutIcon->setVisible(choices.shortcutIconShown);
    CheckShortcutIcon->setChecked(choices.shortcutIconChecked);
    CheckVersionDefault->setChecked(choices.versionDefaultChecked);
    CheckVersionDefault->setEnabled(app->getVersionsCount(true) > 0);
    CheckVersionDefault->setVisible(isInstall);
    CheckVersionDefault->setAccessibleName(QStringLiteral("Версия по умолчанию"));

    for (QWidget* w : std::initializer_list<QWidget*>{DownloadProgress, FileLabel, FileSizeLabel,
                                                      TotalDownloadProgress, AllFilesLabel, AllSizeLabel})
        w->setVisible(isInstall);
    InstallGroup->setTitle(isInstall ? QStringLiteral(" Параметры установки ")
                                     : QStringLiteral(" Параметры удаления "));
    InstallInfoBox->setTitle(isInstall ? QStringLiteral(" Установка ") : QStringLiteral(" Удаление "));
    PageControl->setCurrentWidget(InstallerSettingsTab);
    // Removing: the pictures say so too.
    for (QLabel* picture : {m_settingsPicture, m_progressPicture})
        picture->setPixmap(FormPicture(isInstall ? QStringLiteral(":/orvi/app_install.svg")
                                                 : QStringLiteral(":/orvi/app_uninstall.svg")));
    OKButton->setFocus();
}

void TFormUpdater::OKButtonClick()
{
    // The sequence processes events, so a second click could arrive during the run and must not
    // start another. A completed install is not repeated either.
    if (!m_engine || m_engine->isRunning() || m_engine->installCompleted())
        return;
    PageControl->setCurrentWidget(DownloadTab);
    CancelInstallButton->setFocus();
    // Clock, rate and high-water marks start afresh together. ShowProgress() never lowers the
    // marks, so an earlier attempt's byte count would distort the speed of this one; FilesBegin
    // resets only the percentage.
    m_clock.start();
    m_rate.Reset();
    m_lastTotalPercent = 0;
    m_lastTotalBytes = 0;
    if (m_isInstall)
        m_engine->RunInstall();
    else
        m_engine->RunUninstall();
    // The engine call has returned, so closing can no longer pull the dialog from under a running
    // sequence. The flag comes from reject(), closeEvent() or a cancelled Finished().
    if (m_closeWhenDone)
        done(QDialog::Rejected);
}

void TFormUpdater::CancelInstallButtonClick()
{
    if (m_engine && m_engine->isRunning()) {
        // The sequence aborts its download, rolls back and closes the dialog itself.
        m_engine->Cancel();
        return;
    }
    // Rejected is the result even after a completed install; callers learn the outcome from
    // installCompleted().
    done(QDialog::Rejected);
}

void TFormUpdater::reject()
{
    // Nothing may stop a running sequence from here: the dialog closes once it has ended.
    if (m_engine && m_engine->isRunning()) {
        // Unlike the cancel button this does not call Cancel(): the sequence runs to its own end,
        // and OKButtonClick() closes the dialog afterwards.
        m_closeWhenDone = true;
        return;
    }
    FormClose();
    TFormTransmitter::reject();
}

void TFormUpdater::keyPressEvent(QKeyEvent* event)
{
    // Esc belongs to the settings page's cancel button; the progress page has none.
    if (event->matches(QKeySequence::Cancel) && PageControl->currentWidget() != InstallerSettingsTab) {
        // Swallowed here, because QDialog would turn Esc into reject() and the dialog would then
        // close by itself at the end of the run.
        event->accept();
        return;
    }
    TFormTransmitter::keyPressEvent(event);
}

void TFormUpdater::closeEvent(QCloseEvent* event)
{
    if (m_engine && m_engine->isRunning()) {
        m_closeWhenDone = true;
        // Keeps the window open; without it the base class would hide the dialog in the middle of
        // the sequence.
        event->ignore();
        return;
    }
    FormClose();
    TFormTransmitter::closeEvent(event);
}

// Can run several times for one closing: closeEvent() calls it, the base class then goes through
// reject(), which calls it again, and the destructor calls it last.
void TFormUpdater::FormClose()
{
    if (downloadTimer)
        StopTimer(downloadTimer);
}

// Reached from the timer's queued call and directly from the Changed event. After FilesEnd both
// are ignored until the next FilesBegin.
void TFormUpdater::DownloadTimerTimer()
{
    // A refresh queued before the files ended would show the finished file as empty.
    if (m_engine && !m_filesEnded)
        ShowProgress(m_engine->progress());
}

// The file bar follows the figures down as well as up, while the total bar only rises within a
// download. If the total stood at 60 and a restarted file brings it to 45, the bar stays at 60 and
// the label shows the smaller byte count.
void TFormUpdater::ShowProgress(const TOrviUpdater::Progress& p)
{
    const TProgressView view = ProgressView(p.received, p.currentSize, p.totalDone, p.totalSize);
    DownloadProgress->setValue(view.filePercent);
    FileSizeLabel->setText(view.fileText);
    // A file that starts again from its first byte must not pull the whole bar (nor the speed)
    // back; the label still tells the bytes as they are.
    m_lastTotalPercent = std::max(m_lastTotalPercent, view.totalPercent);
    TotalDownloadProgress->setValue(m_lastTotalPercent);
    AllSizeLabel->setText(view.totalText);
    // The speed is of everything arriving, the files fetched ahead of the current one included.
    const qint64 total = std::max(p.received + p.totalDone + p.receivedAhead, m_lastTotalBytes);
    // Kept as a high-water mark: a count of 700 followed by 650 is sampled as 700 again, which
    // reads as a pause and not as a negative speed.
    m_lastTotalBytes = total;
    if (p.downloading && m_clock.isValid()) {
        m_rate.AddSample(m_clock.elapsed(), total);
        // Passes the bytes still to come. With 1000 in all, 100 received, 300 done and 200 fetched
        // ahead, 400 are left, although the bar shows 40 percent because it leaves out the bytes
        // fetched ahead.
        const QString speed = m_rate.Text(p.totalSize - total);
        SpeedLabel->setText(speed);
        SpeedLabel->setVisible(!speed.isEmpty());
    } else {
        SpeedLabel->hide();
    }
}

void TFormUpdater::LogLine(const QString& line)
{
    OutLog->appendPlainText(line);
    OutLog->verticalScrollBar()->setValue(OutLog->verticalScrollBar()->maximum());
}

void TFormUpdater::LogAppendOk()
{
    // appendPlainText() could only add another line, so the whole text is taken anew from the
    // engine's log.
    rebuildLog();
}

void TFormUpdater::rebuildLog()
{
    OutLog->setPlainText(m_engine->log().join(QLatin1Char('\n')));
    // setPlainText() puts the view back at the top; this returns it to the newest line.
    OutLog->verticalScrollBar()->setValue(OutLog->verticalScrollBar()->maximum());
}

void TFormUpdater::ShowError(const TInstallOutcome& error)
{
    // Modal, so the sequence waits in this call until the user has closed the box.
    ShowMessageBox(error.message, QStringLiteral("Ошибка"), MB::OK | MB::ICONERROR, error.details);
}

void TFormUpdater::ProgressEvent(TDownloadProgress event)
{
    switch (event) {
    case TDownloadProgress::FilesBegin:
    case TDownloadProgress::FilesEnd: {
        // The two size labels show while files download.
        const bool visible = event == TDownloadProgress::FilesBegin;
        FileSizeLabel->setVisible(visible);
        // Set before any later refresh can run, so that one already queued by the timer finds the
        // files ended and leaves the bars alone.
        AllSizeLabel->setVisible(visible);
        // The bars stay where the files left them: an install that ended does not look empty.
        m_filesEnded = !visible;
        if (visible) {
            // A new set of files may start below the old percentage, which the maximum in
            // ShowProgress() would otherwise hold.
            m_lastTotalPercent = 0;
        } else {
            SpeedLabel->hide();
            // The last refresh may have caught the final file short of its end. The bar is filled
            // only if the total reached 100; after a download that stopped at 60 it stays where it
            // was.
            if (m_lastTotalPercent == 100)
                DownloadProgress->setValue(100);
        }
        break;
    }
    case TDownloadProgress::FileBegins:
    case TDownloadProgress::FileEnds:
        // The 100 ms refresh runs while a file downloads.
        if (downloadTimer)
            downloadTimer->SetActive(event == TDownloadProgress::FileBegins);
        break;
    case TDownloadProgress::Changed:
        // Refreshes at once instead of waiting for the timer's next tick.
        DownloadTimerTimer();
        break;
    }
}

TUpdaterChoices TFormUpdater::Choices() const
{
    TUpdaterChoices c;
    // isHidden() tells whether the box itself was hidden. isVisible() would be false for every box
    // once the progress page is in front, as it is while a sequence runs.
    c.menuIconShown = !CheckMenuIcon->isHidden();
    c.menuIconChecked = CheckMenuIcon->isChecked();
    c.desktopIconChecked = CheckDesktopIcon->isChecked();
    c.shortcutIconShown = !CheckShortcutIcon->isHidden();
    c.shortcutIconChecked = CheckShortcutIcon->isChecked();
    c.versionDefaultChecked = CheckVersionDefault->isChecked();
    return c;
}

// The sequence occupies the main thread, so clicks on the cancel button, close requests and queued
// refreshes get their turn only through such calls.
void TFormUpdater::ProcessEvents()
{
    ProcessEventsBriefly();
}

// Called by the engine, with OKButtonClick() still waiting for the sequence to return. A cancelled
// run therefore only sets the flag and is closed there; otherwise the dialog stays open with its
// log until the user closes it.
void TFormUpdater::Finished(bool cancelled)
{
    CancelInstallButton->setText(QStringLiteral("Закрыть"));
    SpeedLabel->hide();
    if (cancelled)
        m_closeWhenDone = true;
}
