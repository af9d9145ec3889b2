/*
 * Converts between QString and the bytes of a named code page. Decoding looks each byte up in a
 * cached table of 256 characters, and a byte without a character of its own becomes U+FFFD.
 * Encoding tries Qt's converter on the whole text first and goes character by character only after
 * an error, writing '?' for what has no byte sequence. A code page Qt does not know is treated as
 * ASCII both ways.
 */
#include "AnsiCodePage.h"

#include <QHash>
#include <QStringDecoder>
#include <QStringEncoder>

#include <array>
#include <langinfo.h>
#include <memory>
#include <mutex>

namespace {

using ByteTable = std::array<char16_t, 256>;

ByteTable BuildByteTable(const QByteArray& codePage)
{
    ByteTable table{};
    const bool known = QStringDecoder(codePage.constData()).isValid();
    for (int b = 0; b < 256; ++b) {
        char16_t c = u'\uFFFD';
        if (known) {
            // A fresh decoder per byte: no state may carry over from the previous byte.
            QStringDecoder decoder(codePage.constData());
            const char byte = char(b);
            const QString s = decoder(QByteArrayView(&byte, 1));
            // The lead byte of a multi-byte sequence yields no character when decoded alone, so
            // its entry stays U+FFFD.
            if (!decoder.hasError() && s.size() == 1)
                c = s.at(0).unicode();
        } else if (b < 0x80) {
            c = char16_t(b);
        }
        table[size_t(b)] = c;
    }
    return table;
}

// Tables are built once per code page name and kept for the life of the process.
const ByteTable& TableFor(const QByteArray& codePage)
{
    static std::mutex mutex;
    // Each table sits behind a shared pointer and is neither changed nor removed, so the returned
    // reference stays valid after the lock is released, even when the hash grows.
    static QHash<QByteArray, std::shared_ptr<const ByteTable>> cache;
    const std::lock_guard<std::mutex> lock(mutex);
    auto it = cache.constFind(codePage);
    if (it == cache.constEnd())
        it = cache.insert(codePage, std::make_shared<const ByteTable>(BuildByteTable(codePage)));
    return *it.value();
}

bool IsUtf8(const QByteArray& codePage)
{
    const auto encoding = QStringConverter::encodingForName(codePage.constData());
    return encoding && *encoding == QStringConverter::Utf8;
}

QByteArray EncodeAscii(const QString& text)
{
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        out.append(c.unicode() < 0x80 ? char(c.unicode()) : '?');
    }
    return out;
}

} // namespace

QByteArray SystemAnsiCodePage()
{
    const char* codeset = nl_langinfo(CODESET);
    // The C library may reuse its buffer, hence the copy; the fallback is glibc's name for plain
    // ASCII.
    return QByteArray(codeset && *codeset ? codeset : "ANSI_X3.4-1968");
}

QString DecodeAnsiBytes(QByteArrayView bytes, const QByteArray& codePage)
{
    const ByteTable& table = TableFor(codePage);
    QString result(bytes.size(), Qt::Uninitialized);
    QChar* out = result.data();
    for (qsizetype i = 0; i < bytes.size(); ++i)
        out[i] = QChar(table[static_cast<unsigned char>(bytes[i])]);
    return result;
}

QByteArray EncodeAnsi(const QString& text, const QByteArray& codePage)
{
    if (IsUtf8(codePage))
        return text.toUtf8();
    QStringEncoder whole(codePage.constData());
    if (!whole.isValid())
        return EncodeAscii(text);
    QByteArray out = whole(text);
    if (!whole.hasError())
        return out;

    // Some character has no byte sequence; encode one character at a time so that only the
    // failing ones become '?' (the converters' own substitute is the control byte 0x1A).
    out.clear();
    for (qsizetype i = 0; i < text.size(); ++i) {
        qsizetype len = 1;
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            len = 2;
        // A new encoder for each character, since an error stays set and would turn the later ones
        // into '?' too. In ISO-8859-1, "é€" gives the byte 0xE9 and then '?'.
        QStringEncoder one(codePage.constData());
        const QByteArray piece = one(QStringView(text).sliced(i, len));
        if (one.hasError() || piece.isEmpty())
            out.append('?');
        else
            out.append(piece);
        i += len - 1;
    }
    return out;
}
