#include "installer/TransferPlan.h"

#include "catalogue/FileDigest.h"
#include "installer/Staging.h"
#include "platform/FileSystem.h"

#include <QFileInfo>
#include <QHash>
#include <QMultiHash>

#include <optional>

namespace {

// Installed files by content: a copy of any of them is the file itself.
QString ContentKey(const TOrviFile* f)
{
    return QString::number(f->getSize()) + u':' + f->getHash().toUpper() + u':' + f->getSha256().toLower();
}

// The installed files of a catalogue, each verified against the catalogue once, on first need.
class TInstalledFiles
{
public:
    TInstalledFiles(const TOrviVersionMgr& catalogue, const TDigestCache& remembered,
                    const std::function<void()>& beforeRead)
        : m_lib(catalogue.getAppsPath()), m_remembered(remembered), m_beforeRead(beforeRead)
    {
        for (int a = 0; a < catalogue.getAppsCount(false); ++a) {
            const TOrviApp* app = catalogue.getApp(a, false);
            add(app);
            for (int v = 0; v < app->getVersionsCount(false); ++v)
                add(app->getVersion(v, false));
        }
    }

    // Installed files with the content the catalogue gives `f`.
    QList<const TOrviFile*> withContentOf(const TOrviFile* f) const
    {
        return m_byContent.values(ContentKey(f));
    }

    // The stamp of `f` as it was verified, or none when it is not what the catalogue says.
    std::optional<TFileStamp> intact(const TOrviFile* f)
    {
        const QString path = f->getFullLocalPath();
        if (path.isEmpty())
            return std::nullopt;
        if (const auto it = m_verified.constFind(path); it != m_verified.cend())
            return it.value();
        if (m_beforeRead)
            m_beforeRead();
        const std::optional<TFileStamp> result = verify(f, path);
        m_verified.insert(path, result);
        return result;
    }

    // The stamp of `f` when it is a regular file of the listed size inside the library, its
    // content unread. Enough for a patch's base: the patched result is checked against the
    // catalogue, and a base with other bytes gives another result, which then comes whole.
    std::optional<TFileStamp> inPlace(const TOrviFile* f) const
    {
        const QString path = f->getFullLocalPath();
        return path.isEmpty() ? std::nullopt : stampInPlace(f, path);
    }

private:
    std::optional<TFileStamp> stampInPlace(const TOrviFile* f, const QString& path) const
    {
        // Nothing is read or copied through a symbolic link, nor from outside the library.
        const std::optional<TFileStamp> stamp = FileStampOf(path);
        if (!SymbolicLinkOnTheWay(m_lib, path).isEmpty() || !stamp || stamp->size != f->getSize())
            return std::nullopt;
        return stamp;
    }

    void add(const TOrviXMLBaseNode* node)
    {
        for (int i = 0; i < node->getFilesCount(); ++i) {
            const TOrviFile* f = node->getFile(i);
            if (f->getSize() > 0 && !f->getHash().isEmpty() && !f->getSha256().isEmpty() && f->exists())
                m_byContent.insert(ContentKey(f), f);
        }
    }

    std::optional<TFileStamp> verify(const TOrviFile* f, const QString& path) const
    {
        const std::optional<TFileStamp> stamp = stampInPlace(f, path);
        if (!stamp)
            return std::nullopt;
        const QString remembered = m_remembered.lookup(path, *stamp);
        if (!remembered.isEmpty() && remembered.compare(f->getHash(), Qt::CaseInsensitive) == 0)
            return stamp;
        if (GetFileMD5(path).compare(f->getHash(), Qt::CaseInsensitive) == 0 &&
            (f->getSha256().isEmpty() ||
             GetFileSHA256(path).compare(f->getSha256(), Qt::CaseInsensitive) == 0) &&
            FileStampOf(path) == stamp)
            return stamp;
        return std::nullopt;
    }

    QString m_lib;
    const TDigestCache& m_remembered;
    const std::function<void()>& m_beforeRead;
    QHash<QString, std::optional<TFileStamp>> m_verified;
    QMultiHash<QString, const TOrviFile*> m_byContent;
};

// An installed file with the content of `file`, other than `file` itself: a reinstall fetches
// afresh, its own installed copy is what it replaces.
bool PlanCopy(const TOrviFile* file, bool share, TInstalledFiles& installed, TFilePlan& plan)
{
    for (const TOrviFile* candidate : installed.withContentOf(file)) {
        if (candidate == file)
            continue;
        if (const std::optional<TFileStamp> stamp = installed.intact(candidate)) {
            plan.kind = share ? TFilePlan::Source::Link : TFilePlan::Source::Installed;
            plan.source = candidate->getFullLocalPath();
            plan.stamp = *stamp;
            plan.travel = 0;
            return true;
        }
    }
    return false;
}

// A listed patch of a file of `version` against another installed version of `app` that saves
// bytes.
void PlanPatch(const TOrviFile* file, const TOrviApp* app, const TOrviAppVersion* version,
               TInstalledFiles& installed, TFilePlan& plan)
{
    for (const TOrviPatch& patch : file->getPatches()) {
        const TOrviAppVersion* baseVersion = app->getVersion(patch.from, true);
        const TOrviFile* base =
            baseVersion && baseVersion != version ? baseVersion->getFile(file->getName()) : nullptr;
        // A patch no smaller than the file saves nothing.
        if (!base || patch.size >= file->getSize())
            continue;
        if (const std::optional<TFileStamp> stamp = installed.inPlace(base)) {
            plan.kind = TFilePlan::Source::Patch;
            plan.source = base->getFullLocalPath();
            plan.stamp = *stamp;
            plan.patch = patch;
            plan.travel = patch.size;
            return;
        }
    }
}

} // namespace

