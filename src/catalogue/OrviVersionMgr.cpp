/*
 * Builds a tree of applications, versions and files from the local configuration file, answers
 * questions about what is installed, and turns the tree back into XML. Parents own their children
 * and files; children hold plain back pointers. initConfig settles the library folder and sets up
 * the integrity checker, then each node's init reads its attributes, files and children in turn,
 * and an element that fails is dropped. Saving runs through buildXML and buildEntry. Queries and
 * install packages hand out raw pointers into the tree, valid only while the owning node lives.
 */
#include "catalogue/OrviVersionMgr.h"

#include "catalogue/CatalogueXml.h"
#include "catalogue/DigestCache.h"
#include "catalogue/FileDigest.h"
#include "catalogue/InstallJournal.h"
#include "catalogue/SafeNames.h"
#include "catalogue/Versions.h"
#include "core/KelXMLParser.h"
#include "platform/DataPath.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

using namespace CatalogueXml;

// Returns an empty string when there is no application, no manager above it, no library folder
// yet, or a start code that is not a plain name. Callers must test for empty before joining more
// onto it, or they would build a path from nothing.
QString CatalogueXml::AppFolder(const TOrviApp* app)
{
    const TOrviVersionMgr* mgr = app ? app->getParentMgr() : nullptr;
    if (!mgr || mgr->getAppsPath().isEmpty() || !IsPlainName(app->getStartCode()))
        return QString();
    return JoinPath(mgr->getAppsPath(), QStringLiteral("orvi.") + app->getStartCode());
}

