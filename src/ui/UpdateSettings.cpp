/*
 * Shows the update settings, checks what was typed and stores it, driven by the table m_fields.
 * Each row ties a setting key to its control and to optional rules: a refusal text, a gate, a
 * conversion before storing, and companion controls that share its lock. FormShow loads the
 * controls from the table, ShowLockedKeys greys the locked rows, and OKButtonClick checks, stores
 * and writes the file. Typed values reach m_settings only through store(), so cancelling leaves
 * the settings alone. Without a settings object the dialog still opens, nothing counts as locked,
 * and OK just closes it.
 */
#include "ui/UpdateSettings.h"

#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "core/SettingsSchema.h"
#include "net/CatalogueSignature.h"
#include "ui/MessageBoxes.h"

#include <QAbstractButton>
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
    // The colours come from the parent's palette, because the field's own Base may already have
    // been replaced by an earlier call.
    QPalette p = field->palette();
    const QPalette& standard = field->parentWidget()->palette();
    const QColor colour = editable ? standard.color(QPalette::Active, QPalette::Base)
                                   : standard.color(QPalette::Active, QPalette::Button);
    // All three groups are set, so the field keeps its colour when the window loses focus or the
    // field is disabled.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        p.setColor(group, QPalette::Base, colour);
    field->setPalette(p);
}

// A caption at `caption` over a field at `field`; the caption names the field.
QLineEdit* PlaceField(QWidget* parent, const QString& text, QPoint caption, QRect field)
{
    QLabel* label = PlaceLabel(parent, text, caption.x(), caption.y());
    auto* edit = new QLineEdit(parent);
    label->setBuddy(edit);
    edit->setGeometry(field);
    return edit;
}

// A field for a number setting. It takes digits only; the range is the schema row's, which the
// check on OK applies.
QLineEdit* PlaceNumberField(QWidget* parent, const QString& text, QPoint caption, QRect field)
{
    QLineEdit* edit = PlaceField(parent, text, caption, field);
    // The pattern also matches empty text, so the field can be cleared. It limits typing only:
    // setText, which FormShow uses, is not checked by a validator.
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
    return edit;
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
    setFixedSize(474, 479);

    // The groups are built first because describeFields copies the control pointers into m_fields.
    // Their creation order is also the default Tab order, so moving a call changes how the
    // keyboard walks the dialog.
    buildSearchGroup();
    buildProxyGroup();
    buildSigningGroup();

    // Said without hovering: why some controls are grey.
    LockedNote = new QLabel(QStringLiteral("Серые поля: задано администратором"), this);
    LockedNote->setGeometry(12, 449, 245, 18);
    LockedNote->hide();

    OKButton = new QPushButton(QStringLiteral("ОК"), this);
    OKButton->setGeometry(265, 445, 89, 25);
    // Enter pressed in a field acts as a click on this button.
    OKButton->setDefault(true);
    connect(OKButton, &QPushButton::clicked, this, [this] { OKButtonClick(); });
    CancelButton = new QPushButton(QStringLiteral("Отмена"), this);
    CancelButton->setGeometry(360, 445, 89, 25);
    connect(CancelButton, &QPushButton::clicked, this, [this] { CancelButtonClick(); });
    // Esc reaches QDialog::reject, which closes without storing, as the cancel button does.

    describeFields();
}

// Fills the table that the rest of the dialog works from. A row with a `refused` text is checked
// against the schema before anything is stored; a `gate` is asked just before its own row is
// stored; `stored` turns the typed text into the stored one, so simplified() makes "a   b " into
// "a b". Rows marked `withProxyOnly` are skipped while the proxy is off. A new setting needs a
// control, a row here and a row in the schema.
void TFormConnectionSett::describeFields()
{
    using namespace SettingsKeys;
    // In the order OK stores them: a check that stops the store leaves the rows above it stored.
    m_fields = {
        {.key = RemindUpdates, .control = ConnOptCheckUpdates},
        {.key = UpdatesServerAddress,
         .control = ConnOptUpdatesAddress,
         .refused = QStringLiteral("Некорректный адрес сервера обновлений")},
        {.key = UpdatesMirrors,
         .control = EnterMirrors,
         .refused = QStringLiteral("Некорректный адрес зеркала"),
         .stored = [](const QString& typed) { return typed.simplified(); }},
        {.key = UseProxyServer, .control = CheckUseProxy, .companions = {CheckNoProxy}},
        {.key = ProxyServerAddress,
         .control = EnterProxyAddress,
         .withProxyOnly = true,
         .gate = &TFormConnectionSett::ProxyAccepted},
        {.key = ProxyServerPort, .control = EnterProxyPort, .withProxyOnly = true},
        {.key = UpdatesSigningKeys,
         .control = EnterSigningKeys,
         .stored = [](const QString& typed) { return typed.simplified(); },
         .gate = &TFormConnectionSett::SigningKeysAccepted},
        {.key = UpdatesServerCaFile,
         .control = EnterCaFile,
         .companions = {ChooseCaFile},
         .refused = QStringLiteral("Некорректный файл сертификатов сервера"),
         .stored =
             [](const QString& typed) {
                 // A relative path is made absolute, so the stored value does not depend on the
                 // directory the program is started from. A blank field is stored as empty text.
                 const QString caFile = typed.trimmed();
                 return caFile.isEmpty() ? QString() : QFileInfo(caFile).absoluteFilePath();
             }},
    };
    // schemaKey dereferences the result of FindKey unchecked, so a key missing from the schema is
    // caught here, in builds with assertions.
    for (const TField& f : m_fields)
        Q_ASSERT_X(SettingsSchema::FindKey(f.key), "TFormConnectionSett",
                   "a dialog field without a schema row");
}

