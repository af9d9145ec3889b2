#pragma once

#include "catalogue/DigestCache.h"
#include "catalogue/IntegrityCheck.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class K_XMLNode;
class K_XMLParser;
class TOrviFile;
class TOrviApp;
class TOrviAppVersion;
class TOrviVersionMgr;
class TOrviInstallPackage;

// What the start-up integrity check found, for a caller that wants to see it.
struct TIntegrityReport
{
    struct Problem
    {
        QString app;     // start code
        QString version; // empty for the application's own files
        QString path;
        bool missing = false; // else present but of another size or digest
    };
    // Off: the damaged files stay on disk (their entries are dropped from the catalogue all the same).
    bool deleteDamaged = true;
    std::vector<Problem> problems;
};

// How the start-up integrity check reads the installed files.
enum class TIntegrityCheck
{
    // A file whose stamp is unchanged since an earlier check keeps the digest taken then; a
    // version's start file is read all the same.
    Cached,
    // Every file is read; the remembered digests are rebuilt from what was read.
    Full,
};

// What the last integrity check did: files read, and files whose remembered digest was used.
struct TIntegrityStats
{
    int filesRead = 0;
    int filesFromCache = 0;
};

// A patch the web catalogue offers for a version's file: one zstd frame that turns the file of
// the same name in version `from` of the application into this one. A web fact only: never
// written to the configuration file.
struct TOrviPatch
{
    QString from;
    qint64 size = 0; // of the patch as served
    QString sha256;  // of the patch as served, 64 hex digits
    bool operator==(const TOrviPatch&) const = default;
};

// A "patch" element of the web catalogue, or none when it lacks a value or has a bad one
// (a version that is not a.b.c.d, a size that is not a positive number, a digest that is not
// 64 hex digits).
std::optional<TOrviPatch> ParsePatchEntry(const K_XMLNode* element);

// Common catalogue node: owns its children and files; the modified mark runs up to the root.
class TOrviXMLBaseNode
{
public:
    enum class Kind
    {
        File,
        Version,
        App,
        Manager
    };

    explicit TOrviXMLBaseNode(TOrviXMLBaseNode* parent);
    virtual ~TOrviXMLBaseNode();
    TOrviXMLBaseNode(const TOrviXMLBaseNode&) = delete;
    TOrviXMLBaseNode& operator=(const TOrviXMLBaseNode&) = delete;

    virtual Kind kind() const = 0;
    virtual void setModified();
    virtual bool isInstalled() const;
    // Fill from an element of the local configuration file; false drops the node.
    virtual bool init(K_XMLNode* node);
    // Merge an element of the web catalogue into this node.
    virtual bool initWebUpdate(K_XMLNode* node);
    // A new document element describing this node for the configuration file.
    virtual std::unique_ptr<K_XMLParser> buildXML() const;
    // This node's own element without its children; `presentOnly` leaves out files not on disk.
    virtual std::unique_ptr<K_XMLParser> buildEntry(bool presentOnly) const;
    virtual QString getSortName() const = 0;

    bool isModified() const { return m_modified; }
    TOrviXMLBaseNode* getParent() const { return m_parent; }
    int getFilesCount() const { return static_cast<int>(m_files.size()); }
    TOrviFile* getFile(int index) const;
    // First file whose name equals `fileName` ignoring case (full Unicode upper-case mapping).
    TOrviFile* getFile(const QString& fileName) const;
    qint32 getTotalFilesSize() const;
    int getChildrenCount() const { return static_cast<int>(m_children.size()); }
    TOrviXMLBaseNode* getChild(int index) const;
    void sortChildren();
    TOrviXMLBaseNode* findChild(const QString& sortName) const;

protected:
    // Reads the first "files" child's entries: valid ones are kept, damaged local files deleted.
    bool initFiles(K_XMLNode* node);
    void appendChild(std::unique_ptr<TOrviXMLBaseNode> child);
    // Merges each web element `elementName` into the child whose key (keyOf) equals the
    // element's `keyAttribute`, or into a new child appended at the end.
    template <typename Child, typename KeyOf>
    bool mergeChildren(K_XMLNode* node, const QString& elementName, const QString& keyAttribute, KeyOf keyOf,
                       bool markNew);

    std::vector<std::unique_ptr<TOrviXMLBaseNode>> m_children;
    bool m_modified = false;
    TOrviXMLBaseNode* m_parent;
    std::vector<std::unique_ptr<TOrviFile>> m_files;
};

class TOrviFile : public TOrviXMLBaseNode
{
public:
    explicit TOrviFile(TOrviXMLBaseNode* parent) : TOrviXMLBaseNode(parent) {}

    Kind kind() const override { return Kind::File; }
    bool init(K_XMLNode* node) override;
    bool initWebUpdate(K_XMLNode* node) override;
    QString getSortName() const override { return m_name; }

