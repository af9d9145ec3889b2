/*
 * Builds a fixed-size notice that lists the newer versions in a catalogue and offers a check box
 * for opening the manager later. setVersionManager turns the catalogue into one line of text
 * through the static updatesListText and puts it in a read-only field. The catalogue is read only
 * during that call; the form keeps the text, not the pointer. Button, Esc and window close all end
 * in reject, so the dialog's result code carries no answer and the caller has to ask
 * doShowManager.
 */
#include "ui/UpdatesFound.h"

#include "catalogue/OrviVersionMgr.h"
#include "catalogue/Versions.h"
#include "core/FileVersion.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <system_error>

TUpdatesFoundForm::TUpdatesFoundForm(QWidget* AOwner) : TFormTransmitter(AOwner)
{
    setWindowTitle(QStringLiteral("Обнаружены обновления"));
    // CustomizeWindowHint drops the default title bar hints, leaving only the title and the close
    // button named here.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFont(FormFont(11));
    setFixedSize(485, 182);

    auto* picture = new QLabel(this);
    picture->setGeometry(16, 16, 32, 32);
    QImageReader reader(QStringLiteral(":/orvi/global_update.svg"));
    reader.setScaledSize(QSize(32, 32));
    const QImage image = reader.read();
    // An unreadable picture leaves the label empty; the rest of the layout has fixed coordinates
    // and does not move.
    if (!image.isNull())
        picture->setPixmap(QPixmap::fromImage(image));

    QLabel* listLabel = PlaceLabel(this, QStringLiteral("Обнаружены обновления для приложений:"), 66, 16);
    OutAppName = new QLineEdit(this);
    listLabel->setBuddy(OutAppName);
    OutAppName->setReadOnly(true);
    OutAppName->setGeometry(66, 35, 399, 21);
    QPalette p = OutAppName->palette();
    // Takes the button colour as background, so that the field reads as output although its text
    // can still be selected and copied.
    p.setColor(QPalette::Base, p.color(QPalette::Button));
    OutAppName->setPalette(p);
    PlaceLabel(this, QStringLiteral("Для установки обновлений закройте открытые программы и перейдите в "),
               84, 80);
    PlaceLabel(this, QStringLiteral("\"Управление приложениями ОрВи\"."), 66, 99);

    CheckOpenManager = new QCheckBox(
        QStringLiteral("Открыть \"Управление приложениями \"ОрВи\" по выходу из программы."), this);
    CheckOpenManager->move(84, 118);
    CheckOpenManager->adjustSize();
    CheckOpenManager->setChecked(true);

    CancelButton = new QPushButton(QStringLiteral("ОК"), this);
    CancelButton->setGeometry(197, 149, 89, 25);
    // Enter and Esc both close, as the one button does; the keyboard starts on it.
    CancelButton->setDefault(true);
    CancelButton->setFocus();
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

TUpdatesFoundForm::~TUpdatesFoundForm() = default;

// Call this before setVersionManager, which takes the launcher's version at that moment and does
// not update the text later.
void TUpdatesFoundForm::setOwnExecutablePath(const QString& path)
{
    SetOwnExecutablePath(path);
}

// The launcher's own entry comes first, then the applications in catalogue order. Two applications
// give "A" (1.2), "B" (3.0); nothing new gives an empty string.
QString TUpdatesFoundForm::updatesListText(const TOrviVersionMgr& mgr, const QString& ownVersion)
{
    QString text;
    const QString offered = mgr.mgrVersion();
    if (!offered.isEmpty() && CompareVersions(ownVersion, offered) == 1)
        text = QStringLiteral("\"Управление приложениями ОрВи\" (") + offered + QStringLiteral(")");
    const int count = mgr.getAppsCount(true);
    // The count and the index must use the same flag (true here), or i would run over a different
    // list than the one counted.
    for (int i = 0; i < count; ++i) {
        const TOrviApp* app = mgr.getApp(i, true);
        if (!app || !app->hasNewVersion())
            continue;
        const TOrviAppVersion* newest = app->getVersion(0, false);
        if (!newest)
            continue;
        // Testing the text rather than i keeps a leading comma away when the launcher entry is
        // missing or the first applications were skipped.
        if (!text.isEmpty())
            text += QStringLiteral(", ");
        text += QStringLiteral("\"") + app->getDisplayName() + QStringLiteral("\" (") + newest->getVersion() +
                QStringLiteral(")");
    }
    return text;
}

// Null clears both the field and its tooltip. The tooltip repeats the text because a long list
// does not fit the field's width.
void TUpdatesFoundForm::setVersionManager(TOrviVersionMgr* mgr)
{
    const QString text = mgr ? updatesListText(*mgr, OwnFileVersion()) : QString();
    OutAppName->setText(text);
    OutAppName->setToolTip(text);
}

bool TUpdatesFoundForm::doShowManager() const
{
    return CheckOpenManager->isChecked();
}
