/*
 * Keeps finished patches in one folder with an in-memory table in front of it, so that a pair of
 * files is compressed once and answered from the cache afterwards. Find asks the table first, then
 * the .meta file on disk, and checks that an offered patch still has its recorded size. Make runs
 * the compression, puts the patch in place and then its .meta, and records the outcome. Prune
 * deletes the entries its caller no longer lists. The lock guards only the table: compression and
 * disk work run outside it, so a long Make does not hold up a Find.
 */
#include "PatchCache.h"

#include "platform/AtomicFile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QRegularExpression>

#include <unistd.h>

namespace {

const QString PatchSuffix = QStringLiteral(".zst");
const QString MetaSuffix = QStringLiteral(".meta");
// A temporary file older than this belongs to a run that was killed.
constexpr qint64 StaleTempSeconds = 24 * 3600;

// Capitals are refused: the same digest in two spellings would otherwise give two keys for one
// content.
bool IsSha256(const QString& text)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    return hex.match(text).hasMatch();
}

} // namespace

TPatchCache::TPatchCache(const QString& dir) : m_dir(QDir(dir).absolutePath()) {}

// An empty result means that there is no usable key: Find answers Missing for it and Make fails
// with "no digest".
QString TPatchCache::Key(const QString& baseSha256, const QString& targetSha256)
{
    // Only digests make a file name here: nothing from a request or a folder reaches the path.
    if (!IsSha256(baseSha256) || !IsSha256(targetSha256))
        return QString();
    return baseSha256 + u'-' + targetSha256;
}

QString TPatchCache::PatchPath(const QString& key) const
{
    return m_dir + u'/' + key + PatchSuffix;
}

TPatchCache::Entry TPatchCache::ReadMeta(const QString& key) const
{
    const TSystemResult<QByteArray> text = ReadRegularFile(m_dir + u'/' + key + MetaSuffix, 1024);
    if (!text)
        return {};
    // The split is at single spaces, so a doubled space gives an extra empty word and the line
    // matches neither form. Anything unreadable counts as Missing, which leads to the patch being
    // made again.
    const QList<QByteArray> words = text->trimmed().split(' ');
    Entry entry;
    bool ok = false;
    if (words.size() == 3 && words[0] == "patch") {
        entry.state = Entry::Offered;
        entry.size = words[1].toLongLong(&ok);
        entry.sha256 = QString::fromLatin1(words[2]);
        if (!ok || entry.size <= 0 || !IsSha256(entry.sha256))
            return {};
    } else if (words.size() == 2 && words[0] == "large") {
        entry.state = Entry::Large;
        entry.size = words[1].toLongLong(&ok);
        if (!ok)
            return {};
    } else {
        return {};
    }
    return entry;
}

TPatchCache::Entry TPatchCache::Find(const QString& key)
{
    if (key.isEmpty())
        return {};
    Entry entry;
    {
        QMutexLocker locker(&m_lock);
        const auto it = m_entries.constFind(key);
        if (it != m_entries.constEnd())
            entry = *it;
    }
    // A key the table does not know is looked up on disk, which is how patches from an earlier run
    // are found again.
    if (entry.state == Entry::Missing)
        entry = ReadMeta(key);
    // A patch deleted or cut short on disk is made again rather than listed.
    if (entry.state == Entry::Offered && QFileInfo(PatchPath(key)).size() != entry.size)
        entry = {};
    QMutexLocker locker(&m_lock);
    if (entry.state == Entry::Missing)
        m_entries.remove(key);
    else
        m_entries.insert(key, entry);
    return entry;
}

TPatchCache::Entry TPatchCache::Make(const QString& key, const QString& base, const QString& target,
                                     const QString& baseSha256, const QString& targetSha256,
                                     qint64 targetSize, QString& error, const std::atomic<bool>* cancel)
{
    Entry entry;
    // Stores the outcome in the table as it is returned, so that Find sees the same state as the
    // caller of Make.
    const auto remember = [this, &key](const Entry& e) {
        QMutexLocker locker(&m_lock);
        m_entries.insert(key, e);
        return e;
    };
    if (key.isEmpty()) {
        error = QStringLiteral("no digest");
        entry.state = Entry::Failed;
        return remember(entry);
    }
    if (!QDir().mkpath(m_dir)) {
        error = QStringLiteral("cannot create the folder %1").arg(m_dir);
        entry.state = Entry::Failed;
        return remember(entry);
    }
    // Offered only when smaller than half the file.
    const qint64 maxSize = targetSize > 0 ? (targetSize - 1) / 2 : -1;
    // For a target of 1000 bytes the limit is 499, for 1001 it is 500. An empty target gives -1,
    // which MakePatch exceeds at its first check, so the pair ends as Large.
    const TPatchResult made =
        MakePatch(base, target, PatchPath(key), baseSha256, targetSha256, maxSize, cancel);
    QByteArray meta;
    switch (made.outcome) {
    case TPatchResult::Failed:
        error = made.error;
        entry.state = Entry::Failed;
        // A stopped run is not a fault of the files: try again next time.
        if (cancel && cancel->load())
            return {};
        return remember(entry);
    // The size here is where compression was given up, just past the limit, not that of a whole
    // patch.
    case TPatchResult::TooLarge:
        entry.state = Entry::Large;
        entry.size = made.size;
        meta = "large " + QByteArray::number(made.size) + '\n';
        break;
    case TPatchResult::Made:
        entry.state = Entry::Offered;
        entry.size = made.size;
        entry.sha256 = made.sha256;
        meta = "patch " + QByteArray::number(made.size) + ' ' + made.sha256.toLatin1() + '\n';
        break;
    }
    // Written after the patch itself is in place, so that a .meta does not announce a patch that
    // was never finished. When it cannot be written, the patch is deleted as well.
    if (const FileWriteResult written = WriteFileAtomically(m_dir + u'/' + key + MetaSuffix, meta);
        !written.ok()) {
        error = QStringLiteral("cannot write in %1: %2")
                    .arg(m_dir, QString::fromLocal8Bit(written.error.message()));
        ::unlink(QFile::encodeName(PatchPath(key)).constData());
        entry = {};
        entry.state = Entry::Failed;
    }
    return remember(entry);
}

int TPatchCache::Prune(const QSet<QString>& keep)
{
    const QDir dir(m_dir);
    if (!dir.exists())
        return 0;
    static const QRegularExpression entryName(QStringLiteral("^([0-9a-f]{64}-[0-9a-f]{64})\\.(zst|meta)$"));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Holds keys rather than files, so a patch and its .meta count as one entry.
    QSet<QString> removed;
    // Hidden files are listed because the temporary names begin with a dot.
    const QFileInfoList files = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& file : files) {
        const QString name = file.fileName();
        if (name.startsWith(QStringLiteral(".tmp-"))) {
            if (now - file.lastModified().toSecsSinceEpoch() > StaleTempSeconds)
                (void)RemoveFileEntry(file.filePath()); // a later sweep tries again
            continue;
        }
        // Files with any other kind of name are left alone.
        const QRegularExpressionMatch match = entryName.match(name);
        if (!match.hasMatch() || keep.contains(match.captured(1)))
            continue;
        if (RemoveFileEntry(file.filePath()).ok())
            removed.insert(match.captured(1));
    }
    QMutexLocker locker(&m_lock);
    for (const QString& key : removed)
        m_entries.remove(key);
    return int(removed.size());
}
