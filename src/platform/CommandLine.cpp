#include "platform/CommandLine.h"

namespace {

bool IsSeparator(QChar c)
{
    return c.unicode() <= 32;
}

} // namespace

QStringList SplitCommandLine(QStringView line)
{
    // Everything after a NUL is unreachable for a zero-terminated line.
    const qsizetype nul = line.indexOf(QChar(0));
    if (nul >= 0)
        line = line.left(nul);

    QStringList result;
    qsizetype i = 0;
    const qsizetype n = line.size();
    while (true) {
        // Skip separators and empty quote pairs where an argument would begin.
        while (true) {
            while (i < n && IsSeparator(line[i]))
                ++i;
            if (i + 1 < n && line[i] == u'"' && line[i + 1] == u'"')
                i += 2;
            else
                break;
        }
        if (i >= n)
            break;

        QString argument;
        while (i < n && !IsSeparator(line[i])) {
            if (line[i] == u'"') {
                ++i;
                while (i < n && line[i] != u'"')
                    argument += line[i++];
                if (i < n)
                    ++i; // the closing quote
            } else {
                argument += line[i++];
            }
        }
        // Only a lone quote at the very end yields nothing; it is no argument.
        if (!argument.isEmpty())
            result.append(argument);
    }
    return result;
}
