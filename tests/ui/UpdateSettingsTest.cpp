/*
 * Tests the dialog for update settings: what it displays from the launcher's settings, which input
 * it accepts, and what reaches memory and disk. The fixture loads the settings from a temporary
 * folder and lends them to the dialog through an owner window. A test opens the dialog, edits
 * fields and presses OK or Cancel. It then looks at three places: the recorded messages, the
 * shared settings object, and the file read anew by reread(). These can differ, since a refused
 * entry may leave values in memory that were never written.
 */
#include "ui/UpdateSettings.h"

#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "fixtures/QtPrinting.h"
#include "fixtures/ScopedEnvironment.h"
#include "fixtures/TempTree.h"
#include "launcher/LaunchLoop.h"
#include "net/CatalogueSignature.h"
#include "ui/MessageBoxes.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace SettingsKeys;

namespace {

const QString AddressEmpty = QStringLiteral("Адрес прокси-сервера не может быть пустым.");
const QString BadPort = QStringLiteral("Некорректное значение порта прокси-сервера.");

// The launcher's settings on "global.cfg" of a temporary folder, lent to the dialog through an
// owner window as the manager window does.
class ConnectionSettings : public ::testing::Test
{
protected:
    TempTree tree;
    // Declared ahead of `owner` and `dialog`, and so destroyed after both; they work on this
    // object through a plain pointer.
    std::unique_ptr<TKelSettings> settings;
    TFormTransmitter owner;
    // Comes after `owner`, its parent window, so it is destroyed first.
    std::unique_ptr<TFormConnectionSett> dialog;
    // The boxes the dialog asked for, as "caption|text"; empty means that nothing was refused.
    QStringList messages;

    void SetUp() override
    {
        SetMessageBoxHook([this](const QString& text, const QString& caption, unsigned) {
            messages << caption + "|" + text;
            return int(MB::IDOK);
        });
        // The folder is new and holds no "global.cfg", so a test starts from the launcher's
        // defaults. The path is passed with its closing slash.
        settings = LoadGlobalSettings(tree.path() + "/");
        owner.setSettings(settings.get());
    }
    void TearDown() override { SetMessageBoxHook(nullptr); }

    // Replaces the dialog of an earlier call, which is destroyed then. A reference from that call
    // must not be used afterwards.
    TFormConnectionSett& open()
    {
        dialog = std::make_unique<TFormConnectionSett>(&owner);
        dialog->show();
        QCoreApplication::processEvents();
        return *dialog;
    }

    // No file exists at the start, so its presence proves that something was written.
    bool fileWritten() const { return QFile::exists(settings->FileName()); }

    // The file as the launcher reads it at its next start.
    std::unique_ptr<TKelSettings> reread() const { return LoadGlobalSettings(tree.path() + "/"); }

    static QColor base(const QLineEdit* field)
    {
        // Takes the colour from the Active group by name, so it does not matter whether the window
        // has the focus.
        return field->palette().color(QPalette::Active, QPalette::Base);
    }
    // Despite the name this is the Base role, the background of a field that can be edited;
    // buttonFace() is the background of one that cannot.
    QColor windowColour() const { return dialog->palette().color(QPalette::Active, QPalette::Base); }
    QColor buttonFace() const { return dialog->palette().color(QPalette::Active, QPalette::Button); }
};

} // namespace

TEST_F(ConnectionSettings, ShowsTheLaunchersDefaults)
{
    auto& d = open();
    EXPECT_EQ(d.settings(), settings.get());
    EXPECT_EQ(d.windowTitle(), "Настройки обновлений");
    EXPECT_TRUE(d.ConnOptCheckUpdates->isChecked());
    EXPECT_EQ(d.ConnOptUpdatesAddress->text(), DefaultUpdatesServerAddress);
    EXPECT_TRUE(d.ConnOptUpdatesAddress->isReadOnly());
    // A read-only field wears the button colour, the same as the disabled proxy fields below.
    EXPECT_EQ(base(d.ConnOptUpdatesAddress), buttonFace());
    EXPECT_TRUE(d.ConnOptUpdatesAddress->toolTip().contains(
        "Ctrl+" + QKeySequence(TFormConnectionSett::UnlockKey).toString()))
        << d.ConnOptUpdatesAddress->toolTip().toStdString();
    EXPECT_EQ(d.EnterCaFile->text(), "");
    EXPECT_FALSE(d.EnterCaFile->isReadOnly());
    EXPECT_TRUE(d.CheckNoProxy->isChecked());
    EXPECT_FALSE(d.CheckUseProxy->isChecked());
    EXPECT_EQ(d.EnterProxyAddress->text(), "");
    // With no port stored the field shows 0, a value that OK refuses once a proxy is switched on.
    EXPECT_EQ(d.EnterProxyPort->text(), "0");
    for (const QLineEdit* field : {d.EnterProxyAddress, d.EnterProxyPort}) {
        EXPECT_FALSE(field->isEnabled());
        EXPECT_EQ(base(field), buttonFace());
    }
    ASSERT_NE(windowColour(), buttonFace()) << "the style must tell the two colours apart";
}

