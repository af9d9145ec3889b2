#pragma once

// The element and attribute names of the catalogue's XML and the small helpers its readers
// share: the catalogue nodes and the start-up integrity check. Not for use outside src/catalogue.

#include "catalogue/SafeNames.h"
#include "catalogue/Versions.h"
#include "core/KelXMLParser.h"

#include <QString>
#include <QStringView>

class TOrviApp;

namespace CatalogueXml {

// lib_path/orvi.<code>; empty without a catalogue, a library folder or a plain start code.
QString AppFolder(const TOrviApp* app);

inline const QString AttrName = QStringLiteral("name");
inline const QString AttrSize = QStringLiteral("size");
inline const QString AttrHash = QStringLiteral("hash");
inline const QString AttrSha256 = QStringLiteral("sha256");
inline const QString AttrValue = QStringLiteral("value");
inline const QString AttrStart = QStringLiteral("start");
inline const QString ElemFiles = QStringLiteral("files");
inline const QString ElemFile = QStringLiteral("file");
inline const QString ElemApp = QStringLiteral("app");
inline const QString ElemVersion = QStringLiteral("version");
inline const QString ElemWhatsNew = QStringLiteral("whatsnew");
inline const QString ElemPatch = QStringLiteral("patch");

// The "size" attribute; 0 when it is missing or no 32-bit number.
inline qint32 SizeAttribute(K_XMLNode* node)
{
    qint32 size = 0;
    const QString text = node->get_attribute_value(AttrSize);
    if (!text.isEmpty() && !TryStrToInt(text, size))
        size = 0;
    return size;
}

// Calls `fn` on each child element of that name until it returns false.
template <typename Fn> void ForEachChildNamed(K_XMLNode* node, const QString& name, Fn fn)
{
    const int count = node->get_child_nodes_count();
    for (int i = 0; i < count; ++i) {
        K_XMLNode* child = node->get_child_node(i);
        if (child && child->get_name() == name && !fn(child))
            return;
    }
}

inline QString JoinPath(const QString& folder, const QString& name)
{
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

// File names compare by the full Unicode upper-case mapping; ASCII names need no copies.
inline bool SameFileName(QStringView a, QStringView b)
{
    if (a.size() == b.size()) {
        qsizetype i = 0;
        for (; i < a.size(); ++i) {
            const char16_t ca = a[i].unicode();
            const char16_t cb = b[i].unicode();
            if ((ca | cb) >= 0x80)
                break;
            const char16_t ua = ca >= u'a' && ca <= u'z' ? ca - 32 : ca;
            const char16_t ub = cb >= u'a' && cb <= u'z' ? cb - 32 : cb;
            if (ua != ub)
                return false;
        }
        if (i == a.size())
            return true;
    }
    return a.toString().toUpper() == b.toString().toUpper();
}

// The place a catalogue file name takes on disk, compared as file names are.
inline QString LocalPlaceKey(const QString& name)
{
    return ToLocalSeparators(name).toUpper();
}

} // namespace CatalogueXml
