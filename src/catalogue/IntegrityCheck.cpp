#include "catalogue/IntegrityCheck.h"

#include "catalogue/CatalogueXml.h"
#include "catalogue/FileDigest.h"
#include "catalogue/OrviVersionMgr.h"

#include <QFile>

#include <dirent.h>
#include <optional>

using namespace CatalogueXml;

// ---------------------------------------------------------------------------------------------
// Checked folders

TCheckedFolders::TBatch::TBatch(const TCheckedFolders* folders) : m_folders(folders)
{
    if (m_folders)
        ++m_folders->m_batchDepth;
}

TCheckedFolders::TBatch::~TBatch()
{
    if (m_folders && --m_folders->m_batchDepth == 0) {
        for (TFolder& f : m_folders->m_folders)
            f.answer = 0;
    }
}

void TCheckedFolders::clear()
{
    m_folders.clear();
    m_index.clear();
}

int TCheckedFolders::note(const QString& path, qint64 checkStart)
{
    const QString folder = path.left(path.lastIndexOf(u'/'));
    const auto it = m_index.constFind(folder);
    if (it != m_index.cend())
        return it.value();
    TFolder entry;
    entry.path = folder;
    if (const std::optional<TFileStamp> stamp = FolderStampOf(folder)) {
        entry.stamp = *stamp;
        // A change in the same time step as the stamp could leave the folder's times as they
        // were; such a folder is looked through file by file.
        const qint64 settled = checkStart - TDigestCache::TimestampGranularityNs;
        entry.trusted = stamp->mtimeNs < settled && stamp->ctimeNs < settled;
    }
    if (entry.trusted) {
        // One listing costs far less than a look at each file.
        if (DIR* dir = ::opendir(QFile::encodeName(folder).constData())) {
            while (const dirent* e = ::readdir(dir)) {
                if (e->d_type == DT_REG)
                    entry.regularFiles.insert(QFile::decodeName(e->d_name));
            }
            ::closedir(dir);
        }
    }
    m_folders.push_back(std::move(entry));
    const int index = static_cast<int>(m_folders.size()) - 1;
    m_index.insert(folder, index);
    return index;
}

int TCheckedFolders::indexOf(const QString& folder) const
{
    return m_index.value(folder, -1);
}

bool TCheckedFolders::listedAsFile(int index, const QString& name) const
{
    return index >= 0 && index < static_cast<int>(m_folders.size()) &&
           m_folders[static_cast<size_t>(index)].regularFiles.contains(name);
}

void TCheckedFolders::checkDone()
{
    for (TFolder& f : m_folders)
        f.regularFiles = {};
    m_index.clear();
}

bool TCheckedFolders::unchanged(int index) const
{
    if (index < 0 || index >= static_cast<int>(m_folders.size()))
        return false;
    TFolder& f = m_folders[static_cast<size_t>(index)];
    if (!f.trusted)
        return false;
    if (f.answer != 0)
        return f.answer == 1;
    const std::optional<TFileStamp> now = FolderStampOf(f.path);
    const bool same = now && *now == f.stamp;
    if (!same)
        f.trusted = false; // a folder's times never go back: it stays changed for this run
    if (m_batchDepth > 0)
        f.answer = same ? 1 : 2;
    return same;
}

// ---------------------------------------------------------------------------------------------
// One check

TIntegrityChecker::TIntegrityChecker(TIntegrityReport* report, TIntegrityStats& stats,
                                     TCheckedFolders& folders, qint64 checkStart)
    : m_report(report), m_stats(stats), m_folders(folders), m_checkStart(checkStart)
{}

QString TIntegrityChecker::digestOf(const QString& path, const QString& expected)
{
    const auto it = m_prefetched.find(path);
    if (it == m_prefetched.end())
        return GetFileMD5(path);
    // A remembered digest only ever confirms a file: one that would condemn it is read again,
    // so a stale cache can never cost an intact file.
    if (!SameFileName(it.value(), expected) && m_remembered.remove(path)) {
        --m_stats.filesFromCache;
        ++m_stats.filesRead;
        it.value() = GetFileMD5(path);
    }
    return it.value();
}

const TFileStamp* TIntegrityChecker::checkedStamp(const QString& path) const
{
    const auto it = m_checkStamps.constFind(path);
    return it != m_checkStamps.cend() ? &it.value() : nullptr;
}

