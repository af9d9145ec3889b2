#include "installer/OrviUpdater.h"

#include "catalogue/FileDigest.h"
#include "catalogue/InstallJournal.h"
#include "catalogue/OrviVersionMgr.h"
#include "catalogue/SafeNames.h"
#include "core/DebugUnit.h"
#include "core/FileVersion.h"
#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "core/SettingsSchema.h"
#include "core/TextUtils.h"
#include "core/TransCodes.h"
#include "installer/RegistrationArgs.h"
#include "net/RequestStamp.h"
#include "platform/AnsiCodePage.h"
#include "platform/AtomicFile.h"
#include "platform/DataPath.h"
#include "platform/ProcessList.h"
#include "platform/ProgramRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>
#include <QStringEncoder>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <linux/fs.h>
#include <optional>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString InstallLogName = QStringLiteral("OrviInstallLogs.txt");
const QString Cancelled = QStringLiteral("Установка прервана пользователем");

QString Quoted(const QString& text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QString SystemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

TUpdaterEnvironment TUpdaterEnvironment::ForThisRun(const QString& serverAddress)
{
    TUpdaterEnvironment env;
    env.serverAddress = serverAddress;
    env.dataPath = GetDataPath(false);
    env.launcherPath = OwnExecutablePath();
    env.iconRegistrar = QFileInfo(env.launcherPath).absolutePath() + QStringLiteral("/IconRegistrar");
    env.portable = IsPortableDrive();
    env.runProgram = [](const QString& file, const QString& parameters, bool elevate) {
        return RunProgram(file, parameters, elevate);
    };
    TKelSettings settings;
    SettingsSchema::OpenGlobalSettings(settings, env.dataPath);
    env.tracing = settings.GetBoolParameter(SettingsKeys::GlobalDebugSaveApiLog, false);
    return env;
}

TOrviUpdater::TOrviUpdater(TUpdaterHost& host, TUpdaterEnvironment environment)
    : m_host(host), m_env(std::move(environment))
{
    if (!m_env.runProgram)
        m_env.runProgram = [](const QString& file, const QString& parameters, bool elevate) {
            return RunProgram(file, parameters, elevate);
        };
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

void TOrviUpdater::ReportError(const QString& message, const QString& details)
{
    Log(QStringLiteral("ОШИБКА: ") + message);
    m_host.ShowError(message, details);
}

bool TOrviUpdater::WaitFor(TDownloadThread& job, bool abortOnCancel)
{
    bool cancelled = false;
    while (job.Threading) {
        m_host.ProcessEvents();
        if (m_installCancelled && abortOnCancel) {
            // Asked again on every turn: a job that has not begun its transfer yet ignores it.
            job.TerminateDownload();
            if (!cancelled) {
                m_host.SetProgressTimerActive(false);
                ReportError(Cancelled);
            }
        }
        cancelled = cancelled || m_installCancelled;
    }
    job.wait();
    return cancelled || m_installCancelled;
}

QString TOrviUpdater::FileUrl(const TOrviFile* file) const
{
    QString remote = file->getFullRemotePath();
    remote.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return m_env.serverAddress + QStringLiteral("apps/") + remote + QStringLiteral("?bla=") + RequestStamp();
}

TOrviUpdater::FileStep TOrviUpdater::DownloadFile(const TOrviFile* file)
{
    const QString local = file->getFullLocalPath();
    const qint64 size = file->getSize();
    if (local.isEmpty()) {
        ReportError(QStringLiteral("Недопустимое имя файла: ") + file->getName());
        return FileStep::StopLoop;
    }
    if (size < 0) {
        ReportError(QStringLiteral("Неверный размер файла в каталоге: ") + file->getName());
        return FileStep::StopLoop;
    }
    // Files wait in the staging folder until the whole version is there; only then does it
    // move into place, so a crash never leaves a half-filled version folder.
    const QString staged = StagedPath(file);
    const QString partial = PartialPath(file);
    for (const QString& folder : {QFileInfo(staged).absolutePath(), QFileInfo(partial).absolutePath()}) {
        if (staged.isEmpty() || partial.isEmpty() || !QDir().mkpath(folder)) {
            ReportError(QStringLiteral("Не удалось сохранить файл ") + local,
                        QStringLiteral("Не удалось создать папку ") + folder);
            return FileStep::StopLoop;
        }
    }
    Log(QStringLiteral("Загружаем [%1]").arg(m_filesSuccess + 1) + file->getName() + QStringLiteral("..."));
    // A file an interrupted install already completed is not fetched again.
    if (size > 0 && QFileInfo(staged).isFile() && QFileInfo(staged).size() == size &&
        GetFileMD5(staged).compare(file->getHash(), Qt::CaseInsensitive) == 0 &&
        (file->getSha256().isEmpty() ||
         GetFileSHA256(staged).compare(file->getSha256(), Qt::CaseInsensitive) == 0)) {
        Trace(QStringLiteral("INSTALL - reused the staged file ") + staged);
        m_totalDownloaded += size;
        m_host.RefreshProgress();
        AppendOk();
        ++m_filesSuccess;
        return FileStep::Good;
    }
    if (QFileInfo::exists(partial))
        Trace(QStringLiteral("INSTALL - continuing the staged part ") + partial);

    m_downloadThread = std::make_unique<TDownloadThread>(TDownloadThread::do_get_inet_file);
    TDownloadThread& job = *m_downloadThread;
    job.SetURL(FileUrl(file));
    TDownloadLimits limits = m_env.limits;
    if (size == 0)
        limits.maxFileSize = 0; // an empty file: a single byte is already too much
    job.SetLimits(limits);
    job.SetMaxFileSize(size);
    job.SetTargetFile(partial);
    // The staging folder's file system is synced once before the version moves into place.
    job.SetSyncTargetFile(false);
    // A part left by an earlier, broken run is continued; a foreign one fails the digest.
    m_host.RefreshProgress();
    job.start();
    m_host.SetProgressTimerActive(true);
    const bool cancelled = WaitFor(job, true);
    m_host.SetProgressTimerActive(false);
    const bool ok = job.ThreadResult;
    const TDownloadOutcome outcome = job.Outcome;
    const qint64 received = job.FileSize;
    const QByteArray digest = job.FileDigest;
    const QByteArray sha256 = job.FileSha256;
    m_downloadThread.reset();
    if (cancelled) {
        QFile::remove(partial);
        return FileStep::Cancelled;
    }
    if (!ok && outcome.tooLarge) {
        // Larger than the catalogue says: a size mismatch, like a shorter file.
        QFile::remove(partial);
        m_totalDownloaded += size;
        m_host.RefreshProgress();
        ReportError(QStringLiteral("Несовпадение контрольной суммы"),
                    outcome.Details() + QStringLiteral("\nФайл: ") + local +
                        QStringLiteral("\nРазмер больше ожидаемого: %1").arg(size));
        return FileStep::StopLoop;
    }
    if (!ok) {
        QFile::remove(partial);
        if (!outcome.localError.isEmpty()) {
            // Nothing more can be stored either: stop here and roll back.
            ReportError(QStringLiteral("Не удалось сохранить файл ") + local, outcome.Details());
            return FileStep::StopLoop;
        }
        ReportError(QStringLiteral("Не получилось загрузить файл"),
                    outcome.Details() + QStringLiteral("\nФайл: ") + local);
        return FileStep::Failed;
    }
    bool saved = false;
    QString saveError;
    if (received == size) {
        // An empty answer may leave no file behind at all.
        if (size == 0 && !QFileInfo::exists(partial))
            QFile(partial).open(QIODevice::WriteOnly);
        if (::rename(QFile::encodeName(partial).constData(), QFile::encodeName(staged).constData()) == 0)
            saved = true;
        else
            saveError = SystemReason(errno);
    }
    if (!saved)
        QFile::remove(partial);
    m_totalDownloaded += size;
    m_host.RefreshProgress();
    if (!saveError.isEmpty()) {
        ReportError(QStringLiteral("Не удалось сохранить файл ") + local, saveError);
        return FileStep::StopLoop;
    }
    // The digest was taken on the way in; the file is not read a second time. An empty file
    // has the empty text for its MD5, as the catalogue gives it.
    const QString hex = received == 0 ? QString() : QString::fromLatin1(digest.toHex());
    const QString sha256Hex = QString::fromLatin1(sha256.toHex());
    // MD5 alone can be matched by a forged file; SHA-256 is checked too whenever it is given.
    const bool sha256Differs =
        !file->getSha256().isEmpty() && sha256Hex.compare(file->getSha256(), Qt::CaseInsensitive) != 0;
    if (!saved || hex.compare(file->getHash(), Qt::CaseInsensitive) != 0 || sha256Differs) {
        if (saved)
            QFile::remove(staged);
        QString details = outcome.Details() + QStringLiteral("\nФайл: ") + local;
        details += QStringLiteral("\nРазмер: %1, ожидался %2").arg(received).arg(size);
        details += QStringLiteral("\nMD5: %1, ожидался %2").arg(hex.toUpper(), file->getHash().toUpper());
        if (!file->getSha256().isEmpty())
            details +=
                QStringLiteral("\nSHA-256: %1, ожидался %2").arg(sha256Hex, file->getSha256().toLower());
        ReportError(QStringLiteral("Несовпадение контрольной суммы"), details);
        return FileStep::StopLoop;
    }
    AppendOk();
    ++m_filesSuccess;
    return FileStep::Good;
}

bool TOrviUpdater::Outcome(bool started, const QString& error, const QString& details)
{
    if (started)
        AppendOk();
    else
        ReportError(error, details);
    return started;
}

bool TOrviUpdater::RunScript(const TOrviFile* script, bool waitForIt)
{
    const QString path = script->getFullLocalPath();
    const QByteArray name = QFile::encodeName(path);
    struct stat st = {};
    if (path.isEmpty() || ::stat(name.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // A downloaded file has no execute bit; the script's digest has matched the catalogue.
    ::chmod(name.constData(), (st.st_mode & 07777) | S_IXUSR | S_IXGRP | S_IXOTH);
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
    // A library in use is never replaced or deleted under the application that runs it.
    if (!version->isInstalled() || !version->getStartFile() ||
        !IsFileMappedByAnyProcess(version->getStartFile()->getFullLocalPath()))
        return false;
    ReportError(QStringLiteral("Версия ") + version->getVersion() +
                    (install ? QStringLiteral(" запущена; закройте приложение и повторите установку")
                             : QStringLiteral(" запущена; закройте приложение и повторите удаление")),
                QStringLiteral("Библиотека: ") + version->getStartFile()->getFullLocalPath());
    m_refused = true;
    return true;
}

namespace {

// The first symbolic link among the existing folders and files from below `root` down to
// `path`; empty when there is none.
QString LinkOnTheWay(const QString& root, const QString& path)
{
    const QString base = QDir::cleanPath(root);
    const QString target = QDir::cleanPath(path);
    if (!target.startsWith(base + u'/'))
        return target;
    QString current = base;
    for (const QString& part : target.mid(base.size() + 1).split(u'/', Qt::SkipEmptyParts)) {
        current += u'/' + part;
        struct stat st = {};
        if (::lstat(QFile::encodeName(current).constData(), &st) != 0)
            return QString();
        if (S_ISLNK(st.st_mode))
            return current;
    }
    return QString();
}

} // namespace

bool TOrviUpdater::RefuseLinksOnTheWay()
{
    const QString root = StagingRoot();
    if (root.isEmpty())
        return false;
    const QString lib = QFileInfo(root).path();
    for (const TOrviFile* file : m_installPackage->getFiles()) {
        for (const QString& path : {file->getFullLocalPath(), StagedPath(file), PartialPath(file)}) {
            if (path.isEmpty())
                continue;
            const QString link = LinkOnTheWay(lib, path);
            if (link.isEmpty())
                continue;
            ReportError(QStringLiteral("Не удалось установить версию ") +
                            m_installPackage->getVersions().front()->getVersion(),
                        QStringLiteral("Путь в папке приложений ведёт через символическую ссылку: ") + link);
            m_refused = true;
            return true;
        }
    }
    return false;
}

void TOrviUpdater::RunInstall()
{
    if (!m_installPackage || m_installPackage->getVersions().empty() || m_running)
        return;
    m_running = true;
    TOrviApp* app = m_installPackage->getApp();
    TOrviAppVersion* version = m_installPackage->getVersions().front();
    const std::vector<TOrviFile*>& files = m_installPackage->getFiles();
    const TUpdaterChoices choices = m_host.Choices();
    QString argumentText;
    bool stopped = false; // the sequence went to the rollback directly

    m_installCancelled = false;
    if (RefuseRunningVersion(version, true) || RefuseLinksOnTheWay()) {
        Finish();
        return;
    }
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
        ReportError(Cancelled);
        stopped = true;
    } else if (!m_connectResult) {
        ReportError(QStringLiteral("Нет доступа в Интернет"));
        Finish();
        return;
    }

    if (!stopped) {
        Log(QStringLiteral("Соединение установлено"));
        Log(QString());
        m_host.ProcessEvents();
        qint64 total = 0;
        for (const TOrviFile* f : files)
            total += f->getSize();
        m_totalFilesSize = total;
        m_totalDownloaded = 0;
        if (total > std::numeric_limits<qint32>::max()) {
            // The catalogue's sizes are 32-bit; a larger package cannot be counted right.
            ReportError(QStringLiteral("Размер пакета превышает 2 ГБ"),
                        QStringLiteral("Размер: %1 байт").arg(total));
            stopped = true;
        } else {
            m_host.SetSizeLabelsVisible(true);
        }
    }

    if (!stopped) {
        for (const TOrviFile* file : files) {
            m_currentFileSize = file->getSize();
            const FileStep step = DownloadFile(file);
            if (step == FileStep::Cancelled || step == FileStep::StopLoop)
                break;
        }
    }
    m_currentFileSize = 0;

    m_host.SetSizeLabelsVisible(false);
    m_host.ResetTotalProgress();
    argumentText.clear();

    const int fileCount = int(files.size());
    if (!stopped && !m_installCancelled && m_filesSuccess == fileCount && !MoveIntoPlace())
        m_moveFailed = true;
    if (!stopped && !m_installCancelled && m_filesSuccess == fileCount && !m_moveFailed) {
        Log(QStringLiteral("Загрузка файлов завершена."));
        Log(QString());
        m_registerResult = true;
        if (!app->getFileExtension().isEmpty() && choices.menuIconShown) {
            Log(QStringLiteral("Регистрация компонентов..."));
            argumentText =
                BuildRegistrationArgs(true, app, choices.menuIconChecked, choices.desktopIconChecked,
                                      m_env.dataPath, m_env.launcherPath);
            m_registerResult = Outcome(m_env.runProgram(m_env.iconRegistrar, argumentText, true),
                                       QStringLiteral("Регистрация компонентов не произведена"),
                                       QStringLiteral("Программа: ") + m_env.iconRegistrar);
        }
        if (choices.shortcutIconShown && choices.shortcutIconChecked) {
            Log(QStringLiteral("Создание иконки..."));
            argumentText = BuildIconArgs(true, app, m_env.dataPath, m_env.launcherPath);
            m_registerResult = Outcome(m_env.runProgram(m_env.iconRegistrar, argumentText, false),
                                       QStringLiteral("Иконка не создана"),
                                       QStringLiteral("Программа: ") + m_env.iconRegistrar);
        }
        if (!m_registerResult) {
            m_scriptResult = true;
        } else if (const TOrviFile* script = version->getInstallScript()) {
            Log(QStringLiteral("Выполнение скрипта установки..."));
            m_scriptResult = Outcome(RunScript(script, false), QStringLiteral("Скрипт не выполнен"),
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

    if (m_connectResult &&
        (m_filesSuccess != fileCount || !m_registerResult || !m_scriptResult || m_moveFailed))
        RollBack(argumentText, choices);
    Finish();
}

void TOrviUpdater::Trace(const QString& text) const
{
    if (m_env.tracing)
        WriteTraceLine(text);
}

QString TOrviUpdater::StagingRoot() const
{
    const TOrviApp* app = m_installPackage ? m_installPackage->getApp() : nullptr;
    const TOrviVersionMgr* mgr = app ? app->getParentMgr() : nullptr;
    if (!mgr || mgr->getAppsPath().isEmpty())
        return QString();
    return QDir::cleanPath(mgr->getAppsPath()) + QStringLiteral("/.staging");
}

QString TOrviUpdater::StagedPath(const TOrviFile* file) const
{
    const QString root = StagingRoot();
    const QString local = file->getFullLocalPath();
    if (root.isEmpty() || local.isEmpty())
        return QString();
    const QString lib = QFileInfo(root).path();
    const QString relative = QDir(lib).relativeFilePath(QDir::cleanPath(local));
    if (relative.isEmpty() || relative.startsWith(QLatin1String("..")) || QDir::isAbsolutePath(relative))
        return QString();
    return root + QLatin1Char('/') + relative;
}

QString TOrviUpdater::PartialPath(const TOrviFile* file) const
{
    const QString staged = StagedPath(file);
    if (staged.isEmpty())
        return QString();
    // Every staged path starts "orvi.<code>/", so nothing staged is named ".part".
    const QString root = StagingRoot();
    return root + QStringLiteral("/.part") + staged.mid(root.size());
}

namespace {

// The folder's entries reach the disk; with `wholeFileSystem`, everything on its file system.
bool SyncFolder(const QString& folder, bool wholeFileSystem = false)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = (wholeFileSystem ? ::syncfs(fd) : ::fsync(fd)) == 0;
    ::close(fd);
    return ok;
}

} // namespace

namespace {

// Hard-links into `to` every entry below `from` that `keep` does not name (relative paths with
// "/"), so that what the application wrote into its version folder survives the swap. Nothing
// is moved: until the swap, both folders keep everything they had.
bool CarryOver(const QString& from, const QString& to, const QSet<QString>& replaced, QString& failure,
               const QString& relative = QString())
{
    const QDir source(from + relative);
    const QFileInfoList entries =
        source.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        const QString name = relative + u'/' + entry.fileName();
        const QString target = to + name;
        if (entry.isDir() && !entry.isSymLink()) {
            if (!QDir().mkpath(target)) {
                failure = QStringLiteral("Не удалось создать папку ") + target;
                return false;
            }
            if (!CarryOver(from, to, replaced, failure, name))
                return false;
            continue;
        }
        if (replaced.contains(name.mid(1)) || QFileInfo::exists(target) || QFileInfo(target).isSymLink())
            continue;
        if (::linkat(AT_FDCWD, QFile::encodeName(entry.filePath()).constData(), AT_FDCWD,
                     QFile::encodeName(target).constData(), 0) != 0) {
            failure = QStringLiteral("Не удалось сохранить файл ") + entry.filePath() + QStringLiteral(": ") +
                      SystemReason(errno);
            return false;
        }
    }
    return true;
}

} // namespace

bool TOrviUpdater::MoveIntoPlace()
{
    const std::vector<TOrviFile*>& files = m_installPackage->getFiles();
    if (files.empty())
        return true;
    TOrviAppVersion* version = m_installPackage->getVersions().front();
    const QString root = StagingRoot();
    QString destFolder;
    QString stageFolder;
    QSet<QString> packageNames;
    if (const TOrviFile* first = version->getFilesCount() > 0 ? version->getFile(0) : nullptr) {
        // The version's own folder: <lib>/orvi.<code>/<version>.
        const QString local = QDir::cleanPath(first->getFullLocalPath());
        const QString relative = first->getName();
        destFolder = local.left(local.size() - relative.size() - 1);
        stageFolder = StagedPath(first);
        stageFolder = stageFolder.left(stageFolder.size() - relative.size() - 1);
        for (int i = 0; i < version->getFilesCount(); ++i)
            packageNames.insert(QDir::cleanPath(ToLocalSeparators(version->getFile(i)->getName())));
    }
    QString failure;
    const auto fail = [&](const QString& what, int error) {
        failure = what + QStringLiteral(": ") + SystemReason(error);
        return false;
    };
    const auto run = [&]() -> bool {
        if (!SyncFolder(root, true))
            return fail(QStringLiteral("Не удалось записать на диск ") + root, errno);
        // Whatever ends this run after the move, the next one finds the version in the journal.
        QString journalError;
        if (!WriteInstallJournal(m_env.dataPath, version, m_host.Choices().versionDefaultChecked,
                                 &journalError)) {
            failure = QStringLiteral("Не удалось записать журнал установки ") + journalError;
            return false;
        }
        bool versionMoved = destFolder.isEmpty();
        if (!versionMoved) {
            const QString parent = QFileInfo(destFolder).path();
            if (!QDir().mkpath(parent))
                return fail(QStringLiteral("Не удалось создать папку ") + parent, errno);
            const QByteArray from = QFile::encodeName(stageFolder);
            const QByteArray to = QFile::encodeName(destFolder);
            const bool exists = QFileInfo::exists(destFolder);
            // Files the application keeps in its folder are not the package's to drop.
            if (exists && !CarryOver(destFolder, stageFolder, packageNames, failure))
                return false;
            // The whole version folder appears at once, or an existing copy is swapped out whole.
            if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(),
                            exists ? RENAME_EXCHANGE : RENAME_NOREPLACE) == 0) {
                m_moved = true;
                if (exists && !QDir(stageFolder).removeRecursively())
                    Trace(QStringLiteral("INSTALL - the replaced copy stays in ") + stageFolder);
                if (!SyncFolder(parent))
                    return fail(QStringLiteral("Не удалось записать на диск ") + parent, errno);
                versionMoved = true;
            } else if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
                return fail(QStringLiteral("Не удалось переместить ") + stageFolder + QStringLiteral(" в ") +
                                destFolder,
                            errno);
            } else {
                Trace(QStringLiteral("INSTALL - the file system of ") + destFolder +
                      QStringLiteral(" cannot swap folders; files are moved one by one"));
            }
        }
        // The application's own files, and every file when the folder could not move whole.
        for (const TOrviFile* file : files) {
            const QString staged = StagedPath(file);
            const QString local = file->getFullLocalPath();
            if (versionMoved && !destFolder.isEmpty() &&
                QDir::cleanPath(local).startsWith(destFolder + QLatin1Char('/')))
                continue;
            if (!QDir().mkpath(QFileInfo(local).path()))
                return fail(QStringLiteral("Не удалось создать папку ") + QFileInfo(local).path(), errno);
            if (::rename(QFile::encodeName(staged).constData(), QFile::encodeName(local).constData()) != 0)
                return fail(QStringLiteral("Не удалось переместить ") + staged, errno);
            m_moved = true;
            if (!SyncFolder(QFileInfo(local).path()))
                return fail(QStringLiteral("Не удалось записать на диск ") + QFileInfo(local).path(), errno);
        }
        m_moved = true;
        return true;
    };
    // Checked again right before the move: the folder may have changed during the downloads.
    if (RefuseLinksOnTheWay()) {
        m_refused = false; // reported; the rollback follows as for any failed move
        return false;
    }
    const bool ok = run();
    if (!ok) {
        ReportError(QStringLiteral("Не удалось установить версию ") + version->getVersion(), failure);
        return false;
    }
    RemoveStaging();
    return true;
}

void TOrviUpdater::RemoveStaging()
{
    const QString root = StagingRoot();
    if (root.isEmpty() || !m_installPackage)
        return;
    for (const TOrviFile* file : m_installPackage->getFiles()) {
        const QString staged = StagedPath(file);
        if (staged.isEmpty())
            continue;
        QFile::remove(staged);
        QFile::remove(PartialPath(file));
    }
    // Folders left empty go too, up to the staging root itself.
    QDirIterator it(root, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    QStringList folders;
    while (it.hasNext())
        folders << it.next();
    std::sort(folders.begin(), folders.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& f : folders)
        QDir().rmdir(f);
    QDir().rmdir(root);
}

void PruneStaging(const QString& libPath, int maxAgeDays)
{
    const QString root = QDir::cleanPath(libPath) + QStringLiteral("/.staging");
    if (libPath.isEmpty() || !QFileInfo(root).isDir())
        return;
    const QDateTime limit = QDateTime::currentDateTime().addDays(-maxAgeDays);
    // One entry a version (or an application's own files): kept while anything in it is young.
    const QStringList apps = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString& app : apps) {
        const QString appFolder = root + QLatin1Char('/') + app;
        QDirIterator files(appFolder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        QDateTime newest;
        while (files.hasNext()) {
            files.next();
            const QDateTime modified = files.fileInfo().lastModified();
            if (!newest.isValid() || modified > newest)
                newest = modified;
        }
        if (!newest.isValid() || newest < limit)
            QDir(appFolder).removeRecursively();
    }
    QDir().rmdir(root);
}

void TOrviUpdater::RollBack(const QString& argumentText, const TUpdaterChoices& choices)
{
    TOrviApp* app = m_installPackage->getApp();
    Log(QString());
    Log(QStringLiteral("Откатываем изменения"));
    if (m_filesSuccess > 0) {
        Log(QStringLiteral("Удаляем файлы..."));
        // Before the move only the staging folder holds anything of this run: an installed
        // copy of the same version stays as it was.
        if (m_moved) {
            const QString lib = QFileInfo(StagingRoot()).path();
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
        RemoveStaging();
        AppendOk();
    } else {
        RemoveStaging();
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
        m_scriptResult = Outcome(RunScript(script, true), QStringLiteral("Скрипт не выполнен"),
                                 QStringLiteral("Скрипт: ") + script->getFullLocalPath());
    }
    Log(QStringLiteral("Скрипты выполнены"));
    Log(QString());
    const bool wholeApp = app->getVersionsCount(true) == int(versions.size());
    if (!app->getFileExtension().isEmpty() && wholeApp) {
        Log(QStringLiteral("Отмена регистрации компонентов..."));
        m_registerResult = m_env.runProgram(
            m_env.iconRegistrar,
            BuildRegistrationArgs(false, app, false, false, m_env.dataPath, m_env.launcherPath), true);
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
            if (!file->removeLocalFile(&reason)) {
                m_filesLeft = true;
                ReportError(QStringLiteral("Не удалось удалить файл ") + file->getFullLocalPath(), reason);
            }
        }
    }
    Log(QString());
    Log(QStringLiteral("Удаление успешно завершено"));
    Finish();
}

void TOrviUpdater::Finish()
{
    m_host.SequenceFinished();
    QString error;
    if (!WriteInstallLog(m_installPackage->getApp(), m_installPackage->getVersions(), &error))
        m_host.ShowError(QStringLiteral("Не удалось записать журнал установки"), error);
    if (m_installCancelled)
        m_host.Close();
    m_installCompleted = true;
    m_running = false;
}

namespace {

// A byte-order mark and its encoding; none: a file in the system's code page, or in UTF-8 where
// that code page could not hold the text.
struct LogEncoding
{
    QByteArray bom;
    std::optional<QStringConverter::Encoding> encoding;
};

LogEncoding EncodingOf(const QByteArray& bytes)
{
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return {bytes.left(3), QStringConverter::Utf8};
    if (bytes.startsWith("\xFF\xFE"))
        return {bytes.left(2), QStringConverter::Utf16LE};
    if (bytes.startsWith("\xFE\xFF"))
        return {bytes.left(2), QStringConverter::Utf16BE};
    return {};
}

QString DecodeCodePage(QByteArrayView bytes, const QByteArray& codePage)
{
    QStringDecoder decoder(codePage.constData());
    return decoder.isValid() ? QString(decoder.decode(bytes)) : DecodeAnsiBytes(bytes, codePage);
}

QByteArray EncodeCodePage(const QString& text, const QByteArray& codePage)
{
    QStringEncoder encoder(codePage.constData());
    return encoder.isValid() ? QByteArray(encoder.encode(text)) : EncodeAnsi(text, codePage);
}

// Without a byte-order mark a line is UTF-8 when it reads as UTF-8, else in the system's code
// page: blocks written under different locales each read right.
QString DecodeLogLine(QByteArrayView line, const QByteArray& codePage)
{
    QStringDecoder utf8(QStringConverter::Utf8);
    const QString text = utf8.decode(line);
    return utf8.hasError() ? DecodeCodePage(line, codePage) : text;
}

QStringList DecodeLogLines(const QByteArray& bytes)
{
    const LogEncoding found = EncodingOf(bytes);
    QString text;
    if (found.encoding) {
        QStringDecoder decoder(*found.encoding);
        text = decoder.decode(QByteArrayView(bytes).sliced(found.bom.size()));
    } else {
        const QByteArray codePage = SystemAnsiCodePage();
        QStringList lines;
        for (QByteArray line : bytes.split('\n')) {
            if (line.endsWith('\r'))
                line.chop(1);
            lines << DecodeLogLine(line, codePage);
        }
        text = lines.join(u'\n');
    }
    if (text.isEmpty())
        return {};
    QStringList lines = text.split(QRegularExpression(QStringLiteral("\r\n|\n")));
    // The final line end does not start another entry.
    if (lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// `text` in the file's encoding; without a byte-order mark in the system's code page when it
// holds every character, else in UTF-8.
QByteArray EncodeLogText(const QString& text, const LogEncoding& encoding)
{
    if (encoding.encoding) {
        QStringEncoder encoder(*encoding.encoding);
        return encoder.encode(text);
    }
    const QByteArray codePage = SystemAnsiCodePage();
    const QByteArray bytes = EncodeCodePage(text, codePage);
    if (DecodeCodePage(bytes, codePage) == text)
        return bytes;
    return text.toUtf8();
}

} // namespace

QStringList ReadInstallLogLines(const QString& dataPath, QString* error)
{
    QFile file(dataPath + InstallLogName);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.fileName() + QStringLiteral(": ") + file.errorString();
        return {};
    }
    return DecodeLogLines(file.readAll());
}

bool TOrviUpdater::WriteInstallLog(const TOrviApp* app, const std::vector<TOrviAppVersion*>& versions,
                                   QString* error)
{
    const QString path = m_env.dataPath + InstallLogName;
    QByteArray old;
    {
        QFile file(path);
        if (file.exists()) {
            if (!file.open(QIODevice::ReadOnly)) {
                if (error)
                    *error = path + QStringLiteral(": ") + file.errorString();
                return false;
            }
            old = file.readAll();
        }
    }
    // The history is never decoded and written again: the new block is appended to its bytes.
    const LogEncoding encoding = EncodingOf(old);
    const QByteArray newLine = encoding.encoding ? EncodeLogText(QStringLiteral("\n"), encoding) : "\n";
    const QString lineEnd = old.contains(QByteArray(EncodeLogText(QStringLiteral("\r\n"), encoding)))
                                ? QStringLiteral("\r\n")
                                : QStringLiteral("\n");
    QStringList versionTexts;
    for (const TOrviAppVersion* v : versions)
        versionTexts << v->getVersion();
    QStringList lines;
    lines << WithoutControls(QStringLiteral("*** START ") +
                             (m_isInstall ? QStringLiteral("INSTALL") : QStringLiteral("UNINSTALL")) +
                             QStringLiteral(" LOG [APP: ") + (app ? app->getDisplayName() : QString()) +
                             QStringLiteral(", VER(s): ") + versionTexts.join(QStringLiteral(", ")) +
                             QStringLiteral("] ***"));
    lines << m_log;
    lines << QStringLiteral("*** END LOG ***");
    lines << QString();
    QString block = lines.join(lineEnd) + lineEnd;
    // A last line without its end gets one, so the block starts a line of its own.
    if (!old.isEmpty() && old.size() > encoding.bom.size() && !old.endsWith(newLine))
        block.prepend(lineEnd);
    QByteArray bytes = old.isEmpty() ? encoding.bom : old;
    bytes += EncodeLogText(block, encoding);
    const FileWriteResult written = WriteFileAtomically(path, bytes);
    if (!written.ok()) {
        if (error)
            *error = path + QStringLiteral(": ") + QString::fromStdString(written.error.message());
        return false;
    }
    return true;
}

void TTransferRate::AddSample(qint64 msecs, qint64 bytes)
{
    if (m_firstMsecs < 0)
        m_firstMsecs = msecs;
    m_samples.push_back({msecs, bytes});
    // Keep about five seconds, and at least two samples.
    while (m_samples.size() > 2 && msecs - m_samples[1].msecs >= 5000)
        m_samples.erase(m_samples.begin());
}

double TTransferRate::BytesPerSecond() const
{
    if (m_samples.size() < 2)
        return 0;
    const Sample& first = m_samples.front();
    const Sample& last = m_samples.back();
    if (last.msecs <= first.msecs || last.bytes <= first.bytes)
        return 0;
    return double(last.bytes - first.bytes) * 1000.0 / double(last.msecs - first.msecs);
}

qint64 TTransferRate::SecondsLeft(qint64 remaining) const
{
    const double speed = BytesPerSecond();
    if (speed <= 0 || m_samples.empty() || m_samples.back().msecs - m_firstMsecs < 3000)
        return -1;
    return qint64(double(std::max<qint64>(remaining, 0)) / speed + 0.5);
}

QString TTransferRate::Text(qint64 remaining) const
{
    const double speed = BytesPerSecond();
    if (speed <= 0)
        return QString();
    QString text = FormatFileSize(qint32(std::min<double>(speed, std::numeric_limits<qint32>::max()))) +
                   QStringLiteral("/с");
    const qint64 left = SecondsLeft(remaining);
    if (left >= 0) {
        const QString seconds = QStringLiteral("%1").arg(left % 60, 2, 10, QLatin1Char('0'));
        text +=
            QStringLiteral(" · осталось ") +
            (left >= 3600
                 ? QStringLiteral("%1:%2:").arg(left / 3600).arg((left / 60) % 60, 2, 10, QLatin1Char('0'))
                 : QStringLiteral("%1:").arg(left / 60)) +
            seconds;
    }
    return text;
}
