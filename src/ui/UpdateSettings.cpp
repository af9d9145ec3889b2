#include "ui/UpdateSettings.h"

#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "core/SettingsSchema.h"
#include "net/CatalogueSignature.h"
#include "ui/MessageBoxes.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFileInfo>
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

const QString LockedTip = QStringLiteral("Значение задано администратором и не может быть изменено.");
const QString AddressTip = QStringLiteral(
    "Адрес защищён от случайной правки: чтобы изменить его, щёлкните в поле и нажмите Ctrl+E.");

} // namespace

TFormConnectionSett::TFormConnectionSett(QWidget* AOwner) : TFormTransmitter(AOwner)
{
    setWindowTitle(QStringLiteral("Настройки обновлений"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFont(FormFont(11));
    setFixedSize(474, 434);

    auto* search = new QGroupBox(QStringLiteral(" Поиск обновлений "), this);
    search->setGeometry(8, 8, 460, 150);
    PlacePicture(search, QStringLiteral(":/orvi/global_update.svg"), 16, 24);
    ConnOptCheckUpdates =
        new QCheckBox(QStringLiteral("Проверять наличие обновлений при запуске программы"), search);
    ConnOptCheckUpdates->move(64, 24);
    // The dialog is wider than the original form: this text did not fit its group box.
    ConnOptCheckUpdates->adjustSize();
    QLabel* addressLabel = PlaceLabel(search, QStringLiteral("Адрес сервера обновлений:"), 64, 53);
    ConnOptUpdatesAddress = new QLineEdit(search);
    addressLabel->setBuddy(ConnOptUpdatesAddress);
    ConnOptUpdatesAddress->setGeometry(68, 72, 389, 21);
    ConnOptUpdatesAddress->setReadOnly(true);
    PaintField(ConnOptUpdatesAddress, false);
    ConnOptUpdatesAddress->setToolTip(AddressTip);
    ConnOptUpdatesAddress->installEventFilter(this);
    QLabel* caLabel =
        PlaceLabel(search, QStringLiteral("Файл сертификатов сервера (CA, PEM), если нужен:"), 64, 98);
    EnterCaFile = new QLineEdit(search);
    caLabel->setBuddy(EnterCaFile);
    EnterCaFile->setGeometry(68, 117, 357, 21);
    EnterCaFile->setPlaceholderText(QStringLiteral("Системные сертификаты"));
    ChooseCaFile = new QPushButton(QStringLiteral("…"), search);
    ChooseCaFile->setGeometry(429, 116, 28, 23);
    ChooseCaFile->setToolTip(QStringLiteral("Выбрать файл"));
    ChooseCaFile->setAccessibleName(QStringLiteral("Выбрать файл сертификатов"));
    connect(ChooseCaFile, &QPushButton::clicked, this, [this] { ChooseCaFileClick(); });

    auto* proxy = new QGroupBox(QStringLiteral(" Прокси-сервер "), this);
    proxy->setGeometry(8, 164, 460, 121);
    PlacePicture(proxy, QStringLiteral(":/orvi/global_settings.svg"), 16, 24);
    CheckNoProxy = new QRadioButton(QStringLiteral("Не использовать прокси-сервер"), proxy);
    CheckNoProxy->move(65, 25);
    CheckNoProxy->adjustSize();
    CheckUseProxy = new QRadioButton(QStringLiteral("Использовать прокси-сервер:"), proxy);
    CheckUseProxy->move(65, 48);
    CheckUseProxy->adjustSize();
    QLabel* proxyLabel = PlaceLabel(proxy, QStringLiteral("Адрес сервера:"), 81, 71);
    EnterProxyAddress = new QLineEdit(proxy);
    proxyLabel->setBuddy(EnterProxyAddress);
    EnterProxyAddress->setGeometry(81, 90, 294, 21);
    QLabel* portLabel = PlaceLabel(proxy, QStringLiteral("Порт:"), 381, 71);
    EnterProxyPort = new QLineEdit(proxy);
    portLabel->setBuddy(EnterProxyPort);
    EnterProxyPort->setGeometry(381, 90, 73, 21);
    EnterProxyPort->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), EnterProxyPort));
    connect(CheckNoProxy, &QRadioButton::clicked, this, [this] { CheckNoProxyClick(); });
    connect(CheckUseProxy, &QRadioButton::clicked, this, [this] { CheckNoProxyClick(); });

    auto* signing = new QGroupBox(QStringLiteral(" Подпись каталога "), this);
    signing->setGeometry(8, 291, 460, 96);
    SigningState = new QLabel(signing);
    SigningState->setGeometry(12, 20, 438, 18);
    EnterSigningKeys = new QLineEdit(signing);
    EnterSigningKeys->setGeometry(12, 42, 442, 21);
    SigningState->setBuddy(EnterSigningKeys);
    EnterSigningKeys->setAccessibleName(QStringLiteral("Открытые ключи подписи"));
    // Refusals name a key by its id: the ids of the keys in the field, in their order.
    SigningKeyIds = new QLabel(signing);
    SigningKeyIds->setGeometry(12, 68, 438, 18);
    SigningKeyIds->setTextInteractionFlags(Qt::TextSelectableByMouse);
    EnterSigningKeys->setPlaceholderText(QStringLiteral("Открытые ключи (base64) через пробел"));
    connect(EnterSigningKeys, &QLineEdit::textChanged, this, [this] { ShowSigningState(); });

    // Said without hovering: why some controls are grey.
    LockedNote = new QLabel(QStringLiteral("Серые поля: задано администратором"), this);
    LockedNote->setGeometry(12, 404, 245, 18);
    LockedNote->hide();

    OKButton = new QPushButton(QStringLiteral("ОК"), this);
    OKButton->setGeometry(265, 400, 89, 25);
    OKButton->setDefault(true);
    connect(OKButton, &QPushButton::clicked, this, [this] { OKButtonClick(); });
    CancelButton = new QPushButton(QStringLiteral("Отмена"), this);
    CancelButton->setGeometry(360, 400, 89, 25);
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
        EnterCaFile->setText(m_settings->GetStrParameter(SettingsKeys::UpdatesServerCaFile, QString()));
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
    ShowLockedKeys();
}

