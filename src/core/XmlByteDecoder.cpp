/*
 * Turns the bytes of an XML document into text, piece by piece. The first pieces are held back
 * until detect can settle on a mode, which then stays fixed for the decoder's life, so one decoder
 * serves one document. Each later call decodes what it can, removes those bytes from the caller's
 * buffer and leaves an unfinished remainder for the next call. The output string is grown ahead of
 * need, so its real length is `used`, not its size.
 */
#include "core/XmlByteDecoder.h"

#include "platform/AnsiCodePage.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>

namespace {

// Bytes looked at before the encoding is decided: enough for any byte-order mark, and for
// a declaration when the rules read one.
constexpr qsizetype kMarkBytes = 4;
constexpr qsizetype kDeclarationBytes = 256;

// Returns the write position after making sure `more` characters fit. Growth at least doubles the
// size, which keeps many small pieces cheap: size 100, used 90 and 20 more gives 200. The pointer
// is good only until `out` is next resized.
QChar* Room(QString& out, qsizetype used, qsizetype more)
{
    if (out.size() < used + more)
        out.resize(std::max(used + more, out.size() * 2));
    return out.data() + used;
}

} // namespace

struct TXmlByteDecoder::Codecs
{
    // After a UTF-8 mark in the system's files: stateless, fed only up to an ASCII byte, and a
    // second mark stays a character.
    QStringDecoder markedUtf8{QStringConverter::Utf8,
                              QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom};
    // Not usable until detect assigns it, which it does whenever it chooses Mode::Codec.
    QStringDecoder codec;
};

TXmlByteRules TXmlByteRules::OwnFiles(const QByteArray& ansiCodePage)
{
    return {true, false, false, ansiCodePage};
}

TXmlByteRules TXmlByteRules::WebDocuments()
{
    return {false, true, true, QByteArray()};
}

TXmlByteDecoder::TXmlByteDecoder(TXmlByteRules rules)
    : m_rules(std::move(rules)), m_codecs(std::make_unique<Codecs>())
{}

// Defined here because unique_ptr can delete a Codecs only where that type is complete.
TXmlByteDecoder::~TXmlByteDecoder() = default;

// Returns false only while more bytes are needed and can still come. The tests run in order of
// precedence, and the first that applies sets the mode.
bool TXmlByteDecoder::detect(QByteArray& pending, bool atEnd)
{
    const qsizetype needed = m_rules.declaration ? kDeclarationBytes : kMarkBytes;
    if (pending.size() < needed && !atEnd)
        return false;
    if (m_rules.lowBytesWhenSecondIsZero && pending.size() >= 2 && pending[1] == '\0') {
        m_mode = Mode::LowBytes;
        return true;
    }
    if (!m_rules.anyByteOrderMark) {
        if (pending.size() >= 4 && pending.startsWith("\xEF\xBB\xBF")) {
            m_mode = Mode::MarkedUtf8;
            // The mark has to go here, since markedUtf8 would turn it into a character.
            pending.remove(0, 3);
            return true;
        }
    } else if (const std::optional<QStringConverter::Encoding> marked =
                   QStringConverter::encodingForData(pending)) {
        m_codecs->codec = QStringDecoder(*marked); // drops the mark itself
        m_mode = Mode::Codec;
        return true;
    }
    if (m_rules.declaration) {
        // Anchored at the first byte, so even a blank before the declaration rules it out. The
        // declaration stays in `pending` and becomes part of the text.
        static const QRegularExpression declaration(
            QStringLiteral("^<\\?xml[^>]*?\\sencoding\\s*=\\s*[\"']([A-Za-z][A-Za-z0-9._-]*)[\"'][^>]*\\?>"));
        const QRegularExpressionMatch m =
            declaration.match(QString::fromLatin1(pending.left(kDeclarationBytes)));
        if (m.hasMatch()) {
            QStringDecoder declared(m.captured(1).toLatin1().constData());
            // An encoding name Qt has no decoder for leads to the fallback below.
            if (declared.isValid()) {
                m_codecs->codec = std::move(declared);
                m_mode = Mode::Codec;
                return true;
            }
        }
    }
    if (m_rules.fallbackCodePage.isEmpty()) {
        m_codecs->codec = QStringDecoder(QStringConverter::Utf8);
        m_mode = Mode::Codec;
    } else {
        m_mode = Mode::Ansi;
    }
    return true;
}

// Returns how many bytes it took. Given "ab" and the first byte of a two-byte character, it takes
// 2 and leaves 1; when the other byte and a "c" arrive, it takes all 3. A piece without an ASCII
// byte among the new ones is left whole.
qsizetype TXmlByteDecoder::decodeMarkedUtf8(const QByteArray& pending, bool atEnd, QString& out,
                                            qsizetype& used)
{
    qsizetype consumed = pending.size();
    if (!atEnd) {
        // Up to the last ASCII byte, where the decoder is in its initial state whatever came
        // before; only the new bytes need looking at.
        consumed = 0;
        for (qsizetype i = pending.size(); i > m_left; --i) {
            if (static_cast<unsigned char>(pending[i - 1]) < 0x80) {
                consumed = i;
                break;
            }
        }
    }
    if (consumed > 0) {
        const QByteArrayView piece(pending.constData(), consumed);
        QChar* at = Room(out, used, m_codecs->markedUtf8.requiredSpace(consumed));
        used = m_codecs->markedUtf8.appendToBuffer(at, piece) - out.constData();
    }
    return consumed;
}

void TXmlByteDecoder::decode(QByteArray& pending, bool atEnd, QString& out, qsizetype& used)
{
    if (m_mode == Mode::Unknown && !detect(pending, atEnd)) {
        m_left = pending.size();
        return;
    }
    // Right for Codec and Ansi: that decoder keeps a character cut at the end of a piece in its
    // own state.
    qsizetype consumed = pending.size();
    switch (m_mode) {
    case Mode::LowBytes: {
        const qsizetype units = pending.size() / 2;
        QChar* at = Room(out, used, units);
        for (qsizetype i = 0; i < units; ++i)
            at[i] = QChar(char16_t(static_cast<unsigned char>(pending[2 * i])));
        used += units;
        consumed = atEnd ? pending.size() : units * 2; // an odd last byte is dropped
        break;
    }
    case Mode::MarkedUtf8:
        consumed = decodeMarkedUtf8(pending, atEnd, out, used);
        break;
    case Mode::Codec: {
        // requiredSpace is an upper bound, so `used` comes from the end pointer returned, not from
        // the space asked for.
        QChar* at = Room(out, used, m_codecs->codec.requiredSpace(pending.size()));
        used = m_codecs->codec.appendToBuffer(at, pending) - out.constData();
        break;
    }
    case Mode::Ansi: {
        // Each byte on its own, so any cut between pieces reads the same.
        const QString text = DecodeAnsiBytes(pending, m_rules.fallbackCodePage);
        std::copy(text.cbegin(), text.cend(), Room(out, used, text.size()));
        used += text.size();
        break;
    }
    case Mode::Unknown:
        break;
    }
    pending.remove(0, consumed);
    m_left = pending.size();
}

QString DecodeXmlBytes(const QByteArray& bytes, const TXmlByteRules& rules)
{
    TXmlByteDecoder decoder(rules);
    QByteArray pending = bytes;
    QString text;
    qsizetype used = 0;
    decoder.decode(pending, true, text, used);
    // Room may have made the string longer than the text written into it.
    text.truncate(used);
    return text;
}