TEST_F(ConnectionSettings, EveryControlFitsInsideItsGroupBox)
{
    auto& d = open();
    const auto boxes = d.findChildren<QGroupBox*>();
    ASSERT_EQ(boxes.size(), 3);
    for (const QGroupBox* box : boxes) {
        // Only direct children are taken, because pos() is relative to the parent and is compared
        // with the rectangle of the box.
        for (const QWidget* child : box->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            // Captions are measured in the font the dialog really uses; fields have their set size.
            const bool caption = qobject_cast<const QLabel*>(child) ||
                                 qobject_cast<const QCheckBox*>(child) ||
                                 qobject_cast<const QRadioButton*>(child);
            // A caption counts with the larger of its set size and the size its text needs. One
            // set to 100x20 whose text needs 130x18 is checked as 130x20, so a text that would be
            // cut off is noticed.
            const QRect wanted(child->pos(),
                               caption ? child->sizeHint().expandedTo(child->size()) : child->size());
            // Two pixels are taken off each side of the box, so a child touching its frame fails
            // too.
            EXPECT_TRUE(box->rect().adjusted(2, 2, -2, -2).contains(wanted))
                << box->title().toStdString() << ": " << child->metaObject()->className() << " "
                << child->objectName().toStdString() << " at " << wanted.x() << "," << wanted.y() << " "
                << wanted.width() << "x" << wanted.height() << " in " << box->width() << "x" << box->height();
        }
    }
    ASSERT_TRUE(d.grab().save(QStringLiteral(ORVI_TEST_ARTEFACTS "/settings.png")));
}

TEST_F(ConnectionSettings, ShowsStoredProxyAndTheRadioButtonsSwitchTheProxyFields)
{
    // Set before open(), so the dialog has them to show when it appears.
    settings->SetBoolParameter(UseProxyServer, true);
    settings->SetStrParameter(ProxyServerAddress, "proxy.local");
    settings->SetIntParameter(ProxyServerPort, 3128);
    settings->SetBoolParameter(RemindUpdates, false);
    auto& d = open();
    EXPECT_FALSE(d.LockedNote->isVisibleTo(&d)) << "nothing is locked";
    EXPECT_FALSE(d.ConnOptCheckUpdates->isChecked());
    EXPECT_TRUE(d.CheckUseProxy->isChecked());
    EXPECT_EQ(d.EnterProxyAddress->text(), "proxy.local");
    EXPECT_EQ(d.EnterProxyPort->text(), "3128");

    const struct
    {
        QRadioButton* click;
        bool enabled;
    } steps[] = {{d.CheckNoProxy, false}, {d.CheckUseProxy, true}, {d.CheckNoProxy, false}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.click->text().toStdString());
        // The click lands on the round mark at the left. The middle of the widget could lie beyond
        // its caption, where a radio button does not react.
        QTest::mouseClick(step.click, Qt::LeftButton, {}, QPoint(6, step.click->height() / 2));
        for (const QLineEdit* field : {d.EnterProxyAddress, d.EnterProxyPort}) {
            EXPECT_EQ(field->isEnabled(), step.enabled);
            EXPECT_EQ(base(field), step.enabled ? windowColour() : buttonFace());
        }
    }
}