bool TFormConnectionSett::IsLocked(const QString& key) const
{
    return m_settings && m_settings->IsLocked(key);
}

void TFormConnectionSett::ShowLockedKeys()
{
    using namespace SettingsKeys;
    const auto lockField = [this](const QString& key, QLineEdit* field) {
        if (!IsLocked(key))
            return false;
        field->setReadOnly(true);
        // Insensitive, as locked settings look on the desktop.
        field->setEnabled(false);
        PaintField(field, false);
        field->setToolTip(LockedTip);
        return true;
    };
    lockField(UpdatesServerAddress, ConnOptUpdatesAddress);
    if (lockField(UpdatesServerCaFile, EnterCaFile)) {
        ChooseCaFile->setEnabled(false);
        ChooseCaFile->setToolTip(LockedTip);
    }
    lockField(ProxyServerAddress, EnterProxyAddress);
    lockField(ProxyServerPort, EnterProxyPort);
    lockField(UpdatesSigningKeys, EnterSigningKeys);
    if (IsLocked(RemindUpdates)) {
        ConnOptCheckUpdates->setEnabled(false);
        ConnOptCheckUpdates->setToolTip(LockedTip);
    }
    if (IsLocked(UseProxyServer)) {
        for (QRadioButton* button : {CheckNoProxy, CheckUseProxy}) {
            button->setEnabled(false);
            button->setToolTip(LockedTip);
        }
    }
    bool anyLocked = false;
    for (const QString& key : {UpdatesServerAddress, UpdatesServerCaFile, ProxyServerAddress, ProxyServerPort,
                               UpdatesSigningKeys, RemindUpdates, UseProxyServer})
        anyLocked = anyLocked || IsLocked(key);
    LockedNote->setVisible(anyLocked);
    // The first control that acts takes the focus.
    for (QWidget* w :
         std::initializer_list<QWidget*>{ConnOptCheckUpdates, EnterCaFile, CheckNoProxy, OKButton}) {
        if (w->isEnabled()) {
            w->setFocus();
            break;
        }
    }
}

void TFormConnectionSett::ChooseCaFileClick()
{
    // Not modal to the event loop: the dialog is a child that tests can reach and answer.
    auto* chooser = new QFileDialog(this, QStringLiteral("Файл сертификатов сервера"),
                                    QFileInfo(EnterCaFile->text()).absolutePath(),
                                    QStringLiteral("Сертификаты (*.pem *.crt *.cer);;Все файлы (*)"));
    chooser->setObjectName(QStringLiteral("CaFileChooser"));
    chooser->setFileMode(QFileDialog::ExistingFile);
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    connect(chooser, &QFileDialog::fileSelected, this,
            [this](const QString& file) { EnterCaFile->setText(file); });
    chooser->open();
}

