/*
 * Runs the install and uninstall engine against a local update server and compares what reaches
 * its host, the library folder, the install log and the helper programs with exact expectations.
 * The fixture publishes two versions of one application, loads them into a catalogue and gives the
 * engine callbacks that record program starts; a test then spoils one ingredient and looks at the
 * rollback. Host, server and catalogue are shared by the runs of one test, so the host is replaced
 * where its lines must start afresh, and the catalogue is reloaded after a new server is started.
 * Tests about kills and failing system calls start the install in a separate program, so that the
 * test process survives them.
 */
#include "installer/OrviUpdater.h"

#include "UpdateServer.h"
#include "catalogue/FileDigest.h"
#include "catalogue/InstallJournal.h"
#include "catalogue/OrviVersionMgr.h"
#include "core/TransCodes.h"
#include "fixtures/CatalogueText.h"
#include "fixtures/MappingChild.h"
#include "fixtures/NetTestSupport.h"
#include "fixtures/QtPrinting.h"
#include "fixtures/SmallTmpfs.h"
#include "installer/RegistrationArgs.h"
#include "platform/AnsiCodePage.h"
#include "platform/ProgramRunner.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QThread>

#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstring>
#include <functional>
#include <sys/stat.h>

namespace {

// What the engine asked its host for.
class RecordingHost : public TUpdaterHost
{
public:
    // Filled through LogLine and LogAppendOk alone. The error texts inside it are therefore lines
    // the engine logged itself, besides the ShowError call that fills errors and details.
    QStringList lines;
    QStringList errors;
    QStringList details;
    TUpdaterChoices choices;
    // Counts the runs that ended as cancelled, a part of those counted by finished: 1 finished
    // with 0 closes is one run that was not cancelled.
    int closes = 0;
    int finished = 0;
    bool timerActive = false;
    // Runs on every wait turn of the engine (to cancel at the right moment, say).
    std::function<void()> onWait;

    void LogLine(const QString& line) override { lines << line; }
    // Changes the line logged last instead of adding one, so a step that worked is a single entry
    // such as "Удаляем файлы... OK" and a step that failed keeps its bare dots. It needs a line to
    // be there already, since last() must not be called on an empty list.
    void LogAppendOk() override { lines.last() += QStringLiteral(" OK"); }
    void ShowError(const TInstallOutcome& error) override
    {
        // Both lists grow together, so details[i] belongs to errors[i].
        errors << error.message;
        details << error.details;
    }
    void ProgressEvent(TDownloadProgress event) override
    {
        // Other events leave the flag alone. It is true between the start and the end of a file,
        // so a false value after a run shows that the last file begun was also ended.
        if (event == TDownloadProgress::FileBegins || event == TDownloadProgress::FileEnds)
            timerActive = event == TDownloadProgress::FileBegins;
    }
    TUpdaterChoices Choices() const override { return choices; }
    void ProcessEvents() override
    {
        // Pending Qt events are delivered first and the callback runs last, so a test's condition
        // sees the state those events produced. The short sleep keeps the engine's waiting loop
        // from spinning at full load.
        QCoreApplication::processEvents();
        QThread::msleep(2);
        if (onWait)
            onWait();
    }
    void Finished(bool cancelled) override
    {
        ++finished;
        closes += cancelled ? 1 : 0;
    }
};

// A program start as the engine asked for it.
struct Started
{
    QString file;
    QString parameters;
    // False for scripts as well, because the script callback receives no such flag.
    bool elevate;
};

const QByteArray StartFile = "ELF start library";
// Big enough to be caught in the middle: at 100000 bytes a second it takes about three seconds,
// while the files around it are a few dozen bytes long. Cancelling, killing, continuing and
// running out of space are all tested on this file.
const QByteArray Second = QByteArray(300000, 'b');
const QByteArray Third = "third file";
const QByteArray InstallScript = "#!/bin/sh\nprintf '%s' \"$1\" > \"$1/install-ran\"\n";
// Has no #! line, unlike the install script, so the two are started in different ways. Both write
// their first argument without a line end into a file inside the folder it names; the file's
// content can then be compared with the data folder byte for byte.
const QByteArray UninstallScript = "printf '%s' \"$1\" > \"$1/uninstall-ran\"\n";

// Holds one published application, the catalogue that knows it and the switches that make helper
// programs fail. The tree in env is declared first and so destroyed last, after the server that
// publishes from it.
class InstallerTest : public ::testing::Test
{
public:
    NetTestEnvironment env;
    RecordingHost host;
    std::vector<Started> started;
    // Answer for each kind of program start.
    bool registrarStarts = true;
    // When false, the start is still recorded in started but no script runs.
    bool scriptsStart = true;
    std::unique_ptr<LocalUpdateServer> server;
    TOrviVersionMgr catalogue;

    QString pub(const QString& relative = QString()) const { return env.tree.path("pub/" + relative); }
    QString m_lib;
    // The folder inside the test tree is used until useLibrary has set another one, such as a
    // small file system of its own.
    QString lib() const { return m_lib.isEmpty() ? env.tree.path("lib") : m_lib; }
    // Ends with a slash, so callers append a file name directly.
    QString versionFolder(const QString& version) const { return lib() + "/orvi.calc/" + version + "/"; }

    // The order matters: the files must be there before the server publishes them, and useLibrary
    // asks the running server for its catalogue.
    void SetUp() override
    {
        env.writeSettings();
        env.tree.write("pub/apps/calc/app.xml",
                       "<app start=\"calc\" name=\"Калькулятор\" file_extension=\"clc\" "
                       "file_description=\"Документ\" app_icon=\"app.png\" file_icon=\"doc.png\"/>");
        env.tree.write("pub/apps/calc/app.png", "PNG app");
        env.tree.write("pub/apps/calc/doc.png", "PNG doc");
        publishVersion("1.0.0.1");
        publishVersion("1.0.0.2");
        server = std::make_unique<LocalUpdateServer>(pub());
        ASSERT_TRUE(server->isRunning());
        useLibrary(lib());
    }

    // A catalogue whose library folder is `folder`, with the server's applications.
    void useLibrary(const QString& folder)
    {
        // Clears the catalogue and rewrites its configuration before loading, so a second call
        // within a test starts again from the server's own list and drops whatever the test had
        // changed in it. The assertions below leave only this function when they fail; the calling
        // test goes on.
        m_lib = folder;
        catalogue.clearData();
        env.tree.write("data/OrVi/starter_config.xml",
                       "\xEF\xBB\xBF<orvi_start_cfg lib_path=\"" + lib().toUtf8() + "\"/>");
        ASSERT_TRUE(catalogue.initConfig(env.dataDir() + "starter_config.xml"));
        ASSERT_TRUE(catalogue.initWebConfig(server->catalogueXml()));
    }

    void publishVersion(const QString& version)
    {
        const QString dir = "pub/apps/calc/" + version + "/";
        env.tree.write(dir + "version.xml", "<version start_file=\"a.so\" install_script=\"install.sh\" "
                                            "uninstall_script=\"uninstall.sh\"/>");
        env.tree.write(dir + "a.so", StartFile);
        env.tree.write(dir + "b.dat", Second);
        env.tree.write(dir + "c.dat", Third);
        env.tree.write(dir + "install.sh", InstallScript);
        env.tree.write(dir + "uninstall.sh", UninstallScript);
    }

    // Returns a fresh value that a test may change before it builds an engine. The callbacks
    // capture the fixture, so an engine made from it must not outlive the test.
    TUpdaterEnvironment environment()
    {
        TUpdaterEnvironment e;
        e.serverAddress = server->address();
        e.dataPath = env.dataDir();
        e.launcherPath = env.tree.path("launcher/OrviLauncher");
        e.iconRegistrar = env.tree.path("launcher/IconRegistrar");
        e.runProgram = [this](const QString& file, const QString& parameters, bool elevate) {
            started.push_back({file, parameters, elevate});
            // The registrar does not exist in the test tree; its start is answered by the switch
            // alone. Another program would really be started.
            if (file == env.tree.path("launcher/IconRegistrar"))
                return registrarStarts;
            return RunProgram(file, parameters, elevate);
        };
        e.runScript = [this](const QString& file, const QString& parameters, bool waitForIt) {
            // Recorded before the switch is looked at, so a refused script shows up in started
            // too.
            started.push_back({file, parameters, false});
            // Scripts really start: their effect shows that they got the data folder.
            return scriptsStart && StartScriptProgram(file, parameters, env.dataDir() + ScriptLogName,
                                                      waitForIt ? ScriptWaitMsecs : 0);
        };
        return e;
    }

    // Looked up at each call instead of being kept, since useLibrary clears and reloads the
    // catalogue that owns it.
    TOrviAppVersion* version(const QString& text)
    {
        return catalogue.getApp("calc")->getVersion(text, false);
    }

    // Contains the version's own five files. A package made from the application instead puts its
    // two icons in front, so a.so is file 1 here and file 3 there.
    std::unique_ptr<TOrviInstallPackage> versionPackage(const QString& text)
    {
        return version(text)->createInstallPackage();
    }

