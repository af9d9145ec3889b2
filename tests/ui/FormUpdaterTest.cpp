/*
 * Drives the install and removal dialog from its settings page through a running sequence to the
 * finished page, and checks the progress arithmetic on its own. The fixture builds a local
 * configuration and, for installs, a server catalogue; the application makes a package from them,
 * and the dialog gets its environment first and then the package. Tests that call exec() queue
 * their input on timers beforehand, because exec() blocks until the dialog closes. Downloads run
 * against a local HTTPS server whose handlers decide how long a file takes. Message boxes go
 * through a global hook that TearDown clears.
 */
#include "ui/FormUpdater.h"

#include "catalogue/CatalogueFixture.h"
#include "fixtures/HttpsTestServer.h"
#include "fixtures/NetTestSupport.h"
#include "fixtures/QtPrinting.h"
#include "net/SimpleTimer.h"
#include "ui/MessageBoxes.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// One application with an installed version 1.0.0.1 and a newer 1.0.0.2 on the server, or
// with nothing installed.
class UpdaterDialogTest : public ::testing::Test
{
protected:
    CatalogueFixture fx;
    TOrviVersionMgr mgr;

    void load(bool oneInstalled)
    {
        if (oneInstalled)
            fx.writeConfig("<app start=\"ed\" name=\"Редактор\" remote_dir=\"ed\">"
                           "<version value=\"1.0.0.1\" start_file=\"ed.so\"><files>" +
                           fx.file("orvi.ed/1.0.0.1", "ed.so", "one") + "</files></version></app>");
        else
            fx.writeConfig(QString());
        ASSERT_TRUE(mgr.initConfig(fx.configPath()));
        // The server offers a newer version as well.
        ASSERT_TRUE(mgr.initWebConfig("<apps><app start=\"ed\" name=\"Редактор\" remote_dir=\"ed\">"
                                      "<version value=\"1.0.0.2\" start_file=\"ed.so\"><files>" +
                                      CatalogueFixture::fileEntry("ed.so", "two") +
                                      "</files></version>"
                                      "<version value=\"1.0.0.1\" start_file=\"ed.so\"><files>" +
                                      CatalogueFixture::fileEntry("ed.so", "one") +
                                      "</files></version></app></apps>"));
        ASSERT_NE(app(), nullptr);
    }
    // Looks the application up by its start name on each call, so no pointer is kept across the
    // clearData() in the first test's loop.
    TOrviApp* app() { return mgr.getApp("ed"); }

    static TUpdaterEnvironment environment(bool portable)
    {
        TUpdaterEnvironment e;
        e.portable = portable;
        // Reports success without starting anything, so an install or a removal never launches a
        // real program from a test.
        e.runProgram = [](const QString&, const QString&, bool) { return true; };
        return e;
    }

    // Message boxes are answered with OK; their texts are kept until the test ends.
    const QStringList& recordBoxes()
    {
        // The hook captures the fixture, so it must be gone before the fixture is destroyed;
        // TearDown sees to that. The caller gets a reference to the same list and thus also sees
        // boxes that come up later.
        SetMessageBoxHook([this](const QString& text, const QString&, unsigned) {
            m_boxes << text;
            return int(MB::IDOK);
        });
        return m_boxes;
    }
    void TearDown() override { SetMessageBoxHook({}); }

    // The dialog installs `package` from the server at `address` into `dataDir`.
    static void againstServer(TFormUpdater& dialog, const QString& address, const QString& dataDir,
                              TOrviInstallPackage* package)
    {
        // Sets the environment before the package, the order used by each test here. The package
        // is passed as a raw pointer and stays owned by the caller, who must keep it alive while
        // the dialog runs.
        TUpdaterEnvironment e = environment(false);
        e.serverAddress = address;
        e.dataPath = dataDir;
        dialog.setEnvironment(e);
        dialog.setInstallPackage(true, package);
    }

private:
    QStringList m_boxes;
};

} // namespace