void TFormConnectionSett::buildSearchGroup()
{
    auto* search = new QGroupBox(QStringLiteral(" Поиск обновлений "), this);
    search->setGeometry(8, 8, 460, 195);
    PlacePicture(search, QStringLiteral(":/orvi/global_update.svg"), 16, 24);
    ConnOptCheckUpdates =
        new QCheckBox(QStringLiteral("Проверять наличие обновлений при запуске программы"), search);
    ConnOptCheckUpdates->move(64, 24);
    // The dialog is wider than the original form: this text did not fit its group box.
    ConnOptCheckUpdates->adjustSize();
    ConnOptUpdatesAddress = PlaceField(search, QStringLiteral("Адрес сервера обновлений:"), QPoint(64, 53),
                                       QRect(68, 72, 389, 21));
    // Starts read-only and painted grey; ConnOptUpdatesAddressKeyDown opens it for editing.
    ConnOptUpdatesAddress->setReadOnly(true);
    PaintField(ConnOptUpdatesAddress, false);
    ConnOptUpdatesAddress->setToolTip(AddressTip);
    // The only widget whose events pass through this dialog's eventFilter.
    ConnOptUpdatesAddress->installEventFilter(this);
    EnterCaFile = PlaceField(search, QStringLiteral("Файл сертификатов сервера (CA, PEM), если нужен:"),
                             QPoint(64, 98), QRect(68, 117, 357, 21));
    EnterCaFile->setPlaceholderText(QStringLiteral("Системные сертификаты"));
    ChooseCaFile = new QPushButton(QStringLiteral("…"), search);
    ChooseCaFile->setGeometry(429, 116, 28, 23);
    ChooseCaFile->setToolTip(QStringLiteral("Выбрать файл"));
    ChooseCaFile->setAccessibleName(QStringLiteral("Выбрать файл сертификатов"));
    connect(ChooseCaFile, &QPushButton::clicked, this, [this] { ChooseCaFileClick(); });
    EnterMirrors = PlaceField(search, QStringLiteral("Зеркала сервера обновлений, через пробел:"),
                              QPoint(64, 143), QRect(68, 162, 389, 21));
    EnterMirrors->setPlaceholderText(QStringLiteral("Нет"));
    EnterMirrors->setToolTip(QStringLiteral("Адреса с той же публикацией; спрашиваются, когда сервер "
                                            "обновлений недоступен. Каталог с зеркала принимается только "
                                            "подписанным."));
}

void TFormConnectionSett::buildProxyGroup()
{
    auto* proxy = new QGroupBox(QStringLiteral(" Прокси-сервер "), this);
    proxy->setGeometry(8, 209, 460, 121);
    PlacePicture(proxy, QStringLiteral(":/orvi/global_settings.svg"), 16, 24);
    // The two radio buttons share a parent, so Qt lets one of them be checked at a time; checking
    // either clears the other.
    CheckNoProxy = new QRadioButton(QStringLiteral("Не использовать прокси-сервер"), proxy);
    CheckNoProxy->move(65, 25);
    CheckNoProxy->adjustSize();
    CheckUseProxy = new QRadioButton(QStringLiteral("Использовать прокси-сервер:"), proxy);
    CheckUseProxy->move(65, 48);
    CheckUseProxy->adjustSize();
    EnterProxyAddress =
        PlaceField(proxy, QStringLiteral("Адрес сервера:"), QPoint(81, 71), QRect(81, 90, 294, 21));
    EnterProxyPort =
        PlaceNumberField(proxy, QStringLiteral("Порт:"), QPoint(381, 71), QRect(381, 90, 73, 21));
    // `clicked` is sent for the user's clicks and not for setChecked, so FormShow has to call the
    // handler itself after loading.
    connect(CheckNoProxy, &QRadioButton::clicked, this, [this] { CheckNoProxyClick(); });
    connect(CheckUseProxy, &QRadioButton::clicked, this, [this] { CheckNoProxyClick(); });
}

