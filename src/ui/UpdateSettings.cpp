#include "ui/UpdateSettings.h"

#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "core/SettingsSchema.h"
#include "ui/MessageBoxes.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>

#include <system_error>

namespace {

// Window colour for a field the user may edit, button-face colour otherwise.
void PaintField(QLineEdit* field, bool editable)
{
    QPalette p = field->palette();
    const QPalette& standard = field->parentWidget()->palette();
    const QColor colour = editable ? standard.color(QPalette::Active, QPalette::Base)
                                   : standard.color(QPalette::Active, QPalette::Button);
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        p.setColor(group, QPalette::Base, colour);
    field->setPalette(p);
}

} // namespace

TFormConnectionSett::TFormConnectionSett(QWidget* AOwner) : TFormTransmitter(AOwner)
{
    setWindowTitle(QStringLiteral("Настройки обновлений"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFont(FormFont(11));
    setFixedSize(426, 367);

    auto* search = new QGroupBox(QStringLiteral(" Поиск обновлений "), this);
    search->setGeometry(8, 8, 412, 105);
    PlacePicture(search, QStringLiteral(":/orvi/global_update.svg"), 16, 24);
    ConnOptCheckUpdates =
        new QCheckBox(QStringLiteral("Проверять наличие обновлений при запуске программы"), search);
    ConnOptCheckUpdates->move(64, 24);
    ConnOptCheckUpdates->adjustSize();
    PlaceLabel(search, QStringLiteral("Адрес сервера обновлений:"), 64, 53);
    ConnOptUpdatesAddress = new QLineEdit(search);
    ConnOptUpdatesAddress->setGeometry(68, 72, 341, 21);
    ConnOptUpdatesAddress->setReadOnly(true);
    PaintField(ConnOptUpdatesAddress, false);
    ConnOptUpdatesAddress->installEventFilter(this);

    auto* proxy = new QGroupBox(QStringLiteral(" Прокси-сервер "), this);
    proxy->setGeometry(8, 119, 412, 121);
    PlacePicture(proxy, QStringLiteral(":/orvi/global_settings.svg"), 16, 24);
    CheckNoProxy = new QRadioButton(QStringLiteral("Не использовать прокси-сервер"), proxy);
    CheckNoProxy->move(65, 25);
    CheckNoProxy->adjustSize();
    CheckUseProxy = new QRadioButton(QStringLiteral("Использовать прокси-сервер:"), proxy);
    CheckUseProxy->move(65, 48);
    CheckUseProxy->adjustSize();
    PlaceLabel(proxy, QStringLiteral("Адрес сервера:"), 81, 71);
    EnterProxyAddress = new QLineEdit(proxy);
    EnterProxyAddress->setGeometry(81, 90, 246, 21);
    PlaceLabel(proxy, QStringLiteral("Порт:"), 333, 71);
    EnterProxyPort = new QLineEdit(proxy);
    EnterProxyPort->setGeometry(333, 90, 73, 21);
    EnterProxyPort->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), EnterProxyPort));
    connect(CheckNoProxy, &QRadioButton::clicked, this, [this] { CheckNoProxyClick(); });
    connect(CheckUseProxy, &QRadioButton::clicked, this, [this] { CheckNoProxyClick(); });

    auto* signing = new QGroupBox(QStringLiteral(" Подпись каталога "), this);
    signing->setGeometry(8, 246, 412, 74);
    SigningState = new QLabel(signing);
    SigningState->setGeometry(12, 20, 390, 18);
    EnterSigningKeys = new QLineEdit(signing);
    EnterSigningKeys->setGeometry(12, 42, 394, 21);
    EnterSigningKeys->setPlaceholderText(QStringLiteral("Открытые ключи (base64) через пробел"));
    connect(EnterSigningKeys, &QLineEdit::textChanged, this, [this] { ShowSigningState(); });

    OKButton = new QPushButton(QStringLiteral("ОК"), this);
    OKButton->setGeometry(217, 333, 89, 25);
    OKButton->setDefault(true);
    connect(OKButton, &QPushButton::clicked, this, [this] { OKButtonClick(); });
    CancelButton = new QPushButton(QStringLiteral("Отмена"), this);
    CancelButton->setGeometry(312, 333, 89, 25);
    CancelButton->setAutoDefault(false);
    connect(CancelButton, &QPushButton::clicked, this, [this] { CancelButtonClick(); });
    // Esc reaches QDialog::reject, which closes without storing, as the cancel button does.
}

TFormConnectionSett::~TFormConnectionSett() = default;

