#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// What tells one state of a file's content from another without reading it.
struct TFileStamp
{
    qint64 size = 0;
    quint64 inode = 0;
    quint64 device = 0;
    qint64 mtimeNs = 0;
    qint64 ctimeNs = 0;

    bool operator==(const TFileStamp&) const = default;
};

// Equal but for the change time, which a new name (a link) or a mode change moves without
// touching the content.
inline bool SameContentStamp(const TFileStamp& a, const TFileStamp& b)
{
    return a.size == b.size && a.inode == b.inode && a.device == b.device && a.mtimeNs == b.mtimeNs;
}

// The stamp of the regular file at `path` (links followed), or none.
std::optional<TFileStamp> FileStampOf(const QString& path);

// The same for a folder: its times change whenever an entry is added, removed or renamed.
std::optional<TFileStamp> FolderStampOf(const QString& path);

// Wall-clock time in nanoseconds since the epoch, the scale of file times.
qint64 WallClockNs();

// Name of the cache file in the data directory.
inline const QString DigestCacheFileName = QStringLiteral("starter_digests.cache");

// Digests of installed files remembered between starts, so that an unchanged file is not read
// again. A cache belongs to one data directory and library folder; one read from elsewhere,
// damaged or of another format version is empty.
class TDigestCache
{
public:
    // The coarsest file time step in use (FAT keeps modification times in 2-second steps).
    static constexpr qint64 TimestampGranularityNs = 2'000'000'000;
    // Far above any real library; a larger file is not read.
    static constexpr qint64 MaxFileBytes = 64 << 20;

    TDigestCache() = default;
    // `checkStartNs`: wall-clock time taken before the first file was looked at.
    TDigestCache(QString dataDir, QString libsPath, qint64 checkStartNs);

    static TDigestCache fromBytes(QByteArrayView bytes, const QString& dataDir, const QString& libsPath);
    QByteArray toBytes() const;
    static TDigestCache load(const QString& file, const QString& dataDir, const QString& libsPath);
    bool save(const QString& file) const;

    // The remembered digest of `path`, or empty text. Only when `stamp` is the remembered one
    // and the file's times lie more than a time step before the check that hashed it: a file
    // changed in the same step as that check may show the same stamp with other content.
    // The change time of a name recorded at a link is the link's (see recordLinked).
    QString lookup(const QString& path, const TFileStamp& stamp) const;
    // `digest`: 32 hexadecimal digits; anything else is not remembered. `linked`: the stamp's
    // change time is one that a new or removed name gave the file, not a change of its content.
    void insert(const QString& path, const TFileStamp& stamp, const QString& digest, bool linked = false);
    // Whether the entry of `path` was recorded at a link (and still has that stamp).
    bool linked(const QString& path, const TFileStamp& stamp) const;
    // A file gained a name (a hard link) or lost one, which moved the change time of all its
    // names but not its content: every remembered name whose stamp was `before` takes `after`,
    // and so does each of `names`, with `digest`. Nothing when `after` differs from `before` in more than the
    // change time, or the modification time is not settled for this cache's check: then the
    // content may have changed too. Returns the names recorded.
    int recordLinked(const TFileStamp& before, const TFileStamp& after, const QStringList& names,
                     const QString& digest);
    // The remembered names whose stamp is `stamp`.
    QStringList namesWith(const TFileStamp& stamp) const;
    // Forgets every file not in `paths`.
    void retainOnly(const QSet<QString>& paths);
    qsizetype size() const { return m_entries.size(); }
    qint64 checkStartNs() const { return m_checkStartNs; }

private:
    struct Entry
    {
        TFileStamp stamp;
        QByteArray digest; // 16 bytes
        bool linked = false;
    };

    QString m_dataDir;
    QString m_libsPath;
    qint64 m_checkStartNs = 0;
    QHash<QString, Entry> m_entries;
};
