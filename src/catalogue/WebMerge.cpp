// The web catalogue merged into the local one: the nodes' web readers, the merge of children by
// key, the checks of a web document as a whole, and update detection.

#include "catalogue/CatalogueLimits.h"
#include "catalogue/CatalogueXml.h"
#include "catalogue/OrviVersionMgr.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

using namespace CatalogueXml;

bool TOrviXMLBaseNode::initWebUpdate(K_XMLNode* node)
{
    K_XMLNode* files = node->get_first_child_node_by_name(ElemFiles);
    if (!files)
        return true;
    // Entries are found by the place they take on disk: the upper-case name with "/" between
    // folders, as getFile compares names. The map holds the first entry per place.
    QHash<QString, TOrviFile*> byName;
    byName.reserve(static_cast<qsizetype>(m_files.size()));
    for (auto it = m_files.rbegin(); it != m_files.rend(); ++it)
        byName.insert(LocalPlaceKey((*it)->getName()), it->get());
    bool ok = true;
    ForEachChildNamed(files, ElemFile, [&](K_XMLNode* element) {
        const QString name = element->get_attribute_value(AttrName);
        const QString key = LocalPlaceKey(name);
        TOrviFile* file = name.isEmpty() ? nullptr : byName.value(key, nullptr);
        if (!file) {
            m_files.push_back(std::make_unique<TOrviFile>(this));
            file = m_files.back().get();
            setModified();
        }
        if (!file->initWebUpdate(element)) {
            ok = false;
            return false;
        }
        // The entry now carries `name`, so its key is the one just computed.
        if (!byName.contains(key))
            byName.insert(key, file);
        return true;
    });
    return ok;
}

template <typename Child, typename KeyOf>
bool TOrviXMLBaseNode::mergeChildren(K_XMLNode* node, const QString& elementName, const QString& keyAttribute,
                                     KeyOf keyOf, bool markNew)
{
    // First child per key in catalogue order, kept up to date as new children arrive.
    QHash<QString, Child*> byKey;
    for (auto it = m_children.rbegin(); it != m_children.rend(); ++it) {
        if (auto* child = dynamic_cast<Child*>(it->get()))
            byKey.insert(keyOf(child), child);
    }
    bool ok = true;
    ForEachChildNamed(node, elementName, [&](K_XMLNode* element) {
        if (Child* known = byKey.value(element->get_attribute_value(keyAttribute), nullptr)) {
            ok = known->initWebUpdate(element);
            return ok;
        }
        auto child = std::make_unique<Child>(this);
        if (!child->initWebUpdate(element)) {
            ok = false;
            return false;
        }
        if (!byKey.contains(keyOf(child.get())))
            byKey.insert(keyOf(child.get()), child.get());
        appendChild(std::move(child));
        if (markNew)
            setModified();
        return true;
    });
    return ok;
}

bool TOrviFile::initWebUpdate(K_XMLNode* node)
{
    const QString name = node->get_attribute_value(AttrName);
    const QString sizeText = node->get_attribute_value(AttrSize);
    const QString hash = node->get_attribute_value(AttrHash);
    const QString sha256 = node->get_attribute_value(AttrSha256);
    const bool changed =
        (!m_name.isEmpty() && ToLocalSeparators(name) != ToLocalSeparators(m_name)) ||
        (m_size != 0 && sizeText != QString::number(m_size)) || (!m_hash.isEmpty() && hash != m_hash) ||
        (!m_sha256.isEmpty() && !sha256.isEmpty() && sha256.compare(m_sha256, Qt::CaseInsensitive));
    if (changed) {
        killLocalFile();
        setModified();
    }
    m_checkedFolder = -1; // the name may change below
    if (!name.isEmpty() && !IsSafeRelativePath(name))
        return false;
    m_hash = hash;
    m_sha256 = sha256;
    m_name = name;
    if (m_name.isEmpty())
        return false;
    m_size = 0;
    if (!sizeText.isEmpty() && !TryStrToInt(sizeText, m_size))
        m_size = 0;
    // A bad entry costs only its patch: the file is then fetched whole.
    m_patches.clear();
    if (m_parent && m_parent->kind() == Kind::Version) {
        ForEachChildNamed(node, ElemPatch, [this](K_XMLNode* element) {
            if (std::optional<TOrviPatch> patch = ParsePatchEntry(element))
                m_patches.push_back(*std::move(patch));
            return true;
        });
    }
    return true;
}

bool TOrviAppVersion::initWebUpdate(K_XMLNode* node)
{
    const QString version = node->get_attribute_value(AttrValue);
    if (version.isEmpty() || !IsPlainName(version))
        return false;
    m_version = version;
    if (!TOrviXMLBaseNode::initWebUpdate(node))
        return false;
    return readNamedFiles(node);
}

