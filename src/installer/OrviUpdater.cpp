/*
 * Runs the install of one package as a chain of steps: connection check, size count, download into
 * staging, move into place, then registration and script. The steps up to the move return a State,
 * and RunInstall goes on only while that is Running; otherwise it rolls back or just ends. Errors
 * of the steps pass through ReportError, which logs them, keeps the weightiest as the outcome and
 * shows them. While it waits, the engine hands turns to the host, and that is where a cancel can
 * set the flag the steps look at. setInstallPackage has to come before RunInstall, and Finish
 * closes a run by writing its log block and telling the host.
 */
#include "installer/OrviUpdater.h"

#include "catalogue/InstallJournal.h"
#include "catalogue/OrviVersionMgr.h"
#include "core/DebugUnit.h"
#include "core/FileVersion.h"
#include "core/SettingsKeys.h"
#include "core/SettingsSchema.h"
#include "core/TextUtils.h"
#include "installer/InstallLog.h"
#include "installer/RegistrationArgs.h"
#include "net/JobWait.h"
#include "platform/DataPath.h"
#include "platform/FileSystem.h"
#include "platform/ProgramRunner.h"
#include "platform/SharedLibrary.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <limits>

namespace {

using Kind = TInstallOutcome::Kind;

const QString Cancelled = QStringLiteral("Установка прервана пользователем");

// Keeps a path with spaces together as one parameter in the strings RunScript builds.
QString Quoted(const QString& text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// Which error speaks for the whole sequence: the weightier one, else the first.
int Weight(Kind kind)
{
    // Larger numbers win in ReportError. The kinds that only break share weight 1, still above
    // None, so the first of them is kept until something weightier comes.
    switch (kind) {
    case Kind::None:
        return 0;
    case Kind::Cancelled:
        return 5;
    case Kind::NoNetwork:
        return 4;
    case Kind::Verification:
        return 3;
    case Kind::Storage:
    case Kind::Refused:
        return 2;
    case Kind::Download:
    case Kind::Registration:
    case Kind::Script:
    case Kind::TooLarge:
        break;
    }
    return 1;
}

} // namespace

TUpdaterChoices DefaultInstallChoices(const TOrviApp* app, bool portable)
{
    // At most one group of icons is offered. A first install gives menu and desktop icons, or in
    // portable mode the shortcut icon instead; with a version already counted, both groups stay
    // off and only the start version is ticked.
    const bool first = app->getVersionsCount(true) == 0;
    TUpdaterChoices c;
    c.menuIconShown = first && !portable;
    c.menuIconChecked = c.menuIconShown;
    c.desktopIconChecked = c.menuIconShown;
    c.shortcutIconShown = first && portable;
    c.shortcutIconChecked = c.shortcutIconShown;
    c.versionDefaultChecked = true;
    return c;
}

TUpdaterEnvironment TUpdaterEnvironment::ForThisRun(const TKelSettings& settings)
{
    // `runScript` and `limits` are not set here: the constructor supplies the script starter, and
    // the limits keep their defaults.
    TUpdaterEnvironment env;
    env.network = TNetworkSettings::Of(settings);
    env.serverAddress = env.network->serverAddress;
    env.mirrors = env.network->mirrors;
    env.dataPath = GetDataPath(false);
    env.launcherPath = OwnExecutablePath();
    env.iconRegistrar = QFileInfo(env.launcherPath).absolutePath() + QStringLiteral("/IconRegistrar");
    env.portable = IsPortableDrive();
    env.runProgram = RunHelperProgramHere;
    env.tracing = env.network->tracing;
    env.parallelDownloads = SettingsSchema::IntValue(settings, SettingsKeys::UpdatesParallelDownloads);
    env.delta = SettingsSchema::IntValue(settings, SettingsKeys::UpdatesDelta) != 0;
    env.shareFiles = SettingsSchema::IntValue(settings, SettingsKeys::UpdatesShareFiles) != 0;
    return env;
}

// Both callbacks given to m_ahead capture this object, so it must stay at its address while files
// are fetched ahead; the deleted copy operations keep to that.
TOrviUpdater::TOrviUpdater(TUpdaterHost& host, TUpdaterEnvironment environment)
    : m_host(host), m_env(std::move(environment)),
      m_ahead([this](size_t index, const QString& target) { return StartFileJob(index, target); },
              [this](const QString& text) { Trace(text); })
{
    // An environment built by hand may leave the two program starters empty. They are filled here,
    // so the sequences can call them without checking.
    if (!m_env.runProgram)
        m_env.runProgram = RunHelperProgramHere;
    // The log path is captured as a copy, so the function does not depend on m_env. A script that
    // is not waited for gets a wait of 0, else ScriptWaitMsecs, which is 10 seconds.
    if (!m_env.runScript) {
        const QString log = m_env.dataPath + ScriptLogName;
        m_env.runScript = [log](const QString& file, const QString& parameters, bool waitForIt) {
            return StartScriptProgram(file, parameters, log, waitForIt ? ScriptWaitMsecs : 0);
        };
    }
}

TOrviUpdater::~TOrviUpdater()
{
    // A job still running (the host went away mid-sequence) is stopped, not waited out.
    if (m_downloadThread)
        m_downloadThread->TerminateDownload();
    // Stopped while the other members still exist, because its callbacks reach into this object.
    m_ahead.stop();
}

void TOrviUpdater::setInstallPackage(bool isInstall, TOrviInstallPackage* package)
{
    m_isInstall = isInstall;
    m_installPackage = package;
}

TOrviUpdater::Progress TOrviUpdater::progress() const
{
    // `received` covers the current job alone and is 0 between jobs. What is fetched ahead stays a
    // separate figure, so it never counts towards the current file.
    Progress p;
    p.downloading = m_downloadThread != nullptr;
    p.received = m_downloadThread ? m_downloadThread->GetDownloadedSize() : 0;
    p.currentSize = m_currentFileSize;
    p.totalDone = m_totalDownloaded;
    p.totalSize = m_totalFilesSize;
    p.receivedAhead = m_ahead.received();
    return p;
}

void TOrviUpdater::Log(const QString& line)
{
    // Names come from the catalogue: none may start a line of its own or reach a terminal raw.
    const QString safe = WithoutControls(line);
    // The kept log and the shown one get the same text, so a later " OK" lands on the same line in
    // both.
    m_log << safe;
    m_host.LogLine(safe);
}

void TOrviUpdater::AppendOk()
{
    // last() needs an element: on an empty log the " OK" gets a line of its own.
    if (m_log.isEmpty())
        m_log << QString();
    m_log.last() += QStringLiteral(" OK");
    m_host.LogAppendOk();
}

void TOrviUpdater::ReportError(Kind kind, const QString& message, const QString& details)
{
    Log(QStringLiteral("ОШИБКА: ") + message);
    const TInstallOutcome error{kind, message, details};
    // Strictly greater, so of two equal weights the earlier stays. After a Download error (1) a
    // Verification error (3) takes over; a second Verification or a Storage error (2) then changes
    // nothing.
    if (Weight(kind) > Weight(m_outcome.kind))
        m_outcome = error;
    // Comes last because it returns only once the user has seen the error; by then log and outcome
    // are already up to date.
    m_host.ShowError(error);
}

void TOrviUpdater::ReportCancelled()
{
    ReportError(Kind::Cancelled, Cancelled);
}

bool TOrviUpdater::WaitFor(TDownloadThread& job, bool abortOnCancel, const std::function<void()>& eachTurn)
{
    // Remembers that an earlier turn saw the cancel. The abort is repeated on every turn, but
    // FileEnds and the error go out only on the first, since this is set at the end of that turn.
    bool cancelled = false;
    WaitForJob(job, [&] {
        m_host.ProcessEvents();
        // After a cancel the caller's own work per turn is no longer done, even if the job takes a
        // while to end.
        if (eachTurn && !m_installCancelled)
            eachTurn();
        if (m_installCancelled && abortOnCancel) {
            // Asked again on every turn: a job that has not begun its transfer yet ignores it.
            job.TerminateDownload();
            if (!cancelled) {
                m_host.ProgressEvent(TDownloadProgress::FileEnds);
                ReportCancelled();
            }
        }
        cancelled = cancelled || m_installCancelled;
    });
    // With `abortOnCancel` false nothing has been reported here: the caller must report the cancel
    // itself, as CheckConnection does.
    return cancelled || m_installCancelled;
}

void TOrviUpdater::KeepResponsive()
{
    // A host's turn may sleep a little: taken only as often as the window refreshes.
    if (m_lastTurn.isValid() && m_lastTurn.elapsed() < 100)
        return;
    m_host.ProcessEvents();
    // Restarted after the host's turn, so the time the turn took does not count towards the 100
    // ms. The first call finds the timer invalid and always takes a turn.
    m_lastTurn.start();
}

bool TOrviUpdater::Outcome(bool started, Kind kind, const QString& error, const QString& details)
{
    if (started)
        AppendOk();
    else
        ReportError(kind, error, details);
    return started;
}

bool TOrviUpdater::HelperOutcome(const THelperRun& run, const QString& error)
{
    // The program's path heads the details, so a failure that brought no error lines still says
    // what was run.
    QStringList details{QStringLiteral("Программа: ") + m_env.iconRegistrar};
    details += run.errors;
    return Outcome(run.ok, Kind::Registration, error, details.join(u'\n'));
}

bool TOrviUpdater::RunScript(const TOrviFile* script, bool waitForIt)
{
    const QString path = script->getFullLocalPath();
    // A downloaded file has no execute bit; the script's digest has matched the catalogue.
    if (!MakeExecutable(path))
        return false;
    QFile file(path);
    // Stays false when the file cannot be read, which sends the script to /bin/sh.
    bool shebang = false;
    if (file.open(QIODevice::ReadOnly))
        shebang = file.read(2) == "#!";
    const QString parameter = Quoted(m_env.dataPath);
    // A script with a "#!" line names its interpreter and can be started directly. Another is
    // handed to the shell as its first parameter: for /d/a b.sh the parameters are "/d/a b.sh"
    // followed by the quoted data folder.
    if (shebang)
        return m_env.runScript(path, parameter, waitForIt);
    return m_env.runScript(QStringLiteral("/bin/sh"), Quoted(path) + QLatin1Char(' ') + parameter, waitForIt);
}

// A version that is not installed or has no start file passes. The tests run in this order because
// the path may be read only once a start file is known to exist. `install` only picks the wording
// of the message.
bool TOrviUpdater::RefuseRunningVersion(const TOrviAppVersion* version, bool install)
{
    // A library in use is never replaced or deleted under the application that runs it. One
    // whose application has ended may still be mapped here; unlinking a mapped file is safe.
    if (!version->isInstalled() || !version->getStartFile() ||
        !IsLibraryInUse(version->getStartFile()->getFullLocalPath()))
        return false;
    ReportError(Kind::Refused,
                QStringLiteral("Версия ") + version->getVersion() +
                    (install ? QStringLiteral(" запущена; закройте приложение и повторите установку")
                             : QStringLiteral(" запущена; закройте приложение и повторите удаление")),
                QStringLiteral("Библиотека: ") + version->getStartFile()->getFullLocalPath());
    return true;
}

bool TOrviUpdater::RefuseLinksOnTheWay()
{
    // Needs a package with at least one version, because the message names the first; RunInstall
    // checks that before its first call.
    const QString link = TStaging(m_installPackage).linkOnTheWay();
    if (link.isEmpty())
        return false;
    ReportError(Kind::Refused,
                QStringLiteral("Не удалось установить версию ") +
                    m_installPackage->getVersions().front()->getVersion(),
                QStringLiteral("Путь в папке приложений ведёт через символическую ссылку: ") + link);
    return true;
}

TOrviUpdater::State TOrviUpdater::CheckConnection()
{
    Log(QStringLiteral("Проверка соединения..."));
    // A mirror may be reachable where the main address is not (a folder on this machine).
    m_connectResult = false;
    // The main address is asked first, and the first source that answers ends the loop: with the
    // main address down and the first mirror up, a second mirror is never asked.
    for (const QString& address : QStringList{m_env.serverAddress} + m_env.mirrors) {
        auto check = NewJob(TDownloadThread::do_check_connection);
        check->SetURL(address);
        check->start();
        // The check is not interrupted; a cancel only discards its result.
        WaitFor(*check, false);
        m_connectResult = check->ThreadResult;
        if (m_connectResult || m_installCancelled)
            break;
    }
    // Reset before any return, because RollBack reads it to decide whether files have to be
    // removed.
    m_filesSuccess = 0;
    // Looked at before the connection result, so a cancel during a failing check is reported as a
    // cancel and not as a missing network.
    if (m_installCancelled) {
        ReportCancelled();
        return State::RollBack;
    }
    if (!m_connectResult) {
        ReportError(Kind::NoNetwork, QStringLiteral("Нет доступа в Интернет"));
        return State::Over;
    }
    Log(QStringLiteral("Соединение установлено"));
    Log(QString());
    m_host.ProcessEvents();
    return State::Running;
}

TOrviUpdater::State TOrviUpdater::CountPackage()
{
    // Summed in 64 bits, so that a total beyond the 32-bit limit shows up below instead of
    // wrapping. A sum of 2147483647 bytes still passes; one byte more is refused.
    qint64 total = 0;
    for (const TOrviFile* f : m_installPackage->getFiles())
        total += f->getSize();
    // The total shown is what will travel: none until that is known.
    m_totalFilesSize = 0;
    m_wholeSize = total;
    m_fetched = 0;
    m_totalDownloaded = 0;
    if (total > std::numeric_limits<qint32>::max()) {
        // The catalogue's sizes are 32-bit; a larger package cannot be counted right.
        ReportError(Kind::TooLarge, QStringLiteral("Размер пакета превышает 2 ГБ"),
                    QStringLiteral("Размер: %1 байт").arg(total));
        return State::RollBack;
    }
    // Must come before FilesBegin: it sets the total that the host reads when the size figures
    // appear.
    PlanFiles();
    m_host.ProgressEvent(TDownloadProgress::FilesBegin);
    return State::Running;
}

void TOrviUpdater::PlanFiles()
{
    const TOrviVersionMgr* catalogue = m_installPackage->getApp()->getParentMgr();
    // The remembered digests are read only where they may save a transfer.
    TTransferPlan plan = PlanTransfers(*m_installPackage, m_env.delta, m_env.shareFiles,
                                       m_env.delta ? RememberedDigests(catalogue) : TDigestCache(),
                                       [this] { KeepResponsive(); });
    // The plans are in the order of the package's files; DownloadFiles uses one index for both.
    m_plans = std::move(plan.files);
    // Names linked under an earlier plan must not reach MoveIntoPlace, which passes all of them to
    // the staging.
    m_linked.clear();
    m_totalFilesSize = plan.travel;
}

TOrviUpdater::State TOrviUpdater::DownloadFiles()
{
    const std::vector<TOrviFile*>& files = m_installPackage->getFiles();
    m_sources = TSourceSet(m_env.serverAddress, m_env.mirrors);
    // Gets the address of m_plans, not a copy, so PlanFiles must have run before.
    m_ahead.begin(m_installPackage, &m_plans, m_env.parallelDownloads, m_env.serverAddress);
    for (size_t index = 0; index < files.size(); ++index) {
        m_currentFileSize = m_plans[index].travel;
        const FileStep step = DownloadFile(index);
        // A file that merely Failed does not end the loop, so the errors of the later files are
        // reported in the same run.
        if (step == FileStep::Cancelled || step == FileStep::StopLoop)
            break;
    }
    // Whatever was fetched ahead of a file that stopped the sequence is never moved into place.
    m_ahead.stop();
    m_sources.abandon();
    TraceSources();
    m_currentFileSize = 0;
    m_host.ProgressEvent(TDownloadProgress::FilesEnd);
    // Success is judged by the count: with five files and one Failed, the loop reaches the end
    // with 4 done, and 4 against 5 means a rollback.
    const bool complete = !m_installCancelled && m_filesSuccess == int(m_installPackage->getFiles().size());
    return complete ? State::Running : State::RollBack;
}

TOrviUpdater::State TOrviUpdater::MoveIntoPlace()
{
    // Checked again right before the move: the folder may have changed during the downloads.
    if (RefuseLinksOnTheWay())
        return State::RollBack;
    TOrviAppVersion* version = m_installPackage->getVersions().front();
    const bool makeDefault = m_host.Choices().versionDefaultChecked;
    TStaging staging(m_installPackage);
    // Collects the new names of all linked files for the staging; as a set, it holds a repeated
    // name once.
    QSet<QString> linked;
    for (const TLinkedFile& file : m_linked)
        linked.unite(QSet<QString>(file.names.cbegin(), file.names.cend()));
    staging.setLinked(std::move(linked));
    const TStaging::MoveResult moved = staging.moveIntoPlace(
        [&](QString& failure) {
            // Whatever ends this run after the move, the next one finds the version in the journal.
            QString journalError;
            if (WriteInstallJournal(m_env.dataPath, version, makeDefault, &journalError))
                return true;
            failure = QStringLiteral("Не удалось записать журнал установки ") + journalError;
            return false;
        },
        [this](const QString& text) { Trace(text); }, m_env.shareFiles);
    // Kept even when the move failed, because RollBack decides by it whether installed files have
    // to be deleted or only the staging folder.
    m_moved = moved.moved;
    if (moved.ok)
        return State::Running;
    ReportError(Kind::Storage, QStringLiteral("Не удалось установить версию ") + version->getVersion(),
                moved.failure);
    return State::RollBack;
}

void TOrviUpdater::RegisterAndRunScript(const TUpdaterChoices& choices, QString& argumentText)
{
    TOrviApp* app = m_installPackage->getApp();
    TOrviAppVersion* version = m_installPackage->getVersions().front();
    Log(QStringLiteral("Загрузка файлов завершена."));
    Log(QString());
    // Starts as true, so a package that needs neither registration nor an icon counts as
    // registered.
    m_registerResult = true;
    if (!app->getFileExtension().isEmpty() && choices.menuIconShown) {
        Log(QStringLiteral("Регистрация компонентов..."));
        // The text also serves as a marker: RollBack undoes the registration or the icon only when
        // it is not empty, that is, when the helper was at least tried.
        argumentText = BuildRegistrationArgs(true, app, choices.menuIconChecked, choices.desktopIconChecked,
                                             m_env.dataPath, m_env.launcherPath);
        m_registerResult = HelperOutcome(m_env.runProgram(m_env.iconRegistrar, argumentText, true),
                                         QStringLiteral("Регистрация компонентов не произведена"));
    }
    if (choices.shortcutIconShown && choices.shortcutIconChecked) {
        Log(QStringLiteral("Создание иконки..."));
        argumentText = BuildIconArgs(true, app, m_env.dataPath, m_env.launcherPath);
        // Run without elevation: the default runner then waits at most HelperWaitMsecs, 30
        // seconds, and no password prompt is involved.
        m_registerResult = HelperOutcome(m_env.runProgram(m_env.iconRegistrar, argumentText, false),
                                         QStringLiteral("Иконка не создана"));
    }
    // No script after a failed registration.
    if (const TOrviFile* script = m_registerResult ? version->getInstallScript() : nullptr) {
        Log(QStringLiteral("Выполнение скрипта установки..."));
        // The script is not waited for, so " OK" means that it was started, not that it ended
        // well.
        m_scriptResult = Outcome(RunScript(script, false), Kind::Script, QStringLiteral("Скрипт не выполнен"),
                                 QStringLiteral("Скрипт: ") + script->getFullLocalPath());
    } else {
        // No script to run is no failure. After a failed registration, m_registerResult alone
        // carries the failure to RunInstall.
        m_scriptResult = true;
    }
    if (m_registerResult && m_scriptResult) {
        Log(QStringLiteral("Установка успешно завершена"));
        if (choices.versionDefaultChecked)
            app->setStartVersion(version);
    }
}

void TOrviUpdater::RunInstall()
{
    // The host's event turns may lead back here during a run; m_running makes such a call return
    // at once. Finish is not reached on this path, so the host hears nothing.
    if (!m_installPackage || m_installPackage->getVersions().empty() || m_running)
        return;
    m_running = true;
    m_installCancelled = false;
    // Nothing has been touched yet, so a refusal needs no rollback, but it still gets its log
    // block and the Finished call.
    if (RefuseRunningVersion(m_installPackage->getVersions().front(), true) || RefuseLinksOnTheWay()) {
        Finish();
        return;
    }
    const TUpdaterChoices choices = m_host.Choices();
    QString argumentText;
    State state = CheckConnection();
    if (state == State::Running)
        state = CountPackage();
    if (state == State::Running)
        state = DownloadFiles();
    if (state == State::Running)
        state = MoveIntoPlace();
    if (state == State::Running)
        RegisterAndRunScript(choices, argumentText);
    // A run can fail with the state still Running: when the script does not start, m_scriptResult
    // is false and the files already moved are rolled back. Both results are also false when
    // registration was never reached.
    const bool failed = state == State::RollBack || !m_registerResult || !m_scriptResult;
    if (state == State::Running && !failed)
        RecordLinkedNames();
    // A cancel during a check that found no connection also gives RollBack, but then nothing was
    // fetched; m_connectResult keeps that case out.
    if (state != State::Over && m_connectResult && failed)
        RollBack(argumentText, choices);
    Finish();
}

void TOrviUpdater::Trace(const QString& text) const
{
    if (m_env.tracing)
        WriteTraceLine(text);
}

void TOrviUpdater::RollBack(const QString& argumentText, const TUpdaterChoices& choices)
{
    TOrviApp* app = m_installPackage->getApp();
    const TStaging staging(m_installPackage);
    // A user who cancels may well start again: nothing of the version is in place yet, and
    // what was fetched is kept for that run (old staging is pruned after a week).
    const auto removeStaging = [&] {
        // Both conditions count: once the version has been moved, a cancel no longer keeps the
        // staging folder.
        if (m_installCancelled && !m_moved)
            Trace(QStringLiteral("INSTALL - cancelled; what was fetched stays in ") + staging.root());
        else
            staging.remove();
    };
    Log(QString());
    Log(QStringLiteral("Откатываем изменения"));
    if (m_filesSuccess > 0) {
        Log(QStringLiteral("Удаляем файлы..."));
        // Before the move only the staging folder holds anything of this run: an installed
        // copy of the same version stays as it was.
        if (m_moved) {
            // The upper limit for removing emptied folders. With /d/Lib here and a file
            // /d/Lib/a/b/x, the loop removes a/b, then a, and stops at /d/Lib, which does not
            // begin with "/d/Lib/". A folder that still holds something makes rmdir fail, which
            // ends the climb too.
            const QString lib = QFileInfo(staging.root()).path();
            for (const TOrviFile* file : m_installPackage->getFiles()) {
                file->killLocalFile();
                // Folders the version brought go too when nothing else is in them.
                for (QString folder = QFileInfo(file->getFullLocalPath()).path();
                     folder.startsWith(lib + u'/') && QDir().rmdir(folder);
                     folder = QFileInfo(folder).path()) {
                }
            }
            // Done after the files are deleted, so a run that ends halfway through still leaves
            // the version in the journal.
            ForgetInstallJournalEntry(m_env.dataPath, m_installPackage->getVersions().front());
        }
        removeStaging();
        AppendOk();
    } else {
        removeStaging();
    }
    if (choices.shortcutIconShown && !argumentText.isEmpty()) {
        Log(QStringLiteral("Удаление иконки..."));
        // The helper's result does not steer the rollback: the remaining steps follow whatever it
        // returns.
        m_env.runProgram(m_env.iconRegistrar, BuildIconArgs(false, app, m_env.dataPath, m_env.launcherPath),
                         false);
        AppendOk();
    }
    if (choices.menuIconShown && !argumentText.isEmpty()) {
        Log(QStringLiteral("Отмена регистрации компонентов..."));
        // Elevated like the registration it takes back, so the user may be asked for the password
        // again.
        m_env.runProgram(m_env.iconRegistrar,
                         BuildRegistrationArgs(false, app, false, false, m_env.dataPath, m_env.launcherPath),
                         true);
        AppendOk();
    }
    Log(QString());
    Log(QStringLiteral("Установка отменена"));
}

void TOrviUpdater::Finish()
{
    // The log is written before the host is told, since a window may close on Finished.
    QString error;
    // Shown, but not the sequence's outcome: what it did stands.
    if (!WriteInstallLog(m_installPackage->getApp(), m_installPackage->getVersions(), &error))
        m_host.ShowError({Kind::Storage, QStringLiteral("Не удалось записать журнал установки"), error});
    // isRunning() is still true during this call, so a RunInstall started from inside it returns
    // without doing anything.
    m_host.Finished(m_installCancelled);
    // Says that the sequence has ended, not that it succeeded; outcome() tells how it went.
    m_installCompleted = true;
    m_running = false;
}

bool TOrviUpdater::WriteInstallLog(const TOrviApp* app, const std::vector<TOrviAppVersion*>& versions,
                                   QString* error)
{
    QStringList versionTexts;
    for (const TOrviAppVersion* v : versions)
        versionTexts << v->getVersion();
    // A null `app` gives an empty name. For an install of Foo 1.2 the head reads "*** START
    // INSTALL LOG [APP: Foo, VER(s): 1.2] ***", and the lines logged so far follow it.
    const QStringList lines =
        InstallLogBlock(m_isInstall, app ? app->getDisplayName() : QString(), versionTexts, m_log);
    return AppendInstallLog(m_env.dataPath, lines, error);
}
