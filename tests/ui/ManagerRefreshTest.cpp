/*
 * Triggers the manager window's actions and checks what becomes of the update catalogue: fetched
 * over HTTPS from a local test server, merged with the installed applications and shown in the
 * window's lists. The test picks the server's reply through `answer`, and the user's through
 * `reply`, which the message box hook calls after noting the question. A triggered refresh returns
 * when the fetch and its questions are over, so the checks can follow directly. Tests that open a
 * modal dialog queue a timer first, which operates the dialog from inside its event loop. The
 * window's own settings object, not just the file on the disk, decides address, mirrors and keys.
 */
#include "catalogue/OrviVersionMgr.h"
#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "fixtures/CatalogueText.h"
#include "fixtures/HttpsTestServer.h"
#include "fixtures/NetTestSupport.h"
#include "fixtures/QtPrinting.h"
#include "installer/OrviUpdater.h"
#include "net/CatalogueSignature.h"
#include "net/Ps2Encoding.h"
#include "ui/FormUpdater.h"
#include "ui/MessageBoxes.h"
#include "ui/StarterAppManager.h"
#include "ui/UpdateSettings.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>

using Req = httplib::Request;
using Res = httplib::Response;

namespace {

// Written as the hook records a box: caption, a bar, then the text. The comparison is exact,
// including the carriage return between the two sentences.
const QString RetryQuestion = QStringLiteral("Установка|Ошибка загрузки данных.\rПовторить запрос?");
const QString EmptyQuestion =
    QStringLiteral("Установка|Приложения не обнаружены.\rЖелаете обновить с сайта?");

// The web catalogue: two applications and a manager version newer than this program's 2.2.13.2.
const std::string WebCatalogue = ("<r mgr_version=\"9.0.0.0\">"
                                  "<app start=\"b\" name=\"Beta\" remote_dir=\"b\"><version "
                                  "value=\"1.0.0.0\" start_file=\"s.so\"><files>" +
                                  FileEntry("s.so", "bb") +
                                  "</files></version></app>"
                                  "<app start=\"a\" name=\"Alpha\" remote_dir=\"a\">"
                                  "<version value=\"2.0.0.0\" start_file=\"s.so\"><files>" +
                                  FileEntry("s.so", "a2") +
                                  "</files></version>"
                                  "<version value=\"1.0.0.0\" start_file=\"s.so\"><files>" +
                                  FileEntry("s.so", "a1") + "</files></version></app></r>")
                                     .toStdString();

// What the catalogue script sends for the next request. The last three are the ways a fetch can
// fail: an error status, a page that is not a catalogue, and a reply without content.
enum class Answer
{
    Catalogue,
    // The same catalogue with Beta renamed "Zeta": the applications change places.
    Renamed,
    ServerError,
    NotACatalogue,
    Nothing
};

// The manager window on an empty catalogue, with the update server at the test server.
class ManagerRefresh : public ::testing::Test
{
protected:
    NetTestEnvironment env;
    HttpsTestServer server{TestCertificates::Get().server};
    // Written by the test and read by the request handler on a server thread, hence atomic. It is
    // read anew for each request, so a change takes effect from the next fetch.
    std::atomic<Answer> answer{Answer::Catalogue};
    TOrviVersionMgr catalogue;
    TKelSettings settings;
    // Declared after the catalogue and the settings because it holds pointers to both: members are
    // destroyed in reverse order, so the window goes first.
    std::unique_ptr<TFormStarterManager> window;
    QStringList questions;
    // Runs parallel to `questions`: the same index belongs to the same box.
    QList<unsigned> questionFlags;
    // No is the default, so a question that a test did not expect is recorded but does not start
    // another fetch.
    std::function<int(const QString&)> reply = [](const QString&) { return int(MB::IDNO); };

