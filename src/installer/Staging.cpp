#include "installer/Staging.h"

#include "catalogue/OrviVersionMgr.h"
#include "catalogue/SafeNames.h"
#include "platform/FileSystem.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace {

// Hard-links into `to` every entry below `from` that `replaced` does not name (relative paths
// with "/"), so that what the application wrote into its version folder survives the swap.
// Nothing is moved: until the swap, both folders keep everything they had.
bool CarryOver(const QString& from, const QString& to, const QSet<QString>& replaced, QString& failure,
               const QString& relative = QString())
{
    const QFileInfoList entries =
        QDir(from + relative)
            .entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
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
        if (const TSystemResult<void> linked = HardLink(entry.filePath(), target); !linked) {
            failure = QStringLiteral("Не удалось сохранить файл ") + entry.filePath() + QStringLiteral(": ") +
                      linked.error().message;
            return false;
        }
    }
    return true;
}

QString Because(const QString& what, const QString& reason)
{
    return what + QStringLiteral(": ") + reason;
}

// Moves the staged version folder `stage` to `dest` whole, or swaps it with the installed copy
// there, keeping the files the application wrote into that copy (all but `packageNames`). False
// with the reason in `result.failure`; `whole` is set when the folder moved (else its files go
// one by one).
bool MoveVersionFolder(const QString& stage, const QString& dest, const QSet<QString>& packageNames,
                       TStaging::MoveResult& result, bool& whole,
                       const std::function<void(const QString&)>& trace)
{
    const QString parent = QFileInfo(dest).path();
    if (!QDir().mkpath(parent)) {
        result.failure = QStringLiteral("Не удалось создать папку ") + parent;
        return false;
    }
    const bool exists = QFileInfo::exists(dest);
    // Files the application keeps in its folder are not the package's to drop.
    if (exists && !CarryOver(dest, stage, packageNames, result.failure))
        return false;
    // The whole version folder appears at once, or an existing copy is swapped out whole.
    const TSystemResult<TFolderMove> move = MoveFolder(stage, dest, exists);
    if (!move) {
        result.failure =
            Because(QStringLiteral("Не удалось переместить ") + stage + QStringLiteral(" в ") + dest,
                    move.error().message);
        return false;
    }
    switch (*move) {
    case TFolderMove::Moved:
        result.moved = true;
        if (exists && !QDir(stage).removeRecursively())
            trace(QStringLiteral("INSTALL - the replaced copy stays in ") + stage);
        if (const TSystemResult<void> synced = SyncFolder(parent); !synced) {
            result.failure =
                Because(QStringLiteral("Не удалось записать на диск ") + parent, synced.error().message);
            return false;
        }
        whole = true;
        break;
    case TFolderMove::Unsupported:
        trace(QStringLiteral("INSTALL - the file system of ") + dest +
              QStringLiteral(" cannot swap folders; files are moved one by one"));
        break;
    }
    return true;
}

} // namespace

QString TStaging::root() const
{
    const TOrviApp* app = m_package ? m_package->getApp() : nullptr;
    const TOrviVersionMgr* mgr = app ? app->getParentMgr() : nullptr;
    if (!mgr || mgr->getAppsPath().isEmpty())
        return QString();
    return QDir::cleanPath(mgr->getAppsPath()) + QStringLiteral("/.staging");
}

QString TStaging::stagedPath(const TOrviFile* file) const
{
    const QString stagingRoot = root();
    const QString local = file->getFullLocalPath();
    if (stagingRoot.isEmpty() || local.isEmpty())
        return QString();
    const QString lib = QFileInfo(stagingRoot).path();
    const QString relative = QDir(lib).relativeFilePath(QDir::cleanPath(local));
    if (relative.isEmpty() || relative.startsWith(QLatin1String("..")) || QDir::isAbsolutePath(relative))
        return QString();
    return stagingRoot + QLatin1Char('/') + relative;
}

QString TStaging::partialPath(const TOrviFile* file) const
{
    const QString staged = stagedPath(file);
    if (staged.isEmpty())
        return QString();
    // Every staged path starts "orvi.<code>/", so nothing staged is named ".part".
    const QString stagingRoot = root();
    return stagingRoot + QStringLiteral("/.part") + staged.mid(stagingRoot.size());
}

QString TStaging::patchPath(const TOrviFile* file, const QString& from) const
{
    const QString staged = stagedPath(file);
    if (staged.isEmpty() || from.isEmpty())
        return QString();
    const QString stagingRoot = root();
    return stagingRoot + QStringLiteral("/.patch/") + from + staged.mid(stagingRoot.size()) +
           QStringLiteral(".zst");
}

QString TStaging::linkOnTheWay() const
{
    const QString stagingRoot = root();
    if (stagingRoot.isEmpty())
        return QString();
    const QString lib = QFileInfo(stagingRoot).path();
    for (const TOrviFile* file : m_package->getFiles()) {
        QStringList paths{file->getFullLocalPath(), stagedPath(file), partialPath(file)};
        for (const TOrviPatch& patch : file->getPatches())
            paths << patchPath(file, patch.from);
        for (const QString& path : paths) {
            QString link = path.isEmpty() ? QString() : SymbolicLinkOnTheWay(lib, path);
            if (!link.isEmpty())
                return link;
        }
    }
    return QString();
}

