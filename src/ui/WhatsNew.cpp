#include "ui/WhatsNew.h"

#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

TWhatsNewForm::TWhatsNewForm(QWidget* AOwner) : TFormTransmitter(AOwner)
{
    setWindowTitle(QStringLiteral("Что нового"));
    setFont(FormFont(11));
    setSizeGripEnabled(true);
    // 380 x 350 is the smallest outer size; Qt's limit is on the client area, so the frame comes
    // off, as the manager window's numbers show it (620 x 430 outside, 604 x 391 inside).
    setMinimumSize(380 - 16, 350 - 39);
    resize(469, 348);

    auto* top = new QWidget(this);
    top->setFixedHeight(145);
    auto* picture = new QLabel(top);
    picture->setGeometry(20, 16, 32, 32);
    picture->setPixmap(FormPicture(QStringLiteral(":/orvi/version_whatsnew.svg")));
    QLabel* appLabel = PlaceLabel(top, QStringLiteral("Приложение:"), 70, 16);
    OutAppName = PlaceReadOnlyField(top, 70, 35, 273);
    appLabel->setBuddy(OutAppName);
    QLabel* versionLabel = PlaceLabel(top, QStringLiteral("Версия:"), 70, 72);
    OutVerName = PlaceReadOnlyField(top, 70, 91, 273);
    versionLabel->setBuddy(OutVerName);
    QLabel* whatsNewLabel = PlaceLabel(top, QStringLiteral("Что нового:"), 70, 128);

    OutWhatsNew = new QPlainTextEdit(this);
    OutWhatsNew->setReadOnly(true);
    OutWhatsNew->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    whatsNewLabel->setBuddy(OutWhatsNew);
    // Tab moves on instead of staying in the text.
    OutWhatsNew->setTabChangesFocus(true);
    auto* centre = new QHBoxLayout;
    // The left strip keeps the text in line with the fields above.
    centre->setContentsMargins(64 + 6, 0, 10, 10);
    centre->addWidget(OutWhatsNew);

    auto* bottom = new QWidget(this);
    bottom->setFixedHeight(41);
    auto* rightPart = new QWidget(bottom);
    rightPart->setFixedSize(138, 41);
    CancelButton = new QPushButton(QStringLiteral("Закрыть"), rightPart);
    CancelButton->setGeometry(33, 6, 89, 25);
    // Enter and Esc both close, as the one button does; the keyboard starts on it.
    CancelButton->setDefault(true);
    CancelButton->setFocus();
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
    auto* bottomRow = new QHBoxLayout(bottom);
    bottomRow->setContentsMargins(0, 0, 0, 0);
    bottomRow->addStretch();
    bottomRow->addWidget(rightPart);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(top);
    layout->addLayout(centre, 1);
    layout->addWidget(bottom);
}

TWhatsNewForm::~TWhatsNewForm() = default;

void TWhatsNewForm::InitData(const QString& appName, const QString& verName, const QString& whatsNew)
{
    OutAppName->setText(appName);
    OutVerName->setText(verName);
    OutWhatsNew->setPlainText(whatsNew);
}
