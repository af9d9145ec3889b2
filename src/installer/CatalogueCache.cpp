/*
 * Keeps two text files in the cache folder: a copy of one catalogue with its validators, and a
 * list of server addresses that count as static hosts. Nothing is held in memory: the readers open
 * their file anew and treat one they cannot use as absent. Keep writes header lines, a blank line
 * and the raw body; Kept takes these apart and returns the copy only if server, size and SHA-256
 * agree. A failed write or removal goes to the trace log at most, and callers are not told.
 */
#include "installer/CatalogueCache.h"

#include "core/DebugUnit.h"
#include "net/DownloadJob.h"
#include "platform/AtomicFile.h"
#include "platform/DataPath.h"

#include <QCryptographicHash>

#include <algorithm>

namespace {

// Kept compares the whole first line with this, so a copy under a different first line is ignored.
const QByteArray Magic = "orvi-kept-catalogue 1";
// The lines before the body: a few validators and signature lines.
constexpr qsizetype MaxHeadSize = 64 * 1024;
// Addresses remembered as static hosts.
constexpr int MaxStaticHosts = 32;
constexpr qint64 MaxStaticHostsFileSize = 64 * 1024;

// A value goes on one line of the file as it is; anything that could break the line does not.
bool OneLine(const QByteArray& value)
{
    return std::none_of(value.begin(), value.end(),
                        [](char c) { return c == '\n' || c == '\r' || c == '\0'; });
}

QByteArray AddressLine(const QString& server)
{
    return server.toUtf8().toPercentEncoding(":/?&=@+,;~!$'()*[]");
}

void TraceFailedWrite(const QString& what, const QString& path, const FileWriteResult& written, bool tracing)
{
    if (!written.ok() && tracing)
        WriteTraceLine(QStringLiteral("FAILED - web catalogue: cannot keep ") + what +
                       QStringLiteral(" in ") + path + QStringLiteral(": ") +
                       QString::fromLocal8Bit(written.error.message()));
}

FileWriteOptions CreatingFolders()
{
    FileWriteOptions options;
    options.createFolders = true;
    return options;
}

} // namespace