void TFormConnectionSett::ShowSigningState()
{
    SigningState->setText(EnterSigningKeys->text().trimmed().isEmpty()
                              ? QStringLiteral("Обновления не подписаны: каталог принимается без проверки")
                              : QStringLiteral("Обновления подписаны: каталог проверяется по ключам"));
    const QStringList ids =
        CatalogueSignature::KeyIds(CatalogueSignature::ParsePublicKeys(EnterSigningKeys->text()));
    SigningKeyIds->setText(ids.isEmpty() ? QString()
                                         : QStringLiteral("id ключей: ") + ids.join(QStringLiteral(", ")));
}

void TFormConnectionSett::CheckNoProxyClick()
{
    const bool enabled = !CheckNoProxy->isChecked();
    using namespace SettingsKeys;
    for (const auto& [field, key] :
         {std::pair{EnterProxyAddress, ProxyServerAddress}, std::pair{EnterProxyPort, ProxyServerPort}}) {
        field->setEnabled(enabled && !IsLocked(key));
        PaintField(field, field->isEnabled() && !field->isReadOnly());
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
    if (IsLocked(SettingsKeys::UpdatesServerAddress))
        return true;
    ConnOptUpdatesAddress->setReadOnly(false);
    PaintField(ConnOptUpdatesAddress, true);
    return true;
}

void TFormConnectionSett::OKButtonClick()
{
    using namespace SettingsKeys;
    if (!m_settings) {
        accept();
        return;
    }
    // An address or CA file the user changed must work; what the file had stays as it was.
    const struct
    {
        const QString& key;
        QLineEdit* field;
        QString what;
    } checked[] = {
        {UpdatesServerAddress, ConnOptUpdatesAddress,
         QStringLiteral("Некорректный адрес сервера обновлений")},
        {UpdatesServerCaFile, EnterCaFile, QStringLiteral("Некорректный файл сертификатов сервера")},
    };
    for (const auto& c : checked) {
        if (IsLocked(c.key) || c.field->text() == m_settings->GetStrParameter(c.key, QString()))
            continue;
        const QString reason =
            SettingsSchema::RefusalReason(*SettingsSchema::FindKey(c.key), c.field->text().trimmed());
        if (!reason.isEmpty()) {
            ShowOkMessage(c.what + QStringLiteral(": ") + reason + u'.', QStringLiteral("Ошибка"));
            c.field->setFocus();
            return;
        }
    }
    if (!IsLocked(RemindUpdates))
        m_settings->SetBoolParameter(RemindUpdates, ConnOptCheckUpdates->isChecked());
    if (!IsLocked(UpdatesServerAddress))
        m_settings->SetStrParameter(UpdatesServerAddress, ConnOptUpdatesAddress->text());
    if (!IsLocked(UseProxyServer))
        m_settings->SetBoolParameter(UseProxyServer, CheckUseProxy->isChecked());
    if (CheckUseProxy->isChecked()) {
        int port = 0;
        const TProxyCheck check =
            CheckProxySettings(EnterProxyAddress->text(), EnterProxyPort->text(), &port);
        if (check != TProxyCheck::Ok) {
            ShowOkMessage(ProxyCheckMessage(check), QStringLiteral("Ошибка"));
            (check == TProxyCheck::EmptyAddress ? EnterProxyAddress : EnterProxyPort)->setFocus();
            return;
        }
        if (!IsLocked(ProxyServerAddress))
            m_settings->SetStrParameter(ProxyServerAddress, EnterProxyAddress->text());
        if (!IsLocked(ProxyServerPort))
            m_settings->SetIntParameter(ProxyServerPort, port);
    }
    if (!IsLocked(UpdatesSigningKeys)) {
        const QString keys = EnterSigningKeys->text().simplified();
        if (!SettingsSchema::Accepts(UpdatesSigningKeys, keys)) {
            ShowOkMessage(QStringLiteral("Некорректный ключ подписи каталога."), QStringLiteral("Ошибка"));
            EnterSigningKeys->setFocus();
            return;
        }
        m_settings->SetStrParameter(UpdatesSigningKeys, keys);
    }
    if (!IsLocked(UpdatesServerCaFile)) {
        const QString caFile = EnterCaFile->text().trimmed();
        m_settings->SetStrParameter(UpdatesServerCaFile,
                                    caFile.isEmpty() ? QString() : QFileInfo(caFile).absoluteFilePath());
    }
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
