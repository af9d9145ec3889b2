/*
 * Turns a folder of applications into a catalogue, and turns request paths back into files on
 * disk. Scan walks <root>/apps, reads the metadata files, hashes what it lists and leaves out with
 * a warning what cannot be published; AttachPatches then adds the patches the cache already holds.
 * MakePatches does the slow part separately: it compresses what is pending, attaches again and
 * prunes the cache. CatalogueXml writes the result for the launcher. ResolveFile and ResolvePatch
 * check each request afresh instead of consulting a catalogue. Scans and requests share the digest
 * table under m_cacheLock, while m_makeLock lets one patch run work at a time.
 */
#include "PublishFolder.h"

#include "catalogue/FileDigest.h"
#include "catalogue/SafeNames.h"
#include "catalogue/Versions.h"
#include "core/KelXMLParser.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSet>
#include <QXmlStreamReader>

#include <algorithm>
#include <limits>

namespace {

const QString AppFile = QStringLiteral("app.xml");
const QString VersionFile = QStringLiteral("version.xml");

// A subfolder of an application named like a version number, or holding a version file, is a
// version folder: never the application's own files, even when its version file is missing.
bool IsVersionFolder(const QFileInfo& entry)
{
    return SplitVersionNumber(entry.fileName()).has_value() ||
           QFileInfo::exists(entry.filePath() + u'/' + VersionFile);
}
const QString LauncherFile = QStringLiteral("launcher.xml");
// The launcher keeps sizes in 32 bits.
constexpr qint64 MaxFileSize = std::numeric_limits<qint32>::max();
// A metadata file is a few lines; refuse to read anything much larger.
constexpr qint64 MaxMetadataSize = 1024 * 1024;

// The root element of a small metadata file: its attributes and the text of its first
// "whatsnew" child. False with `error` set when the file is not well-formed XML or its root has
// another name.
bool ReadMetadata(const QString& path, const QString& rootName, QXmlStreamAttributes& attributes,
                  QString* whatsNew, QString& error)
{
    // The error texts are fragments such as "cannot be read": the callers put the path in front of
    // them.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot be read");
        return false;
    }
    if (file.size() > MaxMetadataSize) {
        error = QStringLiteral("is too large");
        return false;
    }
    QXmlStreamReader xml(file.readAll());
    if (!xml.readNextStartElement()) {
        error = xml.hasError() ? xml.errorString() : QStringLiteral("has no element");
        return false;
    }
    if (xml.name() != rootName) {
        error = QStringLiteral("has the root element <%1>, not <%2>").arg(xml.name().toString(), rootName);
        return false;
    }
    // Copied now, because the reader's attributes belong to the current element and are gone once
    // it moves on to the children.
    attributes = xml.attributes();
    bool haveWhatsNew = false;
    while (xml.readNextStartElement()) {
        // Later "whatsnew" elements are skipped like any other child. A caller that passes null
        // for the text skips them all.
        if (whatsNew && !haveWhatsNew && xml.name() == QLatin1String("whatsnew")) {
            *whatsNew = xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
            haveWhatsNew = true;
        } else {
            // Without this the loop would go down into the child and take its end for the end of
            // the root.
            xml.skipCurrentElement();
        }
    }
    // The loop ends in the same way at the root's closing tag and at a syntax error; only this
    // check tells them apart.
    if (xml.hasError()) {
        error = QStringLiteral("line %1: %2").arg(xml.lineNumber()).arg(xml.errorString());
        return false;
    }
    return true;
}

// A missing attribute and an empty one both come out as an empty string, and the callers treat
// them alike.
QString Attribute(const QXmlStreamAttributes& attributes, const QString& name)
{
    return attributes.value(name).toString().trimmed();
}

// Names are paths relative to the listed folder, such as "lib/x.so", and are compared exactly,
// including case.
bool HasFile(const QList<TPublishedFile>& files, const QString& name)
{
    return std::any_of(files.begin(), files.end(), [&](const TPublishedFile& f) { return f.name == name; });
}