    void SetUp() override
    {
        env.writeSettings();
        server.Post("/bin/apps.php", [this](const Req&, Res& res) {
            switch (answer.load()) {
            case Answer::Catalogue:
                res.set_content(WebCatalogue, "text/xml; charset=utf-8");
                break;
            case Answer::Renamed:
                // Only the shown name changes; the start name "b" stays. The application remains
                // the same one and merely sorts to another place.
                res.set_content(QString::fromStdString(WebCatalogue)
                                    .replace("name=\"Beta\"", "name=\"Zeta\"")
                                    .toStdString(),
                                "text/xml; charset=utf-8");
                break;
            case Answer::ServerError:
                res.status = 500;
                break;
            case Answer::NotACatalogue:
                res.set_content("<html><body>Service unavailable", "text/html");
                break;
            case Answer::Nothing:
                res.set_content("", "text/plain");
                break;
            }
        });
        // The question is noted before the reply is asked for, so a reply may change `answer` and
        // have it count for the fetch that its own Yes sets off.
        SetMessageBoxHook([this](const QString& text, const QString& caption, unsigned flags) {
            questions << caption + "|" + text;
            questionFlags << flags;
            return reply(questions.last());
        });
        TFormStarterManager::setOwnExecutablePath(QCoreApplication::applicationFilePath());
        ASSERT_TRUE(catalogue.initConfig(env.tree.path("starter_config.xml")));
        settings.SetStrParameter(SettingsKeys::UpdatesServerAddress, server.url("/bin/"));
        // The refresh goes by the window's settings object.
        settings.SetStrParameter(SettingsKeys::UpdatesServerCaFile, env.caFile());
        window = std::make_unique<TFormStarterManager>();
        window->setVersionManager(&catalogue);
        window->setSettings(&settings);
    }
    void TearDown() override { SetMessageBoxHook(nullptr); }

    // Keeps the order of the selection box, so comparing with a list checks the sorting as well as
    // the content.
    QStringList shownApps() const
    {
        QStringList names;
        for (int i = 0; i < window->AppSelect->count(); ++i)
            names << window->AppSelect->itemText(i);
        return names;
    }
};

} // namespace

TEST_F(ManagerRefresh, FetchedCatalogueFillsTheListsAndOffersTheNewManager)
{
    window->GlobalUpdateAction->trigger();

    EXPECT_TRUE(questions.isEmpty()) << questions.join("; ").toStdString();
    // The catalogue lists Beta before Alpha, so this order comes from sorting by name.
    EXPECT_EQ(shownApps(), QStringList({"Alpha", "Beta"}));
    EXPECT_TRUE(window->AppSelect->isEnabled());
    // The grid belongs to Alpha, the first entry, which has two versions; Beta has one. The newest
    // is in the top row, and column 2 holds the version text.
    ASSERT_EQ(window->VersionGrid->rowCount(), 2);
    EXPECT_EQ(window->VersionGrid->item(0, 2)->text(), "2.0.0.0");
    EXPECT_EQ(window->VersionGrid->item(1, 2)->text(), "1.0.0.0");
    EXPECT_TRUE(window->AppInstallAction->isEnabled());
    EXPECT_FALSE(window->UpdateLabel->isHidden());
    EXPECT_EQ(window->UpdateLabel->text(), "Новая версия: 9.0.0.0");

    // One request to the catalogue script: a form post of an empty ps2 field, with a fresh
    // day-count stamp in the address.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/bin/apps.php");
    EXPECT_EQ(requests[0].body, std::string(Ps2::FieldName) + "=");
    const QString target = QString::fromStdString(requests[0].target);
    // The fraction may be missing and may use either separator, so 45000, 45000.5 and 45000,5
    // would all match. Only the form is checked, since the value changes with the time.
    EXPECT_TRUE(QRegularExpression("^/bin/apps\\.php\\?bla=[0-9]+([.,][0-9]+)?$").match(target).hasMatch())
        << target.toStdString();
}