    // Runs one install of `package` with `choices`; returns the engine for inspection.
    std::unique_ptr<TOrviUpdater> install(TOrviInstallPackage* package, const TUpdaterChoices& choices = {})
    {
        // Replaces the choices the host held before, so a test must pass them as an argument here
        // and not set them on the host. Lines and errors of an earlier run stay in the host unless
        // the test has replaced it. The package remains the caller's and has to live through the
        // run.
        host.choices = choices;
        auto engine = std::make_unique<TOrviUpdater>(host, environment());
        engine->setInstallPackage(true, package);
        engine->RunInstall();
        return engine;
    }

    QStringList installLogLines() const
    {
        // A final line end yields one more, empty, element: a file that ends with the end mark and
        // two line ends gives the mark followed by two empty strings.
        return QString::fromUtf8(env.tree.read("data/OrVi/OrviInstallLogs.txt")).split('\n');
    }

    // install_runner installs 1.0.0.1 with the fault shim: the `at`-th write, sync or rename below
    // the library folder fails, or with `kill` kills it (0: none). The shim writes the number of
    // such calls to "fault-count". Returns the runner's exit code.
    int runInstallRunner(long at, bool kill = false, const QString& versionText = "1.0.0.1")
    {
        // The variables go into the child's environment alone, so the test process itself is not
        // touched by the shim.
        QProcess runner;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("LD_PRELOAD", FAULT_SHIM);
        // The preloaded shim comes before the sanitizer's runtime, which AddressSanitizer would
        // refuse at start, and a leak report at exit would replace the exit code that tells
        // whether the install succeeded.
        e.insert("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0");
        // Limits the faults to the library folder. Writes to the data folder, such as the log,
        // neither fail nor count, so the numbering of the fault points covers the placing of files
        // alone.
        e.insert("ORVI_FAULT_ROOT", lib());
        e.insert("ORVI_FAULT_AT", QString::number(at));
        e.insert("ORVI_FAULT_COUNT", env.tree.path("fault-count"));
        if (kill)
            e.insert("ORVI_FAULT_KILL", "1");
        runner.setProcessEnvironment(e);
        runner.start(INSTALL_RUNNER,
                     {env.dataDir() + "starter_config.xml", server->address(), "calc", versionText});
        EXPECT_TRUE(runner.waitForFinished(60000));
        // A killed runner ends as crashed by design, and its exit code then says nothing; callers
        // that pass kill ignore the returned value.
        if (!kill)
            EXPECT_EQ(runner.exitStatus(), QProcess::NormalExit) << "fault " << at;
        return runner.exitCode();
    }

    // Looks at the folder itself and not at its subfolders.
    QStringList leftovers(const QString& folder) const
    {
        return QDir(folder).entryList({"*.part"}, QDir::Files);
    }
};

struct stat StatOf(const QString& path)
{
    // Zeroed first, so that after a failed call the link count is 0 and cannot equal the 1 or 2 a
    // test expects.
    struct stat st = {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st;
}

} // namespace

// The complete good run, with the application's package so that the icons are included. It checks
// the same install from four sides: the host's lines, the files, the programs started and the log
// on disk.
TEST_F(InstallerTest, InstallDownloadsVerifiesRegistersAndRunsTheScript)
{
    auto package = catalogue.getApp("calc")->createInstallPackage(); // newest: 1.0.0.2, app files first
    TUpdaterChoices choices;
    choices.menuIconShown = true;
    choices.menuIconChecked = true;
    choices.desktopIconChecked = false;
    // Shows up below as the application's start version, which becomes 1.0.0.2.
    choices.versionDefaultChecked = true;
    auto engine = install(package.get(), choices);

    EXPECT_EQ(host.errors, QStringList());
    // The whole list is compared, so an additional line, a changed order or a missing OK fails the
    // test as well.
    EXPECT_EQ(host.lines,
              (QStringList{"Проверка соединения...", "Соединение установлено", "",
                           "Загружаем [1]app.png... OK", "Загружаем [2]doc.png... OK",
                           "Загружаем [3]a.so... OK", "Загружаем [4]b.dat... OK", "Загружаем [5]c.dat... OK",
                           "Загружаем [6]install.sh... OK", "Загружаем [7]uninstall.sh... OK",
                           "Загрузка файлов завершена.", "", "Регистрация компонентов... OK",
                           "Выполнение скрипта установки... OK", "Установка успешно завершена"}));
    EXPECT_TRUE(engine->installCompleted());
    EXPECT_EQ(host.finished, 1);
    EXPECT_EQ(host.closes, 0);
    EXPECT_EQ(QFile(versionFolder("1.0.0.2") + "b.dat").size(), Second.size());
    // The size check above would accept damaged content; this one compares the file with the
    // digest in the catalogue.
    EXPECT_TRUE(version("1.0.0.2")->getFile("a.so")->compareHash());
    EXPECT_EQ(leftovers(versionFolder("1.0.0.2")), QStringList());
    EXPECT_EQ(catalogue.getApp("calc")->getStartVersion(), version("1.0.0.2"));

    // The registration runs elevated, then the script with the data folder as its one argument.
    ASSERT_EQ(started.size(), 2u);
    TOrviApp* app = catalogue.getApp("calc");
    EXPECT_EQ(started[0].file, env.tree.path("launcher/IconRegistrar"));
    EXPECT_EQ(started[0].parameters, BuildRegistrationArgs(true, app, true, false, env.dataDir(),
                                                           env.tree.path("launcher/OrviLauncher")));
    EXPECT_TRUE(started[0].elevate);
    EXPECT_FALSE(started[1].elevate);
    // Two waits, because the shell creates the file before printf fills it: right after the first
    // one the file may still be empty.
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(env.dataDir() + "install-ran"); }));
    ASSERT_TRUE(WaitUntil([&] { return env.tree.read("data/OrVi/install-ran") == env.dataDir().toUtf8(); }));
    // The execute bit has to come from the install, as an HTTP download carries no file mode.
    EXPECT_TRUE(QFileInfo(versionFolder("1.0.0.2") + "install.sh").isExecutable());

    const QStringList log = installLogLines();
    EXPECT_EQ(log.first(), "*** START INSTALL LOG [APP: Калькулятор, VER(s): 1.0.0.2] ***");
    // The log repeats the host's lines unchanged between head and end mark. With the 15 lines of
    // this run, the head is at index 0, the lines are at 1 to 15 and the end mark is at 16.
    EXPECT_EQ(log.mid(1, host.lines.size()), host.lines);
    EXPECT_EQ(log.mid(1 + host.lines.size()), (QStringList{"*** END LOG ***", "", ""}));
}