void SetOptional(K_XMLNode* node, const QString& name, const QString& value)
{
    if (!value.isEmpty())
        node->set_attribute(name, value);
}

// "from" names the base version a client must hold; the size and digest are those of the patch,
// not of the file it rebuilds.
void AddPatches(K_XMLNode* file, const QList<TPublishedPatch>& patches)
{
    for (const TPublishedPatch& p : patches) {
        K_XMLNode* node = file->add_child_node(QStringLiteral("patch"));
        node->set_attribute(QStringLiteral("from"), p.from);
        node->set_attribute(QStringLiteral("size"), QString::number(p.size));
        node->set_attribute(QStringLiteral("sha256"), p.sha256);
    }
}

void AddFiles(K_XMLNode* parent, const QList<TPublishedFile>& files)
{
    // An empty list writes no element at all.
    if (files.isEmpty())
        return;
    K_XMLNode* list = parent->add_child_node(QStringLiteral("files"));
    for (const TPublishedFile& f : files) {
        K_XMLNode* node = list->add_child_node(QStringLiteral("file"));
        node->set_attribute(QStringLiteral("name"), f.name);
        node->set_attribute(QStringLiteral("size"), QString::number(f.size));
        node->set_attribute(QStringLiteral("hash"), f.hash);
        SetOptional(node, QStringLiteral("sha256"), f.sha256);
        AddPatches(node, f.patches);
    }
}

// The pointer leads into the list's own storage, so it holds only as long as the list is neither
// changed nor destroyed. PatchCandidates also uses it to work out the file's index.
const TPublishedFile* FindFile(const QList<TPublishedFile>& files, const QString& name)
{
    const auto it =
        std::find_if(files.begin(), files.end(), [&](const TPublishedFile& f) { return f.name == name; });
    return it == files.end() ? nullptr : &*it;
}

// The added slash keeps "/srv/apps2" from counting as inside "/srv/apps".
bool IsInsideOrSame(const QString& inner, const QString& outer)
{
    return inner == outer || inner.startsWith(outer + u'/');
}

// A base version older than this many newer ones gets no patch: clients that far behind are
// few, and every patch costs the server a compression.
constexpr int PatchBases = 3;

} // namespace

// Canonical path of a folder that may not exist yet. It walks up to the nearest existing parent,
// resolves the links there and puts the missing names back. If /srv/pub is a link to /data/pub and
// has no .patches, then "/srv/pub/.patches" becomes "/data/pub/.patches". The plain
// canonicalFilePath would be empty for it.
QString PlannedCanonicalPath(const QString& path)
{
    QString existing = QDir::cleanPath(QDir(path).absolutePath());
    QString rest;
    while (!QFileInfo::exists(existing) && existing != QLatin1String("/")) {
        rest = QLatin1Char('/') + QFileInfo(existing).fileName() + rest;
        existing = QFileInfo(existing).absolutePath();
    }
    // Cleaning removes the doubled slash that appears when the walk went up to "/".
    return QDir::cleanPath(QFileInfo(existing).canonicalFilePath() + rest);
}

QString TPatchReport::Line() const
{
    return QStringLiteral("patches: %1 made, %2 reused, %3 offered, %4 removed")
        .arg(made)
        .arg(reused)
        .arg(offered)
        .arg(removed);
}

// Without a folder of its own the cache goes to .patches under the root, beside "apps" and
// therefore outside the published tree.
TPublishFolder::TPublishFolder(const QString& root, const QString& patchCache)
    : m_root(QDir(root).absolutePath()),
      m_patches(patchCache.isEmpty() ? QDir(root).absolutePath() + QStringLiteral("/.patches") : patchCache)
{}

