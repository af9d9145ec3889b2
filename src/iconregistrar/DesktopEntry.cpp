/*
 * Builds the text of Linux desktop entry files. An Exec line passes through two layers in a fixed
 * order: each argument is quoted for Exec first, then the finished line is escaped as a value like
 * any other. The argument a$b becomes "a\$b" with its quotes, and then "a\\$b" in the file;
 * reversing the order would give a different line.
 */
#include "iconregistrar/DesktopEntry.h"

namespace {

// Characters that make an Exec argument need quotes.
bool IsReservedInExec(QChar c)
{
    static const QString reserved = QStringLiteral(" \t\n\r\"'\\><~|&;$*?#()`");
    return reserved.contains(c);
}

// Characters that need a backslash inside a quoted Exec argument.
bool NeedsEscapeInQuotes(QChar c)
{
    return c == u'"' || c == u'`' || c == u'$' || c == u'\\';
}

} // namespace

QString EscapeDesktopValue(const QString& value)
{
    QString result;
    result.reserve(value.size() + 8);
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        switch (c.unicode()) {
        case u'\\':
            result += QLatin1String("\\\\");
            break;
        case u'\n':
            result += QLatin1String("\\n");
            break;
        case u'\t':
            result += QLatin1String("\\t");
            break;
        case u'\r':
            result += QLatin1String("\\r");
            break;
        case u' ':
            // Readers trim blanks around a value; an escaped one at either edge survives.
            result += i == 0 || i == value.size() - 1 ? QLatin1String("\\s") : QLatin1String(" ");
            break;
        default:
            result += c;
        }
    }
    return result;
}

// The first loop decides on quotes for the whole argument, because the second needs to know that
// before its first character. An empty argument is quoted, or it would vanish between two spaces.
// A "%" is doubled with or without quotes: 5% becomes 5%%.
QString QuoteExecArgument(const QString& argument, bool forceQuotes)
{
    bool quote = forceQuotes || argument.isEmpty();
    for (QChar c : argument) {
        if (IsReservedInExec(c))
            quote = true;
    }
    QString result;
    result.reserve(argument.size() + 4);
    if (quote)
        result += u'"';
    for (QChar c : argument) {
        if (c == u'%')
            result += QLatin1String("%%");
        else if (quote && NeedsEscapeInQuotes(c))
            result += u'\\' + QString(c);
        else
            result += c;
    }
    if (quote)
        result += u'"';
    return result;
}

// `fieldCodes` skips QuoteExecArgument, which would double its "%" and turn a field code into
// plain text.
QString ExecCommandLine(const QString& program, const QStringList& arguments, const QString& fieldCodes)
{
    QString line = QuoteExecArgument(program, true);
    for (const QString& argument : arguments)
        line += u' ' + QuoteExecArgument(argument);
    if (!fieldCodes.isEmpty())
        line += u' ' + fieldCodes;
    return line;
}

// Keys and values are joined as they come, so an unescaped newline in a value would start a new
// line of the entry.
QByteArray DesktopEntryText(const QList<QPair<QString, QString>>& keys)
{
    QString text = QStringLiteral("[Desktop Entry]\n");
    for (const auto& [key, value] : keys)
        text += key + u'=' + value + u'\n';
    return text.toUtf8();
}

QByteArray ShortcutEntry(const QString& name, const QString& target, const QStringList& arguments,
                         const QString& workingFolder, const QString& icon)
{
    return DesktopEntryText({
        {QStringLiteral("Type"), QStringLiteral("Application")},
        {QStringLiteral("Name"), EscapeDesktopValue(name)},
        {QStringLiteral("Exec"), EscapeDesktopValue(ExecCommandLine(target, arguments))},
        {QStringLiteral("Path"), EscapeDesktopValue(workingFolder)},
        {QStringLiteral("Icon"), EscapeDesktopValue(icon)},
    });
}