TEST_F(InstallerTest, AFileThatCannotBeDownloadedIsReportedTheRestFollowsAndAllIsRolledBack)
{
    // Removed after the catalogue was loaded, so the engine still expects the file and the server
    // answers 404.
    QFile::remove(pub("apps/calc/1.0.0.1/b.dat"));
    auto package = versionPackage("1.0.0.1");
    auto engine = install(package.get());
    // The failed file does not use up its number: b.dat is announced as 2, and c.dat after it is 2
    // again. The remaining files are still fetched, although the run can no longer succeed, and
    // the rollback starts after the last of them.
    EXPECT_EQ(host.lines,
              (QStringList{"Проверка соединения...", "Соединение установлено", "", "Загружаем [1]a.so... OK",
                           "Загружаем [2]b.dat...", "ОШИБКА: Не получилось загрузить файл",
                           "Загружаем [2]c.dat... OK", "Загружаем [3]install.sh... OK",
                           "Загружаем [4]uninstall.sh... OK", "", "Откатываем изменения",
                           "Удаляем файлы... OK", "", "Установка отменена"}));
    ASSERT_EQ(host.details.size(), 1);
    EXPECT_TRUE(host.details[0].contains("HTTP 404")) << host.details[0].toStdString();
    EXPECT_TRUE(host.details[0].contains("/apps/calc/1.0.0.1/b.dat?bla=")) << host.details[0].toStdString();
    // True after a failed run too, so it tells that the run has come to its end and not that
    // something was installed.
    EXPECT_TRUE(engine->installCompleted());
    EXPECT_TRUE(QDir(versionFolder("1.0.0.1")).entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(started.empty()) << "no registration and no script after a failed download";
    // A second run appends a second block.
    RecordingHost second;
    // The same package serves a second run with another host; only the log is shared between them.
    TOrviUpdater again(second, environment());
    again.setInstallPackage(true, package.get());
    again.RunInstall();
    EXPECT_EQ(installLogLines().filter("*** START INSTALL LOG").size(), 2);
    EXPECT_EQ(installLogLines().filter("*** END LOG ***").size(), 2);
}

TEST_F(InstallerTest, FailedStepsRollBackWhatWasDone)
{
    // Every row breaks one stage of an otherwise good install. The later the stage, the more the
    // rollback has to undo: a failed download removes files alone, while a failed registration or
    // script also takes back the registration.
    const struct
    {
        const char* name;
        std::function<void(InstallerTest&)> arrange;
        QString error;
        QStringList tail; // the log from the first line after the downloads
        bool unregisters;
    } cases[] = {
        {"digest differs",
         [](InstallerTest& t) { t.env.tree.write("pub/apps/calc/1.0.0.1/c.dat", "THIRD FILE"); },
         "Несовпадение контрольной суммы",
         {"Загружаем [3]c.dat...", "ОШИБКА: Несовпадение контрольной суммы", "", "Откатываем изменения",
          "Удаляем файлы... OK", "", "Установка отменена"},
         false},
        {"size differs",
         [](InstallerTest& t) { t.env.tree.write("pub/apps/calc/1.0.0.1/c.dat", "third file+"); },
         "Несовпадение контрольной суммы",
         {"Загружаем [3]c.dat...", "ОШИБКА: Несовпадение контрольной суммы", "", "Откатываем изменения",
          "Удаляем файлы... OK", "", "Установка отменена"},
         false},
        {"elevation refused",
         [](InstallerTest& t) { t.registrarStarts = false; },
         "Регистрация компонентов не произведена",
         {"Регистрация компонентов...", "ОШИБКА: Регистрация компонентов не произведена", "",
          "Откатываем изменения", "Удаляем файлы... OK", "Отмена регистрации компонентов... OK", "",
          "Установка отменена"},
         true},
        {"script cannot start",
         [](InstallerTest& t) { t.scriptsStart = false; },
         "Скрипт не выполнен",
         {"Регистрация компонентов... OK", "Выполнение скрипта установки...", "ОШИБКА: Скрипт не выполнен",
          "", "Откатываем изменения", "Удаляем файлы... OK", "Отмена регистрации компонентов... OK", "",
          "Установка отменена"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs before the host and the list of starts are reset, so nothing it causes is counted
        // as part of the run.
        c.arrange(*this);
        host = RecordingHost();
        started.clear();
        auto package = versionPackage("1.0.0.1");
        TUpdaterChoices choices;
        choices.menuIconShown = true;
        choices.menuIconChecked = true;
        auto engine = install(package.get(), choices);
        EXPECT_EQ(host.errors, QStringList{c.error});
        ASSERT_GE(host.lines.size(), c.tail.size());
        // Finds the first line of the tail as a whole entry. A step that succeeded carries " OK"
        // and would not match the bare line, so a run that got past the expected failure is caught
        // here with its log printed.
        const qsizetype from = host.lines.indexOf(c.tail.first());
        ASSERT_GE(from, 0) << host.lines.join('\n').toStdString();
        EXPECT_EQ(host.lines.mid(from), c.tail);
        EXPECT_TRUE(engine->installCompleted());
        EXPECT_TRUE(QDir(versionFolder("1.0.0.1")).entryList(QDir::Files).isEmpty());
        // The rollback comes last, so an unregistration is the last program started. In the script
        // row the list holds the registration, the script and then this one.
        const bool unregistered = !started.empty() && started.back().elevate &&
                                  started.back().parameters.startsWith("task=\"remove\"");
        EXPECT_EQ(unregistered, c.unregisters);
        // Without a registration nothing may be unregistered either, which would ask the user for
        // elevation to no purpose.
        if (!c.unregisters) {
            for (const Started& s : started)
                EXPECT_NE(s.file, env.tree.path("launcher/IconRegistrar"));
        }
        EXPECT_EQ(catalogue.getApp("calc")->getStartVersion(), nullptr);
        // Put the server's files back for the next case.
        publishVersion("1.0.0.1");
        // The fixture's switches outlast a row, so they are set back or the next row would fail at
        // the wrong step.
        registrarStarts = true;
        scriptsStart = true;
    }
}

TEST_F(InstallerTest, AFileWhoseSha256DiffersIsRefusedEvenThoughItsMd5Matches)
{
    // As a forged file with a colliding MD5 would arrive: size and MD5 fit the catalogue.
    const QString real = GetFileSHA256(pub("apps/calc/1.0.0.1/c.dat"));
    const QString forged(64, '0');
    // Only the text of the catalogue is changed and the server's file stays as it is, so size and
    // MD5 still fit and the SHA-256 alone can cause the refusal.
    QString xml = server->catalogueXml();
    ASSERT_TRUE(xml.contains(real));
    ASSERT_TRUE(catalogue.initWebConfig(xml.replace(real, forged)));
    // Makes sure the second load replaced the digest already in the catalogue; otherwise the
    // install below would be judged by the old one.
    ASSERT_EQ(version("1.0.0.1")->getFile("c.dat")->getSha256(), forged);

    auto package = versionPackage("1.0.0.1");
    auto engine = install(package.get());
    EXPECT_EQ(host.errors, QStringList{"Несовпадение контрольной суммы"});
    ASSERT_EQ(host.details.size(), 1);
    EXPECT_TRUE(host.details[0].contains("SHA-256: " + real + ", ожидался " + forged))
        << host.details[0].toStdString();
    EXPECT_TRUE(QDir(versionFolder("1.0.0.1")).entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(started.empty()) << "no registration and no script";
}

TEST_F(InstallerTest, ARefusedElevationPromptFailsTheRegistration)
{
    // The real program start with an elevation helper that refuses, as pkexec does when the
    // user cancels its prompt.
    const QString refuser = env.tree.write("bin/refuse", "#!/bin/sh\nexit 126\n");
    // The helper is started as a program, so it needs the execute bit.
    QFile::setPermissions(refuser, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    TUpdaterEnvironment e = environment();
    int elevated = 0;
    e.runProgram = [&](const QString& file, const QString& parameters, bool elevate) {
        ProgramRunner runner;
        // Fixes the answer whatever account runs the test, so that the start goes through the
        // helper instead of skipping it.
        runner.setAdministrator(false);
        runner.setElevationHelper(refuser);
        elevated += elevate ? 1 : 0;
        return RunHelperProgram(runner, file, parameters, elevate);
    };
    auto package = versionPackage("1.0.0.1");
    // Set on the host directly because this test builds its engine by hand and does not go through
    // install, which would overwrite it.
    host.choices.menuIconShown = true;
    TOrviUpdater engine(host, e);
    engine.setInstallPackage(true, package.get());
    engine.RunInstall();
    EXPECT_EQ(host.errors, QStringList{"Регистрация компонентов не произведена"});
    ASSERT_EQ(host.details.size(), 1);
    // The reason is the last line of the details, after whatever the engine put in front of it.
    EXPECT_TRUE(host.details[0].endsWith("\nПрава администратора не получены"))
        << host.details[0].toStdString();
    EXPECT_EQ(elevated, 2) << "the registration and the unregistration of the rollback";
    EXPECT_FALSE(QFile::exists(env.dataDir() + "install-ran"));
    EXPECT_TRUE(QDir(versionFolder("1.0.0.1")).entryList(QDir::Files).isEmpty());
}

TEST_F(InstallerTest, CancelDuringTheSecondDownloadStopsTheTransferAndRollsBack)
{
    server->server().SetRateLimit(100000); // the second file takes about three seconds
    auto package = versionPackage("1.0.0.1");
    // Empty until the engine exists; the callback below is made first and checks it. The callback
    // holds references to locals of this test, so the engine may wait only while they are alive.
    TOrviUpdater* running = nullptr;
    host.onWait = [&] {
        // Waits for bytes of the second file to arrive, so that the cancellation hits a running
        // transfer and not the pause before it.
        if (running && host.lines.last().startsWith("Загружаем [2]") && running->progress().received > 0)
            running->Cancel();
    };
    auto engine = std::make_unique<TOrviUpdater>(host, environment());
    running = engine.get();
    engine->setInstallPackage(true, package.get());
    engine->RunInstall();
    EXPECT_EQ(host.errors, QStringList{"Установка прервана пользователем"});
    EXPECT_EQ(host.lines.mid(3),
              (QStringList{"Загружаем [1]a.so... OK", "Загружаем [2]b.dat...",
                           "ОШИБКА: Установка прервана пользователем", "", "Откатываем изменения",
                           "Удаляем файлы... OK", "", "Установка отменена"}));
    // The host hears that the run was cancelled, in contrast to a run that failed by itself.
    EXPECT_EQ(host.closes, 1);
    EXPECT_TRUE(engine->installCompleted());
    EXPECT_FALSE(engine->progress().downloading) << "no job left behind";
    EXPECT_FALSE(host.timerActive);
    EXPECT_TRUE(QDir(versionFolder("1.0.0.1")).entryList(QDir::Files).isEmpty());
    // Fewer bytes than the first two files together, 17 and 300000, shows that the transfer was
    // really cut off and not merely ignored after it had finished.
    EXPECT_LT(server->server().FileBytesSent(), StartFile.size() + Second.size());
}

TEST_F(InstallerTest, AFullDiskIsReportedWithTheFileAndReasonAndRolledBack)
{
    SmallTmpfs disk; // 1 MiB
    ORVI_SKIP_UNLESS_MOUNTED(disk);
    // Room for the first, small file only.
    disk.write("ballast", QByteArray(1024 * 1024 - 128 * 1024, 'x'));
    // Moves the library folder alone. The data folder stays in the ordinary test tree, so the log
    // can still be written when the library's disk is full, as checked at the end.
    useLibrary(disk.path("lib"));
    auto package = versionPackage("1.0.0.1");
    auto engine = install(package.get());
    // One error and not one for each remaining file: a full disk ends the downloads at once,
    // whereas a missing file lets the others follow. The ballast leaves at most 128 KiB, enough
    // for the 17 bytes of a.so and too little for the 300000 of b.dat.
    ASSERT_EQ(host.errors.size(), 1);
    EXPECT_EQ(host.errors[0], "Не удалось сохранить файл " + versionFolder("1.0.0.1") + "b.dat");
    EXPECT_TRUE(host.details[0].contains(QString::fromLocal8Bit(std::strerror(ENOSPC))))
        << host.details[0].toStdString();
    // Skips the three opening lines and the line of a.so, which was stored.
    EXPECT_EQ(host.lines.mid(4),
              (QStringList{"Загружаем [2]b.dat...",
                           "ОШИБКА: Не удалось сохранить файл " + versionFolder("1.0.0.1") + "b.dat", "",
                           "Откатываем изменения", "Удаляем файлы... OK", "", "Установка отменена"}));
    EXPECT_TRUE(engine->installCompleted());
    EXPECT_TRUE(QDir(versionFolder("1.0.0.1")).entryList(QDir::Files).isEmpty());
    EXPECT_EQ(installLogLines().filter("*** END LOG ***").size(), 1);
    EXPECT_FALSE(QFileInfo::exists(lib() + "/.staging"));
}

TEST_F(InstallerTest, PackagesTheCatalogueCannotDescribeSafelyAreRefused)
{
    // Sizes beyond the 32-bit counters of the package.
    TOrviVersionMgr hostile;
    env.tree.write("data/OrVi/hostile.xml",
                   "\xEF\xBB\xBF<orvi_start_cfg lib_path=\"" + lib().toUtf8() + "\"/>");
    ASSERT_TRUE(hostile.initConfig(env.dataDir() + "hostile.xml"));
    // Either size alone fits a signed 32-bit number, whose largest value is 2147483647; the sum of
    // 4000000000 does not. The check therefore has to look at the total and not just at single
    // files.
    ASSERT_TRUE(hostile.initWebConfig(
        "<apps><app start=\"calc\" name=\"К\" remote_dir=\"calc\"><version value=\"1.0.0.1\" "
        "start_file=\"a.so\"><files><file name=\"a.so\" size=\"2000000000\" hash=\"00\"/>"
        "<file name=\"b.so\" size=\"2000000000\" hash=\"00\"/></files></version></app></apps>"));
    TOrviAppVersion* v =
        hostile.getApp("calc") ? hostile.getApp("calc")->getVersion("1.0.0.1", false) : nullptr;
    // Either layer may refuse such sizes. When the catalogue already drops the version, there is
    // no package left to give to the engine.
    if (!v)
        GTEST_SKIP() << "the merge already refuses such a catalogue";
    auto package = v->createInstallPackage();
    auto engine = install(package.get());
    EXPECT_EQ(host.errors, QStringList{"Размер пакета превышает 2 ГБ"});
    EXPECT_EQ(host.lines.filter("Загружаем").size(), 0);
    EXPECT_TRUE(host.lines.contains("Установка отменена"));
    // The refusal comes before the first file is requested.
    EXPECT_EQ(server->server().FileBytesSent(), 0);
}

TEST_F(InstallerTest, UninstallRunsScriptsUnregistersAndDeletesInThatOrder)
{
    // Installs both versions with a host of its own, so that the fixture's host is still empty
    // when the lines of the first removal are compared.
    for (const QString v : {"1.0.0.1", "1.0.0.2"}) {
        auto package = versionPackage(v);
        RecordingHost quiet;
        TOrviUpdater engine(quiet, environment());
        engine.setInstallPackage(true, package.get());
        engine.RunInstall();
        ASSERT_TRUE(version(v)->isInstalled()) << quiet.lines.join('\n').toStdString();
    }
    // Leave out the app's own files: they were not installed by the version packages.
    TOrviApp* app = catalogue.getApp("calc");

    // One of two versions: its script only, no unregistration.
    started.clear();
    auto one = version("1.0.0.1")->createUninstallPackage();
    TOrviUpdater first(host, environment());
    first.setInstallPackage(false, one.get());
    first.RunUninstall();
    EXPECT_EQ(host.lines, (QStringList{"Выполнение скриптов удаления...",
                                       "Вер. 1.0.0.1. Выполнение скрипта удаления... OK", "Скрипты выполнены",
                                       "", "Удаляем файлы...", "Удален [1]a.so", "Удален [2]b.dat",
                                       "Удален [3]c.dat", "Удален [4]install.sh", "Удален [5]uninstall.sh",
                                       "", "Удаление успешно завершено"}));
    // A single start, the script: the application still has another version, so its registration
    // has to stay.
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].parameters,
              "\"" + versionFolder("1.0.0.1") + "uninstall.sh\" \"" + env.dataDir() + "\"")
        << "a script without #! runs through /bin/sh";
    EXPECT_FALSE(version("1.0.0.1")->isInstalled());
    EXPECT_TRUE(version("1.0.0.2")->isInstalled());
    EXPECT_TRUE(first.installCompleted());
    // Polled because the script writes its file in a process of its own.
    ASSERT_TRUE(
        WaitUntil([&] { return env.tree.read("data/OrVi/uninstall-ran") == env.dataDir().toUtf8(); }));

    // The whole application: scripts, then the elevated unregistration, then the files.
    host = RecordingHost();
    started.clear();
    // Made after the first removal, so it covers the one version that is left, as the head of the
    // log confirms below.
    auto all = app->createUninstallPackage();
    TOrviUpdater second(host, environment());
    second.setInstallPackage(false, all.get());
    second.RunUninstall();
    ASSERT_EQ(started.size(), 2u);
    // The parameters begin with the quoted path of the script, as in the first removal; this tells
    // the script apart from the registrar, whose parameters begin with task=.
    EXPECT_EQ(started[0].parameters.left(1), "\"");
    EXPECT_EQ(started[1].file, env.tree.path("launcher/IconRegistrar"));
    EXPECT_TRUE(started[1].elevate);
    EXPECT_TRUE(started[1].parameters.startsWith("task=\"remove\""));
    const qsizetype unregister = host.lines.indexOf("Отмена регистрации компонентов... OK");
    // A missing line has index -1, so the comparisons that follow need this check first.
    ASSERT_GT(unregister, 0);
    EXPECT_LT(unregister, host.lines.indexOf("Удаляем файлы..."));
    EXPECT_GT(unregister, host.lines.indexOf("Скрипты выполнены"));
    EXPECT_FALSE(app->isInstalled());
    EXPECT_EQ(
        installLogLines().filter("*** START UNINSTALL LOG [APP: Калькулятор, VER(s): 1.0.0.2] ***").size(),
        1);
}

TEST_F(InstallerTest, InstallLogKeepsTheEncodingOfAnExistingFile)
{
    const QString path = env.dataDir() + "OrviInstallLogs.txt";
    // The lengths are given for the UTF-16 text because it contains zero bytes, at which a plain
    // string would end: its ten bytes are the five characters o, l, d, carriage return and line
    // feed.
    const struct
    {
        const char* name;
        QByteArray existing;
        QByteArray bom;
        QStringConverter::Encoding encoding;
    } cases[] = {
        {"UTF-8 with BOM", "\xEF\xBB\xBFстарая запись\r\n", "\xEF\xBB\xBF", QStringConverter::Utf8},
        {"UTF-16LE", QByteArray("\xFF\xFE", 2) + QByteArray("o\0l\0d\0\r\0\n\0", 10),
         QByteArray("\xFF\xFE", 2), QStringConverter::Utf16LE},
        {"no file (the system's code page)", QByteArray(), QByteArray(), QStringConverter::Utf8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        if (!c.existing.isEmpty())
            TempTree::writeFile(path, c.existing);
        auto package = versionPackage("1.0.0.1");
        // Writes the log without running the engine, so the block consists of head and end mark.
        // The false given below is what makes it an uninstall block.
        TOrviUpdater engine(host, environment());
        engine.setInstallPackage(false, package.get());
        ASSERT_TRUE(engine.WriteInstallLog(catalogue.getApp("calc"), package->getVersions()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // Holds trivially in the last row, where no mark is expected.
        ASSERT_TRUE(bytes.startsWith(c.bom));
        QStringDecoder decoder(c.encoding);
        // Old and new text are decoded in one go with the encoding of the old one, so a block
        // appended in another encoding would not give the expected lines.
        const QString text = decoder.decode(bytes.mid(c.bom.size()));
        EXPECT_FALSE(decoder.hasError());
        const QStringList lines = text.split(QRegularExpression("\r?\n"));
        if (!c.existing.isEmpty())
            EXPECT_TRUE(lines.first() == "старая запись" || lines.first() == "old")
                << lines.first().toStdString();
        EXPECT_TRUE(lines.contains("*** START UNINSTALL LOG [APP: Калькулятор, VER(s): 1.0.0.1] ***"));
        EXPECT_EQ(lines.mid(lines.size() - 3), (QStringList{"*** END LOG ***", "", ""}));
        // The two counts are equal exactly when each line feed, those of the new block included,
        // follows a carriage return.
        if (c.existing.contains('\r'))
            EXPECT_EQ(text.count("\r\n"), text.count('\n')) << "line ends of the file are kept";
    }
}

TEST(TransferRateTest, SpeedOverTheLastSecondsAndTimeLeftAfterThreeSeconds)
{
    // Samples are a time in milliseconds and the total received so far, not the bytes since the
    // last sample.
    TTransferRate rate;
    EXPECT_EQ(rate.Text(1000), QString());
    rate.AddSample(0, 0);
    rate.AddSample(1000, 1024 * 1024);
    EXPECT_DOUBLE_EQ(rate.BytesPerSecond(), 1024.0 * 1024);
    // One second of samples gives a speed but no remaining time yet: -1 stands for unknown, and
    // the text then ends after the speed.
    EXPECT_EQ(rate.SecondsLeft(10 * 1024 * 1024), -1) << "too early to say";
    EXPECT_EQ(rate.Text(10 * 1024 * 1024), FormatFileSize(1024 * 1024) + "/с");
    for (int s = 2; s <= 10; ++s)
        rate.AddSample(s * 1000, qint64(s) * 1024 * 1024);
    // Ten seconds at 1 MiB a second: the 42 MiB still to come take 42 seconds.
    EXPECT_EQ(rate.SecondsLeft(42 * 1024 * 1024), 42);
    EXPECT_TRUE(rate.Text(42 * 1024 * 1024).endsWith(" · осталось 0:42"))
        << rate.Text(42 * 1024 * 1024).toStdString();
    // A slow last stretch shows in the speed: old samples fall out of the window.
    for (int s = 11; s <= 20; ++s)
        rate.AddSample(s * 1000, 10LL * 1024 * 1024 + qint64(s - 10) * 1024);
    // From second 10 to second 20 the total grows by 10 KiB, that is 1024 bytes a second. One
    // sample from second 9 would add a whole MiB and raise the result to about a hundred times
    // that, so the window must reach back no further than second 10.
    EXPECT_NEAR(rate.BytesPerSecond(), 1024.0, 1.0);
    // 3665 KiB at 1 KiB a second are 3665 seconds, shown as one hour, one minute and five seconds.
    EXPECT_EQ(rate.SecondsLeft(3600 * 1024 + 65 * 1024), 3665);
    EXPECT_TRUE(rate.Text(3600 * 1024 + 65 * 1024).endsWith("осталось 1:01:05"));
}

namespace {

// What the server sends for one version when nothing is staged. The tests about continuing
// subtract from it what was already on disk and expect an exact match, so a file added to
// publishVersion has to be added here.
qint64 VersionBytes()
{
    return StartFile.size() + Second.size() + Third.size() + InstallScript.size() + UninstallScript.size();
}

} // namespace

TEST_F(InstallerTest, AFailedReinstallLeavesTheInstalledCopyAsItWas)
{
    auto package = versionPackage("1.0.0.1");
    install(package.get());
    ASSERT_TRUE(version("1.0.0.1")->isInstalled());
    host = RecordingHost();
    // Same length as before, and the catalogue keeps the old digest, so the download is refused
    // after it has arrived.
    env.tree.write("pub/apps/calc/1.0.0.1/c.dat", "THIRD FILE");
    install(package.get());
    EXPECT_EQ(host.errors, QStringList{"Несовпадение контрольной суммы"});
    EXPECT_TRUE(host.lines.contains("Установка отменена"));
    // Nothing of the failed run reached the version folder.
    for (const char* name : {"a.so", "b.dat", "c.dat", "install.sh", "uninstall.sh"})
        EXPECT_TRUE(version("1.0.0.1")->getFile(name)->compareHash()) << name;
    // The two files before c.dat arrived intact in this run, yet they stayed in the staging
    // folder, which goes away with the rollback.
    EXPECT_FALSE(QFileInfo::exists(lib() + "/.staging"));
}

TEST_F(InstallerTest, AnInterruptedInstallIsContinuedFromItsStagedFiles)
{
    // What a run that was killed during the second file left behind.
    const QString stage = lib() + "/.staging/orvi.calc/1.0.0.1/";
    // Complete files lie under the staging folder by application and version; unfinished ones lie
    // in the same layout below .part. The separate folder keeps a partial file from being taken
    // for a whole one.
    env.tree.write("lib/.staging/orvi.calc/1.0.0.1/a.so", StartFile);
    env.tree.write("lib/.staging/.part/orvi.calc/1.0.0.1/b.dat", Second.left(100000));
    TUpdaterEnvironment e = environment();
    // The host's lines look the same for a reused file and a downloaded one; the trace is where
    // they differ.
    e.tracing = true;
    auto package = versionPackage("1.0.0.1");
    TOrviUpdater engine(host, e);
    engine.setInstallPackage(true, package.get());
    engine.RunInstall();
    EXPECT_EQ(host.errors, QStringList());
    EXPECT_TRUE(host.lines.contains("Загружаем [1]a.so... OK"));
    // Nothing is sent for a.so, and 200000 of the 300000 bytes for b.dat. The three small files
    // are sent whole.
    EXPECT_EQ(server->server().FileBytesSent(), VersionBytes() - StartFile.size() - 100000);
    EXPECT_TRUE(version("1.0.0.1")->isInstalled());
    EXPECT_EQ(QFile(versionFolder("1.0.0.1") + "b.dat").size(), Second.size());
    EXPECT_FALSE(QFileInfo::exists(lib() + "/.staging"));
    const QStringList trace = env.traceBodies();
    EXPECT_EQ(trace.filter("INSTALL - reused the staged file " + stage + "a.so").size(), 1)
        << trace.join('\n').toStdString();
    EXPECT_EQ(trace
                  .filter("INSTALL - continuing the staged part " + lib() +
                          "/.staging/.part/orvi.calc/1.0.0.1/b.dat")
                  .size(),
              1);
}

TEST_F(InstallerTest, AVersionWhoseLibraryIsInUseIsNotReplaced)
{
    auto package = versionPackage("1.0.0.1");
    install(package.get());
    ASSERT_TRUE(version("1.0.0.1")->isInstalled());
    const QString library = versionFolder("1.0.0.1") + "a.so";
    {
        // Another process has the library loaded, as one running the application has.
        const MappingChild running(library);
        ASSERT_TRUE(running.mapped());
        // The counter still holds the bytes of the first install, so the check below compares with
        // this value and not with 0.
        const qint64 sent = server->server().FileBytesSent();
        host = RecordingHost();
        auto engine = install(package.get());
        EXPECT_EQ(host.errors,
                  QStringList{"Версия 1.0.0.1 запущена; закройте приложение и повторите установку"});
        EXPECT_EQ(engine->outcome().kind, TInstallOutcome::Kind::Refused);
        EXPECT_EQ(server->server().FileBytesSent(), sent);
        EXPECT_TRUE(version("1.0.0.1")->getFile("a.so")->compareHash());
        EXPECT_TRUE(engine->installCompleted());
    }
    // Mapped in this process only, as a library whose application has ended here stays: a
    // repair goes ahead.
    QFile file(library);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Keeps the file mapped in the test process during the install, which shows that the engine
    // tells its own mappings from those of others.
    uchar* mapped = file.map(0, file.size());
    ASSERT_NE(mapped, nullptr);
    host = RecordingHost();
    auto engine = install(package.get());
    EXPECT_EQ(host.errors, QStringList());
    EXPECT_EQ(engine->outcome().kind, TInstallOutcome::Kind::None);
    EXPECT_TRUE(version("1.0.0.1")->getFile("a.so")->compareHash());
    file.unmap(mapped);
}

TEST_F(InstallerTest, AKilledInstallLeavesTheOldStateAndTheNextOneFetchesOnlyWhatIsMissing)
{
    server->server().SetRateLimit(100000); // the second file takes about three seconds
    const QString config = env.dataDir() + "starter_config.xml";
    const QByteArray configBefore = env.tree.read("data/OrVi/starter_config.xml");
    QProcess runner;
    runner.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    runner.start(INSTALL_RUNNER, {config, server->address(), "calc", "1.0.0.1"});
    ASSERT_TRUE(runner.waitForStarted());
    const QString part = lib() + "/.staging/.part/orvi.calc/1.0.0.1/b.dat";
    // Also ends when the runner has stopped by itself; the next check then prints its output
    // instead of letting the wait run out.
    ASSERT_TRUE(
        WaitUntil([&] { return QFileInfo(part).size() > 0 || runner.state() == QProcess::NotRunning; }));
    ASSERT_EQ(runner.state(), QProcess::Running) << runner.readAllStandardOutput().toStdString();
    ::kill(pid_t(runner.processId()), SIGKILL);
    ASSERT_TRUE(runner.waitForFinished(60000));

    // Nothing half-done is in place, and the catalogue file is as it was.
    EXPECT_FALSE(QFileInfo::exists(versionFolder("1.0.0.1")));
    EXPECT_EQ(env.tree.read("data/OrVi/starter_config.xml"), configBefore);
    // Built anew from the files on disk, as after a restart, because the fixture's catalogue knows
    // nothing of what the runner did.
    TOrviVersionMgr restarted;
    ASSERT_TRUE(restarted.initConfig(config));
    ASSERT_TRUE(restarted.initWebConfig(server->catalogueXml()));
    EXPECT_FALSE(restarted.getApp("calc")->getVersion("1.0.0.1", false)->isInstalled());

    // The next install continues: what arrived before the kill is not sent again. Files fetched
    // ahead of the sequence may have arrived, whole or in part, besides the one being logged.
    ASSERT_GT(QFileInfo(part).size(), 0);
    // Adds up every staged byte, whole files and parts alike. The Hidden flag is needed to get
    // into the .part folder, whose name begins with a dot.
    qint64 held = 0;
    for (QDirIterator it(lib() + "/.staging", QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
         it.hasNext();)
        held += it.nextFileInfo().size();
    // More than a.so alone, so the kill left part of a further file and the continuation has
    // something to prove.
    ASSERT_GT(held, StartFile.size());
    server->server().SetRateLimit(0);
    const qint64 sent = server->server().FileBytesSent();
    auto package = versionPackage("1.0.0.1");
    install(package.get());
    EXPECT_EQ(host.errors, QStringList());
    EXPECT_TRUE(version("1.0.0.1")->isInstalled());
    // An exact balance: a byte fetched twice makes it too large, and a staged byte taken for one
    // still missing does the same. With 150017 bytes held, for example, the second run sends
    // exactly 150017 fewer than a full install.
    EXPECT_EQ(server->server().FileBytesSent() - sent, VersionBytes() - held);
}

TEST_F(InstallerTest, AnInstallWhoseCatalogueWasNotSavedAgreesWithTheDiskAtTheNextStart)
{
    // The version moved into place, then the launcher ended before it saved the catalogue.
    auto package = versionPackage("1.0.0.1");
    install(package.get());
    ASSERT_TRUE(version("1.0.0.1")->isInstalled());
    // The install above did not save the catalogue, so this one reads a configuration that does
    // not mention the version and has to agree with the folder all the same.
    TOrviVersionMgr restarted;
    ASSERT_TRUE(restarted.initConfig(env.dataDir() + "starter_config.xml"));
    ASSERT_TRUE(restarted.initWebConfig(server->catalogueXml()));
    TOrviAppVersion* again = restarted.getApp("calc")->getVersion("1.0.0.1", false);
    // Installed exactly when every file is there and verified.
    bool allVerified = true;
    for (int i = 0; i < again->getFilesCount(); ++i)
        allVerified = allVerified && again->getFile(i)->compareHash();
    EXPECT_TRUE(allVerified);
    EXPECT_EQ(again->isInstalled(), allVerified);
}

TEST(StagingTest, OnlyLeftoversOlderThanAWeekAreRemoved)
{
    TempTree tree;
    const QString old = tree.write("lib/.staging/orvi.old/1.0.0.1/a.so.part", "old");
    const QString young = tree.write("lib/.staging/orvi.young/1.0.0.1/a.so.part", "young");
    const QDateTime eightDaysAgo = QDateTime::currentDateTime().addDays(-8);
    QFile file(old);
    // Qt sets a file's times through an open file, hence the open and close around it.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(eightDaysAgo, QFileDevice::FileModificationTime));
    file.close();
    PruneStaging(tree.path("lib"));
    // The application's whole folder below the staging folder is gone, not merely the old file in
    // it.
    EXPECT_FALSE(QFileInfo::exists(tree.path("lib/.staging/orvi.old")));
    EXPECT_TRUE(QFileInfo::exists(young));
    // Nothing outside the staging folder is looked at.
    tree.write("lib/orvi.app/1.0.0.1/a.so", "installed");
    // Given the same age as the file removed above, so that its place and not its age is what
    // keeps it.
    QFile installed(tree.path("lib/orvi.app/1.0.0.1/a.so"));
    ASSERT_TRUE(installed.open(QIODevice::ReadWrite));
    ASSERT_TRUE(installed.setFileTime(eightDaysAgo, QFileDevice::FileModificationTime));
    installed.close();
    PruneStaging(tree.path("lib"));
    EXPECT_TRUE(QFileInfo::exists(tree.path("lib/orvi.app/1.0.0.1/a.so")));
}

TEST_F(InstallerTest, EveryFailingWriteSyncOrRenameLeavesTheOldStateOrTheNewOne)
{
    // The install runs in a program of its own with one write, sync or rename below the library
    // folder failing at a time; a first run counts them.
    const QString config = env.dataDir() + "starter_config.xml";
    const auto runWithFault = [&](long at) { return runInstallRunner(at); };
    // Names what a fresh start would find. No version folder means the state before the install; a
    // folder counts as new if its files match their digests and nothing else lies beside them; the
    // rest is a mixture, which the test rejects with the name of the first wrong file.
    const auto versionState = [&]() -> QString {
        if (!QFileInfo::exists(versionFolder("1.0.0.1")))
            return "old";
        TOrviVersionMgr fresh;
        fresh.initConfig(config);
        fresh.initWebConfig(server->catalogueXml());
        TOrviAppVersion* v = fresh.getApp("calc")->getVersion("1.0.0.1", false);
        for (int i = 0; i < v->getFilesCount(); ++i) {
            if (!v->getFile(i)->compareHash())
                return "mixed: " + v->getFile(i)->getName();
        }
        // Nothing but the version's own files.
        if (QDir(versionFolder("1.0.0.1")).entryList(QDir::Files | QDir::Hidden).size() != v->getFilesCount())
            return "mixed: extra files";
        return "new";
    };
    const QByteArray configBefore = env.tree.read("data/OrVi/starter_config.xml");

    // Fault number 0 never strikes, so this run succeeds and leaves the number of fault points
    // behind.
    ASSERT_EQ(runWithFault(0), 0);
    ASSERT_EQ(versionState(), "new");
    // Read before the loop, since later runs write their own count to the same file.
    const long points = env.tree.read("fault-count").trimmed().toLong();
    ASSERT_GT(points, 5) << "the shim sees the install's writes";
    std::printf("fault points tried: %ld\n", points);

    int failedRuns = 0;
    for (long at = 1; at <= points; ++at) {
        SCOPED_TRACE(at);
        // Each round starts without the version and without staged files. A folder left by the
        // round before would pass as new even if this run had done nothing.
        QDir(versionFolder("1.0.0.1")).removeRecursively();
        QDir(lib() + "/.staging").removeRecursively();
        const int exitCode = runWithFault(at);
        failedRuns += exitCode != 0 ? 1 : 0;
        const QString state = versionState();
        EXPECT_TRUE(state == "old" || state == "new") << state.toStdString();
        // A run that reports success has installed the version.
        if (exitCode == 0)
            EXPECT_EQ(state, "new");
        // The runner does not save the catalogue, so its file has to stay the same in failed and
        // successful runs alike.
        EXPECT_EQ(env.tree.read("data/OrVi/starter_config.xml"), configBefore);
    }
    // The faults reached the install: most of them end it with an error.
    EXPECT_GT(failedRuns, points / 2);
}

TEST_F(InstallerTest, FilesOfEveryKindInstallAndVerify)
{
    const struct
    {
        const char* name;
        QByteArray content;
    } files[] = {
        {"empty.dat", QByteArray()},
        {"one.dat", "1"},
        {"sub/folder/deep.dat", "deep"},
        {"документ.txt", "кириллица"},
        // A file whose name is another's name plus ".part": the download of the one must not
        // land on the other.
        {"x", "the x file"},
        {"x.part", "the x.part file"},
    };
    const QString dir = "pub/apps/calc/1.0.0.3/";
    env.tree.write(dir + "version.xml", "<version start_file=\"a.so\"/>");
    env.tree.write(dir + "a.so", StartFile);
    for (const auto& f : files)
        env.tree.write(dir + f.name, f.content);
    server = std::make_unique<LocalUpdateServer>(pub());
    ASSERT_TRUE(server->isRunning());
    useLibrary(lib());
    auto package = versionPackage("1.0.0.3");
    auto engine = install(package.get());
    EXPECT_EQ(host.errors, QStringList()) << host.details.join('\n').toStdString();
    EXPECT_TRUE(host.lines.contains("Установка успешно завершена"));
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        // Reads the file under its own name, which also shows that x and x.part did not end up in
        // each other's place.
        EXPECT_EQ(env.tree.read("lib/orvi.calc/1.0.0.3/" + QString(f.name)), f.content);
        EXPECT_TRUE(version("1.0.0.3")->getFile(f.name)->compareHash());
    }
    EXPECT_FALSE(QFileInfo::exists(lib() + "/.staging"));
}

TEST_F(InstallerTest, TheCatalogueLimitsWhatAServerMaySend)
{
    const QString mismatch = QStringLiteral("Несовпадение контрольной суммы");
    const struct
    {
        const char* name;
        std::function<void(InstallerTest&)> arrange;
        QString error;
        QString detail;
    } cases[] = {
        // The job stops at the catalogue's size instead of taking whatever comes.
        {"a file larger than the catalogue says",
         [](InstallerTest& t) {
             QString xml = t.server->catalogueXml();
             // The server still has all 300000 bytes; only the size the engine expects shrinks.
             xml.replace(QString("size=\"%1\"").arg(Second.size()), "size=\"1000\"");
             ASSERT_TRUE(t.catalogue.initWebConfig(xml));
         },
         mismatch, "Размер больше ожидаемого: 1000"},
        // Whatever ended the answer early, it stayed short on every attempt: a transfer that
        // did not get through, not a file that arrived wrong.
        {"a file shorter than the catalogue says",
         [](InstallerTest& t) {
             QString xml = t.server->catalogueXml();
             // The opposite case: the catalogue asks for 301000 bytes and the server has 300000,
             // so the transfer ends 1000 bytes short.
             xml.replace(QString("size=\"%1\"").arg(Second.size()),
                         QString("size=\"%1\"").arg(Second.size() + 1000));
             ASSERT_TRUE(t.catalogue.initWebConfig(xml));
         },
         "Не получилось загрузить файл",
         QStringLiteral("the transfer ended after %1 of %2 bytes")
             .arg(Second.size())
             .arg(Second.size() + 1000)},
        // A staged file whose MD5 fits but whose SHA-256 does not is fetched again, and refused.
        {"a staged file of another SHA-256",
         [](InstallerTest& t) {
             const QString real = GetFileSHA256(t.pub("apps/calc/1.0.0.1/c.dat"));
             QString xml = t.server->catalogueXml();
             ASSERT_TRUE(t.catalogue.initWebConfig(xml.replace(real, QString(64, 'f'))));
             t.env.tree.write("lib/.staging/orvi.calc/1.0.0.1/c.dat", Third);
         },
         mismatch, "SHA-256: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host = RecordingHost();
        // Loads the server's true catalogue again, so that sizes and digests forged by the
        // previous row do not carry over.
        useLibrary(lib());
        c.arrange(*this);
        auto package = versionPackage("1.0.0.1");
        install(package.get());
        EXPECT_EQ(host.errors, QStringList{c.error});
        ASSERT_EQ(host.details.size(), 1);
        EXPECT_TRUE(host.details[0].contains(c.detail)) << host.details[0].toStdString();
        // a.so is intact in each of these runs, and still it is not installed without the others.
        EXPECT_FALSE(QFileInfo::exists(versionFolder("1.0.0.1") + "a.so"));
    }
}

TEST_F(InstallerTest, AVersionMovedIntoPlaceIsRecordedByTheNextRunWhereverTheRunDied)
{
    // The runner never saves the catalogue, as a run killed right after the move would not; it
    // is killed at each write, sync, rename or link below the library folder in turn.
    const QString config = env.dataDir() + "starter_config.xml";
    const struct
    {
        const char* name;
        QString installed; // already in place and recorded; empty: none
        QString version;
    } cases[] = {
        {"a first install", {}, "1.0.0.1"},
        // 1.0.0.2 has the files of 1.0.0.1: every one of them is linked.
        {"an update that links unchanged files", "1.0.0.1", "1.0.0.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.installed.isEmpty()) {
            auto package = versionPackage(c.installed);
            install(package.get());
            ASSERT_EQ(host.errors, QStringList());
            ASSERT_TRUE(catalogue.saveConfig(config));
        }
        const QByteArray configBefore = env.tree.read("data/OrVi/starter_config.xml");
        const auto runKilledAt = [&](long at) { runInstallRunner(at, true, c.version); };
        // Kill mode with fault 0 kills nothing: the run goes through and counts the points, this
        // time for the version of the row.
        runKilledAt(0);
        // The link count tells a copy from a link: 1 for a first install, 2 when the file in the
        // new version's folder is the same one as in the old version's.
        ASSERT_EQ(StatOf(versionFolder(c.version) + "b.dat").st_nlink, c.installed.isEmpty() ? 1u : 2u);
        const long points = env.tree.read("fault-count").trimmed().toLong();
        ASSERT_GT(points, 5);
        int recordedRuns = 0;
        // One round more than there are fault points: the last passes 0 and runs to the end
        // without being killed.
        for (long at = 1; at <= points + 1; ++at) {
            SCOPED_TRACE(at);
            QDir(versionFolder(c.version)).removeRecursively();
            QDir(lib() + "/.staging").removeRecursively();
            // Removed with the folders, as a journal from the round before would record a version
            // this round may not have placed.
            QFile::remove(env.dataDir() + "install-journal.xml");
            runKilledAt(at > points ? 0 : at);
            // The next run: the catalogue file as it was, plus what the journal proves.
            TOrviVersionMgr next;
            ASSERT_TRUE(next.initConfig(config));
            // The journal is the only thing that can tell this catalogue about the new version,
            // since the configuration was written before the run.
            ReplayInstallJournal(next, env.dataDir(), true);
            const bool recorded = next.getApp("calc") && next.getApp("calc")->getVersion(c.version, true);
            const bool inPlace = QFileInfo::exists(versionFolder(c.version));
            // The rule under test, in both directions: a version in its folder is known after the
            // replay, and one that never got there is not claimed.
            EXPECT_EQ(recorded, inPlace);
            // The version whose files were linked stays whole wherever the run died.
            if (!c.installed.isEmpty())
                EXPECT_TRUE(next.getApp("calc")->getVersion(c.installed, true));
            if (recorded) {
                ++recordedRuns;
                ASSERT_TRUE(next.saveConfig(config));
                EXPECT_FALSE(QFileInfo::exists(env.dataDir() + "install-journal.xml"))
                    << "settled by the save";
                // Loaded without a replay, so the version can come from the saved file alone.
                TOrviVersionMgr later;
                ASSERT_TRUE(later.initConfig(config));
                EXPECT_TRUE(later.getApp("calc")->getVersion(c.version, true)) << "the file records it now";
                // Undoes the save, so that the next round again starts from a configuration
                // without the version.
                env.tree.write("data/OrVi/starter_config.xml", configBefore);
            } else {
                EXPECT_FALSE(QFileInfo::exists(env.dataDir() + "install-journal.xml")) << "nothing to replay";
            }
        }
        // Kills after the move, and the run that ends without saving, leave the version recorded.
        EXPECT_GE(recordedRuns, 2);
    }
}

TEST_F(InstallerTest, ReplacingAVersionKeepsWhatTheApplicationWroteIntoItsFolder)
{
    auto package = versionPackage("1.0.0.1");
    install(package.get());
    ASSERT_TRUE(version("1.0.0.1")->isInstalled());
    env.tree.write("lib/orvi.calc/1.0.0.1/settings.ini", "user settings");
    env.tree.write("lib/orvi.calc/1.0.0.1/cache/state.bin", "state");
    // One file of the package is spoiled beside two that do not belong to it. The second install
    // has to replace the first kind and carry over the second, including a file in a subfolder the
    // package does not know.
    env.tree.write("lib/orvi.calc/1.0.0.1/c.dat", "damaged");
    host = RecordingHost();
    install(package.get());
    EXPECT_EQ(host.errors, QStringList());
    EXPECT_TRUE(version("1.0.0.1")->getFile("c.dat")->compareHash()) << "the package's files are new";
    EXPECT_EQ(env.tree.read("lib/orvi.calc/1.0.0.1/settings.ini"), "user settings");
    EXPECT_EQ(env.tree.read("lib/orvi.calc/1.0.0.1/cache/state.bin"), "state");
    EXPECT_FALSE(QFileInfo::exists(lib() + "/.staging"));
}

TEST_F(InstallerTest, NothingIsInstalledOrRemovedThroughASymbolicLink)
{
    // The application's folder is a link to a folder outside the library folder.
    const QString outside = env.tree.path("outside/orvi.calc");
    // Both ends must exist before the link is made: its target, and the library folder that will
    // hold it.
    QDir().mkpath(outside);
    QDir().mkpath(lib());
    ASSERT_TRUE(QFile::link(outside, lib() + "/orvi.calc"));
    auto package = versionPackage("1.0.0.1");
    auto engine = install(package.get());
    EXPECT_EQ(host.errors, QStringList{"Не удалось установить версию 1.0.0.1"});
    ASSERT_EQ(host.details.size(), 1);
    EXPECT_TRUE(host.details[0].contains(lib() + "/orvi.calc")) << host.details[0].toStdString();
    EXPECT_EQ(engine->outcome().kind, TInstallOutcome::Kind::Refused);
    // The link is noticed before anything is downloaded, and the folder behind it stays empty.
    EXPECT_EQ(server->server().FileBytesSent(), 0);
    EXPECT_TRUE(QDir(outside).isEmpty());

    // A version installed before the folder became a link: the removal says what it left.
    QFile::remove(lib() + "/orvi.calc");
    host = RecordingHost();
    install(package.get());
    ASSERT_TRUE(version("1.0.0.1")->isInstalled());
    // The empty folder makes way so that the installed one can take its name. With the link back
    // in place, the old path leads to the same files, but through the link.
    QDir().rmdir(outside);
    ASSERT_TRUE(QDir().rename(lib() + "/orvi.calc", outside));
    ASSERT_TRUE(QFile::link(outside, lib() + "/orvi.calc"));
    host = RecordingHost();
    TOrviUpdater removal(host, environment());
    // The install package serves for the removal too, since it lists the same five files; the
    // false decides what is done with them.
    removal.setInstallPackage(false, package.get());
    removal.RunUninstall();
    EXPECT_EQ(removal.outcome().kind, TInstallOutcome::Kind::Storage);
    // One error for each of the five files: a refused file does not end the removal, the next one
    // is tried as well.
    EXPECT_EQ(host.errors.size(), 5);
    EXPECT_EQ(host.errors.value(0), "Не удалось удалить файл " + versionFolder("1.0.0.1") + "a.so");
    EXPECT_TRUE(host.lines.contains("Удален [1]a.so"));
    EXPECT_TRUE(QFileInfo::exists(outside + "/1.0.0.1/a.so"));
}

TEST_F(InstallerTest, RemovalReportsFilesItCannotDeleteAndRefusesARunningVersion)
{
    auto package = versionPackage("1.0.0.1");
    install(package.get());
    ASSERT_TRUE(version("1.0.0.1")->isInstalled());
    auto removal = version("1.0.0.1")->createUninstallPackage();

    // Another process has the library loaded, as a running application has it: nothing happens.
    {
        const MappingChild running(versionFolder("1.0.0.1") + "a.so");
        ASSERT_TRUE(running.mapped());
        // Reset after the child has mapped the library, so that what follows holds the refused
        // removal alone.
        host = RecordingHost();
        started.clear();
        TOrviUpdater engine(host, environment());
        engine.setInstallPackage(false, removal.get());
        engine.RunUninstall();
        EXPECT_EQ(host.errors,
                  QStringList{"Версия 1.0.0.1 запущена; закройте приложение и повторите удаление"});
        EXPECT_EQ(engine.outcome().kind, TInstallOutcome::Kind::Refused);
        // The check comes before the uninstall script, which could otherwise change things for an
        // application that is still running.
        EXPECT_TRUE(started.empty()) << "no script";
        EXPECT_TRUE(version("1.0.0.1")->getFile("a.so")->compareHash());
    }

    // Left mapped in this process only, as the library of an application that has ended here
    // stays: the removal goes ahead.
    QFile library(versionFolder("1.0.0.1") + "a.so");
    ASSERT_TRUE(library.open(QIODevice::ReadOnly));
    // The mapping is not released here; it lasts until the file object is destroyed at the end of
    // the test, after the removal has run.
    ASSERT_NE(library.map(0, library.size()), nullptr);

    // A file that cannot be deleted (here a folder has taken its place).
    QFile::remove(versionFolder("1.0.0.1") + "c.dat");
    // A folder with something in it cannot be deleted the way a file is, which makes the failure
    // certain even for an account that may delete everything.
    env.tree.write("lib/orvi.calc/1.0.0.1/c.dat/inside", "x");
    host = RecordingHost();
    TOrviUpdater engine(host, environment());
    engine.setInstallPackage(false, removal.get());
    engine.RunUninstall();
    EXPECT_EQ(engine.outcome().kind, TInstallOutcome::Kind::Storage);
    // Exactly one error, so the four other files were deleted although c.dat in the middle could
    // not be.
    EXPECT_EQ(host.errors, QStringList{"Не удалось удалить файл " + versionFolder("1.0.0.1") + "c.dat"});
    const qsizetype line = host.lines.indexOf("Удален [3]c.dat");
    ASSERT_GT(line, 0);
    // The error stands directly behind the line of the file it belongs to.
    EXPECT_EQ(host.lines.value(line + 1),
              "ОШИБКА: Не удалось удалить файл " + versionFolder("1.0.0.1") + "c.dat");
    EXPECT_EQ(host.lines.last(), "Удаление успешно завершено");
    EXPECT_FALSE(QFileInfo::exists(versionFolder("1.0.0.1") + "a.so"));
}

TEST_F(InstallerTest, UninstallScriptsRunBeforeTheFilesGoAndWriteToTheScriptLog)
{
    // The script reads itself late, as an interpreter that is slow to start would.
    env.tree.write(
        "pub/apps/calc/1.0.0.1/uninstall.sh",
        "sleep 1\ncat \"$0\" > /dev/null && printf ran > \"$1/uninstall-ran\"\necho said by the script\n");
    // The changed script needs a new catalogue with its new size and digest, or the install would
    // refuse it.
    server = std::make_unique<LocalUpdateServer>(pub());
    ASSERT_TRUE(server->isRunning());
    useLibrary(lib());
    auto package = versionPackage("1.0.0.1");
    install(package.get());
    ASSERT_TRUE(version("1.0.0.1")->isInstalled());
    host = RecordingHost();
    TOrviUpdater engine(host, environment());
    engine.setInstallPackage(false, package.get());
    engine.RunUninstall();
    EXPECT_TRUE(host.lines.contains("Вер. 1.0.0.1. Выполнение скрипта удаления... OK"));
    // Read without polling, as the engine has to wait for the script here. Had the files gone
    // during the one-second sleep, cat would fail and the command after && would write nothing.
    EXPECT_EQ(env.tree.read("data/OrVi/uninstall-ran"), "ran") << "the script ran before its file went";
    EXPECT_TRUE(env.tree.read("data/OrVi/" + ScriptLogName).contains("said by the script"));
}

TEST_F(InstallerTest, TheInstallLogIsAppendedAndNamesCannotForgeItsLines)
{
    const QString path = env.dataDir() + "OrviInstallLogs.txt";
    // A history in UTF-8 without a byte-order mark, then a block written where the code page
    // cannot hold the text: the old bytes stay as they were.
    const QByteArray history =
        "*** START INSTALL LOG [APP: Старое, VER(s): 1.0.0.0] ***\n*** END LOG ***\n\n";
    TempTree::writeFile(path, history);
    // The name brings a line end, an escape character and a complete head of its own. Written as
    // it is, it would add a second block for an application that was never installed.
    ASSERT_TRUE(catalogue.initWebConfig("<apps><app start=\"calc\" name=\"Банк\n*** START INSTALL LOG [APP: "
                                        "Чужое\x1b[31m, VER(s): 6.6.6.6] ***\" "
                                        "remote_dir=\"calc\"/></apps>"));
    auto package = versionPackage("1.0.0.1");
    TOrviUpdater engine(host, environment());
    engine.setInstallPackage(true, package.get());
    // Copied into a string, because the pointer setlocale returns may no longer hold the old name
    // after the next call.
    const std::string locale = std::setlocale(LC_CTYPE, nullptr);
    std::setlocale(LC_CTYPE, "C");
    // Taken while the C locale is in force, yet checked only after the old one is back: a failing
    // assertion leaves the test at once and would otherwise hand the changed locale to the tests
    // after it.
    const QByteArray codePage = SystemAnsiCodePage();
    const bool written = engine.WriteInstallLog(catalogue.getApp("calc"), package->getVersions());
    std::setlocale(LC_CTYPE, locale.c_str());
    ASSERT_TRUE(written);
    ASSERT_NE(codePage, "UTF-8");
    const QByteArray bytes = env.tree.read("data/OrVi/OrviInstallLogs.txt");
    // The history has no byte-order mark that would tell its encoding, and still its bytes are
    // neither converted nor rewritten.
    EXPECT_TRUE(bytes.startsWith(history));
    EXPECT_TRUE(bytes.mid(history.size()).contains(QString("Банк").toUtf8()))
        << "UTF-8 where ASCII cannot hold it";
    const QStringList lines = ReadInstallLogLines(env.dataDir());
    // Counts lines and not occurrences: the forged head stands within the line of the real one, so
    // there are two and not three.
    EXPECT_EQ(lines.filter("*** START").size(), 2) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.value(0), "*** START INSTALL LOG [APP: Старое, VER(s): 1.0.0.0] ***");
    // Index 3 follows the head, the end mark and the empty line of the history. The line end and
    // the escape character have each become a question mark, and the rest of the name is kept.
    EXPECT_EQ(
        lines.value(3),
        "*** START INSTALL LOG [APP: Банк?*** START INSTALL LOG [APP: Чужое?[31m, VER(s): 6.6.6.6] ***, "
        "VER(s): 1.0.0.1] ***");
}