// Returns an empty string when the place is acceptable, otherwise the message to show. Both paths
// are resolved first, so a link cannot hide that one lies within the other.
QString TPublishFolder::CheckPatchCache() const
{
    // Inside the published tree its files would be published as the applications' own.
    const QString cache = PlannedCanonicalPath(m_patches.Dir());
    const QString apps = PlannedCanonicalPath(m_root + QStringLiteral("/apps"));
    if (IsInsideOrSame(cache, apps) || IsInsideOrSame(apps, cache))
        return QStringLiteral(
                   "the patch cache %1 must not be inside the published applications %2, nor contain them")
            .arg(m_patches.Dir(), m_root + QStringLiteral("/apps"));
    return QString();
}

// Both sides are resolved through their links before they are compared. A path that does not exist
// resolves to an empty string and counts as outside, and so does the root itself.
bool TPublishFolder::Inside(const QString& path) const
{
    const QString root = QFileInfo(m_root).canonicalFilePath();
    const QString target = QFileInfo(path).canonicalFilePath();
    return !root.isEmpty() && !target.isEmpty() && target.startsWith(root + QLatin1Char('/'));
}

// Gives the MD5 and the SHA-256 of a file, computed again only when its size or modification time
// differs from the remembered one. The caller reads both values before the hashing starts, so a
// file written to meanwhile is stored under its old time and hashed again at the next call that
// sees the new one.
std::pair<QString, QString> TPublishFolder::Digest(const QString& path, qint64 size,
                                                   const QDateTime& modified)
{
    {
        QMutexLocker locker(&m_cacheLock);
        const auto it = m_digests.constFind(path);
        if (it != m_digests.constEnd() && it->size == size && it->modified == modified)
            return {it->hash, it->sha256};
    }
    // The lock is not held here: hashing a large file would otherwise block every other lookup.
    // Two threads may hash the same file at once, and the later result simply replaces the
    // earlier.
    const QString hash = GetFileMD5(path);
    const QString sha256 = GetFileSHA256(path);
    QMutexLocker locker(&m_cacheLock);
    m_digests.insert(path, {size, modified, hash, sha256});
    return {hash, sha256};
}

// Collects the files below a folder, with names relative to the top one: "lib/" plus "x.so" gives
// "lib/x.so". Some entries are merely left out, such as linked folders and special files. Others
// make the whole call return false, because publishing the rest without them would give clients an
// incomplete set. After false the list may be partly filled, so the callers drop it.
bool TPublishFolder::ListFiles(const QString& folder, const QString& prefix, const QStringList& skipTop,
                               bool skipVersionFolders, QList<TPublishedFile>& files, QStringList& warnings)
{
    const QDir dir(folder);
    // QDir::System brings in special files and broken links, so that they lead to a warning
    // instead of vanishing silently.
    const QFileInfoList entries =
        dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        const QString relative = prefix + name;
        // Dot names are skipped at every depth, in line with IsRefusedRequestPath, which would not
        // serve them. The metadata file is skipped only at the top; a file of that name further
        // down is ordinary content.
        if (name.startsWith(QLatin1Char('.')) || (prefix.isEmpty() && skipTop.contains(name)))
            continue;
        if (entry.isDir()) {
            // Following linked folders could lead out of the publish folder or round in a circle.
            if (entry.isSymLink()) {
                warnings << QStringLiteral("%1: linked folder left out").arg(entry.filePath());
                continue;
            }
            if (skipVersionFolders && prefix.isEmpty() && IsVersionFolder(entry))
                continue;
            // Below the top nothing is special any more, so the skip list is empty and a deeper
            // folder named like a version is listed as usual.
            if (!ListFiles(entry.filePath(), relative + QLatin1Char('/'), {}, false, files, warnings))
                return false;
            continue;
        }
        if (!entry.isFile()) {
            warnings << QStringLiteral("%1: not a regular file, left out").arg(entry.filePath());
            continue;
        }
        if (!IsSafeRelativePath(relative) || relative.contains(QLatin1Char('\\'))) {
            warnings << QStringLiteral("%1: the name cannot be published").arg(entry.filePath());
            return false;
        }
        // A linked file is fine as long as it ends inside the publish folder; ResolveFile applies
        // the same test when the file is requested.
        if (entry.isSymLink() && !Inside(entry.filePath())) {
            warnings << QStringLiteral("%1: links outside the publish folder").arg(entry.filePath());
            return false;
        }
        if (!entry.isReadable()) {
            warnings << QStringLiteral("%1: cannot be read").arg(entry.filePath());
            return false;
        }
        if (entry.size() > MaxFileSize) {
            warnings << QStringLiteral("%1: larger than 2 GiB").arg(entry.filePath());
            return false;
        }
        // The canonical path is the key, so links to one file share one entry, and ResolvePatch
        // finds the digests that a scan has stored.
        const auto [hash, sha256] = Digest(entry.canonicalFilePath(), entry.size(), entry.lastModified());
        files.append({relative, entry.size(), hash, sha256, {}});
    }
    return true;
}

