/*
 * Ties a file entry of the catalogue to its copy on disk. init() reads the attributes, refuses an
 * unsafe name, then asks exists() and compareHash() whether the disk agrees; on false the entry is
 * not kept. Paths are built from the parent, an application or one of its versions, and an empty
 * path means there is no usable place. ParsePatchEntry stands apart: it turns a patch element into
 * a checked value or nothing.
 */
#include "catalogue/CatalogueXml.h"
#include "catalogue/DigestCache.h"
#include "catalogue/FileDigest.h"
#include "catalogue/OrviVersionMgr.h"
#include "catalogue/SafeNames.h"
#include "core/KelXMLParser.h"
#include "platform/DataPath.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <optional>

using namespace CatalogueXml;

// ---------------------------------------------------------------------------------------------
// File

TOrviApp* TOrviFile::owningApp() const
{
    if (!m_parent)
        return nullptr;
    if (m_parent->kind() == Kind::App)
        return static_cast<TOrviApp*>(m_parent);
    if (m_parent->kind() == Kind::Version)
        return static_cast<TOrviAppVersion*>(m_parent)->getParentApp();
    return nullptr;
}

QString TOrviFile::getFullLocalPath() const
{
    if (!IsSafeRelativePath(m_name))
        return QString();
    // Either folder may come back empty. The path is then empty too, not a bare name that would
    // resolve against the working directory.
    const QString folder = m_parent->kind() == Kind::Version
                               ? static_cast<TOrviAppVersion*>(m_parent)->getLocalFolder()
                               : AppFolder(owningApp());
    return folder.isEmpty() ? QString() : JoinPath(folder, ToLocalSeparators(m_name));
}

QString TOrviFile::getFullRemotePath() const
{
    TOrviApp* app = owningApp();
    if (!app || !app->getParentMgr())
        return QString();
    // With remote folder R, version 1.2 and name a.dll this gives R\1.2\a.dll; a file of the
    // application itself gives R\a.dll. The name goes in as the catalogue spells it, without
    // ToLocalSeparators.
    if (m_parent->kind() == Kind::Version)
        return app->getRemoteDir() + u'\\' + static_cast<TOrviAppVersion*>(m_parent)->getVersion() + u'\\' +
               m_name;
    return app->getRemoteDir() + u'\\' + m_name;
}

bool TOrviFile::exists() const
{
    // A folder index of 0 or more lets an unchanged folder answer for the file, without building a
    // path. A negative index forces the look at the disk below.
    if (m_checkedFolder >= 0 && owningApp()->getParentMgr()->folderUnchanged(m_checkedFolder))
        return true;
    const QString path = getFullLocalPath();
    if (path.isEmpty())
        return false;
    // A path is only made with a catalogue root.
    return owningApp()->getParentMgr()->checkedStamp(path) || QFileInfo(path).isFile();
}

bool TOrviFile::compareHash() const
{
    const QString path = getFullLocalPath();
    if (path.isEmpty())
        return false;
    const TOrviVersionMgr* mgr = owningApp()->getParentMgr();
    // During the start-up check the stat taken up front stands for the file: one per file.
    if (const TFileStamp* stamp = mgr->checkedStamp(path)) {
        // The size is compared first because it is cheap: a file of the wrong length is rejected
        // without asking for its digest.
        if (stamp->size != m_size)
            return false;
    } else if (!QFileInfo(path).isFile() || GetFileSizeBytes(path) != m_size) {
        return false;
    }
    return SameFileName(mgr->digestOf(path, m_hash), m_hash); // the same case rule, no copies
}

bool TOrviFile::removeLocalFile(QString* reason) const
{
    const QString path = getFullLocalPath();
    if (path.isEmpty())
        return true;
    const QFileInfo info(path);
    // exists() follows links, so a link whose target is gone reports false. The isSymLink() test
    // keeps such a link from being taken for "nothing to remove".
    if (!info.exists() && !info.isSymLink())
        return true;
    // The folders on the way must really lie in the library folder (no symbolic link out).
    const TOrviVersionMgr* mgr = owningApp()->getParentMgr();
    if (!IsPathInside(info.absolutePath(), mgr->getAppsPath())) {
        if (reason)
            *reason = QStringLiteral("Путь ведёт за пределы папки приложений ") + mgr->getAppsPath();
        return false;
    }
    QFile file(path);
    const bool removed = file.remove();
    mgr->forgetChecked(path);
    // Without this reset exists() could go on answering true from the folder check after the file
    // is gone. It is done even when the removal failed, so the next question goes to the disk.
    m_checkedFolder = -1;
    if (!removed && reason)
        *reason = file.errorString();
    return removed;
}

bool TOrviFile::init(K_XMLNode* node)
{
    m_hash = node->get_attribute_value(AttrHash);
    m_sha256 = node->get_attribute_value(AttrSha256);
    m_name = node->get_attribute_value(AttrName);
    // A refused name is dropped before anything on disk is looked at.
    if (m_name.isEmpty() || !IsSafeRelativePath(m_name))
        return false;
    // A missing or unreadable size becomes 0, and then only an empty file can pass compareHash().
    m_size = SizeAttribute(node);
    TOrviApp* app = owningApp();
    TIntegrityReport* report = app && app->getParentMgr() ? app->getParentMgr()->integrityReport() : nullptr;
    const auto note = [&](bool missing) {
        if (report)
            report->problems.push_back({app->getStartCode(),
                                        m_parent->kind() == Kind::Version
                                            ? static_cast<TOrviAppVersion*>(m_parent)->getVersion()
                                            : QString(),
                                        getFullLocalPath(), missing});
    };
    if (!exists()) {
        note(true);
        return false;
    }
    if (compareHash())
        return true;
    note(false);
    // Without a report a damaged file is removed at once; with one, only if the report asks for
    // it. The entry is refused either way.
    if (!report || report->deleteDamaged)
        killLocalFile();
    // The entry goes: the configuration file must lose it too.
    setModified();
    return false;
}

std::optional<TOrviPatch> ParsePatchEntry(const K_XMLNode* element)
{
    // At most 18 digits always fit a signed 64-bit number, so toLongLong() below cannot overflow.
    // A sign does not match.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,18}$"));
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{64}$"));
    TOrviPatch patch;
    patch.from = element->get_attribute_value(QStringLiteral("from"));
    const QString size = element->get_attribute_value(AttrSize);
    patch.sha256 = element->get_attribute_value(AttrSha256);
    if (!SplitVersionNumber(patch.from) || !digits.match(size).hasMatch() ||
        !hex.match(patch.sha256).hasMatch())
        return std::nullopt;
    patch.size = size.toLongLong();
    // The pattern lets "0" and "000" through; they are refused here.
    if (patch.size <= 0)
        return std::nullopt;
    return patch;
}
