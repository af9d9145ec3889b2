#include "ui/StarterAppManager.h"

#include "catalogue/OrviVersionMgr.h"
#include "fixtures/CatalogueText.h"
#include "fixtures/QtPrinting.h"
#include "fixtures/TempTree.h"
#include "ui/MessageBoxes.h"
#include "ui/WhatsNew.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

namespace {

// Catalogue: "Alpha" (code a) with 3.0.0.0 known from the server only, 2.0.0.0 and 1.0.0.0
// installed, 1.0.0.0 the default; "Beta" (code b) with one installed version 1.5.0.0.
class ManagerWindow : public ::testing::Test
{
protected:
    TempTree tree;
    // Lent to the windows by pointer. The windows are locals of the test bodies, so they are gone
    // before the fixture destroys this.
    TOrviVersionMgr catalogue;
    // The boxes asked for, as "caption|text" in the order they came.
    QStringList questions;
    // No is the standing answer: it ends the retry question that follows a failed fetch, which Yes
    // would prolong.
    int answer = MB::IDNO;

    void SetUp() override
    {
        // The hook serves the whole program, not one window. It reads `answer` when it is called,
        // so a value set after SetUp() still counts.
        SetMessageBoxHook([this](const QString& text, const QString& caption, unsigned) {
            questions << caption + "|" + text;
            return answer;
        });
        // Lets this test program stand for the launcher, so the version label is expected to show
        // the version this program carries.
        TFormStarterManager::setOwnExecutablePath(QCoreApplication::applicationFilePath());
        QString body;
        // Beta comes first in the file, yet the tests find Alpha at index 0 of the selector: the
        // order shown is not the order of the file.
        body += "<app start=\"b\" name=\"Beta\" remote_dir=\"b\">" + version("b", "1.5.0.0", "", "bbbb") +
                "</app>";
        body += "<app start=\"a\" name=\"Alpha\" remote_dir=\"a\" start_version=\"1.0.0.0\">" +
                version("a", "2.0.0.0", "", QByteArray(2048, 'x')) + version("a", "1.0.0.0", "Первая", "1") +
                "</app>";
        tree.write("starter_config.xml", "<orvi_start_cfg lib_path=\"" + tree.path("lib").toUtf8() + "\">" +
                                             body.toUtf8() + "</orvi_start_cfg>");
        ASSERT_TRUE(catalogue.initConfig(tree.path("starter_config.xml")));
        ASSERT_TRUE(catalogue.initWebConfig(
            "<r mgr_version=\"1.0.0.0\"><app start=\"a\" name=\"Alpha\" remote_dir=\"a\">"
            "<version value=\"3.0.0.0\" start_file=\"s.so\"><files>" +
            FileEntry("s.so", "new") + "</files><whatsnew><![CDATA[Новое]]></whatsnew></version></app></r>"));
    }

    // The hook holds `this`, so it has to go before the fixture does.
    void TearDown() override { SetMessageBoxHook(nullptr); }

    // Writes the start file of a version and returns the XML describing it. Both use the same
    // `content`, so the catalogue entry agrees with the file on disk. An empty `whatsNew` leaves
    // the element out instead of writing an empty one.
    QString version(const QString& code, const QString& number, const QString& whatsNew,
                    const QByteArray& content)
    {
        tree.write("lib/orvi." + code + "/" + number + "/s.so", content);
        // One arg() call with three texts fills the places in a single pass, so a "%1" inside an
        // inserted text would stay as it is.
        return QString("<version value=\"%1\" start_file=\"s.so\"><files>%2</files>%3</version>")
            .arg(number, FileEntry("s.so", content),
                 whatsNew.isEmpty() ? QString() : "<whatsnew><![CDATA[" + whatsNew + "]]></whatsnew>");
    }

    // The catalogue and the wanted version are set before the window is shown, and the pending
    // events are then run, so callers get a window that has settled on its selection.
    std::unique_ptr<TFormStarterManager> show(const QString& app, const QString& ver)
    {
        auto w = std::make_unique<TFormStarterManager>();
        w->setVersionManager(&catalogue);
        w->setAppVersion(app, ver);
        w->show();
        QCoreApplication::processEvents();
        return w;
    }

    // Reads the four texts of a row: installed mark, default mark, version, size. A cell without
    // an item would be a null pointer here, so the window must fill all four.
    static QStringList row(TFormStarterManager& w, int r)
    {
        QStringList cells;
        for (int c = 0; c < 4; ++c)
            cells << w.VersionGrid->item(r, c)->text();
        return cells;
    }

