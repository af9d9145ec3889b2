/*
 * Screens names as text and then compares resolved paths. IsPlainName and IsSafeRelativePath judge
 * the characters alone, sharing the component and drive checks, so they work for names that do not
 * exist on disk. IsPathInside does consult the file system, passing both of its arguments through
 * ResolveExisting before it compares them.
 */
#include "catalogue/SafeNames.h"

#include <QDir>
#include <QFileInfo>

namespace {

bool HasDrivePrefix(QStringView name)
{
    return name.size() >= 2 && name[1] == u':' &&
           ((name[0] >= u'A' && name[0] <= u'Z') || (name[0] >= u'a' && name[0] <= u'z'));
}

bool IsPlainComponent(QStringView name)
{
    if (name.isEmpty() || name == u"." || name == u"..")
        return false;
    for (QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || c == u'/' || c == u'\\')
            return false;
    }
    return true;
}

// The existing part of the path resolved through symbolic links, the rest appended as is.
QString ResolveExisting(const QString& path)
{
    QString cleaned = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString tail;
    // Cuts one trailing component per turn until the rest exists. For /lib/a/b with only /lib
    // present, the tail grows from "b" to "a/b" and is put back behind the resolved /lib.
    while (!cleaned.isEmpty()) {
        const QString canonical = QFileInfo(cleaned).canonicalFilePath();
        if (!canonical.isEmpty())
            return tail.isEmpty() ? canonical : canonical + u'/' + tail;
        const qsizetype slash = cleaned.lastIndexOf(u'/');
        if (slash <= 0)
            break;
        tail = tail.isEmpty() ? cleaned.mid(slash + 1) : cleaned.mid(slash + 1) + u'/' + tail;
        cleaned.truncate(slash);
    }
    return cleaned + (tail.isEmpty() ? QString() : u'/' + tail);
}

} // namespace

bool IsPlainName(const QString& name)
{
    return IsPlainComponent(name) && !HasDrivePrefix(name);
}

bool IsSafeRelativePath(const QString& name)
{
    if (name.isEmpty() || HasDrivePrefix(name))
        return false;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= name.size(); ++i) {
        // The extra turn at i == size() checks the last component. A leading or doubled separator
        // yields an empty component and fails, which is what rejects absolute paths.
        if (i == name.size() || name[i] == u'/' || name[i] == u'\\') {
            if (!IsPlainComponent(QStringView(name).mid(start, i - start)))
                return false;
            start = i + 1;
        }
    }
    return true;
}

QString ToLocalSeparators(const QString& name)
{
    QString result = name;
    result.replace(u'\\', u'/');
    return result;
}

bool IsPathInside(const QString& path, const QString& folder)
{
    if (path.isEmpty() || folder.isEmpty())
        return false;
    QString root = ResolveExisting(folder);
    // Without the closing slash, /lib2/x would count as inside /lib. The folder itself is not
    // inside itself.
    if (!root.endsWith(u'/'))
        root += u'/';
    return ResolveExisting(path).startsWith(root);
}