bool TPublishFolder::ReadVersion(const QString& folder, TPublishedVersion& version, QStringList& warnings)
{
    const QString where = folder + QLatin1Char('/') + VersionFile;
    // The version number comes from the folder's name; the version file has no say in it.
    version.value = QFileInfo(folder).fileName();
    if (!SplitVersionNumber(version.value)) {
        warnings << QStringLiteral("%1: the folder name is not a version number a.b.c.d").arg(folder);
        return false;
    }
    if (!QFileInfo::exists(where)) {
        warnings << QStringLiteral("%1: no %2, version left out").arg(folder, VersionFile);
        return false;
    }
    QXmlStreamAttributes attributes;
    QString error;
    if (!ReadMetadata(where, QStringLiteral("version"), attributes, &version.whatsNew, error)) {
        warnings << where + QStringLiteral(": ") + error;
        return false;
    }
    version.startFile = Attribute(attributes, QStringLiteral("start_file"));
    version.installScript = Attribute(attributes, QStringLiteral("install_script"));
    version.uninstallScript = Attribute(attributes, QStringLiteral("uninstall_script"));
    version.helpFile = Attribute(attributes, QStringLiteral("help_file"));
    // One file that cannot be published drops the whole version, but not the application around
    // it.
    if (!ListFiles(folder, QString(), {VersionFile}, false, version.files, warnings)) {
        warnings << QStringLiteral("%1: version left out").arg(folder);
        return false;
    }
    // The launcher refuses the whole application when the start file is not among the files.
    if (version.startFile.isEmpty() || !HasFile(version.files, version.startFile)) {
        warnings << where + QStringLiteral(": start_file \"%1\" is not one of the version's files")
                                .arg(version.startFile);
        return false;
    }
    // These three are optional: a name that matches no file is reported, yet the version is still
    // published.
    for (const QString* name : {&version.installScript, &version.uninstallScript, &version.helpFile}) {
        if (!name->isEmpty() && !HasFile(version.files, *name))
            warnings << where + QStringLiteral(": \"%1\" is not one of the version's files").arg(*name);
    }
    return true;
}

