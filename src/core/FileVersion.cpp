/*
 * Reads version texts from a section embedded in an ELF file. The section is a header line
 * followed by "path=value" lines, and QueryVersionValue does the lookups in it. The two file-level
 * getters first take the language and code page from the translation table, then use them as a
 * component of the path to FileVersion; they differ in what happens when that table is missing.
 * The functions for the program's own version go through one static path that can be overridden.
 */
#include "FileVersion.h"

#include "platform/ElfVersionSection.h"

#include <QCoreApplication>
#include <QList>
#include <QStringView>

#include <cerrno>
#include <system_error>
#include <utility>

namespace {

constexpr char Header[] = "ORVI-VERSIONINFO 1";

struct Translation
{
    quint16 language = 0;
    quint16 codePage = 0;
};

// Returns views into the caller's text, which must outlive the list. Empty components inside the
// path are kept, so a path with a doubled backslash in the middle matches only a key that has the
// same gap.
QList<QStringView> components(QStringView path)
{
    while (path.startsWith(u'\\'))
        path = path.mid(1);
    while (path.endsWith(u'\\'))
        path.chop(1);
    return path.split(u'\\');
}

// Folds A to Z and nothing else, independent of the locale; letters outside ASCII have to match
// exactly.
bool sameIgnoringAsciiCase(QStringView a, QStringView b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        char16_t x = a[i].unicode();
        char16_t y = b[i].unicode();
        if (x >= u'A' && x <= u'Z')
            x = char16_t(x + (u'a' - u'A'));
        if (y >= u'A' && y <= u'Z')
            y = char16_t(y + (u'a' - u'A'));
        if (x != y)
            return false;
    }
    return true;
}

bool samePath(const QList<QStringView>& a, const QList<QStringView>& b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (!sameIgnoringAsciiCase(a[i], b[i]))
            return false;
    }
    return true;
}

// The section is a C string: the text ends at the first zero byte.
QByteArray sectionText(const QByteArray& info)
{
    const qsizetype zero = info.indexOf('\0');
    return zero < 0 ? info : info.left(zero);
}

// The version information of a file, when it has a well-formed one.
std::optional<QByteArray> readVersionInfo(const QString& path)
{
    auto section = ReadElfSection(path, ElfVersionSectionName);
    // The query with an empty path is the test for a valid header line.
    if (!section || sectionText(*section).isEmpty() || !QueryVersionValue(*section, QString()).has_value())
        return std::nullopt;
    return section;
}

// The first entry of a translation table: 8 hexadecimal digits, language then code page.
int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

// "040904B0 041904E3" yields language 0x0409 and code page 0x04B0; later entries are ignored.
std::optional<Translation> firstTranslation(const QString& value)
{
    const QString first = value.simplified().section(QLatin1Char(' '), 0, 0);
    // Eight digits fill the 32 bits below exactly, so the length check also rules out overflow.
    if (first.size() != 8)
        return std::nullopt;
    quint32 both = 0;
    for (const QChar c : first) {
        const int digit = hexDigit(c);
        if (digit < 0)
            return std::nullopt;
        both = (both << 4) | quint32(digit);
    }
    return Translation{quint16(both >> 16), quint16(both & 0xffff)};
}

} // namespace

std::optional<QString> QueryVersionValue(const QByteArray& versionInfo, const QString& subBlock)
{
    // Splitting gives at least one element even for empty text, so first() is valid.
    const QList<QByteArray> lines = sectionText(versionInfo).split('\n');
    QByteArray first = lines.first();
    if (first.endsWith('\r'))
        first.chop(1);
    if (first != Header)
        return std::nullopt;
    // An empty path asks only whether this is version information at all.
    if (subBlock.isEmpty())
        return QString();

    const QList<QStringView> wanted = components(subBlock);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (line.endsWith('\r'))
            line.chop(1);
        const qsizetype eq = line.indexOf('=');
        // Skips lines without "=" and lines with nothing before it.
        if (eq <= 0)
            continue;
        const QString key = QString::fromUtf8(line.left(eq));
        // The first matching line wins. Its value starts after the first "=" and may contain more
        // of them.
        if (samePath(components(key), wanted))
            return QString::fromUtf8(line.mid(eq + 1));
    }
    return std::nullopt;
}

QString GetExeFileVersion(const QString& path)
{
    const auto info = readVersionInfo(path);
    if (!info)
        return QString();
    // Stays empty when the table is missing or malformed. The path then has an empty middle
    // component, which normally matches nothing, and the result is empty text instead of an error.
    QString languageCodePage;
    if (const auto table = QueryVersionValue(*info, QStringLiteral("\\VarFileInfo\\Translation"))) {
        if (const auto t = firstTranslation(*table))
            languageCodePage = QString::asprintf("%04X%04X", t->language, t->codePage);
    }
    return QueryVersionValue(*info, QStringLiteral("\\StringFileInfo\\") + languageCodePage +
                                        QStringLiteral("\\FileVersion"))
        .value_or(QString());
}

QString GetFileVersionString(const QString& path)
{
    const auto info = readVersionInfo(path);
    if (!info)
        return QString();
    const auto table = QueryVersionValue(*info, QStringLiteral("\\VarFileInfo\\Translation\\"));
    const auto t = table ? firstTranslation(*table) : std::nullopt;
    // A table whose first entry is malformed is treated like a missing one. A missing FileVersion,
    // in contrast, just gives empty text below.
    if (!t) {
        const QString what = QStringLiteral("Нет таблицы переводов в данных о версии файла \"%1\"").arg(path);
        throw std::system_error(ENODATA, std::generic_category(), what.toStdString());
    }
    // Lower case here and upper case in GetExeFileVersion find the same key, since paths are
    // compared ignoring ASCII case.
    const QString languageCodePage = QString::asprintf("%.4x%.4x", t->language, t->codePage);
    return QueryVersionValue(*info, QStringLiteral("StringFileInfo\\") + languageCodePage +
                                        QStringLiteral("\\FileVersion"))
        .value_or(QString());
}

QString GetYearsLabel(const QDate& today)
{
    // An invalid date formats as empty text and leaves "1999-".
    return QStringLiteral("1999-") + today.toString(QStringLiteral("yyyy"));
}

QString GetYearsLabel()
{
    return GetYearsLabel(QDate::currentDate());
}

namespace {

// Created on first use, and returned by reference so that the setter and the getter share it.
// Access is not synchronised: set the path before other threads ask for it.
QString& OwnExecutableOverride()
{
    static QString path;
    return path;
}

} // namespace

QString OwnExecutablePath()
{
    // An empty override means none, so setting an empty path restores the program's own file. That
    // lookup needs an existing application object.
    return OwnExecutableOverride().isEmpty() ? QCoreApplication::applicationFilePath()
                                             : OwnExecutableOverride();
}

void SetOwnExecutablePath(const QString& path)
{
    OwnExecutableOverride() = path;
}

QString OwnFileVersion()
{
    try {
        return GetFileVersionString(OwnExecutablePath());
    } catch (const std::system_error&) {
        return QString(); // unreadable version information: nothing counts as newer
    }
}