TEST_F(UpdaterDialogTest, SettingsPageShowsTheChoicesOfEachKindOfInstall)
{
    // The column `menu` stands for both the menu and the desktop box, which appear together.
    // `defaultEnabled` is true only where another version is installed: a first version is the
    // default in any case, so its box is ticked but locked.
    const struct
    {
        const char* name;
        bool oneInstalled;
        bool portable;
        bool menu, shortcut, defaultEnabled;
    } cases[] = {
        {"first install on a fixed drive", false, false, true, false, false},
        {"further install", true, false, false, false, true},
        {"first install from a removable drive", false, true, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mgr.clearData();
        QDir(fx.libPath()).removeRecursively();
        load(c.oneInstalled);
        TFormUpdater dialog;
        dialog.setEnvironment(environment(c.portable));
        auto package = app()->createInstallPackage();
        ASSERT_NE(package, nullptr);
        dialog.setInstallPackage(true, package.get());
        EXPECT_EQ(dialog.OutAppName->text(), "Редактор");
        EXPECT_EQ(dialog.OutVerName->text(), "1.0.0.2");
        // isHidden() tells whether the widget itself was hidden. The dialog is not shown in this
        // test, so isVisible() would be false for every box and prove nothing.
        EXPECT_EQ(!dialog.CheckMenuIcon->isHidden(), c.menu);
        EXPECT_EQ(dialog.CheckMenuIcon->isChecked(), c.menu);
        EXPECT_EQ(!dialog.CheckDesktopIcon->isHidden(), c.menu);
        EXPECT_EQ(dialog.CheckDesktopIcon->isChecked(), c.menu);
        EXPECT_EQ(!dialog.CheckShortcutIcon->isHidden(), c.shortcut);
        EXPECT_EQ(dialog.CheckShortcutIcon->isChecked(), c.shortcut);
        EXPECT_FALSE(dialog.CheckVersionDefault->isHidden());
        EXPECT_TRUE(dialog.CheckVersionDefault->isChecked());
        EXPECT_EQ(dialog.CheckVersionDefault->isEnabled(), c.defaultEnabled);
        EXPECT_EQ(dialog.InstallGroup->title(), " Параметры установки ");
        EXPECT_EQ(dialog.InstallInfoBox->title(), " Установка ");
        EXPECT_FALSE(dialog.DownloadProgress->isHidden());
        EXPECT_FALSE(dialog.AllSizeLabel->isHidden());
        EXPECT_EQ(dialog.PageControl->currentWidget(), dialog.InstallerSettingsTab);
    }
}

// A removal needs the local configuration only, so this test writes its own and does without
// load() and the server catalogue. With two versions in the package the dialog names them together
// and not by number, and hides what belongs to a download.
TEST_F(UpdaterDialogTest, RemovingTwoVersionsShowsAllVersions)
{
    // Two installed versions.
    fx.writeConfig("<app start=\"ed\" name=\"Редактор\" remote_dir=\"ed\">"
                   "<version value=\"1.0.0.2\" start_file=\"ed.so\"><files>" +
                   fx.file("orvi.ed/1.0.0.2", "ed.so", "two") +
                   "</files></version>"
                   "<version value=\"1.0.0.1\" start_file=\"ed.so\"><files>" +
                   fx.file("orvi.ed/1.0.0.1", "ed.so", "one") + "</files></version></app>");
    ASSERT_TRUE(mgr.initConfig(fx.configPath()));
    auto package = app()->createUninstallPackage();
    ASSERT_EQ(package->getVersions().size(), 2u);
    TFormUpdater dialog;
    dialog.setEnvironment(environment(false));
    dialog.setInstallPackage(false, package.get());
    EXPECT_EQ(dialog.OutVerName->text(), "Все версии");
    EXPECT_TRUE(dialog.CheckVersionDefault->isHidden());
    EXPECT_TRUE(dialog.DownloadProgress->isHidden());
    EXPECT_TRUE(dialog.FileSizeLabel->isHidden());
    EXPECT_EQ(dialog.InstallGroup->title(), " Параметры удаления ");
    EXPECT_EQ(dialog.InstallInfoBox->title(), " Удаление ");

    // The sequence runs from the OK button; the dialog then offers "Закрыть".
    dialog.OKButtonClick();
    // The click has returned only after the whole removal, so the picture and the checks below see
    // the finished page. The folder is made first because saving a picture does not create it;
    // grab() renders the dialog without its being on the screen.
    QDir().mkpath(ORVI_TEST_ARTEFACTS);
    ASSERT_TRUE(dialog.grab().save(QStringLiteral(ORVI_TEST_ARTEFACTS "/installer-removal.png")));
    EXPECT_EQ(dialog.PageControl->currentWidget(), dialog.DownloadTab);
    EXPECT_TRUE(dialog.installCompleted());
    EXPECT_EQ(dialog.CancelInstallButton->text(), "Закрыть");
    EXPECT_TRUE(dialog.OutLog->toPlainText().endsWith("Удаление успешно завершено"));
    EXPECT_FALSE(fx.libExists("orvi.ed/1.0.0.2/ed.so"));
}

TEST(UpdaterProgressTest, BarsAndLabelsInALocaleWithADecimalComma)
{
    const QLocale russian(QLocale::Russian, QLocale::Russia);
    // The arguments are bytes of the current file, its size, bytes of the files before it and the
    // size of all. The total adds the first and third: 1024 + 8192 = 9216 bytes, shown as 9,00 k,
    // and 9216 / 16384 = 56.25 gives 56 percent. Texts keep three significant digits, hence "16,0
    // k" beside "9,00 k".
    const TProgressView view = ProgressView(1024, 4096, 8192, 16384, russian);
    EXPECT_EQ(view.filePercent, 25);
    EXPECT_EQ(view.fileText, "1,00 k / 4,00 k");
    EXPECT_EQ(view.totalPercent, 56);
    EXPECT_EQ(view.totalText, "9,00 k / 16,0 k");

    // Sizes of zero must give an empty bar and not a division by zero.
    const TProgressView empty = ProgressView(0, 0, 0, 0, russian);
    EXPECT_EQ(empty.filePercent, 0);
    EXPECT_EQ(empty.totalPercent, 0);

    // Halves go to the even neighbour: 1/8 is 12.5 and gives 12, 3/8 is 37.5 and gives 38, 5/200
    // is 2.5 and gives 2, 7/200 is 3.5 and gives 4. A whole of zero or less gives 0 whatever the
    // part.
    const struct
    {
        qint64 part, whole;
        int percent;
    } rounding[] = {{1, 8, 12}, {3, 8, 38}, {5, 200, 2}, {7, 200, 4}, {1, 3, 33}, {5, 0, 0}, {5, -1, 0}};
    for (const auto& r : rounding)
        EXPECT_EQ(ProgressPercent(r.part, r.whole), r.percent) << r.part << "/" << r.whole;
}

TEST_F(UpdaterDialogTest, EscOnTheSettingsPageClosesWithoutRunning)
{
    load(false);
    auto package = app()->createInstallPackage();
    TFormUpdater dialog;
    dialog.setEnvironment(environment(false));
    dialog.setInstallPackage(true, package.get());
    // Queued before exec() and delivered by the dialog's own event loop, since nothing after
    // exec() runs until the dialog has closed.
    QTimer::singleShot(0, &dialog, [&] { QTest::keyClick(&dialog, Qt::Key_Escape); });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_FALSE(dialog.installCompleted());
    // An empty log shows that the engine did not take a single step, which the Rejected result
    // alone would not tell.
    EXPECT_TRUE(dialog.engine()->log().isEmpty());
}

TEST_F(UpdaterDialogTest, CloseBoxDuringAnInstallEndsTheSequenceFirstThenCloses)
{
    // A server that never answers the file: the sequence waits in its download.
    NetTestEnvironment net;
    net.writeSettings();
    HttpsTestServer server(TestCertificates::Get().server);
    server.Get(R"(/bin/apps/.*)", [&server](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [&server](size_t, httplib::DataSink& sink) {
                                             // Sends no byte and keeps the response open until the
                                             // client drops the connection or the server stops.
                                             // Both conditions are needed: the first frees this
                                             // thread after the cancel, the second lets the server
                                             // shut down if no cancel came.
                                             while (!server.stopping() && sink.is_writable())
                                                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                             return false;
                                         });
    });
    const QStringList& boxes = recordBoxes();
    load(false);
    auto package = app()->createInstallPackage();
    TFormUpdater dialog;
    againstServer(dialog, server.url("/bin/"), net.dataDir(), package.get());
    bool closeAsked = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &dialog, [&] {
        // Never hang: a sequence that ended before its download closes the window.
        if (!closeAsked && dialog.installCompleted())
            dialog.done(QDialog::Rejected);
        // Acts once, and only when a transfer is really under way, so that the close request meets
        // a sequence that cannot have ended by itself.
        if (!closeAsked && dialog.engine()->progress().downloading) {
            closeAsked = true;
            dialog.close(); // the close box
            // The sequence is still running: the window stays.
            EXPECT_TRUE(dialog.isVisible());
            // A second request while the first is still being carried out. The single entry
            // expected in `boxes` below shows that the user is told of the interruption once and
            // not twice.
            dialog.CancelInstallButtonClick();
        }
    });
    poll.start(20);
    // The install starts inside exec(). It keeps handling events while it waits for the download,
    // which is how the poll timer gets its turn during the click.
    QTimer::singleShot(0, &dialog, [&] { dialog.OKButtonClick(); });
    dialog.exec();
    EXPECT_TRUE(closeAsked);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_TRUE(dialog.installCompleted());
    EXPECT_FALSE(dialog.engine()->progress().downloading) << "no job left behind";
    EXPECT_TRUE(dialog.engine()->log().contains("ОШИБКА: Установка прервана пользователем"));
    EXPECT_EQ(boxes, QStringList{"Установка прервана пользователем"});
    SetMessageBoxHook({});
}