// Fills one application from its folder: metadata, its own files, then its versions. False leaves
// the application out. A bad version costs only itself, so an application can come out with no
// versions at all.
bool TPublishFolder::ReadApp(const QString& folder, TPublishedApp& app, QStringList& warnings)
{
    const QString where = folder + QLatin1Char('/') + AppFile;
    app.remoteDir = QFileInfo(folder).fileName();
    if (!IsPlainName(app.remoteDir)) {
        warnings << QStringLiteral("%1: the folder name cannot be published").arg(folder);
        return false;
    }
    QXmlStreamAttributes attributes;
    QString error;
    if (!ReadMetadata(where, QStringLiteral("app"), attributes, nullptr, error)) {
        warnings << where + QStringLiteral(": ") + error;
        return false;
    }
    app.start = Attribute(attributes, QStringLiteral("start"));
    app.name = Attribute(attributes, QStringLiteral("name"));
    app.fileExtension = Attribute(attributes, QStringLiteral("file_extension"));
    app.fileDescription = Attribute(attributes, QStringLiteral("file_description"));
    app.appIcon = Attribute(attributes, QStringLiteral("app_icon"));
    app.fileIcon = Attribute(attributes, QStringLiteral("file_icon"));
    if (!IsPlainName(app.start) || app.name.isEmpty()) {
        warnings << where + QStringLiteral(": \"start\" must be a plain name and \"name\" must not be empty");
        return false;
    }
    // Version folders are skipped here because ReadVersion lists each of them separately below.
    if (!ListFiles(folder, QString(), {AppFile}, true, app.files, warnings)) {
        warnings << QStringLiteral("%1: application left out").arg(folder);
        return false;
    }
    for (const QString* name : {&app.appIcon, &app.fileIcon}) {
        if (!name->isEmpty() && !HasFile(app.files, *name))
            warnings << where + QStringLiteral(": \"%1\" is not one of the application's files").arg(*name);
    }
    // The menu entry that carries the document type needs the application's icon.
    if (!app.fileExtension.isEmpty() && app.appIcon.isEmpty())
        warnings << where +
                        QStringLiteral(": file_extension \"%1\" without app_icon: launchers cannot register "
                                       "the document type, so a first install fails")
                            .arg(app.fileExtension);
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        // Linked folders are passed over without a word, since ListFiles has already warned about
        // them.
        if (entry.fileName().startsWith(QLatin1Char('.')) || entry.isSymLink() || !IsVersionFolder(entry))
            continue;
        TPublishedVersion version;
        if (ReadVersion(entry.filePath(), version, warnings))
            app.versions.append(version);
    }
    // Newest first: CompareVersions gives 1 when its second argument is the newer one.
    // PatchCandidates depends on this order when it looks for bases further down the list.
    std::sort(app.versions.begin(), app.versions.end(),
              [](const TPublishedVersion& a, const TPublishedVersion& b) {
                  return CompareVersions(b.value, a.value) == 1;
              });
    return true;
}

// Builds a fresh catalogue from the disk. Problems do not stop the scan; they collect as warnings,
// and a non-empty list later keeps MakePatches from pruning the cache.
TPublishedCatalogue TPublishFolder::Scan()
{
    TPublishedCatalogue catalogue;
    if (!QFileInfo(m_root).isDir()) {
        catalogue.warnings << QStringLiteral("%1: the publish folder does not exist").arg(m_root);
        return catalogue;
    }
    const QString launcher = m_root + QLatin1Char('/') + LauncherFile;
    // The launcher file is optional: without it mgr_version is left out of the XML, and no warning
    // is given.
    if (QFileInfo::exists(launcher)) {
        QXmlStreamAttributes attributes;
        QString error;
        if (!ReadMetadata(launcher, QStringLiteral("launcher"), attributes, nullptr, error)) {
            catalogue.warnings << launcher + QStringLiteral(": ") + error;
        } else {
            const QString version = Attribute(attributes, QStringLiteral("mgr_version"));
            if (SplitVersionNumber(version))
                catalogue.mgrVersion = version;
            else
                catalogue.warnings << launcher +
                                          QStringLiteral(": mgr_version is not a version number a.b.c.d");
        }
    }
    const QString apps = m_root + QStringLiteral("/apps");
    // Sorted by name, so when two folders claim one start code the first by name wins on every
    // scan.
    const QFileInfoList entries = QDir(apps).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    QStringList starts;
    for (const QFileInfo& entry : entries) {
        if (entry.fileName().startsWith(QLatin1Char('.')))
            continue;
        if (entry.isSymLink()) {
            catalogue.warnings << QStringLiteral("%1: linked folder left out").arg(entry.filePath());
            continue;
        }
        if (!QFileInfo::exists(entry.filePath() + QLatin1Char('/') + AppFile)) {
            catalogue.warnings << QStringLiteral("%1: no app.xml, left out").arg(entry.filePath());
            continue;
        }
        TPublishedApp app;
        if (!ReadApp(entry.filePath(), app, catalogue.warnings))
            continue;
        // The launcher matches applications by start code.
        if (starts.contains(app.start)) {
            catalogue.warnings << QStringLiteral("%1: start code \"%2\" is already published")
                                      .arg(entry.filePath(), app.start);
            continue;
        }
        starts << app.start;
        catalogue.apps.append(app);
    }
    // Comes last because the candidates are indexes into the finished lists of applications,
    // versions and files.
    AttachPatches(catalogue);
    return catalogue;
}