bool TOrviApp::initWebUpdate(K_XMLNode* node)
{
    const bool ok = mergeChildren<TOrviAppVersion>(
        node, ElemVersion, AttrValue, [](const TOrviAppVersion* v) { return v->getVersion(); }, true);
    if (!ok)
        return false;

    m_startCode = node->get_attribute_value(AttrStart);
    m_fileExt = node->get_attribute_value(QStringLiteral("file_extension"));
    m_fileDescr = node->get_attribute_value(QStringLiteral("file_description"));
    m_displayName = node->get_attribute_value(AttrName);
    m_remoteDir = node->get_attribute_value(QStringLiteral("remote_dir"));
    if (m_remoteDir.isEmpty() || m_startCode.isEmpty() || m_displayName.isEmpty() ||
        !IsPlainName(m_startCode))
        return false;
    if (!TOrviXMLBaseNode::initWebUpdate(node))
        return false;
    m_fileIcon = getFile(node->get_attribute_value(QStringLiteral("file_icon")));
    m_appIcon = getFile(node->get_attribute_value(QStringLiteral("app_icon")));
    sortChildren();
    return true;
}

bool TOrviVersionMgr::OnePlaceOneEntry(K_XMLNode* doc) const
{
    // Two entries of one list that land on one place ("x/y.dat" and "x'''+BS+'''y.dat") would be one
    // file twice: installed "successfully", then found damaged.
    const auto distinct = [](K_XMLNode* owner) {
        K_XMLNode* files = owner->get_first_child_node_by_name(ElemFiles);
        if (!files)
            return true;
        QSet<QString> places;
        bool ok = true;
        ForEachChildNamed(files, ElemFile, [&](K_XMLNode* element) {
            const QString name = element->get_attribute_value(AttrName);
            const QString key = LocalPlaceKey(name);
            ok = name.isEmpty() || !places.contains(key);
            places.insert(key);
            return ok;
        });
        return ok;
    };
    bool ok = true;
    ForEachChildNamed(doc, ElemApp, [&](K_XMLNode* app) {
        QSet<QString> versionFolders;
        ForEachChildNamed(app, ElemVersion, [&](K_XMLNode* version) {
            versionFolders.insert(version->get_attribute_value(AttrValue));
            ok = distinct(version);
            return ok;
        });
        if (const TOrviApp* known = getApp(app->get_attribute_value(AttrStart))) {
            for (int i = 0; i < known->getChildrenCount(); ++i)
                versionFolders.insert(known->getChild(i)->getSortName());
        }
        ok = ok && distinct(app);
        // The application's own files share its folder with the version folders: one that is,
        // or lies in, a version folder would be two files in one place.
        if (K_XMLNode* files = ok ? app->get_first_child_node_by_name(ElemFiles) : nullptr) {
            ForEachChildNamed(files, ElemFile, [&](K_XMLNode* element) {
                const QString top =
                    ToLocalSeparators(element->get_attribute_value(AttrName)).section(u'/', 0, 0);
                ok = !SplitVersionNumber(top) && !versionFolders.contains(top);
                return ok;
            });
        }
        return ok;
    });
    return ok;
}

bool TOrviVersionMgr::initWebConfig(const QString& xml)
{
    // Counted before any tree is built: the tree costs far more than the text.
    if (!WebCatalogueLimitError(xml).isEmpty())
        return false;
    K_XMLParser doc;
    if (!doc.parse_string(xml))
        return false;
    // Any root name is a catalogue, but a web page (an error or login page that a proxy or
    // portal answered with success) is not: taken as one it would be an empty catalogue.
    if (doc.get_name().compare(u"html", Qt::CaseInsensitive) == 0)
        return false;
    if (!OnePlaceOneEntry(&doc))
        return false;
    m_mgrVersion = doc.get_attribute_value(QStringLiteral("mgr_version"));

    // New applications are not marked: they are not written until one of their versions is installed.
    const bool ok = mergeChildren<TOrviApp>(
        &doc, ElemApp, AttrStart, [](const TOrviApp* a) { return a->getStartCode(); }, false);
    if (!ok)
        return false;
    sortChildren();
    return true;
}

QString TOrviVersionMgr::fileWithoutSha256(const QString& xml)
{
    K_XMLParser doc;
    if (!doc.parse_string(xml))
        return {};
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    // Iterative: the depth of the document is the server's choice.
    std::vector<const K_XMLNode*> pending{&doc};
    while (!pending.empty()) {
        const K_XMLNode* node = pending.back();
        pending.pop_back();
        const int count = node->get_child_nodes_count();
        for (int i = 0; i < count; ++i) {
            const K_XMLNode* child = node->get_child_node(i);
            if (!child)
                continue;
            if (node->get_name() == ElemFiles && child->get_name() == ElemFile &&
                !hex.match(child->get_attribute_value(AttrSha256)).hasMatch()) {
                const QString name = child->get_attribute_value(AttrName);
                return name.isEmpty() ? QStringLiteral("?") : name;
            }
            pending.push_back(child);
        }
    }
    return {};
}

bool TOrviVersionMgr::updatesExist(const QString& curMgrVersion) const
{
    if (!m_mgrVersion.isEmpty() && !curMgrVersion.isEmpty() &&
        CompareVersions(curMgrVersion, m_mgrVersion) == 1)
        return true;
    for (const auto& c : m_children) {
        if (c->kind() == Kind::App && c->isInstalled() && static_cast<TOrviApp*>(c.get())->hasNewVersion())
            return true;
    }
    return false;
}