namespace {

// The first text of the first "whatsnew" child, or empty.
QString WhatsNewOf(K_XMLNode* node)
{
    K_XMLNode* whatsNew = node->get_first_child_node_by_name(ElemWhatsNew);
    return whatsNew ? whatsNew->get_child_text(0) : QString();
}

// Sizes are added up in 64 bits and narrowed here. Two files of 1,500,000,000 bytes sum to
// 3,000,000,000, which comes back as 2,147,483,647 instead of wrapping to a negative number; a sum
// below zero becomes 0.
qint32 ClampedSum(qint64 sum)
{
    return static_cast<qint32>(std::clamp<qint64>(sum, 0, std::numeric_limits<qint32>::max()));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Common node

TOrviXMLBaseNode::TOrviXMLBaseNode(TOrviXMLBaseNode* parent) : m_parent(parent) {}

// Children go before this node's files. Left to member order, m_files would be destroyed first,
// because it is declared after m_children.
TOrviXMLBaseNode::~TOrviXMLBaseNode()
{
    m_children.clear();
    m_files.clear();
}

// Writes the flag directly on this node and each ancestor, so asking the root is enough to learn
// that something below it changed.
void TOrviXMLBaseNode::setModified()
{
    for (TOrviXMLBaseNode* n = this; n; n = n->m_parent)
        n->m_modified = true;
}

// True when every listed file exists. A node that lists no files counts as installed, since all_of
// over an empty list is true.
bool TOrviXMLBaseNode::isInstalled() const
{
    const TOrviXMLBaseNode* root = this;
    while (root->m_parent)
        root = root->m_parent;
    // The cast is valid only for a manager, so the kind is checked first; a tree with another root
    // passes null to the batch. The batch lives until the function returns and so spans all the
    // exists() calls below.
    const auto* mgr = root->kind() == Kind::Manager ? static_cast<const TOrviVersionMgr*>(root) : nullptr;
    const TCheckedFolders::TBatch batch(mgr ? &mgr->m_checkedFolders : nullptr);
    return std::all_of(m_files.begin(), m_files.end(), [](const auto& f) { return f->exists(); });
}

bool TOrviXMLBaseNode::init(K_XMLNode* node)
{
    return initFiles(node);
}

// A missing "files" element is not an error, and an entry whose init fails is left out without
// failing the node. Callers learn of a dropped file when they look it up by name and get null.
bool TOrviXMLBaseNode::initFiles(K_XMLNode* node)
{
    K_XMLNode* files = node->get_first_child_node_by_name(ElemFiles);
    if (!files)
        return true;
    ForEachChildNamed(files, ElemFile, [this](K_XMLNode* element) {
        auto file = std::make_unique<TOrviFile>(this);
        if (file->init(element))
            m_files.push_back(std::move(file));
        return true;
    });
    return true;
}

std::unique_ptr<K_XMLParser> TOrviXMLBaseNode::buildXML() const
{
    return buildEntry(true);
}

// The element name "node" is a placeholder that the derived classes and the manager's buildXML
// replace. When the node has files the "files" element is written even if presentOnly then skips
// every one of them.
std::unique_ptr<K_XMLParser> TOrviXMLBaseNode::buildEntry(bool presentOnly) const
{
    auto doc = std::make_unique<K_XMLParser>();
    doc->set_name(QStringLiteral("node"));
    if (!m_files.empty()) {
        K_XMLNode* files = doc->add_child_node(ElemFiles);
        for (const auto& f : m_files) {
            if (presentOnly && !f->exists())
                continue;
            K_XMLNode* element = files->add_child_node(ElemFile);
            element->set_attribute(AttrName, f->getName(), false);
            element->set_attribute(AttrSize, QString::number(f->getSize()), false);
            element->set_attribute(AttrHash, f->getHash(), false);
            if (!f->getSha256().isEmpty())
                element->set_attribute(AttrSha256, f->getSha256(), false);
        }
    }
    return doc;
}

TOrviFile* TOrviXMLBaseNode::getFile(int index) const
{
    // The range test is done on the signed index, before the cast: -1 turned into size_t would be
    // a huge position.
    if (index < 0 || index >= getFilesCount())
        return nullptr;
    return m_files[static_cast<size_t>(index)].get();
}

TOrviFile* TOrviXMLBaseNode::getFile(const QString& fileName) const
{
    // An empty name refers to nothing (an entry left nameless by a failed merge must not match).
    if (fileName.isEmpty())
        return nullptr;
    for (const auto& f : m_files) {
        if (SameFileName(f->getName(), fileName))
            return f.get();
    }
    return nullptr;
}

qint32 TOrviXMLBaseNode::getTotalFilesSize() const
{
    qint64 sum = 0;
    for (const auto& f : m_files)
        sum += f->getSize();
    return ClampedSum(sum);
}

TOrviXMLBaseNode* TOrviXMLBaseNode::getChild(int index) const
{
    if (index < 0 || index >= getChildrenCount())
        return nullptr;
    return m_children[static_cast<size_t>(index)].get();
}

// Compares the sort name exactly, case included, and returns the first match. The key depends on
// the child: a version is found by its version text, an application by its display name, so use
// getApp to find one by start code.
TOrviXMLBaseNode* TOrviXMLBaseNode::findChild(const QString& sortName) const
{
    for (const auto& c : m_children) {
        if (c->getSortName() == sortName)
            return c.get();
    }
    return nullptr;
}

void TOrviXMLBaseNode::appendChild(std::unique_ptr<TOrviXMLBaseNode> child)
{
    m_children.push_back(std::move(child));
}

namespace {

// Positions 0..n-1 in stable merge-sort order, where `ahead(a, b)` says that a must move ahead
// of b. O(n log n), and safe for any answers: a mixed list is not a total order, and library
// sorts that assume one may misbehave on it.
template <typename Ahead> std::vector<size_t> StableOrder(size_t n, Ahead ahead)
{
    std::vector<size_t> order(n);
    std::vector<size_t> merged(n);
    for (size_t i = 0; i < n; ++i)
        order[i] = i;
    // Bottom-up merging: runs of `width` are joined in pairs and the width doubles. With n = 5,
    // width 1 merges [0,2), [2,4), [4,5); width 2 merges [0,4), [4,5); width 4 merges [0,5). The
    // std::min calls cut the last runs to the list's end.
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t low = 0; low < n; low += 2 * width) {
            const size_t middle = std::min(low + width, n);
            const size_t high = std::min(low + 2 * width, n);
            size_t left = low;
            size_t right = middle;
            size_t out = low;
            // The right run's head goes out only when it must move ahead; otherwise the left one
            // does, which keeps equal items in their earlier order.
            while (left < middle && right < high)
                merged[out++] = ahead(order[right], order[left]) ? order[right++] : order[left++];
            while (left < middle)
                merged[out++] = order[left++];
            while (right < high)
                merged[out++] = order[right++];
        }
        // The merged result becomes the input of the next pass, so `order` holds the latest result
        // when the loop ends.
        order.swap(merged);
    }
    return order;
}

// Positions 0..n-1 in the order of insertion by adjacent swaps, the catalogue's own order. A list
// that mixes version numbers with other texts has no total order, and other sorts order it
// otherwise. Each pass may stop at its first pair in order: every earlier pass left all its pairs
// in order, so nothing below would swap. Empty when more swaps than `budget` would be needed.
std::vector<size_t> InsertionOrder(size_t n, const std::vector<TSortKey>& keys, size_t budget = 8'000'000)
{
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i)
        order[i] = i;
    size_t swaps = 0;
    for (size_t i = 1; i < n; ++i) {
        for (size_t k = i; k > 0 && !TSortKey::inOrder(keys[order[k - 1]], keys[order[k]]); --k) {
            // A fully reversed list needs n(n-1)/2 swaps: 4,000 items take 7,998,000 and fit the
            // default budget, 4,001 take 8,002,000 and do not. The empty result is unambiguous for
            // sortChildren, which calls this with at least two items.
            if (++swaps > budget)
                return {};
            std::swap(order[k - 1], order[k]);
        }
    }
    return order;
}

} // namespace