    // Moves the current cell as a user would, which is what the actions follow. The column does
    // not matter to them; 2 is the version number.
    static void selectRow(TFormStarterManager& w, int r)
    {
        w.VersionGrid->setCurrentCell(r, 2);
        QCoreApplication::processEvents();
    }
};

TEST_F(ManagerWindow, PreselectsApplicationAndVersion)
{
    auto w = show("a", "2.0.0.0");
    EXPECT_EQ(w->AppSelect->count(), 2);
    EXPECT_EQ(w->AppSelect->currentText(), "Alpha");
    EXPECT_EQ(w->VersionGrid->currentRow(), 1) << "row of 2.0.0.0 (3.0.0.0 is newer)";
    EXPECT_TRUE(questions.isEmpty());

    auto unknown = show("zzz", "1.0.0.0");
    EXPECT_EQ(unknown->AppSelect->currentIndex(), 0) << "no match: the first application";
    EXPECT_EQ(unknown->VersionGrid->currentRow(), 0);
}

TEST_F(ManagerWindow, GridTextsAndHeader)
{
    auto w = show("a", QString());
    ASSERT_EQ(w->VersionGrid->rowCount(), 3);
    EXPECT_EQ(w->VersionGrid->horizontalHeaderItem(0)->text(), "Установл.");
    EXPECT_EQ(w->VersionGrid->horizontalHeaderItem(3)->text(), "Размер");
    // The server's file holds "new", three bytes, hence "3.00 b"; neither mark is set on a version
    // that is not installed.
    EXPECT_EQ(row(*w, 0), QStringList({"", "", "3.0.0.0", "3.00 b"}));
    EXPECT_EQ(row(*w, 1), QStringList({"X", "", "2.0.0.0", "2.00 k"}));
    EXPECT_EQ(row(*w, 2), QStringList({"X", "X", "1.0.0.0", "1.00 b"}));
}

TEST_F(ManagerWindow, ActionStatesFollowTheSelection)
{
    auto w = show("a", QString());
    struct Case
    {
        int row;
        bool run, makeDefault, remove, install, whatsNew;
    } cases[] = {
        {0, false, false, false, true, true}, // 3.0.0.0: not installed, has what's new
        {1, true, true, true, false, false},  // 2.0.0.0: installed, not default
        {2, true, false, true, false, true},  // 1.0.0.0: installed default
    };
    for (const Case& c : cases) {
        selectRow(*w, c.row);
        EXPECT_EQ(w->VersionRunAction->isEnabled(), c.run) << c.row;
        EXPECT_EQ(w->VersionDefaultAction->isEnabled(), c.makeDefault) << c.row;
        EXPECT_EQ(w->VersionDeleteAction->isEnabled(), c.remove) << c.row;
        EXPECT_EQ(w->VersionInstallAction->isEnabled(), c.install) << c.row;
        EXPECT_EQ(w->VersionWhatsNewAction->isEnabled(), c.whatsNew) << c.row;
        // These four do not depend on the row: Alpha is installed already, so it can be removed
        // but not installed, and the global actions stay available.
        EXPECT_FALSE(w->AppInstallAction->isEnabled());
        EXPECT_TRUE(w->AppUninstallAction->isEnabled());
        EXPECT_TRUE(w->GlobalUpdateAction->isEnabled());
        EXPECT_TRUE(w->GlobalSettingsAction->isEnabled());
    }
    // Beta has a single installed version: it cannot be removed on its own.
    w->AppSelect->setCurrentIndex(1);
    // Qt emits activated() only for a choice made by the user, not for setCurrentIndex(), so the
    // test sends it itself.
    emit w->AppSelect->activated(1);
    QCoreApplication::processEvents();
    EXPECT_EQ(w->VersionGrid->rowCount(), 1);
    EXPECT_TRUE(w->VersionRunAction->isEnabled());
    EXPECT_FALSE(w->VersionDeleteAction->isEnabled());
    // Beta's entry names no start_version, so even its single version can still be made the
    // default.
    EXPECT_TRUE(w->VersionDefaultAction->isEnabled());
}

TEST_F(ManagerWindow, DoubleClickRunsOnlyInstalledVersions)
{
    auto w = show("a", QString());
    selectRow(*w, 0);
    // The signal is emitted directly, without a mouse. On a version that is not installed it must
    // leave the window open with no run requested.
    emit w->VersionGrid->cellDoubleClicked(0, 2);
    EXPECT_FALSE(w->doRun());
    EXPECT_TRUE(w->isVisible());

    selectRow(*w, 1);
    emit w->VersionGrid->cellDoubleClicked(1, 2);
    EXPECT_TRUE(w->doRun());
    EXPECT_EQ(w->runApp(), "a");
    EXPECT_EQ(w->runVersion(), "2.0.0.0");
    EXPECT_FALSE(w->isVisible());
}

TEST_F(ManagerWindow, DefaultActionMovesTheDefaultMark)
{
    auto w = show("a", "1.0.0.0");
    selectRow(*w, 1);
    w->VersionDefaultAction->trigger();
    // The catalogue itself has changed, not just the marks in the grid; isModified() below reports
    // that change.
    EXPECT_EQ(catalogue.getApp("a")->getStartVersion()->getVersion(), "2.0.0.0");
    EXPECT_EQ(row(*w, 1)[1], "X");
    EXPECT_EQ(row(*w, 2)[1], "");
    EXPECT_EQ(w->VersionGrid->currentRow(), 1) << "the row stays selected";
    EXPECT_FALSE(w->VersionDefaultAction->isEnabled());
    // The version to run follows the selection, although nobody has asked for a run yet.
    EXPECT_EQ(w->runVersion(), "2.0.0.0");
    EXPECT_TRUE(catalogue.isModified());
}

TEST_F(ManagerWindow, NewVersionLabel)
{
    // This test program carries version 2.2.13.2.
    auto w = show("a", QString());
    EXPECT_EQ(w->VersionLabel->text(), "Версия: 2.2.13.2");
    struct Case
    {
        const char* offered;
        bool visible;
    } cases[] = {
        {"2.2.14.0", true}, {"2.2.13.2", false}, {"1.0.0.0", false}, {"", false}, {"garbage", false}};
    for (const Case& c : cases) {
        w->setNewMgrVersion(c.offered);
        // isVisibleTo() asks whether the label would show with its window, so the result does not
        // depend on the window being on screen.
        EXPECT_EQ(w->UpdateLabel->isVisibleTo(w.get()), c.visible) << c.offered;
        if (c.visible)
            EXPECT_EQ(w->UpdateLabel->text(), QString("Новая версия: ") + c.offered);
    }
    // The closing year is taken from today's date, so the expected text moves with the calendar.
    EXPECT_TRUE(w->CRLabel->text().endsWith(QString("1999-%1").arg(QDate::currentDate().year())));
}

TEST_F(ManagerWindow, EmptyCatalogueAsksToFetchTheServerList)
{
    // Declared before the window, so it is destroyed after it and the pointer lent below stays
    // valid.
    TOrviVersionMgr empty;
    TFormStarterManager w;
    w.setVersionManager(&empty);
    bool updateAsked = false;
    // Connected before show(), because the question, and with it the update, comes up while the
    // window is being shown.
    QObject::connect(w.GlobalUpdateAction, &QAction::triggered, [&] { updateAsked = true; });
    // Yes to the fetch; the fetch has no server to reach, and No to its retry question ends it.
    SetMessageBoxHook([this](const QString& text, const QString& caption, unsigned) {
        questions << caption + "|" + text;
        // The question has been added by now, so size 1 means the first one: Yes starts the fetch.
        // The second is the retry and gets No; a Yes there would keep asking.
        return questions.size() == 1 ? int(MB::IDYES) : int(MB::IDNO);
    });
    w.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(questions, QStringList({"Установка|Приложения не обнаружены.\rЖелаете обновить с сайта?",
                                      "Установка|Ошибка загрузки данных.\rПовторить запрос?"}));
    EXPECT_TRUE(updateAsked);
    EXPECT_FALSE(w.AppSelect->isEnabled());
    EXPECT_FALSE(w.VersionGrid->isEnabled());
    EXPECT_FALSE(w.AppInstallAction->isEnabled());
    EXPECT_TRUE(w.GlobalUpdateAction->isEnabled());
}

TEST_F(ManagerWindow, ScreenshotIsRendered)
{
    auto w = show("a", "1.0.0.0");
    w->setNewMgrVersion("9.0.0.0");
    const QImage shot = w->grab().toImage();
    // The pixel positions below are meant for this size, so another size ends the test here.
    ASSERT_EQ(shot.size(), QSize(604, 391));
    // QImage::save() does not create folders.
    QDir().mkpath(ORVI_TEST_ARTEFACTS);
    const QString out = QStringLiteral(ORVI_TEST_ARTEFACTS "/manager-window.png");
    ASSERT_TRUE(shot.save(out));
    // The left panel is white and the first version row is the grey of a version not installed.
    EXPECT_EQ(shot.pixelColor(5, 380), QColor(Qt::white));
    // The logo is drawn from its SVG picture: blue where the panel would otherwise be white.
    const QColor logo = shot.pixelColor(30, 40);
    EXPECT_GT(logo.blue(), logo.red() + 60) << logo.name().toStdString();
    // visualItemRect() answers in coordinates of the grid's viewport, while the picture covers the
    // whole window, so the point is mapped over. It lies 3 pixels in from the cell's right and top
    // edges.
    const QRect cell = w->VersionGrid->visualItemRect(w->VersionGrid->item(0, 3));
    const QPoint inGrid =
        w->VersionGrid->viewport()->mapTo(w.get(), cell.topLeft() + QPoint(cell.width() - 3, 3));
    EXPECT_EQ(shot.pixelColor(inGrid), QColor(245, 245, 245));
}

TEST_F(ManagerWindow, WhatsNewActionShowsTheSelectedVersionsText)
{
    auto w = show("a", "1.0.0.0");
    struct Case
    {
        int row;
        bool shown;
        const char* version;
    } cases[] = {{2, true, "1.0.0.0"}, {0, true, "3.0.0.0"}, {1, false, "2.0.0.0"}};
    // Ties the catalogue's version index to the grid row: index 0 is 3.0.0.0. The expected texts
    // below are looked up by row on that ground.
    ASSERT_EQ(catalogue.getApp("a")->getVersion(0, false)->getWhatsNewText(), "Новое");
    for (const Case& c : cases) {
        selectRow(*w, c.row);
        QStringList seen;
        // Queued before the trigger, because the modal form holds trigger() until it is closed.
        // The timer fires inside the form's own event loop, reads the texts and rejects the form.
        QTimer::singleShot(0, [&] {
            if (auto* d = qobject_cast<TWhatsNewForm*>(QApplication::activeModalWidget())) {
                seen << d->parentWidget()->objectName() << d->OutAppName->text() << d->OutVerName->text()
                     << d->OutWhatsNew->toPlainText();
                EXPECT_EQ(d->parentWidget(), w.get());
                d->reject();
            }
        });
        w->VersionWhatsNewAction->trigger();
        // On row 1 the action is disabled and no form opens. The timer then fires here, finds no
        // modal form and leaves `seen` empty; it must not outlive this pass, since it refers to
        // `seen`.
        QCoreApplication::processEvents();
        if (c.shown)
            EXPECT_EQ(seen, QStringList({w->objectName(), "Alpha", c.version,
                                         catalogue.getApp("a")->getVersion(c.row, false)->getWhatsNewText()}))
                << c.row;
        else
            EXPECT_TRUE(seen.isEmpty()) << c.row;
    }
}

// The tool button that shows `action`.
QToolButton* ButtonOf(TFormStarterManager& w, QAction* action)
{
    // Searches the whole widget tree and gives null when no button carries the action.
    for (QToolButton* b : w.findChildren<QToolButton*>())
        if (b->defaultAction() == action)
            return b;
    return nullptr;
}

QString AccessibleName(QObject* object)
{
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(object);
    // The placeholder keeps an object with no accessible interface apart from one whose name is
    // empty.
    return iface ? iface->text(QAccessible::Name) : QStringLiteral("<none>");
}

// Catches the pages the window asks the desktop to open.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // QDesktopServices calls its handler by name through the meta-object system, so this has to be
    // a slot taking a QUrl, in a class with Q_OBJECT.
    void open(const QUrl& url) { opened << url; }
};