TEST_F(UpdaterDialogTest, EscOnTheProgressPageDoesNothing)
{
    // A server that holds the file back until Esc has been pressed during its download.
    NetTestEnvironment net;
    net.writeSettings();
    HttpsTestServer server(TestCertificates::Get().server);
    std::atomic<bool> release{false};
    server.Get(R"(/bin/apps/.*)", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
            // Waits for `release`, which the poll sets only after the key press, so Esc is certain
            // to arrive before the file is complete.
            while (!release && !server.stopping() && sink.is_writable())
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            sink.write("two", 3);
            sink.done();
            return true;
        });
    });
    const QStringList& boxes = recordBoxes();
    load(false);
    auto package = app()->createInstallPackage();
    TFormUpdater dialog;
    againstServer(dialog, server.url("/bin/"), net.dataDir(), package.get());
    // The state is noted at the moment it matters and checked after exec(), when the window is
    // closed and could no longer tell.
    bool escDuringDownload = false;
    bool openWhenFinished = false;
    bool openAfterEscWhenFinished = false;
    QList<int> barsWhenFinished;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &dialog, [&] {
        if (!escDuringDownload && dialog.engine()->progress().downloading) {
            escDuringDownload = true;
            // The key goes to the button. A key that a child widget leaves unhandled travels up to
            // its dialog, and a QDialog by default closes on Esc; the dialog has to prevent that
            // here.
            QTest::keyClick(dialog.CancelInstallButton, Qt::Key_Escape);
            release = true;
        } else if (!dialog.engine()->isRunning() && dialog.installCompleted()) {
            // This branch does not ask whether Esc was pressed. A sequence that failed before its
            // download also ends here and closes the dialog, so exec() returns and the assertion
            // below reports it.
            poll.stop();
            openWhenFinished = dialog.isVisible();
            barsWhenFinished = {dialog.DownloadProgress->value(), dialog.TotalDownloadProgress->value()};
            // Finished: Esc still does nothing, "Закрыть" closes.
            QTest::keyClick(dialog.CancelInstallButton, Qt::Key_Escape);
            openAfterEscWhenFinished = dialog.isVisible();
            dialog.CancelInstallButton->click();
        }
    });
    poll.start(20);
    QTimer::singleShot(0, &dialog, [&] { dialog.OKButtonClick(); });
    dialog.exec();
    poll.stop();
    release = true;
    SetMessageBoxHook({});
    // The checks that follow mean something only if the key was pressed during the download.
    ASSERT_TRUE(escDuringDownload);
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join("; ").toStdString();
    EXPECT_TRUE(dialog.engine()->log().contains("Установка успешно завершена"))
        << dialog.engine()->log().join('\n').toStdString();
    EXPECT_TRUE(openWhenFinished) << "Esc during the install must not close the dialog at its end";
    EXPECT_TRUE(openAfterEscWhenFinished) << "Esc on the finished dialog";
    EXPECT_EQ(barsWhenFinished, (QList<int>{100, 100})) << "a finished install does not look empty";
    EXPECT_FALSE(dialog.isVisible());
}

