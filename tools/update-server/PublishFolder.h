#pragma once

#include "PatchCache.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <atomic>

// A publish folder as the update server reads it:
//
//   <root>/launcher.xml                   optional: <launcher mgr_version="a.b.c.d"/>
//   <root>/apps/<remote_dir>/app.xml      the application's attributes
//   <root>/apps/<remote_dir>/...          the application's own files
//   <root>/apps/<remote_dir>/<version>/version.xml   the version's attributes and what's new
//   <root>/apps/<remote_dir>/<version>/...           the version's files
//
// A subfolder of an application that holds a version.xml is a version folder; every other file
// below the application's folder is one of its own files. Names beginning with "." are left out.
//
// Patches between versions are kept in a cache folder, by default <root>/.patches (never part
// of the listing: its name begins with ".").

// A patch that rebuilds a version's file from the same file of an older version.
struct TPublishedPatch
{
    QString from; // the base version
    qint64 size = 0;
    QString sha256; // of the patch
    QString key;    // its entry in the patch cache
};

struct TPublishedFile
{
    QString name; // relative to its folder, "/" between subfolders
    qint64 size = 0;
    QString hash;   // upper-case MD5; empty for an empty file
    QString sha256; // lower-case hex
    // Only a version's files get patches; newest base first.
    QList<TPublishedPatch> patches;
};

struct TPublishedVersion
{
    QString value;
    QString startFile;
    QString installScript;
    QString uninstallScript;
    QString helpFile;
    QString whatsNew;
    QList<TPublishedFile> files;
};

struct TPublishedApp
{
    QString remoteDir;
    QString start;
    QString name;
    QString fileExtension;
    QString fileDescription;
    QString appIcon;
    QString fileIcon;
    QList<TPublishedFile> files;
    QList<TPublishedVersion> versions; // newest first
};

struct TPublishedCatalogue
{
    QString mgrVersion;
    QList<TPublishedApp> apps;
    // What was left out and why, one line each.
    QStringList warnings;
    // Patches that should be offered but are not made yet.
    int patchesPending = 0;
};

// What making the patches of a scan did.
struct TPatchReport
{
    int made = 0;    // computed now (offered or not)
    int reused = 0;  // found in the cache
    int offered = 0; // listed in the catalogue
    int removed = 0; // cache entries no longer needed
    // One line for each patch that could not be made.
    QStringList problems;

    QString Line() const;
};

// The canonical path `path` has, or will have once created: that of its nearest existing
// folder with the rest appended.
QString PlannedCanonicalPath(const QString& path);

class TPublishFolder
{
public:
    // `patchCache` empty: <root>/.patches.
    explicit TPublishFolder(const QString& root, const QString& patchCache = QString());

    QString Root() const { return m_root; }
    QString PatchCacheDir() const { return m_patches.Dir(); }
    // Empty, or why the patch cache folder cannot be used with this publish folder.
    QString CheckPatchCache() const;

    // Reads the folder as it is now. Digests are computed once per file and kept while the
    // file's size and modification time stay the same. Lists the patches the cache holds;
    // makes none. Safe from several threads.
    TPublishedCatalogue Scan();

    // Makes the patches `catalogue` (a scan) should offer and the cache lacks, lists them in
    // it, and removes the cache entries that no scan names any more. For each file of a
    // version: from the same file (same relative name) of each of the up to three newest
    // older versions that have one, where it differs, offered when smaller than half the file.
    // One run at a time; `cancel` stops it.
    TPatchReport MakePatches(TPublishedCatalogue& catalogue, const std::atomic<bool>* cancel = nullptr);
    // The cache file of a listed patch.
    QString PatchFile(const TPublishedPatch& patch) const { return m_patches.PatchPath(patch.key); }

    // The web catalogue document for a scan.
    static QString CatalogueXml(const TPublishedCatalogue& catalogue);

    // The file on disk for a path below "apps/" as it appears in a request ("calc/1.0.0.1/x.so"),
    // or empty text when the path is refused (a name that is empty, ".", "..", hidden, a
    // metadata file, or anything that leads outside the folder) or names no regular file.
    QString ResolveFile(const QString& requestPath) const;

    // True when `requestPath` is refused for its form alone, before looking at the disk.
    static bool IsRefusedRequestPath(const QString& requestPath);

    // The cached patch for a path below "patches/" ("calc/1.0.0.2/1.0.0.1/lib/x.so.zst": the
    // file lib/x.so of 1.0.0.2 from that of 1.0.0.1), or empty text when the path is refused or
    // the cache offers no patch between the two files as they are now.
    QString ResolvePatch(const QString& requestPath);
    // As IsRefusedRequestPath, for a path below "patches/".
    static bool IsRefusedPatchPath(const QString& requestPath);

private:
    struct CachedDigest
    {
        qint64 size = -1;
        QDateTime modified;
        QString hash;
        QString sha256;
    };

    bool ListFiles(const QString& folder, const QString& prefix, const QStringList& skipTop,
                   bool skipVersionFolders, QList<TPublishedFile>& files, QStringList& warnings);
    bool ReadApp(const QString& folder, TPublishedApp& app, QStringList& warnings);
    bool ReadVersion(const QString& folder, TPublishedVersion& version, QStringList& warnings);
    // The file's MD5 and SHA-256, from the cache while size and modification time stay.
    std::pair<QString, QString> Digest(const QString& path, qint64 size, const QDateTime& modified);
    bool Inside(const QString& path) const;

    // A patch a scan should offer: version `version` of app `app`, its file `file`, from
    // version `from` (indexes into the scan's lists).
    struct Candidate
    {
        qsizetype app, version, file, from, baseFile;
        QString key;
    };
    static QList<Candidate> PatchCandidates(const TPublishedCatalogue& catalogue);
    void AttachPatches(TPublishedCatalogue& catalogue);

    QString m_root;
    QMutex m_cacheLock;
    QHash<QString, CachedDigest> m_digests;
    TPatchCache m_patches;
    QMutex m_makeLock;
};
