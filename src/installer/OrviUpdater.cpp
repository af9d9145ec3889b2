#include "installer/OrviUpdater.h"

#include "catalogue/FileDigest.h"
#include "catalogue/InstallJournal.h"
#include "catalogue/OrviVersionMgr.h"
#include "core/DebugUnit.h"
#include "core/FileVersion.h"
#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "core/SettingsSchema.h"
#include "core/TextUtils.h"
#include "installer/DeltaPatch.h"
#include "installer/InstallLog.h"
#include "installer/RegistrationArgs.h"
#include "net/JobWait.h"
#include "net/RequestStamp.h"
#include "platform/DataPath.h"
#include "platform/FileSystem.h"
#include "platform/ProgramRunner.h"
#include "platform/SharedLibrary.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <limits>

namespace {

using Kind = TInstallOutcome::Kind;

const QString Cancelled = QStringLiteral("Установка прервана пользователем");

QString Quoted(const QString& text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// Which error speaks for the whole sequence: the weightier one, else the first.
int Weight(Kind kind)
{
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

THelperRun RunHelperProgram(const ProgramRunner& runner, const QString& file, const QString& parameters,
                            bool elevate)
{
    const TProgramResult result =
        runner.runAndWait(file, parameters, elevate, elevate ? -1 : HelperWaitMsecs);
    THelperRun run(result.started && result.status == 0);
    if (run.ok)
        return run;
    for (const QString& line : QString::fromUtf8(result.output).split(u'\n')) {
        if (line.startsWith(QLatin1String("ERROR")))
            run.errors << line.trimmed();
    }
    if (!run.errors.isEmpty())
        return run;
    if (!result.started)
        run.errors << QStringLiteral("Программа не запущена");
    else if (result.refused)
        run.errors << QStringLiteral("Права администратора не получены");
    else if (result.timedOut)
        run.errors << QStringLiteral("Программа не завершилась за %1 с").arg(HelperWaitMsecs / 1000);
    else if (result.status < 0)
        run.errors << QStringLiteral("Программа завершена сигналом");
    else
        run.errors << QStringLiteral("Программа завершилась с кодом %1").arg(result.status);
    return run;
}

namespace {
// The real start of a helper program, for this run's environment.
THelperRun RunHelperProgramHere(const QString& file, const QString& parameters, bool elevate)
{
    return RunHelperProgram(ProgramRunner(), file, parameters, elevate);
}
} // namespace

TUpdaterEnvironment TUpdaterEnvironment::ForThisRun(const TNetworkSettings& network)
{
    TUpdaterEnvironment env;
    env.serverAddress = network.serverAddress;
    env.dataPath = GetDataPath(false);
    env.launcherPath = OwnExecutablePath();
    env.iconRegistrar = QFileInfo(env.launcherPath).absolutePath() + QStringLiteral("/IconRegistrar");
    env.portable = IsPortableDrive();
    env.runProgram = RunHelperProgramHere;
    env.tracing = network.tracing;
    // The administrator's policy counts whether or not the user has a file of their own.
    TKelSettings settings;
    SettingsSchema::OpenGlobalSettings(settings, env.dataPath);
    const int parallel =
        settings.GetIntParameter(SettingsKeys::UpdatesParallelDownloads, env.parallelDownloads);
    // A value the settings check refuses keeps the default.
    if (parallel >= MinParallelDownloads && parallel <= MaxParallelDownloads)
        env.parallelDownloads = parallel;
    env.delta = settings.GetIntParameter(SettingsKeys::UpdatesDelta, 1) != 0;
    return env;
}

TOrviUpdater::TOrviUpdater(TUpdaterHost& host, TUpdaterEnvironment environment)
    : m_host(host), m_env(std::move(environment))
{
    if (!m_env.runProgram)
        m_env.runProgram = RunHelperProgramHere;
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
    StopFetchingAhead();
}

void TOrviUpdater::setInstallPackage(bool isInstall, TOrviInstallPackage* package)
{
    m_isInstall = isInstall;
    m_installPackage = package;
}

TOrviUpdater::Progress TOrviUpdater::progress() const
{
    Progress p;
    p.downloading = m_downloadThread != nullptr;
    p.received = m_downloadThread ? m_downloadThread->GetDownloadedSize() : 0;
    p.currentSize = m_currentFileSize;
    p.totalDone = m_totalDownloaded;
    p.totalSize = m_totalFilesSize;
    for (const auto& [index, ahead] : m_ahead)
        p.receivedAhead += ahead.job->GetDownloadedSize();
    return p;
}

void TOrviUpdater::Log(const QString& line)
{
    // Names come from the catalogue: none may start a line of its own or reach a terminal raw.
    const QString safe = WithoutControls(line);
    m_log << safe;
    m_host.LogLine(safe);
}

void TOrviUpdater::AppendOk()
{
    if (m_log.isEmpty())
        m_log << QString();
    m_log.last() += QStringLiteral(" OK");
    m_host.LogAppendOk();
}

void TOrviUpdater::ReportError(Kind kind, const QString& message, const QString& details)
{
    Log(QStringLiteral("ОШИБКА: ") + message);
    const TInstallOutcome error{kind, message, details};
    if (Weight(kind) > Weight(m_outcome.kind))
        m_outcome = error;
    m_host.ShowError(error);
}

bool TOrviUpdater::WaitFor(TDownloadThread& job, bool abortOnCancel, const std::function<void()>& eachTurn)
{
    bool cancelled = false;
    WaitForJob(job, [&] {
        m_host.ProcessEvents();
        if (eachTurn && !m_installCancelled)
            eachTurn();
        if (m_installCancelled && abortOnCancel) {
            // Asked again on every turn: a job that has not begun its transfer yet ignores it.
            job.TerminateDownload();
            if (!cancelled) {
                m_host.ProgressEvent(TDownloadProgress::FileEnds);
                ReportError(Kind::Cancelled, Cancelled);
            }
        }
        cancelled = cancelled || m_installCancelled;
    });
    return cancelled || m_installCancelled;
}

QString TOrviUpdater::FileUrl(const TOrviFile* file) const
{
    QString remote = file->getFullRemotePath();
    remote.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return m_env.serverAddress + QStringLiteral("apps/") + remote + QStringLiteral("?bla=") + RequestStamp();
}

bool TOrviUpdater::ReuseStaged(size_t index, const QString& staged)
{
    const TOrviFile* file = m_installPackage->getFiles()[index];
    const qint64 size = file->getSize();
    if (size <= 0 || !QFileInfo(staged).isFile() || QFileInfo(staged).size() != size ||
        GetFileMD5(staged).compare(file->getHash(), Qt::CaseInsensitive) != 0 ||
        (!file->getSha256().isEmpty() &&
         GetFileSHA256(staged).compare(file->getSha256(), Qt::CaseInsensitive) != 0))
        return false;
    Trace(QStringLiteral("INSTALL - reused the staged file ") + staged);
    m_totalDownloaded += m_plans[index].travel;
    m_host.ProgressEvent(TDownloadProgress::Changed);
    return true;
}

QString TOrviUpdater::JobTarget(size_t index) const
{
    const TOrviFile* file = m_installPackage->getFiles()[index];
    const TStaging staging(m_installPackage);
    const FilePlan& plan = m_plans[index];
    return plan.kind == FilePlan::Source::Patch ? staging.patchPath(file, plan.patch.from)
                                                : staging.partialPath(file);
}

std::unique_ptr<TDownloadThread> TOrviUpdater::StartFileJob(size_t index, const QString& partial)
{
    const TOrviFile* file = m_installPackage->getFiles()[index];
    const FilePlan& plan = m_plans[index];
    const bool patch = plan.kind == FilePlan::Source::Patch;
    auto job = std::make_unique<TDownloadThread>(TDownloadThread::do_get_inet_file);
    if (patch) {
        const TOrviApp* app = m_installPackage->getApp();
        QString path = app->getRemoteDir() + u'/' + m_installPackage->getVersions().front()->getVersion() +
                       u'/' + plan.patch.from + u'/' + file->getName() + QStringLiteral(".zst");
        path.replace(QLatin1Char('\\'), QLatin1Char('/'));
        job->SetURL(m_env.serverAddress + QStringLiteral("patches/") + path + QStringLiteral("?bla=") +
                    RequestStamp());
        // A server without this patch has no reason to have it a moment later.
        job->SetGiveUpWhenNotFound(true);
    } else {
        job->SetURL(FileUrl(file));
    }
    TDownloadLimits limits = m_env.limits;
    const qint64 size = patch ? plan.patch.size : file->getSize();
    if (size == 0)
        limits.maxFileSize = 0; // an empty file: a single byte is already too much
    job->SetLimits(limits);
    job->SetMaxFileSize(size);
    // The catalogue's size tells a transfer cut short from a whole file.
    job->SetExpectedFileSize(size);
    // A part left by an earlier, broken run is continued; a foreign one fails the digest.
    job->SetTargetFile(partial);
    // Every staged file is synced before the version moves into place.
    job->SetSyncTargetFile(false);
    job->start();
    return job;
}

void TOrviUpdater::FetchAhead(size_t current)
{
    const std::vector<TOrviFile*>& files = m_installPackage->getFiles();
    const size_t limit =
        size_t(std::clamp(m_env.parallelDownloads, MinParallelDownloads, MaxParallelDownloads));
    // A finished transfer makes room for the next one at once; files that arrived ahead wait in
    // staging for the sequence, a few rounds of transfers at most.
    const size_t waitingAtMost = 4 * limit;
    size_t running = 1;
    for (const auto& [index, ahead] : m_ahead)
        running += ahead.job->Threading ? 1 : 0;
    if (running >= limit || m_ahead.size() >= waitingAtMost || m_aheadScanned >= files.size())
        return;
    const TStaging staging(m_installPackage);
    // Two entries of the catalogue may name the same file: one job at a time writes a part.
    QStringList busy{JobTarget(current)};
    for (const auto& [index, ahead] : m_ahead)
        busy << ahead.partial;
    for (size_t next = std::max(current + 1, m_aheadScanned);
         next < files.size() && running < limit && m_ahead.size() < waitingAtMost; ++next) {
        m_aheadScanned = next + 1;
        // Whatever the sequence will refuse or reuse, it handles itself when it gets there.
        const TOrviFile* file = files[next];
        const QString staged = staging.stagedPath(file);
        const QString partial = JobTarget(next);
        if (m_plans[next].kind == FilePlan::Source::Installed || file->getFullLocalPath().isEmpty() ||
            file->getSize() < 0 || staged.isEmpty() || partial.isEmpty() || QFileInfo(staged).isFile() ||
            busy.contains(partial) || !QDir().mkpath(QFileInfo(staged).absolutePath()) ||
            !QDir().mkpath(QFileInfo(partial).absolutePath()))
            continue;
        if (QFileInfo::exists(partial))
            Trace(QStringLiteral("INSTALL - continuing the staged part ") + partial);
        busy << partial;
        m_ahead[next] = {StartFileJob(next, partial), partial};
        ++running;
    }
}

void TOrviUpdater::StopFetchingAhead()
{
    // A job that has not begun its transfer yet ignores the abort: asked again until it ends.
    for (;;) {
        bool running = false;
        for (auto& [index, ahead] : m_ahead) {
            if (ahead.job->Threading) {
                ahead.job->TerminateDownload();
                running = true;
            }
        }
        if (!running)
            break;
        QThread::msleep(2);
    }
    // What they left in staging stays for the rollback (or a later run) to deal with.
    m_ahead.clear();
}

TOrviUpdater::FileStep TOrviUpdater::DownloadFile(size_t index)
{
    const TOrviFile* file = m_installPackage->getFiles()[index];
    const QString local = file->getFullLocalPath();
    const qint64 size = file->getSize();
    if (local.isEmpty()) {
        ReportError(Kind::Download, QStringLiteral("Недопустимое имя файла: ") + file->getName());
        return FileStep::StopLoop;
    }
    if (size < 0) {
        ReportError(Kind::Download, QStringLiteral("Неверный размер файла в каталоге: ") + file->getName());
        return FileStep::StopLoop;
    }
    // Files wait in the staging folder until the whole version is there; only then does it
    // move into place, so a crash never leaves a half-filled version folder.
    const TStaging staging(m_installPackage);
    const QString staged = staging.stagedPath(file);
    const QString partial = staging.partialPath(file);
    for (const QString& folder : {QFileInfo(staged).absolutePath(), QFileInfo(partial).absolutePath()}) {
        if (staged.isEmpty() || partial.isEmpty() || !QDir().mkpath(folder)) {
            ReportError(Kind::Storage, QStringLiteral("Не удалось сохранить файл ") + local,
                        QStringLiteral("Не удалось создать папку ") + folder);
            return FileStep::StopLoop;
        }
    }
    Log(QStringLiteral("Загружаем [%1]").arg(m_filesSuccess + 1) + file->getName() + QStringLiteral("..."));
    // Copies and patches wait for no job: a cancel meanwhile is taken here.
    if (m_installCancelled) {
        StopFetchingAhead();
        ReportError(Kind::Cancelled, Cancelled);
        return FileStep::Cancelled;
    }
    // The job that fetched this file ahead, if any: it may well be done already.
    std::unique_ptr<TDownloadThread> ahead;
    if (const auto it = m_ahead.find(index); it != m_ahead.end()) {
        ahead = std::move(it->second.job);
        m_ahead.erase(it);
    }
    // A file an interrupted install already completed is not fetched again.
    if (!ahead && ReuseStaged(index, staged)) {
        AppendOk();
        ++m_filesSuccess;
        return FileStep::Good;
    }
    FilePlan& plan = m_plans[index];
    if (plan.kind == FilePlan::Source::Installed) {
        if (CopyInstalled(index, partial, staged)) {
            AppendOk();
            ++m_filesSuccess;
            return FileStep::Good;
        }
        FallBackToWhole(index, QStringLiteral("the installed copy changed"));
    }
    if (!ahead && QFileInfo::exists(JobTarget(index)))
        Trace(QStringLiteral("INSTALL - continuing the staged part ") + JobTarget(index));

    Received received;
    const auto cancelled = [&] {
        // What arrived stays in staging: the next install of this version continues it.
        StopFetchingAhead();
        return FileStep::Cancelled;
    };
    if (RunFileJob(index, std::move(ahead), received))
        return cancelled();
    if (plan.kind == FilePlan::Source::Patch) {
        const QString patchFile = JobTarget(index);
        const QString sha256 = QString::fromLatin1(received.sha256.toHex());
        QString why;
        if (!received.ok)
            why = QStringLiteral("the patch was not fetched: ") + received.outcome.TraceText();
        else if (received.size != plan.patch.size ||
                 sha256.compare(plan.patch.sha256, Qt::CaseInsensitive) != 0)
            why = QStringLiteral("the patch differs from the catalogue: %1 bytes, SHA-256 %2")
                      .arg(received.size)
                      .arg(sha256);
        else
            why = ApplyFetchedPatch(index, partial, staged);
        QFile::remove(patchFile);
        if (received.ok)
            m_fetched += received.size;
        m_totalDownloaded += plan.patch.size;
        m_host.ProgressEvent(TDownloadProgress::Changed);
        if (why.isEmpty()) {
            AppendOk();
            ++m_filesSuccess;
            return FileStep::Good;
        }
        FallBackToWhole(index, why);
        if (RunFileJob(index, nullptr, received))
            return cancelled();
    }
    return AcceptDownload(file, received, partial);
}

bool TOrviUpdater::RunFileJob(size_t index, std::unique_ptr<TDownloadThread> job, Received& received)
{
    m_host.ProgressEvent(TDownloadProgress::Changed);
    if (!job) {
        const QString target = JobTarget(index);
        QDir().mkpath(QFileInfo(target).absolutePath()); // a failure shows as the job's own
        job = StartFileJob(index, target);
    }
    m_downloadThread = std::move(job);
    TDownloadThread& running = *m_downloadThread;
    // With nothing on its way yet (the first file), the others wait for this file's first bytes:
    // its connection and handshake are made alone and the others reuse what it set up, and the
    // first file gets the room on the disk before the later ones.
    bool aheadStarted = false;
    const auto fetchAhead = [&] {
        if (!aheadStarted && (!m_ahead.empty() || !running.Threading || running.GetDownloadedSize() > 0))
            aheadStarted = true;
        if (aheadStarted)
            FetchAhead(index);
    };
    fetchAhead();
    m_host.ProgressEvent(TDownloadProgress::FileBegins);
    const bool cancelled = WaitFor(running, true, fetchAhead);
    if (!cancelled)
        fetchAhead();
    m_host.ProgressEvent(TDownloadProgress::FileEnds);
    received = {running.ThreadResult, running.Outcome, running.FileSize, running.FileDigest,
                running.FileSha256};
    m_downloadThread.reset();
    return cancelled;
}

void TOrviUpdater::KeepResponsive()
{
    // A host's turn may sleep a little: taken only as often as the window refreshes.
    if (m_lastTurn.isValid() && m_lastTurn.elapsed() < 100)
        return;
    m_host.ProcessEvents();
    m_lastTurn.start();
}

void TOrviUpdater::FallBackToWhole(size_t index, const QString& why)
{
    const TOrviFile* file = m_installPackage->getFiles()[index];
    FilePlan& plan = m_plans[index];
    Trace(QStringLiteral("INSTALL - ") + file->getName() + QStringLiteral(": ") + why +
          QStringLiteral("; the whole file is fetched"));
    plan = FilePlan{};
    plan.travel = file->getSize();
    // The total grows rather than the bar moving back.
    m_totalFilesSize += plan.travel;
    m_currentFileSize = plan.travel;
    m_host.ProgressEvent(TDownloadProgress::Changed);
}

bool TOrviUpdater::CopyInstalled(size_t index, const QString& partial, const QString& staged)
{
    const TOrviFile* file = m_installPackage->getFiles()[index];
    const FilePlan& plan = m_plans[index];
    const TSystemResult<TFileCopy> copy = CopyFileContents(plan.source, partial);
    // Whatever changed the source since it was verified may have changed what was copied.
    const std::optional<TFileStamp> now = FileStampOf(plan.source);
    const bool same = now && *now == plan.stamp;
    TSystemResult<void> renamed;
    if (!copy || !same || QFileInfo(partial).size() != file->getSize() ||
        !(renamed = RenameFile(partial, staged))) {
        const QString reason = !copy ? copy.error().message : !renamed ? renamed.error().message : QString();
        QFile::remove(partial);
        Trace(QStringLiteral("INSTALL - ") + file->getName() + QStringLiteral(" not copied from ") +
              plan.source + QStringLiteral(": ") + (same ? reason : QStringLiteral("changed on disk")));
        return false;
    }
    Trace(QStringLiteral("INSTALL - ") + file->getName() + QStringLiteral(" copied from the installed ") +
          plan.source +
          (*copy == TFileCopy::Cloned ? QStringLiteral(" (reflink)") : QStringLiteral(" (copy)")));
    m_host.ProgressEvent(TDownloadProgress::Changed);
    return true;
}

QString TOrviUpdater::ApplyFetchedPatch(size_t index, const QString& partial, const QString& staged)
{
    const TOrviFile* file = m_installPackage->getFiles()[index];
    const FilePlan& plan = m_plans[index];
    const std::optional<TFileStamp> now = FileStampOf(plan.source);
    if (!now || *now != plan.stamp)
        return QStringLiteral("the base ") + plan.source + QStringLiteral(" changed on disk");
    const TAppliedPatch result =
        ApplyPatchFile(plan.source, JobTarget(index), partial, file->getSize(), [this] { KeepResponsive(); });
    if (!result.ok)
        return QStringLiteral("the patch from ") + plan.patch.from + QStringLiteral(" is refused: ") +
               result.failure;
    const QString md5 = QString::fromLatin1(result.md5.toHex());
    const QString sha256 = QString::fromLatin1(result.sha256.toHex());
    if (md5.compare(file->getHash(), Qt::CaseInsensitive) != 0 ||
        sha256.compare(file->getSha256(), Qt::CaseInsensitive) != 0) {
        QFile::remove(partial);
        return QStringLiteral("the patched file differs from the catalogue: MD5 %1, SHA-256 %2")
            .arg(md5, sha256);
    }
    if (const TSystemResult<void> renamed = RenameFile(partial, staged); !renamed) {
        QFile::remove(partial);
        return QStringLiteral("the patched file was not staged: ") + renamed.error().message;
    }
    Trace(QStringLiteral("INSTALL - ") + file->getName() + QStringLiteral(" patched from version ") +
          plan.patch.from + QStringLiteral(" (%1 bytes fetched)").arg(plan.patch.size));
    return QString();
}

TOrviUpdater::FileStep TOrviUpdater::AcceptDownload(const TOrviFile* file, const Received& received,
                                                    const QString& partial)
{
    const QString local = file->getFullLocalPath();
    const qint64 size = file->getSize();
    const QString staged = TStaging(m_installPackage).stagedPath(file);
    const TDownloadOutcome& outcome = received.outcome;
    if (!received.ok) {
        QFile::remove(partial);
        if (outcome.kind() == TDownloadOutcome::Kind::TooLarge) {
            // Larger than the catalogue says: a size mismatch, like a shorter file.
            m_totalDownloaded += size;
            m_host.ProgressEvent(TDownloadProgress::Changed);
            ReportError(Kind::Verification, QStringLiteral("Несовпадение контрольной суммы"),
                        outcome.Details() + QStringLiteral("\nФайл: ") + local +
                            QStringLiteral("\nРазмер больше ожидаемого: %1").arg(size));
            return FileStep::StopLoop;
        }
        if (outcome.kind() == TDownloadOutcome::Kind::LocalStorage) {
            // Nothing more can be stored either: stop here and roll back.
            ReportError(Kind::Storage, QStringLiteral("Не удалось сохранить файл ") + local,
                        outcome.Details());
            return FileStep::StopLoop;
        }
        ReportError(Kind::Download, QStringLiteral("Не получилось загрузить файл"),
                    outcome.Details() + QStringLiteral("\nФайл: ") + local);
        return FileStep::Failed;
    }
    m_fetched += received.size;
    bool saved = false;
    QString saveError;
    if (received.size == size) {
        // An empty answer may leave no file behind at all.
        if (size == 0 && !QFileInfo::exists(partial))
            QFile(partial).open(QIODevice::WriteOnly);
        const TSystemResult<void> renamed = RenameFile(partial, staged);
        saved = renamed.ok();
        if (!renamed)
            saveError = renamed.error().message;
    }
    if (!saved)
        QFile::remove(partial);
    m_totalDownloaded += size;
    m_host.ProgressEvent(TDownloadProgress::Changed);
    if (!saveError.isEmpty()) {
        ReportError(Kind::Storage, QStringLiteral("Не удалось сохранить файл ") + local, saveError);
        return FileStep::StopLoop;
    }
    // The digest was taken on the way in; the file is not read a second time. An empty file
    // has the empty text for its MD5, as the catalogue gives it.
    const QString hex = received.size == 0 ? QString() : QString::fromLatin1(received.md5.toHex());
    const QString sha256Hex = QString::fromLatin1(received.sha256.toHex());
    // MD5 alone can be matched by a forged file; SHA-256 is checked too whenever it is given.
    const bool sha256Differs =
        !file->getSha256().isEmpty() && sha256Hex.compare(file->getSha256(), Qt::CaseInsensitive) != 0;
    if (!saved || hex.compare(file->getHash(), Qt::CaseInsensitive) != 0 || sha256Differs) {
        if (saved)
            QFile::remove(staged);
        QString details = outcome.Details() + QStringLiteral("\nФайл: ") + local;
        details += QStringLiteral("\nРазмер: %1, ожидался %2").arg(received.size).arg(size);
        details += QStringLiteral("\nMD5: %1, ожидался %2").arg(hex.toUpper(), file->getHash().toUpper());
        if (!file->getSha256().isEmpty())
            details +=
                QStringLiteral("\nSHA-256: %1, ожидался %2").arg(sha256Hex, file->getSha256().toLower());
        ReportError(Kind::Verification, QStringLiteral("Несовпадение контрольной суммы"), details);
        return FileStep::StopLoop;
    }
    AppendOk();
    ++m_filesSuccess;
    return FileStep::Good;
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
    bool shebang = false;
    if (file.open(QIODevice::ReadOnly))
        shebang = file.read(2) == "#!";
    const QString parameter = Quoted(m_env.dataPath);
    if (shebang)
        return m_env.runScript(path, parameter, waitForIt);
    return m_env.runScript(QStringLiteral("/bin/sh"), Quoted(path) + QLatin1Char(' ') + parameter, waitForIt);
}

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
    {
        auto check = std::make_unique<TDownloadThread>(TDownloadThread::do_check_connection);
        check->SetURL(m_env.serverAddress);
        check->start();
        // The check is not interrupted; a cancel only discards its result.
        WaitFor(*check, false);
        m_connectResult = check->ThreadResult;
    }
    m_filesSuccess = 0;
    if (m_installCancelled) {
        ReportError(Kind::Cancelled, Cancelled);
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
    PlanTransfers();
    m_host.ProgressEvent(TDownloadProgress::FilesBegin);
    return State::Running;
}

void TOrviUpdater::PlanTransfers()
{
    const std::vector<TOrviFile*>& files = m_installPackage->getFiles();
    m_plans.assign(files.size(), FilePlan{});
    for (size_t i = 0; i < files.size(); ++i)
        m_plans[i].travel = files[i]->getSize();
    const TOrviApp* app = m_installPackage->getApp();
    const TOrviVersionMgr* mgr = app->getParentMgr();
    if (m_env.delta && mgr && !mgr->getAppsPath().isEmpty()) {
        const QString lib = mgr->getAppsPath();
        const QString dataDir =
            mgr->getConfigPath().isEmpty() ? QString() : QFileInfo(mgr->getConfigPath()).absolutePath();
        const TDigestCache cache =
            dataDir.isEmpty() ? TDigestCache()
                              : TDigestCache::load(dataDir + u'/' + DigestCacheFileName, dataDir, lib);
        // Each installed file is verified once, on first need.
        QHash<QString, std::optional<TFileStamp>> verified;
        const auto intact = [&](const TOrviFile* f) -> std::optional<TFileStamp> {
            const QString path = f->getFullLocalPath();
            if (path.isEmpty())
                return std::nullopt;
            if (const auto it = verified.constFind(path); it != verified.cend())
                return it.value();
            std::optional<TFileStamp> result;
            KeepResponsive(); // a file may have to be read whole
            // Nothing is read or copied through a symbolic link, nor from outside the library.
            const std::optional<TFileStamp> stamp = FileStampOf(path);
            if (SymbolicLinkOnTheWay(lib, path).isEmpty() && stamp && stamp->size == f->getSize()) {
                const QString remembered = cache.lookup(path, *stamp);
                if (!remembered.isEmpty() && remembered.compare(f->getHash(), Qt::CaseInsensitive) == 0) {
                    result = stamp;
                } else if (GetFileMD5(path).compare(f->getHash(), Qt::CaseInsensitive) == 0 &&
                           (f->getSha256().isEmpty() ||
                            GetFileSHA256(path).compare(f->getSha256(), Qt::CaseInsensitive) == 0) &&
                           FileStampOf(path) == stamp) {
                    result = stamp;
                }
            }
            verified.insert(path, result);
            return result;
        };
        // Installed files by content: a copy of any of them is the file itself.
        const auto contentKey = [](const TOrviFile* f) {
            return QString::number(f->getSize()) + u':' + f->getHash().toUpper() + u':' +
                   f->getSha256().toLower();
        };
        QMultiHash<QString, const TOrviFile*> installed;
        const auto addInstalled = [&](const TOrviXMLBaseNode* node) {
            for (int i = 0; i < node->getFilesCount(); ++i) {
                const TOrviFile* f = node->getFile(i);
                if (f->getSize() > 0 && !f->getHash().isEmpty() && !f->getSha256().isEmpty() && f->exists())
                    installed.insert(contentKey(f), f);
            }
        };
        for (int a = 0; a < mgr->getAppsCount(false); ++a) {
            const TOrviApp* other = mgr->getApp(a, false);
            addInstalled(other);
            for (int v = 0; v < other->getVersionsCount(false); ++v)
                addInstalled(other->getVersion(v, false));
        }
        const TOrviAppVersion* version = m_installPackage->getVersions().front();
        for (size_t i = 0; i < files.size(); ++i) {
            const TOrviFile* file = files[i];
            FilePlan& plan = m_plans[i];
            // Only a file the catalogue pins down with both digests is taken from elsewhere.
            if (file->getSize() <= 0 || file->getHash().isEmpty() || file->getSha256().isEmpty())
                continue;
            for (const TOrviFile* candidate : installed.values(contentKey(file))) {
                // A reinstall fetches afresh: its own installed copy is what it replaces.
                if (candidate == file)
                    continue;
                if (const std::optional<TFileStamp> stamp = intact(candidate)) {
                    plan.kind = FilePlan::Source::Installed;
                    plan.source = candidate->getFullLocalPath();
                    plan.stamp = *stamp;
                    plan.travel = 0;
                    break;
                }
            }
            if (plan.kind != FilePlan::Source::Server || file->getParent() != version)
                continue;
            for (const TOrviPatch& patch : file->getPatches()) {
                const TOrviAppVersion* baseVersion = app->getVersion(patch.from, true);
                const TOrviFile* base =
                    baseVersion && baseVersion != version ? baseVersion->getFile(file->getName()) : nullptr;
                // A patch no smaller than the file saves nothing.
                if (!base || patch.size >= file->getSize())
                    continue;
                if (const std::optional<TFileStamp> stamp = intact(base)) {
                    plan.kind = FilePlan::Source::Patch;
                    plan.source = base->getFullLocalPath();
                    plan.stamp = *stamp;
                    plan.patch = patch;
                    plan.travel = patch.size;
                    break;
                }
            }
        }
    }
    qint64 total = 0;
    for (const FilePlan& plan : m_plans)
        total += plan.travel;
    m_totalFilesSize = total;
}

TOrviUpdater::State TOrviUpdater::DownloadFiles()
{
    const std::vector<TOrviFile*>& files = m_installPackage->getFiles();
    m_aheadScanned = 0;
    for (size_t index = 0; index < files.size(); ++index) {
        m_currentFileSize = m_plans[index].travel;
        const FileStep step = DownloadFile(index);
        if (step == FileStep::Cancelled || step == FileStep::StopLoop)
            break;
    }
    // Whatever was fetched ahead of a file that stopped the sequence is never moved into place.
    StopFetchingAhead();
    m_currentFileSize = 0;
    m_host.ProgressEvent(TDownloadProgress::FilesEnd);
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
    const TStaging::MoveResult moved =
        TStaging(m_installPackage)
            .moveIntoPlace(
                [&](QString& failure) {
                    // Whatever ends this run after the move, the next one finds the version in the journal.
                    QString journalError;
                    if (WriteInstallJournal(m_env.dataPath, version, makeDefault, &journalError))
                        return true;
                    failure = QStringLiteral("Не удалось записать журнал установки ") + journalError;
                    return false;
                },
                [this](const QString& text) { Trace(text); });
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
    m_registerResult = true;
    if (!app->getFileExtension().isEmpty() && choices.menuIconShown) {
        Log(QStringLiteral("Регистрация компонентов..."));
        argumentText = BuildRegistrationArgs(true, app, choices.menuIconChecked, choices.desktopIconChecked,
                                             m_env.dataPath, m_env.launcherPath);
        m_registerResult = HelperOutcome(m_env.runProgram(m_env.iconRegistrar, argumentText, true),
                                         QStringLiteral("Регистрация компонентов не произведена"));
    }
    if (choices.shortcutIconShown && choices.shortcutIconChecked) {
        Log(QStringLiteral("Создание иконки..."));
        argumentText = BuildIconArgs(true, app, m_env.dataPath, m_env.launcherPath);
        m_registerResult = HelperOutcome(m_env.runProgram(m_env.iconRegistrar, argumentText, false),
                                         QStringLiteral("Иконка не создана"));
    }
    if (!m_registerResult) {
        m_scriptResult = true;
    } else if (const TOrviFile* script = version->getInstallScript()) {
        Log(QStringLiteral("Выполнение скрипта установки..."));
        m_scriptResult = Outcome(RunScript(script, false), Kind::Script, QStringLiteral("Скрипт не выполнен"),
                                 QStringLiteral("Скрипт: ") + script->getFullLocalPath());
    } else {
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
    if (!m_installPackage || m_installPackage->getVersions().empty() || m_running)
        return;
    m_running = true;
    m_installCancelled = false;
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
    const bool failed = state == State::RollBack || !m_registerResult || !m_scriptResult;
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
            const QString lib = QFileInfo(staging.root()).path();
            for (const TOrviFile* file : m_installPackage->getFiles()) {
                file->killLocalFile();
                // Folders the version brought go too when nothing else is in them.
                for (QString folder = QFileInfo(file->getFullLocalPath()).path();
                     folder.startsWith(lib + u'/') && QDir().rmdir(folder);
                     folder = QFileInfo(folder).path()) {
                }
            }
            ForgetInstallJournalEntry(m_env.dataPath, m_installPackage->getVersions().front());
        }
        removeStaging();
        AppendOk();
    } else {
        removeStaging();
    }
    if (choices.shortcutIconShown && !argumentText.isEmpty()) {
        Log(QStringLiteral("Удаление иконки..."));
        m_env.runProgram(m_env.iconRegistrar, BuildIconArgs(false, app, m_env.dataPath, m_env.launcherPath),
                         false);
        AppendOk();
    }
    if (choices.menuIconShown && !argumentText.isEmpty()) {
        Log(QStringLiteral("Отмена регистрации компонентов..."));
        m_env.runProgram(m_env.iconRegistrar,
                         BuildRegistrationArgs(false, app, false, false, m_env.dataPath, m_env.launcherPath),
                         true);
        AppendOk();
    }
    Log(QString());
    Log(QStringLiteral("Установка отменена"));
}

void TOrviUpdater::RunUninstall()
{
    if (!m_installPackage || m_installPackage->getVersions().empty() || m_running)
        return;
    m_running = true;
    TOrviApp* app = m_installPackage->getApp();
    const std::vector<TOrviAppVersion*>& versions = m_installPackage->getVersions();
    for (const TOrviAppVersion* version : versions) {
        if (RefuseRunningVersion(version, false)) {
            Finish();
            return;
        }
    }

    Log(QStringLiteral("Выполнение скриптов удаления..."));
    for (const TOrviAppVersion* version : versions) {
        const TOrviFile* script = version->getUninstallScript();
        if (!script)
            continue;
        Log(QStringLiteral("Вер. ") + version->getVersion() +
            QStringLiteral(". Выполнение скрипта удаления..."));
        // Waited for (a while): the files it may still need go right after it.
        m_scriptResult = Outcome(RunScript(script, true), Kind::Script, QStringLiteral("Скрипт не выполнен"),
                                 QStringLiteral("Скрипт: ") + script->getFullLocalPath());
    }
    Log(QStringLiteral("Скрипты выполнены"));
    Log(QString());
    const bool wholeApp = app->getVersionsCount(true) == int(versions.size());
    if (!app->getFileExtension().isEmpty() && wholeApp) {
        Log(QStringLiteral("Отмена регистрации компонентов..."));
        m_registerResult =
            m_env
                .runProgram(
                    m_env.iconRegistrar,
                    BuildRegistrationArgs(false, app, false, false, m_env.dataPath, m_env.launcherPath), true)
                .ok;
        AppendOk();
    }
    if (m_env.portable && wholeApp) {
        Log(QStringLiteral("Удаление иконки..."));
        m_env.runProgram(m_env.iconRegistrar, BuildIconArgs(false, app, m_env.dataPath, m_env.launcherPath),
                         false);
        AppendOk();
    }
    const std::vector<TOrviFile*>& files = m_installPackage->getFiles();
    if (!files.empty()) {
        Log(QStringLiteral("Удаляем файлы..."));
        int number = 1;
        for (const TOrviFile* file : files) {
            Log(QStringLiteral("Удален [%1]").arg(number++) + file->getName());
            QString reason;
            if (!file->removeLocalFile(&reason))
                ReportError(Kind::Storage,
                            QStringLiteral("Не удалось удалить файл ") + file->getFullLocalPath(), reason);
        }
    }
    Log(QString());
    Log(QStringLiteral("Удаление успешно завершено"));
    Finish();
}

void TOrviUpdater::Finish()
{
    QString error;
    // Shown, but not the sequence's outcome: what it did stands.
    if (!WriteInstallLog(m_installPackage->getApp(), m_installPackage->getVersions(), &error))
        m_host.ShowError({Kind::Storage, QStringLiteral("Не удалось записать журнал установки"), error});
    m_host.Finished(m_installCancelled);
    m_installCompleted = true;
    m_running = false;
}

bool TOrviUpdater::WriteInstallLog(const TOrviApp* app, const std::vector<TOrviAppVersion*>& versions,
                                   QString* error)
{
    QStringList versionTexts;
    for (const TOrviAppVersion* v : versions)
        versionTexts << v->getVersion();
    const QStringList lines =
        InstallLogBlock(m_isInstall, app ? app->getDisplayName() : QString(), versionTexts, m_log);
    return AppendInstallLog(m_env.dataPath, lines, error);
}