namespace CatalogueCache {

QString KeptCatalogueFile()
{
    const QString folder = CacheFolderPath();
    return folder.isEmpty() ? QString() : folder + QStringLiteral("catalogue");
}

QString StaticHostsFile()
{
    const QString folder = CacheFolderPath();
    return folder.isEmpty() ? QString() : folder + QStringLiteral("static-hosts");
}

std::optional<TKeptCatalogue> Kept(const QString& server)
{
    const QString path = KeptCatalogueFile();
    const qint64 maxBody = TDownloadLimits().maxTextSize;
    if (path.isEmpty() || server.isEmpty())
        return std::nullopt;
    const TSystemResult<QByteArray> read = ReadRegularFile(path, MaxHeadSize + maxBody);
    if (!read)
        return std::nullopt;
    const QByteArray& file = *read;
    // The first blank line ends the head. Keep leaves out empty values, so the head has none of
    // its own, while the body may hold more.
    const qsizetype headEnd = file.indexOf("\n\n");
    if (headEnd < 0 || headEnd > MaxHeadSize)
        return std::nullopt;
    TKeptCatalogue kept;
    QByteArray digest;
    // Stays -1 when there is no size line, which is refused below; 0 would pass for an empty body.
    qint64 size = -1;
    const QList<QByteArray> lines = file.left(headEnd).split('\n');
    if (lines.value(0) != Magic)
        return std::nullopt;
    for (const QByteArray& line : lines.mid(1)) {
        // Split at the first space only, as a date or a signature line may contain more.
        const qsizetype space = line.indexOf(' ');
        const QByteArray name = line.left(space);
        const QByteArray value = space < 0 ? QByteArray() : line.mid(space + 1);
        if (name == "server")
            kept.server = QString::fromUtf8(QByteArray::fromPercentEncoding(value));
        else if (name == "etag")
            kept.etag = value;
        else if (name == "last-modified")
            kept.lastModified = value;
        else if (name == "content-type")
            kept.contentType = value;
        else if (name == "signature")
            kept.signature << value;
        else if (name == "sha256")
            digest = QByteArray::fromHex(value);
        else if (name == "size")
            size = value.toLongLong();
    }
    kept.body = file.mid(headEnd + 2);
    // Cut short, grown, or changed since it was kept: as if there were none.
    if (kept.server != server || size < 0 || size > maxBody || kept.body.size() != size ||
        QCryptographicHash::hash(kept.body, QCryptographicHash::Sha256) != digest ||
        (kept.etag.isEmpty() && kept.lastModified.isEmpty()))
        return std::nullopt;
    // At least one validator is set here, so the caller can ask conditionally.
    return kept;
}

void Keep(const TKeptCatalogue& kept, bool tracing)
{
    const QString path = KeptCatalogueFile();
    // The same body limit as in Kept, so no copy is written that would be refused for its size.
    // The earlier copy then stays.
    if (path.isEmpty() || kept.body.size() > TDownloadLimits().maxTextSize)
        return;
    QByteArray head = Magic + "\nserver " + AddressLine(kept.server) + '\n';
    // Leaves out a value that is empty or would break its line; the rest is still kept. The inner
    // parentheses matter: name + ' ' would move the pointer by 32 instead of joining text.
    const auto line = [&head](const char* name, const QByteArray& value) {
        if (!value.isEmpty() && OneLine(value))
            head += name + (' ' + value) + '\n';
    };
    line("etag", kept.etag);
    line("last-modified", kept.lastModified);
    line("content-type", kept.contentType);
    for (const QByteArray& signature : kept.signature)
        line("signature", signature);
    head += "sha256 " + QCryptographicHash::hash(kept.body, QCryptographicHash::Sha256).toHex() + '\n';
    head += "size " + QByteArray::number(kept.body.size()) + "\n\n";
    if (head.size() > MaxHeadSize)
        return;
    TraceFailedWrite(QStringLiteral("its copy"), path,
                     WriteFileAtomically(path, head + kept.body, CreatingFolders()), tracing);
}

void Forget(bool tracing)
{
    const QString path = KeptCatalogueFile();
    if (path.isEmpty())
        return;
    const TSystemResult<void> removed = RemoveFileEntry(path);
    // A file that is already gone is the wanted result, not a failure.
    if (!removed && removed.kind() != std::errc::no_such_file_or_directory && tracing)
        WriteTraceLine(QStringLiteral("FAILED - web catalogue: cannot remove its copy ") + path +
                       QStringLiteral(": ") + removed.error().message);
}

namespace {

QList<QByteArray> StaticHosts(const QString& path)
{
    const TSystemResult<QByteArray> read = ReadRegularFile(path, MaxStaticHostsFileSize);
    return read ? read->split('\n') : QList<QByteArray>();
}

} // namespace

bool IsStaticHost(const QString& server)
{
    const QString path = StaticHostsFile();
    // The final newline of the file gives an empty last item after the split, which an empty
    // address would match; hence the check of server.
    return !path.isEmpty() && !server.isEmpty() && StaticHosts(path).contains(AddressLine(server));
}

void RememberStaticHost(const QString& server, bool isStatic, bool tracing)
{
    const QString path = StaticHostsFile();
    if (path.isEmpty() || server.isEmpty())
        return;
    QList<QByteArray> hosts = StaticHosts(path);
    const QByteArray address = AddressLine(server);
    const bool known = hosts.contains(address);
    // Nothing to change, nothing written. A known host is not moved to the end either, so the
    // order is that of learning, not of last use.
    if (known == isStatic)
        return;
    hosts.removeAll(address);
    // Drops the empty item left by the final newline, which would otherwise take one of the 32
    // places and be written back as a blank line.
    hosts.removeAll(QByteArray());
    // The newest last; the oldest go first.
    if (isStatic)
        hosts << address;
    while (hosts.size() > MaxStaticHosts)
        hosts.removeFirst();
    if (tracing)
        WriteTraceLine(QStringLiteral("web catalogue: ") + server +
                       (isStatic ? QStringLiteral(" is a static host: asked with GET from now on")
                                 : QStringLiteral(" is no static host any more")));
    // When the last host is removed the file is written empty, not deleted.
    QByteArray text;
    for (const QByteArray& host : hosts)
        text += host + '\n';
    TraceFailedWrite(QStringLiteral("the static hosts"), path,
                     WriteFileAtomically(path, text, CreatingFolders()), tracing);
}

} // namespace CatalogueCache