void TFormConnectionSett::showEvent(QShowEvent* event)
{
    TFormTransmitter::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}

void TFormConnectionSett::FormShow()
{
    if (m_settings) {
        ConnOptCheckUpdates->setChecked(m_settings->GetBoolParameter(SettingsKeys::RemindUpdates));
        ConnOptUpdatesAddress->setText(m_settings->GetStrParameter(SettingsKeys::UpdatesServerAddress));
        const bool useProxy = m_settings->GetBoolParameter(SettingsKeys::UseProxyServer);
        CheckNoProxy->setChecked(!useProxy);
        CheckUseProxy->setChecked(useProxy);
        EnterProxyAddress->setText(m_settings->GetStrParameter(SettingsKeys::ProxyServerAddress));
        EnterProxyPort->setText(QString::number(m_settings->GetIntParameter(SettingsKeys::ProxyServerPort)));
        EnterSigningKeys->setText(m_settings->GetStrParameter(SettingsKeys::UpdatesSigningKeys, QString()));
    } else {
        CheckNoProxy->setChecked(true);
    }
    CheckNoProxyClick();
    ShowSigningState();
}

void TFormConnectionSett::ShowSigningState()
{
    SigningState->setText(EnterSigningKeys->text().trimmed().isEmpty()
                              ? QStringLiteral("Обновления не подписаны: каталог принимается без проверки")
                              : QStringLiteral("Обновления подписаны: каталог проверяется по ключам"));
}

void TFormConnectionSett::CheckNoProxyClick()
{
    const bool enabled = !CheckNoProxy->isChecked();
    for (QLineEdit* field : {EnterProxyAddress, EnterProxyPort}) {
        field->setEnabled(enabled);
        PaintField(field, enabled);
    }
}

bool TFormConnectionSett::eventFilter(QObject* watched, QEvent* event)
{
    // Ahead of the field: its own shortcuts must not see the unlocking key.
    if (watched == ConnOptUpdatesAddress && event->type() == QEvent::KeyPress)
        return ConnOptUpdatesAddressKeyDown(static_cast<const QKeyEvent&>(*event));
    return TFormTransmitter::eventFilter(watched, event);
}

bool TFormConnectionSett::ConnOptUpdatesAddressKeyDown(const QKeyEvent& key)
{
    if (!(key.modifiers() & Qt::ControlModifier))
        return false;
    if (key.key() != UnlockKey && key.key() != UnlockKeyRussian)
        return false;
    ConnOptUpdatesAddress->setReadOnly(false);
    PaintField(ConnOptUpdatesAddress, true);
    return true;
}

void TFormConnectionSett::OKButtonClick()
{
    if (!m_settings) {
        accept();
        return;
    }
    m_settings->SetBoolParameter(SettingsKeys::RemindUpdates, ConnOptCheckUpdates->isChecked());
    m_settings->SetStrParameter(SettingsKeys::UpdatesServerAddress, ConnOptUpdatesAddress->text());
    m_settings->SetBoolParameter(SettingsKeys::UseProxyServer, CheckUseProxy->isChecked());
    if (CheckUseProxy->isChecked()) {
        int port = 0;
        const TProxyCheck check =
            CheckProxySettings(EnterProxyAddress->text(), EnterProxyPort->text(), &port);
        if (check != TProxyCheck::Ok) {
            ShowOkMessage(ProxyCheckMessage(check), QStringLiteral("Ошибка"));
            (check == TProxyCheck::EmptyAddress ? EnterProxyAddress : EnterProxyPort)->setFocus();
            return;
        }
        m_settings->SetStrParameter(SettingsKeys::ProxyServerAddress, EnterProxyAddress->text());
        m_settings->SetIntParameter(SettingsKeys::ProxyServerPort, port);
    }
    const QString keys = EnterSigningKeys->text().simplified();
    if (!SettingsSchema::Accepts(SettingsKeys::UpdatesSigningKeys, keys)) {
        ShowOkMessage(QStringLiteral("Некорректный ключ подписи каталога."), QStringLiteral("Ошибка"));
        EnterSigningKeys->setFocus();
        return;
    }
    m_settings->SetStrParameter(SettingsKeys::UpdatesSigningKeys, keys);
    // A file that cannot be written is said so; the dialog stays open for another try.
    try {
        m_settings->WriteParametersList();
    } catch (const std::system_error& e) {
        ShowMessageBox(QString::fromLocal8Bit(e.what()), QStringLiteral("Ошибка"), MB::ICONERROR);
        return;
    }
    accept();
}

void TFormConnectionSett::CancelButtonClick()
{
    reject();
}