TTransferPlan PlanTransfers(const TOrviInstallPackage& package, bool delta, bool share,
                            const TDigestCache& remembered, const std::function<void()>& beforeRead)
{
    const std::vector<TOrviFile*>& files = package.getFiles();
    TTransferPlan plan;
    plan.files.assign(files.size(), TFilePlan{});
    for (size_t i = 0; i < files.size(); ++i)
        plan.files[i].travel = files[i]->getSize();
    const TOrviVersionMgr* catalogue = package.getApp()->getParentMgr();
    if (delta && catalogue && !catalogue->getAppsPath().isEmpty() && !package.getVersions().empty()) {
        TInstalledFiles installed(*catalogue, remembered, beforeRead);
        const TOrviAppVersion* version = package.getVersions().front();
        for (size_t i = 0; i < files.size(); ++i) {
            const TOrviFile* file = files[i];
            // Only a file the catalogue pins down with both digests is taken from elsewhere.
            if (file->getSize() <= 0 || file->getHash().isEmpty() || file->getSha256().isEmpty())
                continue;
            if (!PlanCopy(file, share, installed, plan.files[i]) && file->getParent() == version)
                PlanPatch(file, package.getApp(), version, installed, plan.files[i]);
        }
    }
    for (const TFilePlan& file : plan.files)
        plan.travel += file.travel;
    return plan;
}

namespace {

QString DigestCacheFile(const TOrviVersionMgr* catalogue)
{
    if (!catalogue || catalogue->getAppsPath().isEmpty() || catalogue->getConfigPath().isEmpty())
        return QString();
    return QFileInfo(catalogue->getConfigPath()).absolutePath() + u'/' + DigestCacheFileName;
}

} // namespace

TDigestCache RememberedDigests(const TOrviVersionMgr* catalogue)
{
    const QString file = DigestCacheFile(catalogue);
    if (file.isEmpty())
        return TDigestCache();
    return TDigestCache::load(file, QFileInfo(file).absolutePath(), catalogue->getAppsPath());
}

int RecordLinkedNames(const TOrviVersionMgr* catalogue, const std::vector<TLinkedFile>& linked)
{
    const QString file = DigestCacheFile(catalogue);
    if (file.isEmpty() || linked.empty())
        return 0;
    TDigestCache cache = RememberedDigests(catalogue);
    int recorded = 0;
    for (const TLinkedFile& l : linked) {
        // Every name has the one stamp of the file; the last is the newest.
        if (const std::optional<TFileStamp> now =
                l.names.isEmpty() ? std::nullopt : FileStampOf(l.names.last()))
            recorded += cache.recordLinked(l.verified, *now, l.names, l.digest);
    }
    // Only a cache: a failure costs the next start a read of these files.
    return recorded > 0 && cache.save(file) ? recorded : 0;
}

QString JobTarget(const TStaging& staging, const TOrviFile* file, const TFilePlan& plan)
{
    switch (plan.kind) {
    case TFilePlan::Source::Patch:
        return staging.patchPath(file, plan.patch.from);
    case TFilePlan::Source::Link:
        return QString();
    case TFilePlan::Source::Server:
    case TFilePlan::Source::Installed:
        break;
    }
    return staging.partialPath(file);
}

std::vector<std::pair<QString, TFileStamp>> StampsOfSharedFiles(const QStringList& paths)
{
    std::vector<std::pair<QString, TFileStamp>> shared;
    for (const QString& path : paths) {
        const TSystemResult<quint64> names = NameCount(path);
        if (names && *names > 1) {
            if (const std::optional<TFileStamp> stamp = FileStampOf(path))
                shared.emplace_back(path, *stamp);
        }
    }
    return shared;
}

int RecordRemainingNames(const TOrviVersionMgr* catalogue,
                         const std::vector<std::pair<QString, TFileStamp>>& removed)
{
    const QString file = DigestCacheFile(catalogue);
    if (file.isEmpty() || removed.empty())
        return 0;
    TDigestCache cache = RememberedDigests(catalogue);
    int recorded = 0;
    for (const auto& [path, before] : removed) {
        for (const QString& name : cache.namesWith(before)) {
            if (name == path)
                continue;
            if (const std::optional<TFileStamp> now = FileStampOf(name)) {
                recorded += cache.recordLinked(before, *now, {}, QString());
                break;
            }
        }
    }
    return recorded > 0 && cache.save(file) ? recorded : 0;
}