// OK stores the update reminder and the proxy switch before it examines the proxy, so a refusal
// leaves those in memory. Address and port are stored together after both have passed: "proxy"
// with port 0 leaves the stored address empty.
TEST_F(ConnectionSettings, RefusedProxyKeepsTheDialogOpenWithTheFirstThreeValuesStored)
{
    // Valid ports run from 1 to 65535. The table tries both sides of that range, an empty text,
    // and a number too large for a 32-bit integer.
    const struct
    {
        QString address, port, message;
        bool focusOnPort;
    } cases[] = {
        {"", "8080", AddressEmpty, false},
        {"proxy", "0", BadPort, true},
        {"proxy", "", BadPort, true},
        {"proxy", "65536", BadPort, true},
        {"proxy", "99999999999", BadPort, true},
        {"proxy", "-1", BadPort, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.address + ":" + c.port).toStdString());
        // The case before has changed the settings in memory. Nothing was written, so loading
        // again brings back the defaults, and the owner has to be given the new object before the
        // next dialog opens.
        settings = LoadGlobalSettings(tree.path() + "/");
        owner.setSettings(settings.get());
        messages.clear();
        auto& d = open();
        d.ConnOptCheckUpdates->setChecked(false);
        d.CheckUseProxy->click();
        d.EnterProxyAddress->setText(c.address);
        // setText() does not consult a validator, so texts the keyboard would not let in, such as
        // "-1", still reach the check behind OK.
        d.EnterProxyPort->setText(c.port);
        d.OKButton->click();

        EXPECT_EQ(messages, QStringList{"Ошибка|" + c.message});
        EXPECT_TRUE(d.isVisible());
        // The focus goes to the field that was refused.
        EXPECT_EQ(d.focusWidget(), c.focusOnPort ? d.EnterProxyPort : d.EnterProxyAddress);
        EXPECT_FALSE(fileWritten());
        EXPECT_FALSE(settings->GetBoolParameter(RemindUpdates));
        EXPECT_TRUE(settings->GetBoolParameter(UseProxyServer));
        EXPECT_EQ(settings->GetStrParameter(ProxyServerAddress), "");
        EXPECT_EQ(settings->GetIntParameter(ProxyServerPort), 0);

        // Cancelling afterwards does not undo the values already stored, nor write them.
        d.CancelButton->click();
        EXPECT_FALSE(d.isVisible());
        EXPECT_FALSE(settings->GetBoolParameter(RemindUpdates));
        EXPECT_FALSE(fileWritten());
    }
}

TEST_F(ConnectionSettings, AcceptedProxyIsStoredAndWritten)
{
    // Both ends of the port range are accepted. An address of three blanks is not empty and passes
    // as well; memory keeps the blanks, while the file gives back an empty text.
    const struct
    {
        QString address, port;
        int stored;
    } cases[] = {{"proxy.local", "1", 1}, {"proxy.local", "65535", 65535}, {"   ", "3128", 3128}};
    for (const auto& c : cases) {
        SCOPED_TRACE((c.address + ":" + c.port).toStdString());
        auto& d = open();
        // The cases share one settings object, so from the second on the proxy is already switched
        // on. Clicking a radio button that is checked leaves it checked.
        d.CheckUseProxy->click();
        d.EnterProxyAddress->setText(c.address);
        d.EnterProxyPort->setText(c.port);
        d.OKButton->click();

        EXPECT_TRUE(messages.isEmpty()) << messages.join("; ").toStdString();
        EXPECT_FALSE(d.isVisible());
        EXPECT_EQ(d.result(), QDialog::Accepted);
        EXPECT_EQ(settings->GetStrParameter(ProxyServerAddress), c.address);
        const auto file = reread();
        EXPECT_TRUE(file->GetBoolParameter(UseProxyServer));
        // The file format trims attribute values.
        EXPECT_EQ(file->GetStrParameter(ProxyServerAddress), c.address.trimmed());
        EXPECT_EQ(file->GetIntParameter(ProxyServerPort), c.stored);
    }
}

// Fills the proxy fields with values that would be refused and then switches the proxy off. OK
// must ignore the fields: it neither complains nor replaces the stored "old.proxy" and 8080.
TEST_F(ConnectionSettings, WithoutProxyTheStoredProxyStaysAndTheReminderIsWritten)
{
    settings->SetStrParameter(ProxyServerAddress, "old.proxy");
    settings->SetIntParameter(ProxyServerPort, 8080);
    auto& d = open();
    d.ConnOptCheckUpdates->setChecked(false);
    d.CheckUseProxy->click();
    d.EnterProxyAddress->setText("");
    d.EnterProxyPort->setText("abc");
    d.CheckNoProxy->click();
    d.OKButton->click();

    EXPECT_TRUE(messages.isEmpty()) << messages.join("; ").toStdString();
    EXPECT_FALSE(d.isVisible());
    const auto file = reread();
    EXPECT_FALSE(file->GetBoolParameter(RemindUpdates));
    EXPECT_FALSE(file->GetBoolParameter(UseProxyServer));
    EXPECT_EQ(file->GetStrParameter(ProxyServerAddress), "old.proxy");
    EXPECT_EQ(file->GetIntParameter(ProxyServerPort), 8080);
    EXPECT_EQ(file->GetStrParameter(UpdatesServerAddress), DefaultUpdatesServerAddress);
}