void TFormConnectionSett::buildSigningGroup()
{
    auto* signing = new QGroupBox(QStringLiteral(" Подпись каталога "), this);
    signing->setGeometry(8, 336, 460, 96);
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
    // Also sent when FormShow sets the text, but not when the text stays the same, such as empty
    // over empty; FormShow therefore calls ShowSigningState once more.
    connect(EnterSigningKeys, &QLineEdit::textChanged, this, [this] { ShowSigningState(); });
}

TFormConnectionSett::~TFormConnectionSett() = default;

void TFormConnectionSett::showEvent(QShowEvent* event)
{
    TFormTransmitter::showEvent(event);
    // A spontaneous show comes from the window system, for example on restoring a minimised
    // window. Loading again then would overwrite what the user has typed.
    if (!event->spontaneous())
        FormShow();
}

void TFormConnectionSett::FormShow()
{
    // Without a stored choice, no proxy; a stored one checks its own button below.
    CheckNoProxy->setChecked(true);
    if (m_settings) {
        // Line edits take the value's text and buttons its boolean; a control of another kind
        // would be left as it is.
        for (const TField& f : m_fields) {
            if (auto* field = qobject_cast<QLineEdit*>(f.control))
                field->setText(SettingsSchema::ValueText(*m_settings, schemaKey(f)));
            else if (auto* button = qobject_cast<QAbstractButton*>(f.control))
                button->setChecked(m_settings->GetBoolParameter(f.key));
        }
    }
    // The order matters: the proxy fields are enabled from the loaded radio buttons first, and the
    // locks are applied last, as they override that state and choose the focus by what is still
    // enabled.
    CheckNoProxyClick();
    ShowSigningState();
    ShowLockedKeys();
}

const SettingsSchema::TKey& TFormConnectionSett::schemaKey(const TField& field)
{
    // Every row names a key of the schema; the dialog's tests open it with each of them.
    return *SettingsSchema::FindKey(field.key);
}

bool TFormConnectionSett::IsLocked(const QString& key) const
{
    // Without a settings object no key counts as locked.
    return m_settings && m_settings->IsLocked(key);
}