// Computes an order of positions first and moves the owning pointers afterwards. The nodes
// themselves stay where they are in memory, so raw pointers such as an application's start version
// survive a sort. The tree is marked modified only when the list was out of order.
void TOrviXMLBaseNode::sortChildren()
{
    const size_t n = m_children.size();
    if (n < 2)
        return;
    // keys[i] belongs to the child at position i before any move; both sort helpers shuffle
    // positions and leave the keys alone.
    std::vector<TSortKey> keys;
    keys.reserve(n);
    for (const auto& c : m_children)
        keys.emplace_back(c->getSortName());

    // Nothing moves while every neighbour is in order.
    bool sorted = true;
    for (size_t k = 1; k < n && sorted; ++k)
        sorted = TSortKey::inOrder(keys[k - 1], keys[k]);
    if (sorted)
        return;
    std::vector<size_t> order = InsertionOrder(n, keys);
    // Only a list far from its order (a hostile catalogue) gets here; a merge sort bounds its
    // time, and gives the same order wherever the comparison is a total order.
    if (order.empty())
        order = StableOrder(n, [&](size_t a, size_t b) { return !TSortKey::inOrder(keys[b], keys[a]); });
    // Each position occurs once in `order`, so each child is moved out exactly once and none is
    // lost.
    std::vector<std::unique_ptr<TOrviXMLBaseNode>> reordered;
    reordered.reserve(n);
    for (size_t i : order)
        reordered.push_back(std::move(m_children[i]));
    m_children = std::move(reordered);
    setModified();
}

// ---------------------------------------------------------------------------------------------
// Version

TOrviApp* TOrviAppVersion::getParentApp() const
{
    // The parent is stored as a base pointer, so its kind is checked before the cast; a version
    // under anything else has no application.
    return m_parent && m_parent->kind() == Kind::App ? static_cast<TOrviApp*>(m_parent) : nullptr;
}

QString TOrviAppVersion::getLocalFolder() const
{
    const QString appFolder = AppFolder(getParentApp());
    if (appFolder.isEmpty() || !IsPlainName(m_version))
        return QString();
    return JoinPath(appFolder, m_version);
}

bool TOrviAppVersion::isDefault() const
{
    TOrviApp* app = getParentApp();
    return app && app->getStartVersion() == this;
}

bool TOrviAppVersion::setDefault()
{
    TOrviApp* app = getParentApp();
    return app && app->setStartVersion(this);
}

// Names are resolved against this version's own file list, so initFiles must have run before. A
// name that is absent, or whose entry was dropped, resolves to null: for the scripts and the help
// file that is accepted, for the start file it rejects the version.
bool TOrviAppVersion::readNamedFiles(K_XMLNode* node)
{
    m_installScript = getFile(node->get_attribute_value(QStringLiteral("install_script")));
    m_uninstallScript = getFile(node->get_attribute_value(QStringLiteral("uninstall_script")));
    m_startFile = getFile(node->get_attribute_value(QStringLiteral("start_file")));
    if (!m_startFile)
        return false; // a version needs its application library
    m_helpFile = getFile(node->get_attribute_value(QStringLiteral("help_file")));
    m_whatsNewText = WhatsNewOf(node);
    return true;
}