TStaging::MoveResult TStaging::moveIntoPlace(const std::function<bool(QString& failure)>& beforeMove,
                                             const std::function<void(const QString&)>& trace,
                                             bool readOnly) const
{
    MoveResult result;
    const std::vector<TOrviFile*>& files = m_package->getFiles();
    if (files.empty()) {
        result.ok = true;
        return result;
    }
    const TOrviAppVersion* version = m_package->getVersions().front();
    QString destFolder;
    QString stageFolder;
    QSet<QString> packageNames;
    if (const TOrviFile* first = version->getFilesCount() > 0 ? version->getFile(0) : nullptr) {
        // The version's own folder: <lib>/orvi.<code>/<version>.
        const QString local = QDir::cleanPath(first->getFullLocalPath());
        const QString relative = first->getName();
        destFolder = local.left(local.size() - relative.size() - 1);
        stageFolder = stagedPath(first);
        stageFolder = stageFolder.left(stageFolder.size() - relative.size() - 1);
        for (int i = 0; i < version->getFilesCount(); ++i)
            packageNames.insert(QDir::cleanPath(ToLocalSeparators(version->getFile(i)->getName())));
    }
    QString& failure = result.failure;
    const auto fail = [&](const QString& what, const QString& reason) {
        failure = Because(what, reason);
        return result;
    };
    QString reason;
    // Before the sync, so that the mode reaches the disk with the rest.
    if (readOnly)
        makeReadOnly(trace);
    if (QString path; !syncStaged(path, reason))
        return fail(QStringLiteral("Не удалось записать на диск ") + path, reason);
    if (!beforeMove(failure))
        return result;
    bool versionMoved = destFolder.isEmpty();
    if (!versionMoved &&
        !MoveVersionFolder(stageFolder, destFolder, packageNames, result, versionMoved, trace))
        return result;
    // The application's own files, and every file when the folder could not move whole.
    for (const TOrviFile* file : files) {
        const QString staged = stagedPath(file);
        const QString local = file->getFullLocalPath();
        if (versionMoved && !destFolder.isEmpty() &&
            QDir::cleanPath(local).startsWith(destFolder + QLatin1Char('/')))
            continue;
        const QString folder = QFileInfo(local).path();
        if (!QDir().mkpath(folder)) {
            failure = QStringLiteral("Не удалось создать папку ") + folder;
            return result;
        }
        if (const TSystemResult<void> renamed = RenameFile(staged, local); !renamed)
            return fail(QStringLiteral("Не удалось переместить ") + staged, renamed.error().message);
        result.moved = true;
        if (const TSystemResult<void> synced = SyncFolder(folder); !synced)
            return fail(QStringLiteral("Не удалось записать на диск ") + folder, synced.error().message);
    }
    result.moved = true;
    result.ok = true;
    remove();
    return result;
}

bool TStaging::syncStaged(QString& path, QString& reason) const
{
    // Only what the package wrote is waited for: a sync of the whole file system would also
    // wait for whatever else is being written there.
    const QString stagingRoot = root();
    QSet<QString> folders;
    QStringList toSync;
    for (const TOrviFile* file : m_package->getFiles()) {
        path = stagedPath(file);
        if (path.isEmpty())
            continue;
        if (!m_linked.contains(file->getFullLocalPath()))
            toSync << path;
        for (QString folder = QFileInfo(path).path();
             (folder == stagingRoot || folder.startsWith(stagingRoot + u'/')) && !folders.contains(folder);
             folder = QFileInfo(folder).path())
            folders.insert(folder);
    }
    if (const TSystemResult<void> synced = SyncFiles(toSync, path); !synced) {
        reason = synced.error().message;
        return false;
    }
    for (const QString& folder : std::as_const(folders)) {
        path = folder;
        if (const TSystemResult<void> synced = SyncFolder(folder); !synced) {
            reason = synced.error().message;
            return false;
        }
    }
    return true;
}

void TStaging::makeReadOnly(const std::function<void(const QString&)>& trace) const
{
    // A file shared with another version must not change under it; one that keeps its write
    // bits (a file system without modes) is still the right file.
    for (const TOrviFile* file : m_package->getFiles()) {
        const QString path = stagedPath(file);
        if (path.isEmpty())
            continue;
        if (const TSystemResult<void> made = MakeReadOnly(path); !made)
            trace(QStringLiteral("INSTALL - ") + path + QStringLiteral(" stays writable: ") +
                  made.error().message);
    }
}

void TStaging::remove() const
{
    const QString stagingRoot = root();
    if (stagingRoot.isEmpty() || !m_package)
        return;
    for (const TOrviFile* file : m_package->getFiles()) {
        const QString staged = stagedPath(file);
        if (staged.isEmpty())
            continue;
        QFile::remove(staged);
        QFile::remove(partialPath(file));
        for (const TOrviPatch& patch : file->getPatches())
            QFile::remove(patchPath(file, patch.from));
    }
    // Folders left empty go too, up to the staging root itself.
    QDirIterator it(stagingRoot, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    QStringList folders;
    while (it.hasNext())
        folders << it.next();
    std::sort(folders.begin(), folders.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& f : folders)
        QDir().rmdir(f);
    QDir().rmdir(stagingRoot);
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