void TFormConnectionSett::ShowLockedKeys()
{
    bool anyLocked = false;
    for (const TField& f : m_fields) {
        if (!IsLocked(f.key))
            continue;
        anyLocked = true;
        if (auto* field = qobject_cast<QLineEdit*>(f.control)) {
            field->setReadOnly(true);
            PaintField(field, false);
        }
        // Insensitive, as locked settings look on the desktop.
        for (QWidget* w : QList<QWidget*>{f.control} + f.companions) {
            w->setEnabled(false);
            w->setToolTip(LockedTip);
        }
    }
    LockedNote->setVisible(anyLocked);
    // The first control that acts takes the focus.
    for (QWidget* w :
         std::initializer_list<QWidget*>{ConnOptCheckUpdates, EnterCaFile, CheckNoProxy, OKButton}) {
        // With the first box locked the focus falls to the certificate field, then to the proxy
        // choice, and at last to OK, which has no setting behind it.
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
    // open() returns at once, so the chooser cannot be a local object; it deletes itself when
    // closed.
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    // Nothing is sent when the chooser is cancelled, so the field keeps its text.
    connect(chooser, &QFileDialog::fileSelected, this,
            [this](const QString& file) { EnterCaFile->setText(file); });
    chooser->open();
}

void TFormConnectionSett::ShowSigningState()
{
    // Depends only on whether the field is blank, not on whether its keys are valid. The line of
    // ids below shows what could be parsed, and SigningKeysAccepted does the check on OK.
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
    // Serves both radio buttons, so it reads the state instead of relying on which one was
    // clicked.
    const bool enabled = !CheckNoProxy->isChecked();
    for (const TField& f : m_fields) {
        if (!f.withProxyOnly)
            continue;
        auto* field = qobject_cast<QLineEdit*>(f.control);
        // A lock wins over the user's choice: with the proxy switched on, a locked address stays
        // disabled. Disabling leaves the text in place, so switching back shows it again.
        field->setEnabled(enabled && !IsLocked(f.key));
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
    // Returning false passes the key on to the field, so ordinary typing and other shortcuts still
    // work; true means that it was handled here.
    if (!(key.modifiers() & Qt::ControlModifier))
        return false;
    if (key.key() != UnlockKey && key.key() != UnlockKeyRussian)
        return false;
    // For a locked address the key is swallowed and the field stays read-only.
    if (IsLocked(SettingsKeys::UpdatesServerAddress))
        return true;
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
    // A value the user changed must pass the schema; what the file had stays as it was.
    for (const TField& f : m_fields) {
        // This pass finishes before the first store, so a refused address, mirror or certificate
        // file leaves m_settings unchanged. Locked rows are not checked, as the user cannot
        // correct them.
        if (!f.refused.isEmpty() && !IsLocked(f.key) && !changedValueAccepted(f))
            return;
    }
    for (const TField& f : m_fields) {
        // With the proxy off its address and port are neither checked nor stored, so the earlier
        // values remain for the next time it is switched on.
        if (f.withProxyOnly && !CheckUseProxy->isChecked())
            continue;
        // The gate is asked for a locked row too, so a gate that must let a locked value pass has
        // to test the lock itself, as SigningKeysAccepted does.
        if (f.gate && !(this->*f.gate)())
            return;
        if (!IsLocked(f.key))
            store(f);
    }
    // A file that cannot be written is said so; the dialog stays open for another try.
    try {
        // The new values are already in m_settings at this point; a failed write keeps the dialog
        // open but does not take them back.
        m_settings->WriteParametersList();
    } catch (const std::system_error& e) {
        ShowMessageBox(QString::fromLocal8Bit(e.what()), QStringLiteral("Ошибка"), MB::ICONERROR);
        return;
    }
    accept();
}

bool TFormConnectionSett::changedValueAccepted(const TField& f)
{
    const auto* field = qobject_cast<QLineEdit*>(f.control);
    // Compared with the same text that FormShow put in the field, so an untouched value passes
    // even if the schema would refuse it, and an old entry does not block OK. Rows whose control
    // is not a line edit pass as well.
    if (!field || field->text() == SettingsSchema::ValueText(*m_settings, schemaKey(f)))
        return true;
    // An empty reason means the value is accepted; otherwise the reason becomes part of the
    // message, as "refused text: reason."
    const QString reason = SettingsSchema::RefusalReason(schemaKey(f), field->text().trimmed());
    if (reason.isEmpty())
        return true;
    ShowOkMessage(f.refused + QStringLiteral(": ") + reason + u'.', QStringLiteral("Ошибка"));
    f.control->setFocus();
    return false;
}

// The caller has already left out locked rows. Any control that is not a button is taken to be a
// line edit, so another kind of control needs its own branch before the cast.
void TFormConnectionSett::store(const TField& f)
{
    if (const auto* button = qobject_cast<QAbstractButton*>(f.control)) {
        m_settings->SetBoolParameter(f.key, button->isChecked());
        return;
    }
    const QString typed = static_cast<QLineEdit*>(f.control)->text();
    const QString value = f.stored ? f.stored(typed) : typed;
    // toInt gives 0 for text that is empty or too large for an int, while " 8080 " is trimmed and
    // gives 8080.
    if (schemaKey(f).type == SettingsSchema::TType::Number)
        m_settings->SetIntParameter(f.key, value.trimmed().toInt());
    else
        m_settings->SetStrParameter(f.key, value);
}

bool TFormConnectionSett::ProxyAccepted()
{
    // Address and port are judged together on the address row, which comes first, so the port row
    // needs no gate. An empty address puts the focus on the address field, any other refusal on
    // the port.
    const TProxyCheck check = CheckProxySettings(EnterProxyAddress->text(), EnterProxyPort->text(), nullptr);
    if (check == TProxyCheck::Ok)
        return true;
    ShowOkMessage(ProxyCheckMessage(check), QStringLiteral("Ошибка"));
    (check == TProxyCheck::EmptyAddress ? EnterProxyAddress : EnterProxyPort)->setFocus();
    return false;
}

bool TFormConnectionSett::SigningKeysAccepted()
{
    using SettingsKeys::UpdatesSigningKeys;
    // Simplified in the same way as the row's `stored` conversion, so the text checked is the text
    // that will be stored.
    if (IsLocked(UpdatesSigningKeys) ||
        SettingsSchema::Accepts(UpdatesSigningKeys, EnterSigningKeys->text().simplified()))
        return true;
    ShowOkMessage(QStringLiteral("Некорректный ключ подписи каталога."), QStringLiteral("Ошибка"));
    EnterSigningKeys->setFocus();
    return false;
}

void TFormConnectionSett::CancelButtonClick()
{
    reject();
}
