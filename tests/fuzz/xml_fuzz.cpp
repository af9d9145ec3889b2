// libFuzzer target for the XML reader: every input is parsed as text and loaded as a file.
// Besides "no crash, no hang, no leak" it checks invariants that must hold for any input:
// - the result agrees with the error text (success <=> empty error);
// - a failed load leaves an empty document;
// - a parsed document with plain names, written and read again, reaches a fixed point after
//   one more round (the first round may only trim and join text children).

#include "core/KelXMLParser.h"

#include <QDir>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

[[noreturn]] void Fail(const char* what, const QString& detail = QString())
{
    std::fprintf(stderr, "invariant broken: %s\n%s\n", what, detail.toUtf8().constData());
    std::abort();
}

// Names that the writer can put out unescaped and the reader takes back unchanged.
bool IsPlainName(const QString& name)
{
    if (name.isEmpty())
        return false;
    for (const QChar c : name) {
        if (c.unicode() <= 0x20 || QStringView(u"<>\"'=/&!?").contains(c))
            return false;
    }
    return true;
}

bool HasPlainNames(const K_XMLNode& node)
{
    if (!IsPlainName(node.get_name()))
        return false;
    for (int i = 0; i < node.get_attributes_count(); ++i) {
        if (!IsPlainName(node.get_attribute_name(i)))
            return false;
    }
    for (int i = 0; i < node.get_child_nodes_count(); ++i) {
        if (!HasPlainNames(*node.get_child_node(i)))
            return false;
    }
    return true;
}

// A declaration holding a rewritten CDATA section ("<[CDATA[...]]>") cannot be read back. The
// declaration runs up to the first ">", which it cannot contain itself.
bool HasPlainDeclaration(const QString& written)
{
    if (!written.startsWith(u"<?"))
        return true;
    return written.first(written.indexOf(u'>') + 1).lastIndexOf(u'<') == 0;
}

void CheckResult(const K_XMLParser& doc, bool ok)
{
    if (ok != doc.get_last_error().isEmpty())
        Fail("result and error text disagree", doc.get_last_error());
}

void CheckRoundTrip(const K_XMLParser& doc)
{
    const QString first = doc.get_xml_string(true);
    (void)doc.get_xml_string(false);
    if (!HasPlainNames(doc) || !HasPlainDeclaration(first))
        return;
    K_XMLParser second;
    if (!second.parse_string(first))
        Fail("written document does not parse", second.get_last_error() + "\n" + first);
    const QString secondText = second.get_xml_string(true);
    K_XMLParser third;
    if (!third.parse_string(secondText))
        Fail("rewritten document does not parse", third.get_last_error() + "\n" + secondText);
    if (third.get_xml_string(true) != secondText)
        Fail("no fixed point after two rounds", secondText + "\n----\n" + third.get_xml_string(true));
}

const QString& TempFile()
{
    static const QString path = [] {
        const QString p = QDir::tempPath() + QStringLiteral("/orvi-xml-fuzz-%1.xml").arg(getpid());
        std::atexit([] { std::remove(TempFile().toLocal8Bit().constData()); });
        return p;
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));

    {
        K_XMLParser doc;
        const bool ok = doc.parse_string(QString::fromUtf8(bytes));
        CheckResult(doc, ok);
        if (ok)
            CheckRoundTrip(doc);
    }

    {
        const QByteArray path = TempFile().toLocal8Bit();
        FILE* file = std::fopen(path.constData(), "wb");
        if (!file)
            return 0;
        const bool written = std::fwrite(data, 1, size, file) == size;
        std::fclose(file);
        if (!written)
            return 0;
        K_XMLParser doc;
        const bool ok =
            doc.load_from_file(TempFile(), size % 2 ? QByteArray("windows-1251") : QByteArray("UTF-8"));
        CheckResult(doc, ok);
        if (!ok &&
            (!doc.get_name().isEmpty() || doc.get_child_nodes_count() + doc.get_child_texts_count() > 0))
            Fail("failed load left a tree", doc.get_last_error());
        if (ok)
            CheckRoundTrip(doc);
    }
    return 0;
}
