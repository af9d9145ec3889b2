#include "installer/InstallLog.h"

#include "core/TextUtils.h"
#include "platform/AnsiCodePage.h"
#include "platform/AtomicFile.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringEncoder>

#include <optional>

namespace {

// A byte-order mark and its encoding; none: a file in the system's code page, or in UTF-8 where
// that code page could not hold the text.
struct LogEncoding
{
    QByteArray bom;
    std::optional<QStringConverter::Encoding> encoding;
};

LogEncoding EncodingOf(const QByteArray& bytes)
{
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return {bytes.left(3), QStringConverter::Utf8};
    if (bytes.startsWith("\xFF\xFE"))
        return {bytes.left(2), QStringConverter::Utf16LE};
    if (bytes.startsWith("\xFE\xFF"))
        return {bytes.left(2), QStringConverter::Utf16BE};
    return {};
}

QString DecodeCodePage(QByteArrayView bytes, const QByteArray& codePage)
{
    QStringDecoder decoder(codePage.constData());
    return decoder.isValid() ? QString(decoder.decode(bytes)) : DecodeAnsiBytes(bytes, codePage);
}

QByteArray EncodeCodePage(const QString& text, const QByteArray& codePage)
{
    QStringEncoder encoder(codePage.constData());
    return encoder.isValid() ? QByteArray(encoder.encode(text)) : EncodeAnsi(text, codePage);
}

// Without a byte-order mark a line is UTF-8 when it reads as UTF-8, else in the system's code
// page: blocks written under different locales each read right.
QString DecodeLogLine(QByteArrayView line, const QByteArray& codePage)
{
    QStringDecoder utf8(QStringConverter::Utf8);
    const QString text = utf8.decode(line);
    return utf8.hasError() ? DecodeCodePage(line, codePage) : text;
}

QStringList DecodeLogLines(const QByteArray& bytes)
{
    const LogEncoding found = EncodingOf(bytes);
    QString text;
    if (found.encoding) {
        QStringDecoder decoder(*found.encoding);
        text = decoder.decode(QByteArrayView(bytes).sliced(found.bom.size()));
    } else {
        const QByteArray codePage = SystemAnsiCodePage();
        QStringList lines;
        for (QByteArray line : bytes.split('\n')) {
            if (line.endsWith('\r'))
                line.chop(1);
            lines << DecodeLogLine(line, codePage);
        }
        text = lines.join(u'\n');
    }
    if (text.isEmpty())
        return {};
    QStringList lines = text.split(QRegularExpression(QStringLiteral("\r\n|\n")));
    // The final line end does not start another entry.
    if (lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// `text` in the file's encoding; without a byte-order mark in the system's code page when it
// holds every character, else in UTF-8.
QByteArray EncodeLogText(const QString& text, const LogEncoding& encoding)
{
    if (encoding.encoding) {
        QStringEncoder encoder(*encoding.encoding);
        return encoder.encode(text);
    }
    const QByteArray codePage = SystemAnsiCodePage();
    QByteArray bytes = EncodeCodePage(text, codePage);
    if (DecodeCodePage(bytes, codePage) == text)
        return bytes;
    return text.toUtf8();
}

} // namespace

QStringList ReadInstallLogLines(const QString& dataPath, QString* error)
{
    QFile file(dataPath + InstallLogName);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.fileName() + QStringLiteral(": ") + file.errorString();
        return {};
    }
    return DecodeLogLines(file.readAll());
}

namespace {

const QString HeadStart = QStringLiteral("*** START ");
const QString AppTag = QStringLiteral(" LOG [APP: ");
const QString VersionsTag = QStringLiteral(", VER(s): ");
const QString HeadEnd = QStringLiteral("] ***");

} // namespace

QStringList InstallLogBlock(bool install, const QString& appName, const QStringList& versions,
                            const QStringList& lines)
{
    QStringList block;
    block << WithoutControls(HeadStart + (install ? QStringLiteral("INSTALL") : QStringLiteral("UNINSTALL")) +
                             AppTag + appName + VersionsTag + versions.join(QStringLiteral(", ")) + HeadEnd);
    block << lines;
    block << QStringLiteral("*** END LOG ***");
    block << QString();
    return block;
}

std::vector<TInstallLogBlock> ReadInstallLogBlocks(const QString& dataPath, QString* error)
{
    std::vector<TInstallLogBlock> blocks;
    for (const QString& line : ReadInstallLogLines(dataPath, error)) {
        if (line.startsWith(HeadStart)) {
            TInstallLogBlock block;
            block.headed = true;
            // The versions never hold the tag, a display name may: the last one ends the name.
            const qsizetype from = line.indexOf(AppTag);
            const qsizetype to = line.lastIndexOf(VersionsTag);
            if (from >= 0 && to > from)
                block.application = line.mid(from + AppTag.size(), to - from - AppTag.size());
            blocks.push_back(std::move(block));
        } else if (blocks.empty()) {
            blocks.emplace_back();
        }
        blocks.back().lines << line;
    }
    return blocks;
}

bool AppendInstallLog(const QString& dataPath, const QStringList& lines, QString* error)
{
    const QString path = dataPath + InstallLogName;
    QByteArray old;
    {
        QFile file(path);
        if (file.exists()) {
            if (!file.open(QIODevice::ReadOnly)) {
                if (error)
                    *error = path + QStringLiteral(": ") + file.errorString();
                return false;
            }
            old = file.readAll();
        }
    }
    // The history is never decoded and written again: the new block is appended to its bytes.
    const LogEncoding encoding = EncodingOf(old);
    const QByteArray newLine = encoding.encoding ? EncodeLogText(QStringLiteral("\n"), encoding) : "\n";
    const QString lineEnd = old.contains(QByteArray(EncodeLogText(QStringLiteral("\r\n"), encoding)))
                                ? QStringLiteral("\r\n")
                                : QStringLiteral("\n");
    QString block = lines.join(lineEnd) + lineEnd;
    // A last line without its end gets one, so the block starts a line of its own.
    if (!old.isEmpty() && old.size() > encoding.bom.size() && !old.endsWith(newLine))
        block.prepend(lineEnd);
    QByteArray bytes = old.isEmpty() ? encoding.bom : old;
    bytes += EncodeLogText(block, encoding);
    const FileWriteResult written = WriteFileAtomically(path, bytes);
    if (!written.ok()) {
        if (error)
            *error = path + QStringLiteral(": ") + QString::fromStdString(written.error.message());
        return false;
    }
    return true;
}