// Lists the pairs of old and new file that deserve a patch, for every version and not just the
// newest. Each candidate holds positions in the catalogue rather than pointers, so it stays valid
// as long as no application, version or file is added, removed or moved.
QList<TPublishFolder::Candidate> TPublishFolder::PatchCandidates(const TPublishedCatalogue& catalogue)
{
    QList<Candidate> candidates;
    for (qsizetype a = 0; a < catalogue.apps.size(); ++a) {
        const QList<TPublishedVersion>& versions = catalogue.apps[a].versions; // newest first
        for (qsizetype v = 0; v < versions.size(); ++v) {
            for (qsizetype f = 0; f < versions[v].files.size(); ++f) {
                const TPublishedFile& file = versions[v].files[f];
                // Without a digest there is no key, and an empty file has nothing to save.
                if (file.sha256.isEmpty() || file.size <= 0)
                    continue;
                int bases = 0;
                for (qsizetype older = v + 1; older < versions.size() && bases < PatchBases; ++older) {
                    // Being further down the list is not enough: two folder names may compare as
                    // equal versions, and neither is then a base for the other.
                    if (CompareVersions(versions[older].value, versions[v].value) != 1)
                        continue;
                    const TPublishedFile* base = FindFile(versions[older].files, file.name);
                    if (!base)
                        continue;
                    // Counted before the contents are compared, so an unchanged file uses up one
                    // of the three places. Take versions 5 to 1 that all have the file, with 4 and
                    // 5 identical: version 5 looks at 4, 3 and 2, gets candidates from 3 and 2,
                    // and never reaches 1. A version that lacks the file takes no place.
                    ++bases;
                    if (base->sha256.isEmpty() || base->sha256 == file.sha256)
                        continue;
                    // The distance from the start of the list is the file's index in the older
                    // version.
                    const qsizetype baseIndex = base - versions[older].files.constData();
                    candidates.append(
                        {a, v, f, older, baseIndex, TPatchCache::Key(base->sha256, file.sha256)});
                }
            }
        }
    }
    return candidates;
}

// Brings the catalogue in line with the cache without making anything. It clears the old patches
// first, so it can run again after MakePatches without listing a patch twice. Missing entries are
// counted as pending; Large and Failed ones are neither listed nor counted, since another run
// would not change them.
void TPublishFolder::AttachPatches(TPublishedCatalogue& catalogue)
{
    catalogue.patchesPending = 0;
    for (TPublishedApp& app : catalogue.apps)
        for (TPublishedVersion& version : app.versions)
            for (TPublishedFile& file : version.files)
                file.patches.clear();
    for (const Candidate& c : PatchCandidates(catalogue)) {
        const TPatchCache::Entry entry = m_patches.Find(c.key);
        TPublishedApp& app = catalogue.apps[c.app];
        if (entry.state == TPatchCache::Entry::Offered)
            app.versions[c.version].files[c.file].patches.append(
                {app.versions[c.from].value, entry.size, entry.sha256, c.key});
        else if (entry.state == TPatchCache::Entry::Missing)
            ++catalogue.patchesPending;
    }
}