bool TOrviAppVersion::init(K_XMLNode* node)
{
    // Set before initFiles, because the local path of a version's file contains the version text.
    // The plain-name test comes first for the same reason: the text becomes a folder name.
    m_version = node->get_attribute_value(AttrValue);
    if (m_version.isEmpty() || !IsPlainName(m_version))
        return false;
    initFiles(node);
    TOrviApp* app = getParentApp();
    if (!app || !app->getParentMgr())
        return false;
    return readNamedFiles(node);
}

// Mirrors readNamedFiles. The start_file attribute is written even when it is empty, the others
// only when set. These names do not depend on presentOnly; TOrviApp::buildXML calls this for
// installed versions, whose files are all present and therefore listed.
std::unique_ptr<K_XMLParser> TOrviAppVersion::buildEntry(bool presentOnly) const
{
    auto doc = TOrviXMLBaseNode::buildEntry(presentOnly);
    doc->set_name(ElemVersion);
    doc->set_attribute(AttrValue, m_version, false);
    doc->set_attribute(QStringLiteral("start_file"), m_startFile ? m_startFile->getName() : QString(), false);
    if (m_installScript)
        doc->set_attribute(QStringLiteral("install_script"), m_installScript->getName(), false);
    if (m_uninstallScript)
        doc->set_attribute(QStringLiteral("uninstall_script"), m_uninstallScript->getName(), false);
    if (m_helpFile)
        doc->set_attribute(QStringLiteral("help_file"), m_helpFile->getName(), false);
    if (!m_whatsNewText.isEmpty())
        doc->add_child_node(ElemWhatsNew)->add_child_text(m_whatsNewText, true);
    return doc;
}

// Holds the version's own files only. TOrviApp::createInstallPackage adds the application's files
// as well.
std::unique_ptr<TOrviInstallPackage> TOrviAppVersion::createInstallPackage()
{
    auto package = std::make_unique<TOrviInstallPackage>(getParentApp());
    package->m_versions.push_back(this);
    package->addFilesOf(this);
    return package;
}

// The same file list serves both directions, so removing a single version leaves the application's
// own files, such as its icons, out of the work.
std::unique_ptr<TOrviInstallPackage> TOrviAppVersion::createUninstallPackage()
{
    return createInstallPackage();
}

// ---------------------------------------------------------------------------------------------
// Application

TOrviVersionMgr* TOrviApp::getParentMgr() const
{
    return m_parent && m_parent->kind() == Kind::Manager ? static_cast<TOrviVersionMgr*>(m_parent) : nullptr;
}

// One complete version is enough. The application's own files are not looked at, and an
// application without versions is not installed, unlike the base rule for an empty list.
bool TOrviApp::isInstalled() const
{
    return std::any_of(m_children.begin(), m_children.end(), [](const auto& v) { return v->isInstalled(); });
}

// Accepts only a version this application owns, so the stored raw pointer refers to one of its own
// children; null is refused too. Setting the current version again still marks the tree modified,
// which is why defaultAfterInstall tests isDefault first.
bool TOrviApp::setStartVersion(TOrviAppVersion* version)
{
    const bool mine = version && std::any_of(m_children.begin(), m_children.end(),
                                             [version](const auto& c) { return c.get() == version; });
    if (!mine)
        return false;
    m_startVersion = version;
    setModified();
    return true;
}

int TOrviApp::getVersionsCount(bool installed) const
{
    if (!installed)
        return getChildrenCount();
    return static_cast<int>(
        std::count_if(m_children.begin(), m_children.end(), [](const auto& v) { return v->isInstalled(); }));
}

// The index counts only versions that pass the filter. With 3.0, 2.0 and 1.0 listed and 2.0 not
// installed, index 1 gives 1.0 when `installed` is true and 2.0 when it is false.
TOrviAppVersion* TOrviApp::getVersion(int index, bool installed) const
{
    if (index < 0)
        return nullptr;
    for (const auto& c : m_children) {
        if (installed && !c->isInstalled())
            continue;
        if (index-- == 0)
            return static_cast<TOrviAppVersion*>(c.get());
    }
    return nullptr;
}

