/*
 * Checks window placement and message boxes against real Qt widgets. The placement test shows each
 * dialog, lets pending events run and compares its frame with the screen's free area. The message
 * box tests call functions that block in a modal loop, so each first queues a zero-delay timer;
 * its callback runs inside that loop, inspects the active box and closes it, and the expectations
 * follow once the call returns.
 */
#include "ui/FormTransmitter.h"

#include "fixtures/QtPrinting.h"
#include "ui/MessageBoxes.h"
#include "ui/UpdatesFound.h"
#include "ui/WaitDialog.h"
#include "ui/WhatsNew.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

TEST(FormTransmitter, WindowsOpenCentredOnTheScreenOwnedDialogsToo)
{
    // An owner in the corner: Qt alone would centre an owned dialog over it.
    TFormTransmitter owner;
    owner.resize(300, 200);
    owner.move(0, 0);
    owner.show();
    QCoreApplication::processEvents();

    const struct
    {
        const char* name;
        std::function<std::unique_ptr<QDialog>()> make;
    } cases[] = {
        {"owned what's-new dialog", [&] { return std::make_unique<TWhatsNewForm>(&owner); }},
        {"owned wait dialog", [&] { return std::make_unique<TFormWait>(&owner); }},
        {"updates-found dialog without owner", [] { return std::make_unique<TUpdatesFoundForm>(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<QDialog> window = c.make();
        window->show();
        QCoreApplication::processEvents();
        ASSERT_NE(window->screen(), nullptr);
        const QRect at = window->frameGeometry();
        // The frame includes the title bar and borders, while the available area leaves out panels
        // and taskbars, so both centres must be taken from these rectangles.
        EXPECT_EQ(at.center(), window->screen()->availableGeometry().center())
            << at.x() << "," << at.y() << " " << at.width() << "x" << at.height();
        window->hide();
    }
}

TEST(MessageBoxes, ButtonsReadAsTheProgramsOwnAndReturnPressesTheFirst)
{
    const struct
    {
        unsigned flags;
        QStringList buttons;
        int answer;
    } cases[] = {
        {MB::OK, {"ОК"}, MB::IDOK},
        {MB::OKCANCEL, {"ОК", "Отмена"}, MB::IDOK},
        {MB::YESNO, {"Да", "Нет"}, MB::IDYES},
    };
    for (const auto& c : cases) {
        QStringList buttons;
        // Must be queued before the blocking call below; the captured locals outlive the callback
        // because that call returns only after the box closes.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            for (QAbstractButton* b : box->buttons())
                buttons << b->text();
            QTest::keyClick(box, Qt::Key_Return);
            // If Return did not close the box, this ends the modal loop so the test fails instead
            // of hanging. With the box as context, the timer is dropped if the box is destroyed
            // first.
            QTimer::singleShot(0, box, [box] {
                if (box->isVisible())
                    box->done(QMessageBox::Close);
            });
        });
        EXPECT_EQ(AskMessageBox("Текст", "Заголовок", c.flags), c.answer) << c.flags;
        // Both lists are sorted because button order can vary by platform style; only the set of
        // captions matters.
        buttons.sort();
        QStringList expected = c.buttons;
        expected.sort();
        EXPECT_EQ(buttons, expected) << c.flags;
    }
}

TEST(MessageBoxes, TheDetailsShowToTheirLastLine)
{
    QStringList lines;
    for (int i = 0; i < 8; ++i)
        lines << QStringLiteral("Строка подробностей номер %1").arg(i);
    lines << QStringLiteral("Что делать: orvi settings UPDATES_SIGNING_KEYS");
    // These starting values make the test fail if no box or text field is found, since -1 >= 0 is
    // false.
    int shown = -1;
    int needed = 0;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        if (auto* edit = box->findChild<QTextEdit*>()) {
            // Wrapping the text at the visible width makes the document height count wrapped lines
            // too.
            edit->document()->setTextWidth(edit->viewport()->width());
            shown = edit->viewport()->height();
            needed = int(edit->document()->size().height());
        }
        box->done(QMessageBox::Close);
    });
    ShowMessageBox("Текст", "Заголовок", MB::OK, lines.join('\n'));
    EXPECT_GE(shown, needed);
}

} // namespace