// Makes each missing patch and then refreshes the catalogue it was given. Only one run works at a
// time, so one run does not prune what another has just made.
TPatchReport TPublishFolder::MakePatches(TPublishedCatalogue& catalogue, const std::atomic<bool>* cancel)
{
    QMutexLocker making(&m_makeLock);
    TPatchReport report;
    QSet<QString> keys;
    for (const Candidate& c : PatchCandidates(catalogue)) {
        keys.insert(c.key);
        if (cancel && cancel->load())
            break;
        // Candidates with the same two contents share a key, so a pair made earlier in this loop
        // counts as reused the second time.
        const TPatchCache::Entry::State state = m_patches.Find(c.key).state;
        if (state == TPatchCache::Entry::Failed)
            continue; // reported when it failed
        if (state != TPatchCache::Entry::Missing) {
            ++report.reused;
            continue;
        }
        const TPublishedApp& app = catalogue.apps[c.app];
        const TPublishedVersion& version = app.versions[c.version];
        const TPublishedVersion& from = app.versions[c.from];
        const TPublishedFile& file = version.files[c.file];
        // The paths are resolved anew, because files may have gone since the scan. An empty path
        // skips Make and ends up among the problems.
        const QString target = ResolveFile(app.remoteDir + u'/' + version.value + u'/' + file.name);
        const QString base = ResolveFile(app.remoteDir + u'/' + from.value + u'/' + file.name);
        QString error;
        // Make gets the digests from the scan, and MakePatch compares them with what it reads. A
        // file replaced since then fails instead of ending up under the wrong key.
        const TPatchCache::Entry made =
            target.isEmpty() || base.isEmpty()
                ? TPatchCache::Entry{}
                : m_patches.Make(c.key, base, target, from.files[c.baseFile].sha256, file.sha256, file.size,
                                 error, cancel);
        if (target.isEmpty() || base.isEmpty())
            error = QStringLiteral("the file is gone");
        // Large counts as made because the work was done and its result is kept. A failure caused
        // by a stop is not reported as a problem.
        if (made.state == TPatchCache::Entry::Offered || made.state == TPatchCache::Entry::Large)
            ++report.made;
        else if (!(cancel && cancel->load()))
            report.problems << QStringLiteral("%1/%2/%3: no patch from %4: %5")
                                   .arg(app.remoteDir, version.value, file.name, from.value, error);
    }
    // Runs after a stop as well, so the patches finished until then are offered.
    AttachPatches(catalogue);
    for (const TPublishedApp& app : catalogue.apps)
        for (const TPublishedVersion& version : app.versions)
            for (const TPublishedFile& file : version.files)
                report.offered += int(file.patches.size());
    // A scan that left something out could drop patches that are still wanted.
    if (catalogue.warnings.isEmpty() && !(cancel && cancel->load()))
        report.removed = m_patches.Prune(keys);
    return report;
}

// Optional attributes are written only when they have a value; the required ones always appear.
QString TPublishFolder::CatalogueXml(const TPublishedCatalogue& catalogue)
{
    // Written by the launcher's own XML writer, so that its reader takes every name and text as
    // it was published.
    K_XMLParser doc;
    doc.set_name(QStringLiteral("apps"));
    SetOptional(&doc, QStringLiteral("mgr_version"), catalogue.mgrVersion);
    for (const TPublishedApp& app : catalogue.apps) {
        K_XMLNode* a = doc.add_child_node(QStringLiteral("app"));
        a->set_attribute(QStringLiteral("start"), app.start);
        a->set_attribute(QStringLiteral("name"), app.name);
        a->set_attribute(QStringLiteral("remote_dir"), app.remoteDir);
        SetOptional(a, QStringLiteral("file_extension"), app.fileExtension);
        SetOptional(a, QStringLiteral("file_description"), app.fileDescription);
        SetOptional(a, QStringLiteral("app_icon"), app.appIcon);
        SetOptional(a, QStringLiteral("file_icon"), app.fileIcon);
        // The application's own list comes before the versions: the launcher's reader closes an
        // element at the first closing tag of its name.
        AddFiles(a, app.files);
        for (const TPublishedVersion& version : app.versions) {
            K_XMLNode* v = a->add_child_node(QStringLiteral("version"));
            v->set_attribute(QStringLiteral("value"), version.value);
            v->set_attribute(QStringLiteral("start_file"), version.startFile);
            SetOptional(v, QStringLiteral("install_script"), version.installScript);
            SetOptional(v, QStringLiteral("uninstall_script"), version.uninstallScript);
            SetOptional(v, QStringLiteral("help_file"), version.helpFile);
            AddFiles(v, version.files);
            if (!version.whatsNew.isEmpty())
                v->add_child_node(QStringLiteral("whatsnew"))->add_child_text(version.whatsNew);
        }
    }
    return doc.get_xml_string(true);
}

