#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

// The text of an XML document's bytes: a byte-order mark first, then (where the rules say so)
// the encoding its declaration names, then a fallback. The two rule sets differ on purpose:
// the system's own files keep their old reading, documents from elsewhere are read as XML says.
struct TXmlByteRules
{
    // The system's files (load_from_file): a second byte of 0 means UTF-16 LE without a mark,
    // each character the low byte of its pair; a UTF-8 mark counts from 4 bytes on; no
    // declaration; everything else byte by byte through `ansiCodePage`.
    static TXmlByteRules OwnFiles(const QByteArray& ansiCodePage);
    // Documents from the web: any Unicode byte-order mark, else the encoding of an XML
    // declaration at the very start, else UTF-8.
    static TXmlByteRules WebDocuments();

    bool lowBytesWhenSecondIsZero = false;
    bool anyByteOrderMark = true; // false: only the UTF-8 mark
    bool declaration = true;
    QByteArray fallbackCodePage; // empty: UTF-8
};

// Decodes a document piece by piece, so that its bytes need not be held whole next to its
// text; the pieces give exactly the text the whole would.
class TXmlByteDecoder
{
public:
    explicit TXmlByteDecoder(TXmlByteRules rules);
    ~TXmlByteDecoder();
    TXmlByteDecoder(const TXmlByteDecoder&) = delete;
    TXmlByteDecoder& operator=(const TXmlByteDecoder&) = delete;

    // Takes what it can off the front of `pending` (the bytes it left last time followed by new
    // ones) and writes its text into `out` from `used` on, growing `out` as needed. With
    // `atEnd` no more bytes follow and everything is taken.
    void decode(QByteArray& pending, bool atEnd, QString& out, qsizetype& used);

private:
    enum class Mode
    {
        Unknown,
        LowBytes,
        MarkedUtf8,
        Codec,
        Ansi
    };
    bool detect(QByteArray& pending, bool atEnd);
    qsizetype decodeMarkedUtf8(const QByteArray& pending, bool atEnd, QString& out, qsizetype& used);

    TXmlByteRules m_rules;
    Mode m_mode = Mode::Unknown;
    qsizetype m_left = 0; // bytes left in `pending` by the last call
    struct Codecs;
    std::unique_ptr<Codecs> m_codecs;
};

// The whole text of `bytes`.
QString DecodeXmlBytes(const QByteArray& bytes, const TXmlByteRules& rules);