TEST_F(ManagerWindow, TabReachesEveryActionAndLeavesTheGrid)
{
    auto w = show("a", "2.0.0.0");
    // Newer than this program, so the notice is visible and becomes a stop on the way round.
    w->setNewMgrVersion("9.0.0.0");
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    EXPECT_EQ(w->focusWidget(), w->VersionGrid) << "the keyboard starts on the versions";
    // Once round the window; 2.0.0.0 is installed and not the default.
    QList<QWidget*> walk;
    // Ends when the focus is back on the grid. The limit of 20 steps stops a walk that never
    // returns, which the comparison then reports.
    do {
        QTest::keyClick(w->focusWidget(), Qt::Key_Tab);
        walk << w->focusWidget();
    } while (w->focusWidget() != w->VersionGrid && walk.size() < 20);
    // The buttons for installing the application, installing the version and showing what's new
    // are missing here because they are disabled, and Qt passes over disabled widgets.
    EXPECT_EQ(walk,
              (QList<QWidget*>{ButtonOf(*w, w->VersionDefaultAction), ButtonOf(*w, w->VersionDeleteAction),
                               ButtonOf(*w, w->VersionRunAction), ButtonOf(*w, w->GlobalUpdateAction),
                               ButtonOf(*w, w->GlobalSettingsAction), w->UpdateLabel, w->AppSelect,
                               ButtonOf(*w, w->AppUninstallAction), w->VersionGrid}));
    EXPECT_EQ(w->VersionGrid->currentRow(), 1) << "Tab does not move between the grid's cells";
    // Where the keyboard is, for a look: the frame of the first version button.
    QTest::keyClick(w->VersionGrid, Qt::Key_Tab);
    QDir().mkpath(ORVI_TEST_ARTEFACTS);
    EXPECT_TRUE(w->grab().save(QStringLiteral(ORVI_TEST_ARTEFACTS "/manager-keyboard-focus.png")));
    w->VersionGrid->setFocus();
    // The arrows move between the rows.
    QTest::keyClick(w->VersionGrid, Qt::Key_Down);
    EXPECT_EQ(w->VersionGrid->currentRow(), 2);

    // The notice opens the download page from the keyboard.
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    QTest::keyClick(w->UpdateLabel, Qt::Key_Return);
    // The handler is registered for the whole program and points at a local object, so it is taken
    // back before the test ends.
    QDesktopServices::unsetUrlHandler("https");
    EXPECT_EQ(catcher.opened.size(), 1);

    // F5 fetches the catalogue (no server here: the retry question is answered No).
    bool fetched = false;
    QObject::connect(w->GlobalUpdateAction, &QAction::triggered, [&] { fetched = true; });
    QTest::keyClick(w->VersionGrid, Qt::Key_F5);
    EXPECT_TRUE(fetched);
}

