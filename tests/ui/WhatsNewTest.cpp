/*
 * Exercises the dialog that shows an application's name, version and change notes: its texts, its
 * sizes and the ways to close it. Some tests only read the form's fields, which needs no event
 * loop. The closing tests run the dialog modally: exec blocks, so the key presses and clicks are
 * queued with a zero timer beforehand and run inside the dialog's own loop.
 */
#include "ui/WhatsNew.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

TEST(WhatsNew, InitDataFillsTheFieldsAndKeepsTheTextUnchanged)
{
    TWhatsNewForm form;
    // Outer spaces, a tab, a blank line and a tag: trimming the text or reading it as HTML would
    // change it and fail the comparison.
    const QString text = QStringLiteral("  Исправлено:\n\t- падение при открытии;\n\n<b>не разметка</b>  ");
    form.InitData(QStringLiteral("Калькулятор"), QStringLiteral("2.0.0.1"), text);
    EXPECT_EQ(form.OutAppName->text(), "Калькулятор");
    EXPECT_EQ(form.OutVerName->text(), "2.0.0.1");
    EXPECT_EQ(form.OutWhatsNew->toPlainText(), text);
    EXPECT_TRUE(form.OutAppName->isReadOnly());
    EXPECT_TRUE(form.OutVerName->isReadOnly());
    EXPECT_TRUE(form.OutWhatsNew->isReadOnly());
}

TEST(WhatsNew, CaptionLabelsAndButton)
{
    TWhatsNewForm form;
    EXPECT_EQ(form.windowTitle(), "Что нового");
    EXPECT_EQ(form.CancelButton->text(), "Закрыть");
    QStringList labels;
    for (QLabel* l : form.findChildren<QLabel*>())
        if (!l->text().isEmpty())
            labels << l->text();
    // Sorted so that the check does not depend on the order in which findChildren returns the
    // labels.
    labels.sort();
    EXPECT_EQ(labels, QStringList({"Версия:", "Приложение:", "Что нового:"}));
}

TEST(WhatsNew, LongTextScrollsAndTheDialogShrinksToItsMinimumOnly)
{
    TWhatsNewForm form;
    QStringList lines;
    for (int i = 0; i < 200; ++i)
        lines << QStringLiteral("Строка %1").arg(i);
    form.InitData("A", "1.0.0.0", lines.join('\n'));
    form.show();
    QCoreApplication::processEvents();
    EXPECT_GT(form.OutWhatsNew->verticalScrollBar()->maximum(), 0);

    EXPECT_EQ(form.size(), QSize(469, 348)) << "opens at its own size";

    // Above the minimum in both directions, so the size is taken exactly; 200 x 100 below is
    // raised to 364 x 311.
    form.resize(380, 350);
    QCoreApplication::processEvents();
    EXPECT_EQ(form.size(), QSize(380, 350));
    // The smallest outer size less the frame.
    form.resize(200, 100);
    QCoreApplication::processEvents();
    EXPECT_EQ(form.size(), QSize(364, 311));
    form.resize(700, 600);
    QCoreApplication::processEvents();
    EXPECT_EQ(form.size(), QSize(700, 600));
}

TEST(WhatsNew, CloseButtonAndEscCloseTheDialog)
{
    // Each way of closing gets a new dialog, so nothing carries over from the first pass.
    for (bool viaEsc : {false, true}) {
        TWhatsNewForm form;
        bool sawDialog = false;
        QTimer::singleShot(0, [&] {
            sawDialog = QApplication::activeModalWidget() == &form;
            if (viaEsc)
                QTest::keyClick(&form, Qt::Key_Escape);
            else
                QTest::mouseClick(form.CancelButton, Qt::LeftButton);
            // A second chance so that a missed close cannot hang the test.
            QTimer::singleShot(0, &form, [&form] {
                // QDialog::Rejected is 0, so 42 ends exec and still fails the check of the result.
                if (form.isVisible())
                    form.done(42);
            });
        });
        const int result = form.exec();
        EXPECT_TRUE(sawDialog);
        EXPECT_EQ(result, QDialog::Rejected) << viaEsc;
    }
}

TEST(WhatsNew, TabWalksTheFieldsAndTextAndReturnCloses)
{
    TWhatsNewForm form;
    form.InitData("A", "1.0.0.0", "Новое");
    QList<QWidget*> walk;
    bool sawDialog = false;
    QTimer::singleShot(0, [&] {
        sawDialog = QApplication::activeModalWidget() == &form;
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form)); // focus moves as on a desktop
        EXPECT_EQ(form.focusWidget(), form.CancelButton);
        // Starts from the button and notes where each Tab lands until the focus is back on it. The
        // limit of 10 steps ends the loop if the focus never returns.
        do {
            QTest::keyClick(form.focusWidget(), Qt::Key_Tab);
            walk << form.focusWidget();
        } while (form.focusWidget() != form.CancelButton && walk.size() < 10);
        // Return in the text presses the one button.
        form.OutWhatsNew->setFocus();
        QTest::keyClick(form.OutWhatsNew, Qt::Key_Return);
        QTimer::singleShot(0, &form, [&form] {
            if (form.isVisible())
                form.done(42);
        });
    });
    EXPECT_EQ(form.exec(), QDialog::Rejected);
    EXPECT_TRUE(sawDialog);
    EXPECT_EQ(walk, (QList<QWidget*>{form.OutAppName, form.OutVerName, form.OutWhatsNew, form.CancelButton}));
}

} // namespace