    QString getHash() const { return m_hash; }
    // SHA-256 in hex; empty when the catalogue gives none.
    QString getSha256() const { return m_sha256; }
    qint32 getSize() const { return m_size; }
    QString getName() const { return m_name; }
    // lib_path/orvi.<code>/[<version>/]<name>; empty for any other parent or an unsafe name.
    QString getFullLocalPath() const;
    bool exists() const;
    // Present, of the recorded size and with the recorded digest (digits in any case).
    bool compareHash() const;
    // Deletes the local file; never anything outside the library folder.
    void killLocalFile() const { removeLocalFile(); }
    // The same; false, with the reason in `reason`, when a file that is there stays.
    bool removeLocalFile(QString* reason = nullptr) const;
    // <remote_dir>\[<version>\]<name>, with backslashes as the catalogue keeps them.
    QString getFullRemotePath() const;
    // The patches the last web merge listed for this file (a version's files only), in the
    // catalogue's order.
    const std::vector<TOrviPatch>& getPatches() const { return m_patches; }

private:
    friend class TOrviVersionMgr;
    friend class TIntegrityChecker;
    TOrviApp* owningApp() const;

    // The folder the start-up check found this file in (an index into the catalogue's list),
    // or -1: while that folder is unchanged the file is still there.
    mutable int m_checkedFolder = -1;
    QString m_hash;
    QString m_sha256;
    QString m_name;
    qint32 m_size = 0;
    std::vector<TOrviPatch> m_patches;
};

class TOrviAppVersion : public TOrviXMLBaseNode
{
public:
    explicit TOrviAppVersion(TOrviXMLBaseNode* parent) : TOrviXMLBaseNode(parent) {}

    Kind kind() const override { return Kind::Version; }
    bool init(K_XMLNode* node) override;
    bool initWebUpdate(K_XMLNode* node) override;
    std::unique_ptr<K_XMLParser> buildEntry(bool presentOnly) const override;
    QString getSortName() const override { return m_version; }

    QString getVersion() const { return m_version; }
    TOrviApp* getParentApp() const;
    // lib_path/orvi.<code>/<version>; empty when a name on the way is not a plain name.
    QString getLocalFolder() const;
    // None only after a web merge that named no listed start file.
    TOrviFile* getStartFile() const { return m_startFile; }
    TOrviFile* getInstallScript() const { return m_installScript; }
    TOrviFile* getUninstallScript() const { return m_uninstallScript; }
    TOrviFile* getHelpFile() const { return m_helpFile; }
    QString getWhatsNewText() const { return m_whatsNewText; }
    bool isDefault() const;
    bool setDefault();
    std::unique_ptr<TOrviInstallPackage> createInstallPackage();
    std::unique_ptr<TOrviInstallPackage> createUninstallPackage();

private:
    // The named files, the what's-new text; false without a start file.
    bool readNamedFiles(K_XMLNode* node);

    QString m_version;
    TOrviFile* m_startFile = nullptr;
    TOrviFile* m_installScript = nullptr;
    TOrviFile* m_uninstallScript = nullptr;
    TOrviFile* m_helpFile = nullptr;
    QString m_whatsNewText;
};

class TOrviApp : public TOrviXMLBaseNode
{
public:
    explicit TOrviApp(TOrviXMLBaseNode* parent) : TOrviXMLBaseNode(parent) {}

    Kind kind() const override { return Kind::App; }
    bool isInstalled() const override;
    bool init(K_XMLNode* node) override;
    bool initWebUpdate(K_XMLNode* node) override;
    std::unique_ptr<K_XMLParser> buildXML() const override;
    std::unique_ptr<K_XMLParser> buildEntry(bool presentOnly) const override;
    QString getSortName() const override { return m_displayName; }

    TOrviVersionMgr* getParentMgr() const;
    TOrviAppVersion* getStartVersion() const { return m_startVersion; }
    bool setStartVersion(TOrviAppVersion* version);
    QString getStartCode() const { return m_startCode; }
    QString getDisplayName() const { return m_displayName; }
    QString getFileExtension() const { return m_fileExt; }
    QString getFileDescription() const { return m_fileDescr; }
    QString getRemoteDir() const { return m_remoteDir; }
    TOrviFile* getAppIcon() const { return m_appIcon; }
    TOrviFile* getFileIcon() const { return m_fileIcon; }
    int getVersionsCount(bool installed) const;
    TOrviAppVersion* getVersion(int index, bool installed) const;
    // Every version (or every installed one) in catalogue order, in one pass: a loop over the
    // indexes above looks at the disk again for each.
    std::vector<TOrviAppVersion*> getVersions(bool installed) const;
    TOrviAppVersion* getVersion(const QString& version, bool installed) const;
    bool hasNewVersion() const;
    // The application's own files and those of `version`, the newest when none is named.
    std::unique_ptr<TOrviInstallPackage> createInstallPackage(TOrviAppVersion* version = nullptr);
    std::unique_ptr<TOrviInstallPackage> createUninstallPackage();
    // After an install: the one installed version becomes the default. True when it changed.
    bool defaultAfterInstall();
    // After a removal: a start version no longer installed gives way to the first installed
    // one. True when it changed.
    bool defaultAfterRemoval();

private:
    friend class TOrviVersionMgr;
    TOrviFile* m_appIcon = nullptr;
    TOrviFile* m_fileIcon = nullptr;
    TOrviAppVersion* m_startVersion = nullptr;
    QString m_startCode;
    QString m_displayName;
    QString m_fileExt;
    QString m_fileDescr;
    QString m_remoteDir;
};

