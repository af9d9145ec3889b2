/*
 * Checks the dialog that announces new versions: the list it shows, its fixed wording and size,
 * the answer it keeps after closing, and its keyboard handling. The fixture writes a small
 * installed catalogue into a temporary tree and loads it into a version manager together with a
 * web answer, and the list tests compare the text built from both. The closing and keyboard tests
 * run the dialog modally, so they queue their input with a zero timer before exec(), and it is
 * played inside that event loop.
 */
#include "ui/UpdatesFound.h"

#include "catalogue/OrviVersionMgr.h"
#include "fixtures/CatalogueText.h"
#include "fixtures/TempTree.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace {

const QString Manager = QStringLiteral("\"Управление приложениями ОрВи\"");

// A catalogue with "Alpha" (a) and "Beta" (b) installed at 1.0.0.0 and "Gamma" (g) known only
// from the server; the web answer decides what is newer.
class UpdatesFound : public ::testing::Test
{
protected:
    TempTree tree;

    // Writes the installed files and the configuration that describes them, then loads the local
    // configuration before the web answer. The checks are EXPECTs, so a manager is returned even
    // when loading fails. The caller owns it and must keep it alive while a form uses it.
    std::unique_ptr<TOrviVersionMgr> catalogue(const QString& webXml)
    {
        QString body;
        for (const char* code : {"a", "b"}) {
            const QString c = QString::fromLatin1(code);
            const QByteArray content = "start of " + QByteArray(code);
            tree.write("lib/orvi." + c + "/1.0.0.0/s.so", content);
            body += QString("<app start=\"%1\" name=\"%2\" remote_dir=\"%1\"><version value=\"1.0.0.0\" "
                            "start_file=\"s.so\"><files>%3</files></version></app>")
                        .arg(c, c == "a" ? "Alpha" : "Beta", FileEntry("s.so", content));
        }
        tree.write("starter_config.xml", "<orvi_start_cfg lib_path=\"" + tree.path("lib").toUtf8() + "\">" +
                                             body.toUtf8() + "</orvi_start_cfg>");
        auto mgr = std::make_unique<TOrviVersionMgr>();
        EXPECT_TRUE(mgr->initConfig(tree.path("starter_config.xml")));
        // Counted before the web answer is loaded, so the two come from the local configuration
        // alone.
        EXPECT_EQ(mgr->getAppsCount(true), 2);
        EXPECT_TRUE(mgr->initWebConfig(webXml));
        return mgr;
    }

    static QString webApp(const QString& code, const QString& name, const QString& number)
    {
        // The file content is "new" for every call, so web entries differ only in code, name and
        // version number.
        return QString("<app start=\"%1\" name=\"%2\" remote_dir=\"%1\"><version value=\"%3\" "
                       "start_file=\"s.so\"><files>%4</files></version></app>")
            .arg(code, name, number, FileEntry("s.so", "new"));
    }
};

TEST_F(UpdatesFound, ListTextNamesTheManagerAndInstalledApplicationsWithNewVersions)
{
    // This test program carries version 2.2.13.2.
    struct Case
    {
        const char* name;
        QString web;
        QString expected;
    } cases[] = {
        {"only the manager newer", "<r mgr_version=\"2.3.0.0\">" + webApp("a", "Alpha", "1.0.0.0") + "</r>",
         Manager + " (2.3.0.0)"},
        {"two applications, manager current",
         "<r mgr_version=\"2.2.13.2\">" + webApp("a", "Alpha", "3.0.0.0") + webApp("b", "Beta", "2.0.0.0") +
             "</r>",
         "\"Alpha\" (3.0.0.0), \"Beta\" (2.0.0.0)"},
        {"manager and one application",
         "<r mgr_version=\"9.0.0.0\">" + webApp("b", "Beta", "1.5.0.0") + "</r>",
         Manager + " (9.0.0.0), \"Beta\" (1.5.0.0)"},
        {"not installed application is never listed",
         "<r mgr_version=\"1.0.0.0\">" + webApp("g", "Gamma", "5.0.0.0") + webApp("a", "Alpha", "1.0.0.0") +
             "</r>",
         ""},
        {"malformed manager version", "<r mgr_version=\"new\">" + webApp("a", "Alpha", "1.1.0.0") + "</r>",
         "\"Alpha\" (1.1.0.0)"},
        {"nothing new", "<r>" + webApp("a", "Alpha", "1.0.0.0") + "</r>", ""},
    };
    for (const Case& c : cases) {
        // A new manager and form for each case keep one web answer from reaching the next. The
        // manager is declared first, so it outlives the form that holds its pointer.
        auto mgr = catalogue(c.web);
        TUpdatesFoundForm form;
        form.setVersionManager(mgr.get());
        EXPECT_EQ(form.OutAppName->text(), c.expected) << c.name;
        EXPECT_EQ(form.OutAppName->toolTip(), c.expected) << c.name;
    }
}