std::vector<TOrviAppVersion*> TOrviApp::getVersions(bool installed) const
{
    std::vector<TOrviAppVersion*> versions;
    for (const auto& c : m_children) {
        if (!installed || c->isInstalled())
            versions.push_back(static_cast<TOrviAppVersion*>(c.get()));
    }
    return versions;
}

TOrviAppVersion* TOrviApp::getVersion(const QString& version, bool installed) const
{
    auto* found = static_cast<TOrviAppVersion*>(findChild(version));
    if (found && installed && !found->isInstalled())
        return nullptr;
    return found;
}

// Looks at the first child alone, so it relies on sortChildren having put the newest version at
// the front.
bool TOrviApp::hasNewVersion() const
{
    return !m_children.empty() && !m_children.front()->isInstalled();
}

bool TOrviApp::init(K_XMLNode* node)
{
    if (!getParentMgr())
        return false;
    // The start code is part of every local path below this application, so it is read and checked
    // before any file or version is loaded.
    m_startCode = node->get_attribute_value(AttrStart);
    m_fileExt = node->get_attribute_value(QStringLiteral("file_extension"));
    m_fileDescr = node->get_attribute_value(QStringLiteral("file_description"));
    m_displayName = node->get_attribute_value(AttrName);
    m_remoteDir = node->get_attribute_value(QStringLiteral("remote_dir"));
    if (m_startCode.isEmpty() || m_displayName.isEmpty() || !IsPlainName(m_startCode))
        return false;

    initFiles(node);
    m_fileIcon = getFile(node->get_attribute_value(QStringLiteral("file_icon")));
    m_appIcon = getFile(node->get_attribute_value(QStringLiteral("app_icon")));

    ForEachChildNamed(node, ElemVersion, [this](K_XMLNode* element) {
        auto version = std::make_unique<TOrviAppVersion>(this);
        if (version->init(element))
            appendChild(std::move(version));
        return true;
    });
    // The lookup goes by name, so it can precede the sort. A start version that is unknown or not
    // installed leaves the pointer null, which does not reject the application; having no valid
    // version at all does.
    m_startVersion = getVersion(node->get_attribute_value(QStringLiteral("start_version")), true);
    if (m_children.empty())
        return false;
    sortChildren();
    return true;
}

// Versions with a missing file are left out, so those known only from elsewhere do not reach the
// configuration file.
std::unique_ptr<K_XMLParser> TOrviApp::buildXML() const
{
    auto doc = buildEntry(true);
    for (const auto& v : m_children) {
        if (v->isInstalled())
            doc->append_child_node(v->buildXML());
    }
    return doc;
}

std::unique_ptr<K_XMLParser> TOrviApp::buildEntry(bool presentOnly) const
{
    auto doc = TOrviXMLBaseNode::buildEntry(presentOnly);
    doc->set_name(ElemApp);
    if (m_startVersion)
        doc->set_attribute(QStringLiteral("start_version"), m_startVersion->getVersion(), false);
    doc->set_attribute(AttrStart, m_startCode, false);
    doc->set_attribute(QStringLiteral("file_extension"), m_fileExt, false);
    doc->set_attribute(QStringLiteral("file_description"), m_fileDescr, false);
    doc->set_attribute(AttrName, m_displayName, false);
    doc->set_attribute(QStringLiteral("remote_dir"), m_remoteDir, false);
    if (m_appIcon)
        doc->set_attribute(QStringLiteral("app_icon"), m_appIcon->getName(), false);
    if (m_fileIcon)
        doc->set_attribute(QStringLiteral("file_icon"), m_fileIcon->getName(), false);
    return doc;
}

// Null when there is nothing to install or when `version` belongs to another application. The
// application's files come first in the list, then those of the chosen version.
std::unique_ptr<TOrviInstallPackage> TOrviApp::createInstallPackage(TOrviAppVersion* version)
{
    if (m_children.empty() || (version && version->getParentApp() != this))
        return nullptr;
    auto package = std::make_unique<TOrviInstallPackage>(this);
    auto* chosen = version ? version : static_cast<TOrviAppVersion*>(m_children.front().get());
    package->m_versions.push_back(chosen);
    package->addFilesOf(this);
    package->addFilesOf(chosen);
    return package;
}