// OK is never pressed here, so memory stays untouched as well as the disk, unlike a Cancel that
// follows a refused OK.
TEST_F(ConnectionSettings, CancelStoresAndWritesNothing)
{
    auto& d = open();
    d.ConnOptCheckUpdates->setChecked(false);
    d.CheckUseProxy->click();
    d.EnterProxyAddress->setText("proxy.local");
    d.EnterProxyPort->setText("3128");
    d.CancelButton->click();

    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(d.result(), QDialog::Rejected);
    EXPECT_FALSE(fileWritten());
    EXPECT_TRUE(settings->GetBoolParameter(RemindUpdates));
    EXPECT_FALSE(settings->GetBoolParameter(UseProxyServer));
    EXPECT_EQ(settings->GetStrParameter(ProxyServerAddress), "");
}

TEST_F(ConnectionSettings, OnlyTheUnlockingLetterWithCtrlMakesTheServerAddressEditable)
{
    // Ctrl is required and further modifiers do no harm; Alt alone or another letter does nothing.
    // The second constant covers the Cyrillic letter.
    const struct
    {
        int key;
        Qt::KeyboardModifiers modifiers;
        bool unlocks;
    } cases[] = {
        {TFormConnectionSett::UnlockKey, Qt::ControlModifier, true},
        {TFormConnectionSett::UnlockKey, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier, true},
        {TFormConnectionSett::UnlockKeyRussian, Qt::ControlModifier, true},
        {TFormConnectionSett::UnlockKey, Qt::NoModifier, false},
        {TFormConnectionSett::UnlockKey, Qt::AltModifier, false},
        {Qt::Key_R, Qt::ControlModifier, false},
        {Qt::Key_U, Qt::ControlModifier, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QKeySequence(c.key | c.modifiers).toString().toStdString());
        // A new dialog starts with the address locked again, so a case that unlocks it does not
        // help the next one.
        auto& d = open();
        // Sent directly: QTest cannot type a Cyrillic key.
        QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers);
        // sendEvent() delivers the event before it returns, so the event may live on the stack and
        // the result can be checked at once.
        QApplication::sendEvent(d.ConnOptUpdatesAddress, &press);
        EXPECT_EQ(d.ConnOptUpdatesAddress->isReadOnly(), !c.unlocks);
        EXPECT_EQ(base(d.ConnOptUpdatesAddress), c.unlocks ? windowColour() : buttonFace());
        EXPECT_EQ(d.ConnOptUpdatesAddress->text(), DefaultUpdatesServerAddress) << "the key is not typed";
    }
}

TEST_F(ConnectionSettings, UnlockedAddressIsStoredExactlyAsTyped)
{
    auto& d = open();
    QTest::keyClick(d.ConnOptUpdatesAddress, TFormConnectionSett::UnlockKey, Qt::ControlModifier);
    // Typing replaces the selected default address; without the selection the new text would be
    // added to it.
    d.ConnOptUpdatesAddress->selectAll();
    QTest::keyClicks(d.ConnOptUpdatesAddress, " https://mirror.local/bin/ ");
    d.OKButton->click();
    // The blanks at both ends are kept in memory and are lost only on the way through the file.
    EXPECT_EQ(settings->GetStrParameter(UpdatesServerAddress), " https://mirror.local/bin/ ");
    EXPECT_EQ(reread()->GetStrParameter(UpdatesServerAddress), "https://mirror.local/bin/")
        << "written (the file format trims attribute values)";
}

