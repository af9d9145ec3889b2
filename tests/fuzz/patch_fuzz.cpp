// Arbitrary bytes as a patch entry of the web catalogue, or as a patch applied against a small
// base for a small expected file: never a crash, a hang or a read outside the buffers. The first
// byte chooses: odd, the rest is the XML of a file entry; even, the rest is the patch and the
// byte over two gives the expected size in steps of 64 bytes.
#include "catalogue/OrviVersionMgr.h"
#include "core/KelXMLParser.h"
#include "installer/DeltaPatch.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

QByteArray Base()
{
    QByteArray base;
    for (int i = 0; i < 4096; ++i)
        base += char((i * 131 + i / 7) & 0xFF);
    return base;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    if (mode & 1) {
        K_XMLParser doc;
        if (!doc.parse_string(QString::fromUtf8(rest)))
            return 0;
        for (int i = 0; i < doc.get_child_nodes_count(); ++i) {
            const std::optional<TOrviPatch> patch = ParsePatchEntry(doc.get_child_node(i));
            if (patch && (patch->size <= 0 || patch->sha256.size() != 64 || patch->from.isEmpty()))
                abort();
        }
        return 0;
    }
    static const QByteArray base = Base();
    const qint64 expected = qint64(mode >> 1) * 64;
    std::vector<uchar> out(size_t(expected) + 1);
    const TAppliedPatch result =
        ApplyPatch(reinterpret_cast<const uchar*>(base.constData()), base.size(),
                   reinterpret_cast<const uchar*>(rest.constData()), rest.size(), out.data(), expected);
    if (result.ok && (result.md5.size() != 16 || result.sha256.size() != 32))
        abort();
    return 0;
}
