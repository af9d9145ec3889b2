/*
 * Checks the text of a web catalogue against the size limits by walking its tags once, without
 * building a tree. A stack of open elements gives the depth and the parent of each tag, and the
 * first limit exceeded ends the walk with its message. The limits are one process-wide set, which
 * SetWebCatalogueLimits replaces.
 */
#include "catalogue/CatalogueLimits.h"

#include <algorithm>
#include <vector>

namespace {

TWebCatalogueLimits& Limits()
{
    static TWebCatalogueLimits limits;
    return limits;
}

QStringView TagName(QStringView tag)
{
    // Stops at a blank, a control character or a slash, so "file name=..." gives "file" and
    // "version/" gives "version".
    qsizetype end = 0;
    while (end < tag.size() && tag[end] > u' ' && tag[end] != u'/')
        ++end;
    return tag.first(end);
}

} // namespace

const TWebCatalogueLimits& WebCatalogueLimits()
{
    return Limits();
}

void SetWebCatalogueLimits(const TWebCatalogueLimits& limits)
{
    Limits() = limits;
}

QString WebCatalogueLimitError(QStringView xml)
{
    const TWebCatalogueLimits& limits = Limits();
    const qsizetype size = xml.size();
    if (size > limits.maxCharacters)
        return QStringLiteral("the catalogue is longer than %1 characters").arg(limits.maxCharacters);
    // With the default limits 2,400 characters allow 4096 + 100 = 4196 elements. At 12 MiB the sum
    // would be 528,384, so maxElements caps it at 350,000. The inner max keeps a limit of 0 from
    // dividing by zero.
    const qsizetype allowed = std::min(
        limits.maxElements, limits.freeElements + size / std::max<qsizetype>(1, limits.charactersPerElement));
    struct Open
    {
        QStringView name;
        qsizetype children = 0;
    };
    std::vector<Open> open;
    qsizetype elements = 0;
    // Comments and CDATA sections are skipped as the reader skips them; any other "<" that does
    // not close an element is counted as one, so the count never falls below the reader's.
    for (qsizetype at = xml.indexOf(u'<'); at >= 0; at = xml.indexOf(u'<', at)) {
        const QStringView rest = xml.sliced(at + 1);
        if (rest.startsWith(u"!--") || rest.startsWith(u"![CDATA[")) {
            const bool comment = rest.startsWith(u"!--");
            // The search starts behind the opening mark, 4 characters for a comment and 9 for
            // CDATA, so that the mark's own characters cannot serve as the end.
            const qsizetype end = xml.indexOf(comment ? u"-->" : u"]]>", at + (comment ? 4 : 9));
            if (end < 0)
                break;
            at = end + 3;
            continue;
        }
        qsizetype end = xml.indexOf(u'>', at + 1);
        if (end < 0)
            end = size;
        const QStringView tag = xml.sliced(at + 1, end - at - 1);
        at = end;
        if (tag.startsWith(u'/')) {
            // Closing tags are not matched by name, and one with nothing open is ignored.
            if (!open.empty())
                open.pop_back();
            continue;
        }
        if (++elements > allowed)
            return elements > limits.maxElements
                       ? QStringLiteral("the catalogue holds more than %1 elements").arg(limits.maxElements)
                       : QStringLiteral("the catalogue holds more than %1 elements in %2 characters")
                             .arg(allowed)
                             .arg(size);
        const QStringView name = TagName(tag);
        if (!open.empty()) {
            Open& parent = open.back();
            // One counter per open element is enough: an "app" counts only its versions and a
            // "files" only its files.
            if (parent.name == u"app" && name == u"version" && ++parent.children > limits.maxVersionsPerApp)
                return QStringLiteral("an application of the catalogue has more than %1 versions")
                    .arg(limits.maxVersionsPerApp);
            if (parent.name == u"files" && name == u"file" && ++parent.children > limits.maxFilesPerList)
                return QStringLiteral("a file list of the catalogue has more than %1 files")
                    .arg(limits.maxFilesPerList);
        }
        // These have no closing tag to pop them, so pushing them would make the depth grow with
        // every sibling. They have already been counted as elements.
        if (tag.endsWith(u'/') || tag.startsWith(u'?') || tag.startsWith(u'!'))
            continue;
        open.push_back({name});
        if (qsizetype(open.size()) > limits.maxDepth)
            return QStringLiteral("the catalogue nests elements deeper than %1 levels").arg(limits.maxDepth);
    }
    return {};
}