// Acts only when exactly one version is installed. With two or more the user may already have a
// choice, so the default is left alone.
bool TOrviApp::defaultAfterInstall()
{
    if (getVersionsCount(true) != 1)
        return false;
    TOrviAppVersion* only = getVersion(0, true);
    if (only->isDefault())
        return false;
    return only->setDefault();
}

// If 3.0 was the start version and has been removed while 2.0 and 1.0 remain, the start version
// becomes 2.0, the first installed one in the list. Nothing changes when no version is left, no
// start version was set, or the set one is still installed.
bool TOrviApp::defaultAfterRemoval()
{
    if (getVersionsCount(true) == 0 || !m_startVersion || m_startVersion->isInstalled())
        return false;
    return setStartVersion(getVersion(0, true));
}

// Covers every installed version together with the application's own files. A version with a
// missing file does not count as installed, so its remaining files are not in the package.
std::unique_ptr<TOrviInstallPackage> TOrviApp::createUninstallPackage()
{
    std::vector<TOrviAppVersion*> installed;
    for (const auto& c : m_children) {
        if (c->isInstalled())
            installed.push_back(static_cast<TOrviAppVersion*>(c.get()));
    }
    if (installed.empty())
        return nullptr;
    auto package = std::make_unique<TOrviInstallPackage>(this);
    package->m_versions = installed;
    package->addFilesOf(this);
    for (TOrviAppVersion* v : installed)
        package->addFilesOf(v);
    return package;
}

// ---------------------------------------------------------------------------------------------
// Catalogue root

void TOrviVersionMgr::clearData()
{
    // This destroys the whole tree: application, version and file pointers obtained earlier, and
    // packages built from them, must not be used afterwards. m_libsPath is kept until initConfig
    // assigns a new one.
    m_children.clear();
    m_configPath.clear();
    m_mgrVersion.clear();
}

// During a check the answer comes through the checker. Outside it the file is read directly and
// `expected` plays no part.
QString TOrviVersionMgr::digestOf(const QString& path, const QString& expected) const
{
    return m_check ? m_check->digestOf(path, expected) : GetFileMD5(path);
}

TIntegrityReport* TOrviVersionMgr::integrityReport() const
{
    return m_check ? m_check->report() : nullptr;
}

const TFileStamp* TOrviVersionMgr::checkedStamp(const QString& path) const
{
    return m_check ? m_check->checkedStamp(path) : nullptr;
}

void TOrviVersionMgr::forgetChecked(const QString& path) const
{
    if (m_check)
        m_check->forget(path);
}

// The order matters: old data is cleared, the library folder is settled, the checker prefetches,
// the nodes are built, and only then are digests saved and the list sorted. A false return leaves
// an empty catalogue with no configuration path.
bool TOrviVersionMgr::initConfig(const QString& config_path, TIntegrityReport* report, TIntegrityCheck check)
{
    clearData();
    m_integrityStats = {};
    m_checkedFolders.clear();
    // Taken before any file is read and given to both the checker and the new digest cache, so
    // they share one starting moment.
    const qint64 checkStart = m_clock ? m_clock() : WallClockNs();
    K_XMLParser doc;
    if (!QFileInfo(config_path).isFile() || !doc.load_from_file(config_path)) {
        // Clears whatever a failed load left behind and builds an empty root instead, with the
        // library folder beside the configuration file: /data/x.cfg gives /data/orvi.apps. Loading
        // then continues along the normal path.
        doc.clear_data();
        doc.set_name(QStringLiteral("orvi_start_cfg"));
        doc.set_attribute(QStringLiteral("lib_path"),
                          QFileInfo(config_path).path() + QStringLiteral("/orvi.apps"), false);
    }
    initFiles(&doc); // entries directly under the root have no local path and are dropped

    // Must be final before the applications are read, since AppFolder builds every local path from
    // it.
    m_libsPath = doc.get_attribute_value(QStringLiteral("lib_path"));
    FixPortableDriveLetter(m_libsPath);
    if (m_libsPath.isEmpty())
        return false;

    TIntegrityChecker checker(report, m_integrityStats, m_checkedFolders, checkStart);
    // Lends a local object to the member for the length of the check; digestOf and the other
    // helpers reach it through this pointer. It has to be reset before the function returns, or it
    // would point at a destroyed checker.
    m_check = &checker;
    const QString dataDir = QFileInfo(config_path).absolutePath();
    const QString cacheFile = dataDir + u'/' + DigestCacheFileName;
    // A full check starts from an empty cache, so no remembered digest can stand in for reading a
    // file.
    const TDigestCache previous = check == TIntegrityCheck::Cached
                                      ? TDigestCache::load(cacheFile, dataDir, m_libsPath)
                                      : TDigestCache();
    // Works on the raw document, before any node exists, so that its results are ready when each
    // file's init asks for a digest.
    checker.prefetch(&doc, m_libsPath, previous);
    ForEachChildNamed(&doc, ElemApp, [this](K_XMLNode* element) {
        auto app = std::make_unique<TOrviApp>(this);
        if (app->init(element))
            appendChild(std::move(app));
        return true;
    });
    // Filled after the applications are built, so that the saved digests are drawn from the tree
    // as it stands once failed entries have been dropped.
    TDigestCache next(dataDir, m_libsPath, checkStart);
    checker.saveDigestCache(*this, previous, next, cacheFile);
    checker.rememberCheckedFiles(*this);
    m_check = nullptr;
    sortChildren();
    // Set last, so a non-empty path means that a load has succeeded.
    m_configPath = config_path;
    return true;
}