TEST_F(ConnectionSettings, PortFieldTakesOnlyDigitsFromTheKeyboard)
{
    auto& d = open();
    d.CheckUseProxy->click();
    d.EnterProxyPort->clear();
    // Of the seven characters typed, the letters, the minus and the blank are dropped: 8, 0 and 8
    // remain.
    QTest::keyClicks(d.EnterProxyPort, "8a0-8 x");
    EXPECT_EQ(d.EnterProxyPort->text(), "808");
}

TEST_F(ConnectionSettings, AFileThatCannotBeWrittenIsReportedAndTheDialogStaysOpen)
{
    // The folder in this path does not exist, so the write fails after the entries themselves have
    // been accepted.
    settings->SetFileName(tree.path("missing/folder/global.cfg"));
    auto& d = open();
    d.ConnOptCheckUpdates->setChecked(false);
    d.OKButton->click();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].startsWith("Ошибка|")) << messages[0].toStdString();
    EXPECT_TRUE(messages[0].contains("global.cfg")) << messages[0].toStdString();
    EXPECT_TRUE(d.isVisible());
    EXPECT_FALSE(QFile::exists(settings->FileName()));
}

TEST_F(ConnectionSettings, SigningKeysAreShownCheckedAndWritten)
{
    // A key is 32 bytes in Base64. Two different fill bytes give two keys that can be told apart.
    const QString first = QByteArray(32, '\x01').toBase64();
    const QString second = QByteArray(32, '\x02').toBase64();
    auto& d = open();
    EXPECT_TRUE(d.SigningState->text().contains("не подписаны")) << d.SigningState->text().toStdString();

    // One good key is enough for the state line to say that updates are signed, although the
    // second word is no key. OK is stricter and refuses the whole text because of that word.
    d.EnterSigningKeys->setText(first + " short");
    EXPECT_TRUE(d.SigningState->text().startsWith("Обновления подписаны"));
    d.OKButton->click();
    EXPECT_EQ(messages, QStringList{"Ошибка|Некорректный ключ подписи каталога."});
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(d.focusWidget(), d.EnterSigningKeys);
    EXPECT_FALSE(fileWritten());

    // Pasted with extra blanks: stored with single ones.
    d.EnterSigningKeys->setText("  " + first + "   " + second + " ");
    d.OKButton->click();
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(reread()->GetStrParameter(UpdatesSigningKeys), first + " " + second);

    // Destroys the first dialog, so `d` is no longer valid from here on.
    auto& again = open();
    EXPECT_EQ(again.EnterSigningKeys->text(), first + " " + second);
    EXPECT_TRUE(again.SigningState->text().startsWith("Обновления подписаны"));
}

TEST_F(ConnectionSettings, TheCaFileIsChosenCheckedAndWritten)
{
    const QString ca = tree.write("certs/server-ca.pem", "PEM");
    auto& d = open();
    // The chooser opens without blocking, so click() returns and the test can look it up by name
    // and work it.
    d.ChooseCaFile->click();
    auto* chooser = d.findChild<QFileDialog*>("CaFileChooser");
    ASSERT_NE(chooser, nullptr);
    EXPECT_TRUE(chooser->isVisible());
    chooser->selectFile(ca);
    // QFileDialog makes accept() protected while it is public in QDialog. The call through the
    // base class is virtual and still runs the chooser's own version.
    static_cast<QDialog*>(chooser)->accept();
    EXPECT_EQ(d.EnterCaFile->text(), ca);
    d.OKButton->click();
    EXPECT_TRUE(messages.isEmpty()) << messages.join("; ").toStdString();
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(reread()->GetStrParameter(UpdatesServerCaFile), ca);

    // Typed by hand: a file that is not there, or a folder, keeps the dialog open.
    const struct
    {
        QString typed, message;
    } refused[] = {
        {tree.path("certs/nosuch.pem"), "Ошибка|Некорректный файл сертификатов сервера: файл не найден: " +
                                            tree.path("certs/nosuch.pem") + "."},
        {tree.path("certs"),
         "Ошибка|Некорректный файл сертификатов сервера: это не обычный файл: " + tree.path("certs") + "."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.typed.toStdString());
        messages.clear();
        auto& again = open();
        // A refused path is not stored, so the next dialog shows the accepted file again, and the
        // file on disk keeps it too.
        EXPECT_EQ(again.EnterCaFile->text(), ca);
        again.EnterCaFile->setText(c.typed);
        again.OKButton->click();
        EXPECT_EQ(messages, QStringList{c.message});
        EXPECT_TRUE(again.isVisible());
        EXPECT_EQ(again.focusWidget(), again.EnterCaFile);
        EXPECT_EQ(reread()->GetStrParameter(UpdatesServerCaFile), ca);
    }
    // Emptied: the system's certificates only.
    messages.clear();
    auto& cleared = open();
    cleared.EnterCaFile->clear();
    cleared.OKButton->click();
    EXPECT_TRUE(messages.isEmpty()) << messages.join("; ").toStdString();
    // The fallback "absent" tells an empty value from a missing key: the key must be there with
    // nothing in it.
    EXPECT_EQ(reread()->GetStrParameter(UpdatesServerCaFile, "absent"), "");
}