class TOrviVersionMgr : public TOrviXMLBaseNode
{
public:
    TOrviVersionMgr() : TOrviXMLBaseNode(nullptr) {}

    Kind kind() const override { return Kind::Manager; }
    bool isInstalled() const override { return true; }
    std::unique_ptr<K_XMLParser> buildXML() const override;
    QString getSortName() const override { return QString(); }

    void clearData();
    // False only when the file's lib_path is missing or empty; a missing file is an empty catalogue.
    // With `report`, every file that fails the integrity check is listed there. The digests of
    // files found intact are remembered in the data directory for the next check.
    bool initConfig(const QString& config_path, TIntegrityReport* report = nullptr,
                    TIntegrityCheck check = TIntegrityCheck::Cached);
    bool initConfig(const QString& config_path, TIntegrityCheck check)
    {
        return initConfig(config_path, nullptr, check);
    }
    bool saveConfig(const QString& config_path) const;
    // Merges the web catalogue text; true when the whole document was merged.
    bool initWebConfig(const QString& xml);
    // Adds an application element in the configuration file's form that holds one version (as
    // the install journal keeps it) when every file it lists is in place and verified. Nothing
    // on disk is touched. True when the version is recorded now, or already was.
    bool recordEntry(K_XMLNode* appElement);
    // The same for many entries in one pass; `recorded[i]` tells of entry i. True when the
    // catalogue changed.
    bool recordEntries(const std::vector<K_XMLNode*>& appElements, std::vector<char>& recorded);
    // The name of the first file entry of a web catalogue text without a SHA-256 of 64 hex
    // digits; empty when every entry has one (or the text is no catalogue).
    static QString fileWithoutSha256(const QString& xml);
    bool updatesExist(const QString& curMgrVersion) const;
    QString mgrVersion() const { return m_mgrVersion; }

    TOrviApp* getApp(const QString& start_code) const;
    TOrviApp* getApp(int index, bool installed) const;
    // Every application (or every installed one) in catalogue order, in one pass.
    std::vector<TOrviApp*> getApps(bool installed) const;
    int getAppsCount(bool installed) const;
    QString getAppsPath() const { return m_libsPath; }
    QString getConfigPath() const { return m_configPath; }

    // Digest of a local file, from the start-up prefetch when it has one. A remembered digest
    // other than `expected` is checked by reading the file.
    QString digestOf(const QString& path, const QString& expected = QString()) const;
    // The report of the initConfig that runs, if any.
    TIntegrityReport* integrityReport() const;
    const TIntegrityStats& integrityStats() const { return m_integrityStats; }
    // The wall clock (nanoseconds since the epoch) that dates an integrity check.
    void setClock(std::function<qint64()> clock) { m_clock = std::move(clock); }

private:
    friend class TOrviFile;
    friend class TOrviXMLBaseNode;
    // True when the folder is unchanged since the check, so the files found in it are still there.
    bool folderUnchanged(int index) const { return m_checkedFolders.unchanged(index); }
    // False when two file entries of the web document take one place on disk.
    bool OnePlaceOneEntry(K_XMLNode* doc) const;
    // During the start-up check: the stamp of a file taken up front, which stands for the file
    // until the check deletes it; none outside the check.
    const TFileStamp* checkedStamp(const QString& path) const;
    void forgetChecked(const QString& path) const;
    // The version of one journal entry added to `app` (or, with `app` none, to a new
    // application it sets) when every file it lists is in place and intact; else none, and
    // nothing is added.
    TOrviAppVersion* recordIntactVersion(K_XMLNode* appElement, K_XMLNode* versionElement, TOrviApp*& app);

    QString m_libsPath;
    QString m_configPath;
    QString m_mgrVersion;
    // Only while initConfig (or a journal replay) runs.
    TIntegrityChecker* m_check = nullptr;
    TIntegrityStats m_integrityStats;
    // What the last check established, for the rest of the run.
    TCheckedFolders m_checkedFolders;
    std::function<qint64()> m_clock;
};

// The work of one install or uninstall: references into the catalogue, which must outlive it.
class TOrviInstallPackage
{
public:
    TOrviInstallPackage(TOrviApp* app) : m_app(app) {}

    TOrviApp* getApp() const { return m_app; }
    const std::vector<TOrviFile*>& getFiles() const { return m_files; }
    const std::vector<TOrviAppVersion*>& getVersions() const { return m_versions; }
    // Sum of the recorded sizes; held at the 32-bit maximum rather than wrapping around.
    qint32 getTotalFilesSize() const;

private:
    friend class TOrviApp;
    friend class TOrviAppVersion;
    void addFilesOf(const TOrviXMLBaseNode* node);

    std::vector<TOrviFile*> m_files;
    TOrviApp* m_app;
    std::vector<TOrviAppVersion*> m_versions;
};
