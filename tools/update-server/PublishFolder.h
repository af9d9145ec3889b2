#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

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

struct TPublishedFile
{
    QString name; // relative to its folder, "/" between subfolders
    qint64 size = 0;
    QString hash;   // upper-case MD5; empty for an empty file
    QString sha256; // lower-case hex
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
};

class TPublishFolder
{
public:
    explicit TPublishFolder(const QString& root);

    QString Root() const { return m_root; }

    // Reads the folder as it is now. Digests are computed once per file and kept while the
    // file's size and modification time stay the same. Safe from several threads.
    TPublishedCatalogue Scan();

    // The web catalogue document for a scan.
    static QString CatalogueXml(const TPublishedCatalogue& catalogue);

    // The file on disk for a path below "apps/" as it appears in a request ("calc/1.0.0.1/x.so"),
    // or empty text when the path is refused (a name that is empty, ".", "..", hidden, a
    // metadata file, or anything that leads outside the folder) or names no regular file.
    QString ResolveFile(const QString& requestPath) const;

    // True when `requestPath` is refused for its form alone, before looking at the disk.
    static bool IsRefusedRequestPath(const QString& requestPath);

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

    QString m_root;
    QMutex m_cacheLock;
    QHash<QString, CachedDigest> m_digests;
};