TEST_F(ManagerRefresh, FailedFetchAsksToRetryAndNoLeavesTheListsAlone)
{
    // The trace log is switched on in both places, the settings file on the disk and the object
    // the window works with.
    env.writeSettings([](TKelSettings& s) { s.SetBoolParameter(SettingsKeys::GlobalDebugSaveApiLog, true); });
    settings.SetBoolParameter(SettingsKeys::GlobalDebugSaveApiLog, true);
    const struct
    {
        Answer answer;
        const char* what;
        // What the question's details and the trace log tell of it.
        const char* details;
        const char* trace;
    } cases[] = {
        {Answer::ServerError, "server error", "HTTP 500", "FAILED - web catalogue: no answer; url: "},
        {Answer::NotACatalogue, "not a catalogue", "не является каталогом",
         "FAILED - web catalogue: the answer is not a catalogue"},
        {Answer::Nothing, "empty answer", "пустой ответ", "FAILED - web catalogue: empty answer"},
    };
    // All cases use the same window. The recorded questions and flags are cleared before each
    // trigger, so each case sees its own box only.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        questions.clear();
        answer = c.answer;
        questionFlags.clear();
        window->GlobalUpdateAction->trigger();
        // Exactly one question: the No given by the default reply ends the refresh without another
        // attempt.
        EXPECT_EQ(questions, QStringList{RetryQuestion});
        // The hook is given only text, caption and flags, so the details of the last box are read
        // separately.
        EXPECT_TRUE(LastMessageBoxDetails().contains(c.details)) << LastMessageBoxDetails().toStdString();
        EXPECT_TRUE(LastMessageBoxDetails().contains(server.url("/bin/apps.php")));
        // Each case looks for a text of its own, so the count of 1 holds even with the entries of
        // earlier cases still in the log.
        EXPECT_EQ(env.traceBodies().filter(c.trace).size(), 1) << env.traceBodies().join('\n').toStdString();
        EXPECT_EQ(questionFlags, QList<unsigned>{MB::YESNO}) << "Yes and No, no icon";
        EXPECT_TRUE(shownApps().isEmpty());
        EXPECT_TRUE(window->UpdateLabel->isHidden());
    }
}

// The update server fails; a mirror answers with the catalogue signed. Taken with signing keys
// only; without them the question says why the mirror was not asked.
TEST_F(ManagerRefresh, AMirrorServesWhileTheServerFailsOnlyWithSigningKeys)
{
    const CatalogueSignature::TKeyPair key = CatalogueSignature::GenerateKey();
    HttpsTestServer mirror{TestCertificates::Get().server};
    // A signed catalogue pins each file by SHA-256 too.
    QString signedText = QString::fromStdString(WebCatalogue);
    // Adds a digest behind each existing hash. No file is downloaded in this test, so 64
    // hexadecimal digits are enough and need not fit any content.
    signedText.replace(QRegularExpression(QStringLiteral("(hash=\"[0-9A-Fa-f]+\")")),
                       QStringLiteral("\\1 sha256=\"%1\"").arg(QString(64, u'0')));
    // The signature covers bytes, so the same array is both signed and sent; changing the text
    // after this point would break it.
    const QByteArray body = signedText.toUtf8();
    mirror.Post("/bin/apps.php", [&](const Req&, Res& res) {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // Signed anew for each request and valid from now for 600 seconds. The signature travels
        // in the response headers and leaves the body as it is.
        for (const auto& [name, value] : CatalogueSignature::SignCatalogue(key, body, now, now + 600))
            res.set_header(name.toStdString(), value.toStdString());
        res.set_content(body.toStdString(), "text/xml; charset=utf-8");
    });
    answer = Answer::ServerError;
    settings.SetStrParameter(SettingsKeys::UpdatesMirrors, mirror.url("/bin/"));
    // The round without keys must come first: it expects empty lists, and the successful round
    // fills them.
    for (const bool signing : {false, true}) {
        SCOPED_TRACE(signing ? "signing keys" : "no signing keys");
        questions.clear();
        // The window gets only the public half of the key, in base64; the private half is used by
        // the mirror's handler alone.
        settings.SetStrParameter(SettingsKeys::UpdatesSigningKeys,
                                 signing ? QString::fromLatin1(key.publicKey.toBase64()) : QString());
        window->GlobalUpdateAction->trigger();
        // The counter runs over both rounds: still 0 after the first, as the mirror is not even
        // asked without keys, and 1 after the second.
        EXPECT_EQ(mirror.requestCount(), signing ? 1 : 0);
        if (signing) {
            EXPECT_TRUE(questions.isEmpty()) << questions.join('\n').toStdString();
            EXPECT_EQ(shownApps(), (QStringList{"Alpha", "Beta"}));
            continue;
        }
        EXPECT_EQ(questions, QStringList{RetryQuestion});
        // The update server's error first, then why the mirror was not used.
        EXPECT_TRUE(LastMessageBoxDetails().contains("HTTP 500")) << LastMessageBoxDetails().toStdString();
        EXPECT_TRUE(LastMessageBoxDetails().contains("Зеркала не подошли:\n" + mirror.url("/bin/") +
                                                     ": каталог с зеркала принимается только подписанным"))
            << LastMessageBoxDetails().toStdString();
        EXPECT_TRUE(shownApps().isEmpty());
    }
}