TEST_F(UpdaterDialogTest, TotalLabelTellsTheBytesEvenWhenAFileStartsAgain)
{
    load(false);
    auto package = app()->createInstallPackage();
    TFormUpdater dialog;
    dialog.setEnvironment(environment(false));
    dialog.setInstallPackage(true, package.get());
    // The numbers in each step are bytes of the current file, its size, bytes of the finished
    // files and the size of all. First step: 100 + 300 = 400 of 700, so 57 percent. Third step:
    // 500 of 700, so 71 percent.
    const struct
    {
        const char* what;
        TOrviUpdater::Progress progress;
        const char* fileText;
        const char* totalText;
        int totalBar;
    } steps[] = {
        {"300 of the second file", {true, 300, 400, 100, 700}, "300 b / 400 b", "400 b / 700 b", 57},
        // The bar does not go back; the label tells what is there.
        {"the second file from its start again",
         {true, 0, 400, 100, 700},
         "0 b / 400 b",
         "100 b / 700 b",
         57},
        {"the second file finished", {false, 0, 200, 500, 700}, "0 b / 200 b", "500 b / 700 b", 71},
    };
    // All steps run on one dialog and their order counts. The second has 100 of 700 bytes, which
    // alone would be 14 percent; the bar stays at the 57 left by the first step.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        dialog.ShowProgress(s.progress);
        EXPECT_EQ(dialog.FileSizeLabel->text(), QString(s.fileText));
        EXPECT_EQ(dialog.AllSizeLabel->text(), QString(s.totalText));
        EXPECT_EQ(dialog.TotalDownloadProgress->value(), s.totalBar);
    }
}