TEST_F(UpdatesFound, OwnVersionDecidesWhetherTheManagerIsListed)
{
    // Alpha is offered at its installed version and Beta is not offered at all, so only the
    // manager can appear in the text.
    auto mgr = catalogue("<r mgr_version=\"2.0.0.0\">" + webApp("a", "Alpha", "1.0.0.0") + "</r>");
    struct Case
    {
        const char* own;
        QString expected;
    } cases[] = {{"1.9.9.9", Manager + " (2.0.0.0)"}, {"2.0.0.0", ""}, {"3.0.0.0", ""}, {"", ""}};
    for (const Case& c : cases)
        EXPECT_EQ(TUpdatesFoundForm::updatesListText(*mgr, c.own), c.expected) << c.own;
}

TEST_F(UpdatesFound, TextsAndFixedSize)
{
    TUpdatesFoundForm form;
    EXPECT_EQ(form.windowTitle(), "Обнаружены обновления");
    EXPECT_EQ(form.CancelButton->text(), "ОК");
    EXPECT_EQ(form.CheckOpenManager->text(),
              "Открыть \"Управление приложениями \"ОрВи\" по выходу из программы.");
    EXPECT_TRUE(form.OutAppName->isReadOnly());
    QStringList labels;
    for (QLabel* l : form.findChildren<QLabel*>())
        if (!l->text().isEmpty())
            labels << l->text();
    // Sorting makes the check independent of the order in which the labels were created. The
    // quotation mark sorts before the Cyrillic letters, which puts the manager's name first.
    labels.sort();
    EXPECT_EQ(labels, QStringList({"\"Управление приложениями ОрВи\".",
                                   "Для установки обновлений закройте открытые программы и перейдите в ",
                                   "Обнаружены обновления для приложений:"}));
    // Equal minimum and maximum sizes mean the user cannot resize the window.
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
    EXPECT_FALSE(form.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
}

TEST_F(UpdatesFound, AnswerIsReadHoweverTheDialogCloses)
{
    using Close = std::function<void(TUpdatesFoundForm&)>;
    struct Case
    {
        const char* name;
        bool untick;
        Close close;
        bool expected;
    } cases[] = {
        {"OK button", false, [](TUpdatesFoundForm& f) { QTest::mouseClick(f.CancelButton, Qt::LeftButton); },
         true},
        {"Esc", false, [](TUpdatesFoundForm& f) { QTest::keyClick(&f, Qt::Key_Escape); }, true},
        {"close button", false, [](TUpdatesFoundForm& f) { f.close(); }, true},
        {"box cleared, OK", true,
         [](TUpdatesFoundForm& f) { QTest::mouseClick(f.CancelButton, Qt::LeftButton); }, false},
        {"box cleared, Esc", true, [](TUpdatesFoundForm& f) { QTest::keyClick(&f, Qt::Key_Escape); }, false},
    };
    for (const Case& c : cases) {
        TUpdatesFoundForm form;
        bool tickedWhenShown = false;
        bool sawDialog = false;
        // The lambda fires only once exec() runs its event loop, when the dialog is already modal.
        QTimer::singleShot(0, [&] {
            auto* shown = qobject_cast<TUpdatesFoundForm*>(QApplication::activeModalWidget());
            sawDialog = shown == &form;
            if (!sawDialog) {
                // Without this exec() would never return; the assertion after it then reports the
                // case.
                form.reject();
                return;
            }
            tickedWhenShown = form.CheckOpenManager->isChecked();
            // By default QTest clicks the centre of a widget, which misses the box and its text
            // when the widget is much wider than they are. A point near the corner avoids that.
            if (c.untick)
                QTest::mouseClick(form.CheckOpenManager, Qt::LeftButton, {}, QPoint(5, 5));
            c.close(form);
        });
        form.exec();
        ASSERT_TRUE(sawDialog) << c.name;
        EXPECT_TRUE(tickedWhenShown) << c.name;
        // Read after exec() has returned, so the answer has to outlast the closing and depend on
        // the box alone, not on the way out.
        EXPECT_EQ(form.doShowManager(), c.expected) << c.name;
    }
}

TEST_F(UpdatesFound, TabWalksTheDialogAndReturnFromTheBoxAnswers)
{
    TUpdatesFoundForm form;
    QList<QWidget*> walk;
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form)); // focus moves as on a desktop
        EXPECT_EQ(form.focusWidget(), form.CancelButton);
        // Focus starts on CancelButton, so the condition is tested only after the first Tab. The
        // limit of 10 ends the walk if focus never comes back.
        do {
            QTest::keyClick(form.focusWidget(), Qt::Key_Tab);
            walk << form.focusWidget();
        } while (form.focusWidget() != form.CancelButton && walk.size() < 10);
        // Cleared with Space, answered with Return from the box itself.
        form.CheckOpenManager->setFocus();
        QTest::keyClick(form.CheckOpenManager, Qt::Key_Space);
        QTest::keyClick(form.CheckOpenManager, Qt::Key_Return);
        // Runs after Return has been handled. If the dialog is still open, 42 closes it and fails
        // the check of exec() below instead of leaving the test hanging.
        QTimer::singleShot(0, &form, [&form] {
            if (form.isVisible())
                form.done(42);
        });
    });
    EXPECT_EQ(form.exec(), QDialog::Rejected);
    EXPECT_EQ(walk, (QList<QWidget*>{form.OutAppName, form.CheckOpenManager, form.CancelButton}));
    EXPECT_FALSE(form.doShowManager());
}

} // namespace