// The address is checked before anything is stored, so the changed reminder does not reach memory
// either. A refused proxy behaves differently: the reminder is stored by then.
TEST_F(ConnectionSettings, AnAddressTypedWrongKeepsTheDialogOpenWithTheReason)
{
    const struct
    {
        QString typed, reason;
    } cases[] = {
        {"https://mirror.local/bin", "адрес должен оканчиваться на /, например https://mirror.local/bin/"},
        {"mirror.local/bin/", "ожидается адрес, начинающийся с https:// или file://"},
        {"", "ожидается адрес, начинающийся с https:// или file://"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        messages.clear();
        auto& d = open();
        QTest::keyClick(d.ConnOptUpdatesAddress, TFormConnectionSett::UnlockKey, Qt::ControlModifier);
        d.ConnOptUpdatesAddress->setText(c.typed);
        d.ConnOptCheckUpdates->setChecked(false);
        d.OKButton->click();
        ASSERT_EQ(messages.size(), 1);
        EXPECT_TRUE(messages[0].startsWith("Ошибка|Некорректный адрес сервера обновлений: " + c.reason))
            << messages[0].toStdString();
        EXPECT_TRUE(d.isVisible());
        EXPECT_EQ(d.focusWidget(), d.ConnOptUpdatesAddress);
        EXPECT_FALSE(fileWritten());
        EXPECT_TRUE(settings->GetBoolParameter(RemindUpdates)) << "nothing is stored";
        EXPECT_EQ(settings->GetStrParameter(UpdatesServerAddress), DefaultUpdatesServerAddress);
    }
}

TEST_F(ConnectionSettings, MirrorsAreStoredOnOneLineAndAWrongOneKeepsTheDialogOpen)
{
    // Blanks and tabs around the addresses shrink to one blank between them, and the repeated
    // a.local address is kept, so three go in and three come out. If a single address is wrong the
    // whole list is refused, with the wrong one named in the message.
    const struct
    {
        QString typed, stored, refusal;
    } cases[] = {
        {"  https://a.local/bin/ \t file:///srv/mirror/  https://a.local/bin/ ",
         "https://a.local/bin/ file:///srv/mirror/ https://a.local/bin/", ""},
        {"", "", ""},
        {"https://a.local/bin/ https://b.local/bin", "",
         "https://b.local/bin: адрес должен оканчиваться на /, например https://b.local/bin/"},
        {"ftp://a.local/bin/", "",
         "ftp://a.local/bin/: ожидается адрес, начинающийся с https:// или file://"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        messages.clear();
        // The dialog goes first, because it works on the settings object that is replaced below.
        dialog.reset();
        // An accepted case leaves a file behind. Without removing it, fileWritten() would be true
        // for the refused cases and the loaded settings would not be the defaults.
        QFile::remove(settings->FileName());
        settings = LoadGlobalSettings(tree.path() + "/");
        owner.setSettings(settings.get());
        auto& d = open();
        d.EnterMirrors->setText(c.typed);
        d.OKButton->click();
        // An empty `refusal` marks a case that is accepted; `stored` has a meaning only there.
        if (c.refusal.isEmpty()) {
            EXPECT_TRUE(messages.isEmpty()) << messages.join("; ").toStdString();
            EXPECT_FALSE(d.isVisible());
            EXPECT_EQ(reread()->GetStrParameter(UpdatesMirrors), c.stored);
            continue;
        }
        ASSERT_EQ(messages.size(), 1);
        EXPECT_TRUE(messages[0].startsWith("Ошибка|Некорректный адрес зеркала: " + c.refusal))
            << messages[0].toStdString();
        EXPECT_TRUE(d.isVisible());
        EXPECT_EQ(d.focusWidget(), d.EnterMirrors);
        EXPECT_FALSE(fileWritten());
    }
}

// Two files meet here: a policy file with locked values and the user's own file with different
// ones. The locked values win on screen, the user's own ones must survive on disk, and the locked
// ones must not be copied into the user's file.
TEST_F(ConnectionSettings, KeysTheAdministratorLockedShowReadOnlyAndAreNeverStored)
{
    const QString ca = tree.write("policy-ca.pem", "PEM");
    const QString key = QByteArray(32, '\x05').toBase64();
    // Set before LoadGlobalSettings() is called, since the policy file is looked up under this
    // folder as OrVi/global.cfg.
    ScopedEnvVar dirs("XDG_CONFIG_DIRS", tree.path("policy"));
    // The proxy port is the one entry without locked="1", so it serves as a default that the user
    // may override.
    tree.write(
        "policy/OrVi/global.cfg",
        "<config>"
        "<param name=\"UPDATES_SERVER_ADDRESS\" type=\"0\" value=\"https://policy.local/bin/\" locked=\"1\"/>"
        "<param name=\"UPDATES_SERVER_CA_FILE\" type=\"0\" value=\"" +
            ca.toUtf8() +
            "\" locked=\"1\"/>"
            "<param name=\"UPDATES_SIGNING_KEYS\" type=\"0\" value=\"" +
            key.toUtf8() +
            "\" locked=\"1\"/>"
            "<param name=\"UPDATES_MIRRORS\" type=\"0\" value=\"https://mirror.policy/bin/\" locked=\"1\"/>"
            "<param name=\"REMIND_UPDATES\" type=\"3\" value=\"0\" locked=\"1\"/>"
            "<param name=\"USE_PROXY_SERVER\" type=\"3\" value=\"1\" locked=\"1\"/>"
            "<param name=\"PROXY_SERVER_ADDRESS\" type=\"0\" value=\"proxy.policy\" locked=\"1\"/>"
            "<param name=\"PROXY_SERVER_PORT\" type=\"1\" value=\"3128\"/>"
            "</config>");
    // The user's own file names other values.
    {
        // Written through an object of its own, which knows nothing of the policy, and before the
        // settings are loaded again below.
        TKelSettings own;
        own.SetFileName(tree.path("global.cfg"));
        own.SetStrParameter(UpdatesServerAddress, "https://mine.local/bin/");
        own.SetBoolParameter(RemindUpdates, true);
        ASSERT_TRUE(own.WriteParametersList());
    }
    // The settings made in SetUp() know neither file, so they are loaded anew and lent to the
    // owner again.
    settings = LoadGlobalSettings(tree.path() + "/");
    owner.setSettings(settings.get());
    auto& d = open();

    const QString tip = "Значение задано администратором и не может быть изменено.";
    const struct
    {
        QLineEdit* field;
        QString shown;
    } fields[] = {
        {d.ConnOptUpdatesAddress, "https://policy.local/bin/"},
        {d.EnterCaFile, ca},
        {d.EnterSigningKeys, key},
        {d.EnterMirrors, "https://mirror.policy/bin/"},
        {d.EnterProxyAddress, "proxy.policy"},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.shown.toStdString());
        EXPECT_EQ(f.field->text(), f.shown);
        EXPECT_TRUE(f.field->isReadOnly());
        EXPECT_FALSE(f.field->isEnabled()) << "looks insensitive";
        EXPECT_EQ(f.field->toolTip(), tip);
        EXPECT_EQ(base(f.field), buttonFace());
    }
    // These controls have no text to make read-only, so being disabled and the tooltip are what
    // shows the lock.
    for (QWidget* control : std::initializer_list<QWidget*>{d.ConnOptCheckUpdates, d.CheckNoProxy,
                                                            d.CheckUseProxy, d.ChooseCaFile}) {
        EXPECT_FALSE(control->isEnabled()) << control->metaObject()->className();
        EXPECT_EQ(control->toolTip(), tip);
    }
    // Said without hovering.
    EXPECT_TRUE(d.LockedNote->isVisibleTo(&d));
    EXPECT_TRUE(d.LockedNote->text().contains("задано администратором"));
    EXPECT_FALSE(d.ConnOptCheckUpdates->isChecked());
    EXPECT_TRUE(d.CheckUseProxy->isChecked());
    // A policy default is no lock.
    EXPECT_EQ(d.EnterProxyPort->text(), "3128");
    EXPECT_FALSE(d.EnterProxyPort->isReadOnly());
    EXPECT_EQ(base(d.EnterProxyPort), windowColour());
    // What an administrator's users see, for a look after a change of the layout.
    QDir().mkpath(ORVI_TEST_ARTEFACTS);
    EXPECT_TRUE(d.grab().save(QStringLiteral(ORVI_TEST_ARTEFACTS "/settings-locked.png")));
    // Ctrl+E does not open a locked address.
    QTest::keyClick(d.ConnOptUpdatesAddress, TFormConnectionSett::UnlockKey, Qt::ControlModifier);
    EXPECT_TRUE(d.ConnOptUpdatesAddress->isReadOnly());

    // Changes the single unlocked value, so that OK has something of the user's to write while the
    // other entries are locked.
    d.EnterProxyPort->setText("8080");
    d.OKButton->click();
    EXPECT_TRUE(messages.isEmpty()) << messages.join("; ").toStdString();
    EXPECT_FALSE(d.isVisible());

    // Reads the user's file alone. reread() would not do here, because it loads the policy as well
    // and would answer with the locked values.
    TKelSettings file;
    file.SetFileName(tree.path("global.cfg"));
    ASSERT_TRUE(file.ReadParametersList());
    EXPECT_EQ(file.GetStrParameter(UpdatesServerAddress), "https://mine.local/bin/");
    // The fallback is false, so the check fails if the user's own entry has been dropped from the
    // file.
    EXPECT_TRUE(file.GetBoolParameter(RemindUpdates, false));
    EXPECT_EQ(file.GetIntParameter(ProxyServerPort), 8080) << "the one key the user may change";
    // These keys were not in the user's file before, and the dialog must not have added them from
    // the policy.
    for (const QString& name :
         {UpdatesServerCaFile, UpdatesSigningKeys, UpdatesMirrors, UseProxyServer, ProxyServerAddress})
        EXPECT_FALSE(file.ParameterExists(name)) << name.toStdString();
}

TEST_F(ConnectionSettings, TabWalksTheDialogAndReturnPressesOk)
{
    auto& d = open();
    d.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
    EXPECT_EQ(d.focusWidget(), d.ConnOptCheckUpdates);
    QList<QWidget*> walk;
    // Stops back at the check box, or after 20 steps if the focus never returns there.
    do {
        QTest::keyClick(d.focusWidget(), Qt::Key_Tab);
        walk << d.focusWidget();
    } while (d.focusWidget() != d.ConnOptCheckUpdates && walk.size() < 20);
    // The proxy fields are off while no proxy is used; the radio group is one stop.
    EXPECT_EQ(walk, (QList<QWidget*>{d.ConnOptUpdatesAddress, d.EnterCaFile, d.ChooseCaFile, d.EnterMirrors,
                                     d.CheckNoProxy, d.EnterSigningKeys, d.OKButton, d.CancelButton,
                                     d.ConnOptCheckUpdates}));
    // Space clears the check box, which is set by default. Return in a text field then presses OK,
    // and the cleared reminder in the file proves that the values were stored and the dialog was
    // not merely closed.
    QTest::keyClick(d.ConnOptCheckUpdates, Qt::Key_Space);
    QTest::keyClick(d.EnterCaFile, Qt::Key_Return);
    EXPECT_FALSE(d.isVisible());
    EXPECT_TRUE(messages.isEmpty()) << messages.join("; ").toStdString();
    EXPECT_FALSE(reread()->GetBoolParameter(RemindUpdates));
}

TEST_F(ConnectionSettings, TheIdOfEachSigningKeyShowsBesideTheKeys)
{
    const QByteArray first(32, '\x01');
    const QByteArray second(32, '\x02');
    auto& d = open();
    EXPECT_EQ(d.SigningKeyIds->text(), "");
    // The ids follow the text as it changes, with no need for OK. They are computed from the 32
    // decoded bytes, not from the Base64 text, and are listed in the order of the keys.
    d.EnterSigningKeys->setText(first.toBase64() + " " + second.toBase64());
    EXPECT_EQ(d.SigningKeyIds->text(),
              "id ключей: " + CatalogueSignature::KeyId(first) + ", " + CatalogueSignature::KeyId(second));
}