// The digests of remembered files come from the previous check when their stamps are unchanged,
// the rest are read on all cores. The rules then run in their usual order and only look the
// digests up, so results and deletions are those of a one-by-one check.
// A version's start file is always read: it is what runs, and a write through a shared mapping
// can change it without touching its stamp (tmpfs keeps mtime and ctime).
void TIntegrityChecker::prefetch(K_XMLNode* root, const QString& libsPath, const TDigestCache& previous)
{
    QStringList toRead;
    auto collect = [&](K_XMLNode* owner, const QString& folder, const QString& startFile) {
        K_XMLNode* files = owner->get_first_child_node_by_name(ElemFiles);
        if (!files)
            return;
        ForEachChildNamed(files, ElemFile, [&](K_XMLNode* element) {
            const QString name = element->get_attribute_value(AttrName);
            if (!IsSafeRelativePath(name))
                return true;
            const QString path = JoinPath(folder, ToLocalSeparators(name));
            const qint32 size = SizeAttribute(element);
            if (size <= 0 || m_checkStamps.contains(path))
                return true;
            m_folders.note(path, m_checkStart);
            // Taken before any read: a change during the read shows as another stamp next time.
            const std::optional<TFileStamp> stamp = FileStampOf(path);
            if (!stamp || stamp->size != size)
                return true;
            m_checkStamps.insert(path, *stamp);
            if (!startFile.isEmpty() && SameFileName(name, startFile)) {
                m_startFiles.insert(path);
                toRead.append(path);
                return true;
            }
            const QString remembered = previous.lookup(path, *stamp);
            if (!remembered.isEmpty() && SameFileName(remembered, element->get_attribute_value(AttrHash))) {
                m_prefetched.insert(path, remembered);
                m_remembered.insert(path);
                ++m_stats.filesFromCache;
            } else {
                toRead.append(path);
            }
            return true;
        });
    };
    ForEachChildNamed(root, ElemApp, [&](K_XMLNode* app) {
        const QString code = app->get_attribute_value(AttrStart);
        if (!IsPlainName(code))
            return true;
        const QString appFolder = JoinPath(libsPath, QStringLiteral("orvi.") + code);
        collect(app, appFolder, QString());
        ForEachChildNamed(app, ElemVersion, [&](K_XMLNode* version) {
            const QString number = version->get_attribute_value(AttrValue);
            if (IsPlainName(number))
                collect(version, JoinPath(appFolder, number),
                        version->get_attribute_value(QStringLiteral("start_file")));
            return true;
        });
        return true;
    });
    m_stats.filesRead += static_cast<int>(toRead.size());
    m_prefetched.insert(GetFilesMD5(toRead));
}

namespace {

// Calls `fn` on every node of the catalogue that holds files: applications and their versions.
template <typename Fn> void ForEachFileOwner(const TOrviVersionMgr& catalogue, Fn fn)
{
    for (int a = 0; a < catalogue.getChildrenCount(); ++a) {
        const TOrviXMLBaseNode* app = catalogue.getChild(a);
        fn(app);
        for (int v = 0; v < app->getChildrenCount(); ++v)
            fn(app->getChild(v));
    }
}

} // namespace

void TIntegrityChecker::saveDigestCache(const TOrviVersionMgr& catalogue, const TDigestCache& previous,
                                        TDigestCache& next, const QString& file) const
{
    // Only the files the catalogue kept: the others are gone or no longer its concern.
    ForEachFileOwner(catalogue, [&](const TOrviXMLBaseNode* node) {
        for (int i = 0; i < node->getFilesCount(); ++i) {
            const QString path = node->getFile(i)->getFullLocalPath();
            if (m_startFiles.contains(path))
                continue; // read at every check: a remembered digest would never be used
            const TFileStamp* stamp = checkedStamp(path);
            const auto digest = m_prefetched.constFind(path);
            // A name recorded at a link keeps that mark while its stamp stays.
            if (stamp && digest != m_prefetched.cend())
                next.insert(path, *stamp, digest.value(),
                            m_remembered.contains(path) && previous.linked(path, *stamp));
        }
    });
    // Without another file read every entry came from the previous cache: equal sizes, equal
    // caches.
    if (m_stats.filesRead == m_startFiles.size() && next.size() == previous.size())
        return;
    next.save(file); // only a cache: a failure costs the next start a full read
}

void TIntegrityChecker::rememberCheckedFiles(TOrviVersionMgr& catalogue)
{
    ForEachFileOwner(catalogue, [&](const TOrviXMLBaseNode* node) {
        for (int i = 0; i < node->getFilesCount(); ++i) {
            const TOrviFile* file = node->getFile(i);
            const QString path = file->getFullLocalPath();
            const qsizetype slash = path.lastIndexOf(u'/');
            const int folder = m_folders.indexOf(path.left(slash));
            // Only a file whose stamp the check took was seen by it as a file.
            if (checkedStamp(path) && m_folders.listedAsFile(folder, path.mid(slash + 1)))
                file->m_checkedFolder = folder;
        }
    });
    m_folders.checkDone();
}