bool TPublishFolder::IsRefusedRequestPath(const QString& requestPath)
{
    const QStringList parts = requestPath.split(QLatin1Char('/'));
    if (parts.size() < 2)
        return true;
    for (const QString& part : parts) {
        if (!IsPlainName(part) || part.startsWith(QLatin1Char('.')) || part.contains(QLatin1Char('\\')))
            return true;
    }
    // The metadata files are not part of any application.
    return (parts.size() == 2 && parts[1] == AppFile) || (parts.size() == 3 && parts[2] == VersionFile);
}

namespace {

// "calc/1.0.0.2/1.0.0.1/lib/x.so.zst" as the file's path in the new version and in the base.
bool SplitPatchPath(const QString& requestPath, QString& target, QString& base, QString& version,
                    QString& from)
{
    const QStringList parts = requestPath.split(u'/');
    if (parts.size() < 4 || !parts.last().endsWith(QStringLiteral(".zst")))
        return false;
    QString name = parts.mid(3).join(u'/');
    name.chop(4);
    version = parts[1];
    from = parts[2];
    target = parts[0] + u'/' + version + u'/' + name;
    base = parts[0] + u'/' + from + u'/' + name;
    return true;
}

} // namespace

bool TPublishFolder::IsRefusedPatchPath(const QString& requestPath)
{
    if (IsRefusedRequestPath(requestPath))
        return true;
    QString target, base, version, from;
    return SplitPatchPath(requestPath, target, base, version, from) &&
           (IsRefusedRequestPath(target) || IsRefusedRequestPath(base));
}

// Finds the patch file for a request, or returns an empty string. It never makes one: a patch not
// yet in the cache is simply not there. The base must be the older version, as in PatchCandidates.
QString TPublishFolder::ResolvePatch(const QString& requestPath)
{
    QString targetPath, basePath, version, from;
    if (IsRefusedPatchPath(requestPath) ||
        !SplitPatchPath(requestPath, targetPath, basePath, version, from) ||
        CompareVersions(from, version) != 1)
        return QString();
    const QString target = ResolveFile(targetPath);
    const QString base = ResolveFile(basePath);
    if (target.isEmpty() || base.isEmpty())
        return QString();
    const QFileInfo targetInfo(target);
    const QFileInfo baseInfo(base);
    // The key comes from the files as they are now, not from a catalogue. After one of them is
    // replaced, its new digest leads to another key, and the patch for the old content is no
    // longer served.
    const QString key = TPatchCache::Key(Digest(base, baseInfo.size(), baseInfo.lastModified()).second,
                                         Digest(target, targetInfo.size(), targetInfo.lastModified()).second);
    if (m_patches.Find(key).state != TPatchCache::Entry::Offered)
        return QString();
    return m_patches.PatchPath(key);
}

// Gives the real path of a published file, or an empty string when the name is refused, no such
// file exists, or a link leads out of the publish folder. The result has its links resolved, so it
// names the very file that was checked.
QString TPublishFolder::ResolveFile(const QString& requestPath) const
{
    if (IsRefusedRequestPath(requestPath))
        return QString();
    const QString path = m_root + QStringLiteral("/apps/") + requestPath;
    const QFileInfo info(path);
    if (!info.isFile() || !Inside(path))
        return QString();
    return info.canonicalFilePath();
}
