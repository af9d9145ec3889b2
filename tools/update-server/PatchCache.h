#pragma once

#include "PatchMaker.h"

#include <QHash>
#include <QMutex>
#include <QSet>
#include <QString>

#include <atomic>

// Patches made once and kept on disk, keyed by the SHA-256 of the base and of the new file, so
// that a file replaced by other content never gets a patch made for the old one:
//
//   <dir>/<base sha256>-<target sha256>.zst    the patch
//   <dir>/<base sha256>-<target sha256>.meta   "patch <size> <sha256>", or "large <size>" for
//                                              a patch not worth offering (not made again)
class TPatchCache
{
public:
    struct Entry
    {
        enum State
        {
            Missing, // not made yet
            Offered, // a patch worth serving
            Large,   // at least half the file: not offered
            Failed,  // making it failed in this run; tried again after a restart
        };
        State state = Missing;
        qint64 size = 0;
        QString sha256;
    };

    explicit TPatchCache(const QString& dir);

    QString Dir() const { return m_dir; }
    static QString Key(const QString& baseSha256, const QString& targetSha256);
    QString PatchPath(const QString& key) const;

    // The entry as the cache holds it now; an offered patch whose file went away or changed size
    // is Missing again.
    Entry Find(const QString& key);
    // Makes the entry for `key` from the two files; `targetSize` decides what is worth offering.
    // A failure is remembered (Failed) with its reason in `error`.
    Entry Make(const QString& key, const QString& base, const QString& target, const QString& baseSha256,
               const QString& targetSha256, qint64 targetSize, QString& error,
               const std::atomic<bool>* cancel = nullptr);
    // Deletes every entry whose key is not in `keep`, and temporary files left by a run that
    // was killed. The number of entries removed.
    int Prune(const QSet<QString>& keep);

private:
    Entry ReadMeta(const QString& key) const;

    QString m_dir;
    QMutex m_lock;
    QHash<QString, Entry> m_entries;
};