TEST_F(UpdaterDialogTest, TabWalksTheSettingsPageAndEnterPressesOk)
{
    // Two installed versions: their removal needs no server.
    fx.writeConfig("<app start=\"ed\" name=\"Редактор\" remote_dir=\"ed\">"
                   "<version value=\"1.0.0.2\" start_file=\"ed.so\"><files>" +
                   fx.file("orvi.ed/1.0.0.2", "ed.so", "two") +
                   "</files></version>"
                   "<version value=\"1.0.0.1\" start_file=\"ed.so\"><files>" +
                   fx.file("orvi.ed/1.0.0.1", "ed.so", "one") + "</files></version></app>");
    ASSERT_TRUE(mgr.initConfig(fx.configPath()));
    auto package = app()->createUninstallPackage();
    TFormUpdater dialog;
    dialog.setEnvironment(environment(false));
    dialog.setInstallPackage(false, package.get());
    QList<QWidget*> walk;
    QTimer::singleShot(0, &dialog, [&] {
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog)); // focus moves as on a desktop
        EXPECT_EQ(dialog.focusWidget(), dialog.OKButton) << "the keyboard starts on OK, not in a field";
        // Each widget is noted after the key press, so the list begins with the one behind OK and
        // ends with OK itself. The limit of 10 ends the loop if the focus never comes back.
        do {
            QTest::keyClick(dialog.focusWidget(), Qt::Key_Tab);
            walk << dialog.focusWidget();
        } while (dialog.focusWidget() != dialog.OKButton && walk.size() < 10);
        // From a field that only shows, Return presses OK: it stayed the default while Tab went round.
        dialog.OutAppName->setFocus();
        QTest::keyClick(dialog.OutAppName, Qt::Key_Return);
        // The removal has run; Return on the finished page closes it.
        QTest::keyClick(dialog.focusWidget(), Qt::Key_Return);
    });
    dialog.exec();
    // The three fields that only show text are stops too, so their content can be reached by
    // keyboard. The default-version box has no stop because it is hidden for a removal.
    EXPECT_EQ(walk, (QList<QWidget*>{dialog.CancelButton, dialog.OutAppName, dialog.OutVerName,
                                     dialog.OutFilesSize, dialog.OKButton}));
    EXPECT_TRUE(dialog.installCompleted());
    EXPECT_EQ(dialog.CancelInstallButton->text(), "Закрыть");
}