TEST_F(ManagerRefresh, CatalogueThatFailsTheSignatureCheckIsReportedAndNotRetried)
{
    // The test server does not sign; a key in the window's settings makes its catalogue
    // untrusted ("global.cfg" on the disk holds none).
    env.writeSettings([](TKelSettings& s) { s.SetBoolParameter(SettingsKeys::GlobalDebugSaveApiLog, true); });
    settings.SetBoolParameter(SettingsKeys::GlobalDebugSaveApiLog, true);
    // Any well-formed key serves here, because the reply carries no signature that could be
    // compared with it.
    settings.SetStrParameter(SettingsKeys::UpdatesSigningKeys, QByteArray(32, 'k').toBase64());
    // Answers Yes to everything. If the refused catalogue led to the retry question, the fetch
    // would be repeated; the single request counted below shows that it was not.
    reply = [](const QString&) { return int(MB::IDYES); };
    window->GlobalUpdateAction->trigger();

    EXPECT_EQ(questions, QStringList{"Установка|Каталог обновлений не прошёл проверку подписи"});
    // A plain notice with an error icon and just OK, unlike the Yes and No box of a failed fetch:
    // asking the same server again would not change the outcome.
    EXPECT_EQ(questionFlags, QList<unsigned>{MB::OK | MB::ICONERROR});
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_TRUE(LastMessageBoxDetails().contains("Подпись каталога не принята: ответ сервера не подписан"))
        << LastMessageBoxDetails().toStdString();
    // With what to check: the keys, not the address.
    EXPECT_TRUE(LastMessageBoxDetails().contains("orvi settings UPDATES_SIGNING_KEYS"))
        << LastMessageBoxDetails().toStdString();
    EXPECT_EQ(env.traceBodies().filter("FAILED - web catalogue: signature refused").size(), 1)
        << env.traceBodies().join('\n').toStdString();
    EXPECT_TRUE(shownApps().isEmpty());
}

TEST_F(ManagerRefresh, YesRepeatsTheFetchUntilItSucceeds)
{
    // Three fetches and two questions: the first fetch fails, Yes; the second fails, the server is
    // switched over and Yes again; the third succeeds.
    answer = Answer::NotACatalogue;
    int asked = 0;
    reply = [&](const QString& question) {
        // Other questions are declined and not counted, so the switch is tied to the second
        // failure of the fetch.
        if (question != RetryQuestion)
            return int(MB::IDNO);
        // The second failure is followed by a working server.
        if (++asked == 2)
            answer = Answer::Catalogue;
        return int(MB::IDYES);
    };
    window->GlobalUpdateAction->trigger();

    EXPECT_EQ(questions, QStringList({RetryQuestion, RetryQuestion}));
    EXPECT_EQ(server.requestCount(), 3) << "one fetch per answer";
    EXPECT_EQ(shownApps(), QStringList({"Alpha", "Beta"}));
    EXPECT_EQ(window->UpdateLabel->text(), "Новая версия: 9.0.0.0");
}