TEST_F(ManagerWindow, EnterOnARowDoesWhatADoubleClickDoes)
{
    // The main Enter key and the one on the keypad are different keys to Qt; the latter also
    // brings the keypad modifier. A run closes the window, so each key gets a new one.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto w = show("a", "3.0.0.0");
        ASSERT_EQ(w->VersionGrid->currentRow(), 0);
        // Not installed: nothing to run.
        QTest::keyClick(w->VersionGrid, key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        EXPECT_FALSE(w->doRun());
        EXPECT_TRUE(w->isVisible());
        QTest::keyClick(w->VersionGrid, Qt::Key_Down);
        QTest::keyClick(w->VersionGrid, key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        EXPECT_TRUE(w->doRun()) << key;
        EXPECT_EQ(w->runVersion(), "2.0.0.0");
        EXPECT_FALSE(w->isVisible());
    }
}

TEST_F(ManagerWindow, ScreenReadersGetDistinctNamesLinkedLabelsAndMarks)
{
    auto w = show("a", "2.0.0.0");
    const std::pair<QAction*, QString> named[] = {
        {w->AppInstallAction, "Установить приложение"},
        {w->AppUninstallAction, "Удалить приложение"},
        {w->VersionInstallAction, "Установить версию"},
        {w->VersionDeleteAction, "Удалить версию"},
        {w->VersionRunAction, "Запустить"},
    };
    for (const auto& [action, name] : named) {
        ASSERT_NE(ButtonOf(*w, action), nullptr) << name.toStdString();
        // The spoken name says what is installed, removed or run, while the caption on the button
        // is left as it was.
        EXPECT_EQ(AccessibleName(ButtonOf(*w, action)), name);
        EXPECT_EQ(ButtonOf(*w, action)->text(), action->text()) << "the caption stays";
    }
    // The selector is labelled by "Приложение:", not named by its value only.
    QAccessibleInterface* select = QAccessible::queryAccessibleInterface(w->AppSelect);
    QStringList labels;
    // Asks for the objects that act as a label for the selector and collects their names.
    for (const auto& [iface, relation] : select->relations(QAccessible::Label))
        labels << iface->text(QAccessible::Name);
    EXPECT_EQ(labels, QStringList{"Приложение:"});
    EXPECT_EQ(AccessibleName(w->VersionGrid), "Версии");

    QAccessibleTableInterface* table =
        QAccessible::queryAccessibleInterface(w->VersionGrid)->tableInterface();
    ASSERT_NE(table, nullptr);
    // The "X" marks are read out as words, and a cell without a mark has an empty name; the
    // version number is read as shown.
    const struct
    {
        int row, column;
        QString said;
    } cells[] = {
        {0, 0, ""},        {1, 0, "установлена"}, {1, 1, ""}, {2, 0, "установлена"}, {2, 1, "по умолчанию"},
        {2, 2, "1.0.0.0"},
    };
    for (const auto& c : cells)
        EXPECT_EQ(table->cellAt(c.row, c.column)->text(QAccessible::Name), c.said)
            << c.row << "," << c.column;
}

} // namespace

#include "StarterAppManagerTest.moc"
