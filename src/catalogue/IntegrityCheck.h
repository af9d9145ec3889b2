#pragma once

#include "catalogue/DigestCache.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <vector>

class K_XMLNode;
class TOrviVersionMgr;
struct TIntegrityReport;
struct TIntegrityStats;

// The folders the start-up check looked at, with their stamps. For the rest of the run a file
// the check found in a folder that has not changed since is still there, without a look of its
// own.
class TCheckedFolders
{
public:
    // While one is open, a folder compared with its stamp once keeps that answer: a node with
    // many files costs one look at each of its folders, not one per file.
    class TBatch
    {
    public:
        explicit TBatch(const TCheckedFolders* folders); // none: nothing to batch
        ~TBatch();
        TBatch(const TBatch&) = delete;
        TBatch& operator=(const TBatch&) = delete;

    private:
        const TCheckedFolders* m_folders;
    };

    void clear();
    // The folder of `path` gets a stamp the first time the check looks at a file in it, before
    // that file's stamp is taken. Returns its index.
    int note(const QString& path, qint64 checkStart);
    // The index of a folder the check noted, or -1.
    int indexOf(const QString& folder) const;
    // True when the check's listing of the folder showed `name` as a regular file.
    bool listedAsFile(int index, const QString& name) const;
    // The listings and the index by name are only for the check.
    void checkDone();
    // True when the folder is unchanged since the check, so the files found in it are still there.
    bool unchanged(int index) const;

private:
    struct TFolder
    {
        QString path;
        TFileStamp stamp;
        bool trusted = false; // its times lie well before the check; false once it changed
        int answer = 0;       // within a batch: 0 not asked yet, 1 unchanged, 2 changed
        // Only while the check runs: the names in it that are regular files, not links, as its
        // listing showed them after the stamp. A link's target can go without the folder changing.
        QSet<QString> regularFiles;
    };
    mutable std::vector<TFolder> m_folders;
    QHash<QString, int> m_index; // only while the check runs
    mutable int m_batchDepth = 0;
};

// One start-up check of the catalogue's files: the scratch state `initConfig` creates for the
// check and drops after it (and a journal replay for the versions it records).
class TIntegrityChecker
{
public:
    TIntegrityChecker(TIntegrityReport* report, TIntegrityStats& stats, TCheckedFolders& folders,
                      qint64 checkStart);

    TIntegrityReport* report() const { return m_report; }
    // Hashing dominates start-up with large libraries, so the digests of every file whose size
    // already matches are found up front (see the definition).
    void prefetch(K_XMLNode* root, const QString& libsPath, const TDigestCache& previous);
    // Digest of a local file, from the prefetch when it has one. A remembered digest other than
    // `expected` is checked by reading the file.
    QString digestOf(const QString& path, const QString& expected);
    // The stamp of a file taken up front, which stands for the file until the check deletes it.
    const TFileStamp* checkedStamp(const QString& path) const;
    void forget(const QString& path) { m_checkStamps.remove(path); }
    // The digests of the files the catalogue kept, written when they changed.
    void saveDigestCache(const TOrviVersionMgr& catalogue, const TDigestCache& previous, TDigestCache& next,
                         const QString& file) const;
    // The files the check kept point at their folder.
    void rememberCheckedFiles(TOrviVersionMgr& catalogue);

private:
    TIntegrityReport* m_report;
    TIntegrityStats& m_stats;
    TCheckedFolders& m_folders;
    qint64 m_checkStart;
    QHash<QString, QString> m_prefetched;
    QSet<QString> m_remembered;
    QHash<QString, TFileStamp> m_checkStamps;
    // The start files, read in full whatever the cache says.
    QSet<QString> m_startFiles;
};