TEST_F(ManagerRefresh, EmptyCatalogueOnShowOffersTheFetch)
{
    // Yes goes to this one question only. Should the fetch fail, its retry question gets No and
    // the test ends with a failed check and not in a loop.
    reply = [](const QString& question) {
        return question == EmptyQuestion ? int(MB::IDYES) : int(MB::IDNO);
    };
    window->show();
    // Nothing is triggered by hand here, so the test waits for the list to fill, which may happen
    // only after show() has returned.
    EXPECT_TRUE(WaitUntil([&] { return window->AppSelect->count() > 0; }));
    EXPECT_EQ(questions, QStringList{EmptyQuestion});
    EXPECT_EQ(questionFlags, QList<unsigned>{MB::YESNO}) << "Yes and No, no icon";
    EXPECT_EQ(shownApps(), QStringList({"Alpha", "Beta"}));
}

TEST_F(ManagerRefresh, SettingsActionOpensTheConnectionSettingsWithTheWindowsSettings)
{
    settings.SetBoolParameter(SettingsKeys::RemindUpdates, false);
    window->show();
    // Work that show() has queued runs here and not later inside the dialog's event loop. Anything
    // asked on the way gets No from the default reply.
    QCoreApplication::processEvents();
    TKelSettings* seenSettings = nullptr;
    QString seenAddress;
    // Starts as the opposite of the expected value, as the null pointer above does, so the test
    // fails if the dialog never opens.
    bool reminderTicked = true;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<TFormConnectionSett*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        seenSettings = dialog->settings();
        seenAddress = dialog->ConnOptUpdatesAddress->text();
        reminderTicked = dialog->ConnOptCheckUpdates->isChecked();
        dialog->CancelButton->click();
    });
    window->GlobalSettingsAction->trigger();

    // Compares addresses: the dialog must work on the window's own object, not on a copy or on
    // settings read from the disk.
    EXPECT_EQ(seenSettings, &settings);
    EXPECT_EQ(seenAddress, server.url("/bin/"));
    EXPECT_FALSE(reminderTicked);
}

TEST_F(ManagerRefresh, ApplicationInstallSetsTheDefaultOfTheChosenApplicationAfterTheListsChange)
{
    // Gamma is installed without a default; its default must not be chosen by somebody else's
    // install.
    env.tree.write("lib/orvi.g/1.0.0.0/s.so", "gg");
    // The application element has no start_version, which leaves Gamma without a default although
    // its version is installed. The hash entry is made from the same "gg" that was written to the
    // file.
    env.tree.write("starter_config.xml", "<orvi_start_cfg lib_path=\"" + env.tree.path("lib").toUtf8() +
                                             "\"><app start=\"g\" name=\"Gamma\" remote_dir=\"g\">"
                                             "<version value=\"1.0.0.0\" start_file=\"s.so\"><files>" +
                                             FileEntry("s.so", "gg").toUtf8() +
                                             "</files></version></app></orvi_start_cfg>");
    ASSERT_TRUE(catalogue.initConfig(env.tree.path("starter_config.xml")));
    ASSERT_EQ(catalogue.getApp("g")->getStartVersion(), nullptr);
    // Each file request gets "bb", the content behind Beta's entry in the web catalogue, so only
    // Beta could be installed from this server.
    server.Get(R"(/bin/apps/.*)",
               [](const Req&, Res& res) { res.set_content("bb", "application/octet-stream"); });
    TUpdaterEnvironment environment;
    environment.serverAddress = server.url("/bin/");
    environment.dataPath = env.dataDir();
    environment.runProgram = [](const QString&, const QString&, bool) { return true; };
    window->setUpdaterEnvironment(environment);
    window->GlobalUpdateAction->trigger();
    ASSERT_EQ(shownApps(), QStringList({"Alpha", "Beta", "Gamma"}));
    // Row 1 is Beta. Setting the index from code does not emit activated(), which Qt keeps for a
    // choice by the user, so the signal is sent by hand.
    window->AppSelect->setCurrentIndex(1);
    emit window->AppSelect->activated(1);
    QCoreApplication::processEvents();
    ASSERT_TRUE(window->AppInstallAction->isEnabled());

    QString log;
    // Runs inside the modal dialog that the action opens. The first click returns when the install
    // is over, so the log is complete and is copied while the dialog still exists. The catalogue
    // is switched before the closing click, because the window refreshes once the dialog is gone.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<TFormUpdater*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        dialog->OKButton->click();
        log = dialog->OutLog->toPlainText();
        // The refresh after the install renames Beta, which moves it behind Gamma.
        answer = Answer::Renamed;
        dialog->CancelInstallButton->click();
    });
    window->AppInstallAction->trigger();

    ASSERT_TRUE(log.endsWith("Установка успешно завершена")) << log.toStdString();
    // Row 1, where Beta was chosen, now holds Gamma. Code that looked at the row after the refresh
    // would give Gamma the default; the checks below tell the two apart by start name, which the
    // renaming leaves alone.
    EXPECT_EQ(shownApps(), QStringList({"Alpha", "Gamma", "Zeta"}));
    TOrviApp* installed = catalogue.getApp("b");
    ASSERT_NE(installed->getStartVersion(), nullptr);
    EXPECT_TRUE(installed->getStartVersion()->isInstalled());
    EXPECT_EQ(catalogue.getApp("g")->getStartVersion(), nullptr) << "an application that was not installed";
}