std::unique_ptr<K_XMLParser> TOrviVersionMgr::buildXML() const
{
    auto doc = buildEntry(true);
    doc->set_name(QStringLiteral("orvi_start_cfg"));
    doc->set_attribute(QStringLiteral("lib_path"), m_libsPath, false);
    for (const auto& app : m_children) {
        if (app->isInstalled())
            doc->append_child_node(app->buildXML());
    }
    return doc;
}

// The journal is settled only after the file was written. Doing it earlier could lose the record
// of an install if the save then failed. A false result and a system_error are both reported as
// false, and the journal is left as it is.
bool TOrviVersionMgr::saveConfig(const QString& config_path) const
{
    try {
        if (!buildXML()->save_to_file(config_path, true))
            return false;
    } catch (const std::system_error&) {
        return false; // the previous file stays as it was
    }
    // What the journal kept for a crash is in the catalogue file now.
    SettleInstallJournal(*this, QFileInfo(config_path).absolutePath() + u'/');
    return true;
}

// Matches the start code exactly, case included.
TOrviApp* TOrviVersionMgr::getApp(const QString& start_code) const
{
    for (const auto& c : m_children) {
        if (c->kind() == Kind::App && static_cast<TOrviApp*>(c.get())->getStartCode() == start_code)
            return static_cast<TOrviApp*>(c.get());
    }
    return nullptr;
}

std::vector<TOrviApp*> TOrviVersionMgr::getApps(bool installed) const
{
    std::vector<TOrviApp*> apps;
    for (const auto& c : m_children) {
        if (c->kind() == Kind::App && (!installed || c->isInstalled()))
            apps.push_back(static_cast<TOrviApp*>(c.get()));
    }
    return apps;
}

// As with versions, the index counts only the applications that pass the filter, so indexes taken
// with `installed` true and false are not interchangeable.
TOrviApp* TOrviVersionMgr::getApp(int index, bool installed) const
{
    if (index < 0)
        return nullptr;
    for (const auto& c : m_children) {
        if (c->kind() != Kind::App || (installed && !c->isInstalled()))
            continue;
        if (index-- == 0)
            return static_cast<TOrviApp*>(c.get());
    }
    return nullptr;
}

int TOrviVersionMgr::getAppsCount(bool installed) const
{
    return static_cast<int>(std::count_if(m_children.begin(), m_children.end(), [installed](const auto& c) {
        return c->kind() == Kind::App && (!installed || c->isInstalled());
    }));
}

// ---------------------------------------------------------------------------------------------
// Packages

void TOrviInstallPackage::addFilesOf(const TOrviXMLBaseNode* node)
{
    // Adds the node's own files, not those of its children, and does not look for duplicates:
    // calling it twice for one node lists its files twice and doubles the total size.
    for (int i = 0; i < node->getFilesCount(); ++i)
        m_files.push_back(node->getFile(i));
}

qint32 TOrviInstallPackage::getTotalFilesSize() const
{
    // Adds the sizes recorded in the catalogue, whether or not the files are on disk.
    qint64 sum = 0;
    for (const TOrviFile* f : m_files)
        sum += f->getSize();
    return ClampedSum(sum);
}