TEST_F(ManagerRefresh, DeleteOnTheGridOffersTheSelectedVersionsRemoval)
{
    // Gamma with two installed versions; the second row is 1.0.0.0.
    env.tree.write("lib/orvi.g/1.1.0.0/s.so", "g2");
    env.tree.write("lib/orvi.g/1.0.0.0/s.so", "g1");
    env.tree.write("starter_config.xml",
                   "<orvi_start_cfg lib_path=\"" + env.tree.path("lib").toUtf8() +
                       "\"><app start=\"g\" name=\"Gamma\" remote_dir=\"g\" start_version=\"1.1.0.0\">"
                       "<version value=\"1.1.0.0\" start_file=\"s.so\"><files>" +
                       FileEntry("s.so", "g2").toUtf8() +
                       "</files></version><version value=\"1.0.0.0\" start_file=\"s.so\"><files>" +
                       FileEntry("s.so", "g1").toUtf8() + "</files></version></app></orvi_start_cfg>");
    ASSERT_TRUE(catalogue.initConfig(env.tree.path("starter_config.xml")));
    TUpdaterEnvironment environment;
    environment.dataPath = env.dataDir();
    window->setUpdaterEnvironment(environment);
    window->setAppVersion("g", "1.0.0.0");
    window->show();
    window->activateWindow();
    // Keyboard focus takes effect only in an active window, so the test waits for that before it
    // relies on the grid having the focus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    ASSERT_EQ(window->focusWidget(), window->VersionGrid);
    ASSERT_EQ(window->VersionGrid->currentRow(), 1);

    QStringList offered;
    // Queued before the key press, because that call does not return while the removal dialog is
    // open. If no such dialog appears, `offered` stays empty and the comparison fails.
    QTimer::singleShot(0, [&] {
        if (auto* dialog = qobject_cast<TFormUpdater*>(QApplication::activeModalWidget())) {
            offered << dialog->InstallGroup->title() << dialog->OutVerName->text();
            dialog->CancelButton->click();
        }
    });
    QTest::keyClick(window->VersionGrid, Qt::Key_Delete);
    // A single number and not the text for all versions: the package holds just the selected row,
    // though two versions are installed.
    EXPECT_EQ(offered, QStringList({" Параметры удаления ", "1.0.0.0"}));
    EXPECT_TRUE(QFile::exists(env.tree.path("lib/orvi.g/1.0.0.0/s.so"))) << "declined: nothing removed";
}
