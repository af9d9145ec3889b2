#include "core/XmlByteDecoder.h"

#include <gtest/gtest.h>

namespace {

// The text of `bytes` fed `step` bytes at a time, as a reader of a file in chunks feeds it.
QString DecodeInPieces(const QByteArray& bytes, const TXmlByteRules& rules, qsizetype step)
{
    TXmlByteDecoder decoder(rules);
    QString text;
    qsizetype used = 0;
    QByteArray pending;
    for (qsizetype at = 0; at < bytes.size(); at += step) {
        pending += bytes.mid(at, step);
        decoder.decode(pending, false, text, used);
    }
    decoder.decode(pending, true, text, used);
    text.truncate(used);
    return text;
}

} // namespace

// Any cut of the bytes gives the text the whole gives, under both rule sets: multi-byte
// characters, marks and declarations split across pieces included.
TEST(XmlByteDecoder, PiecesGiveTheTextOfTheWhole)
{
    const QByteArray word = QStringLiteral("Жёлтый").toUtf8();
    const QByteArray longDeclared =
        "<?xml version=\"1.0\" encoding=\"windows-1251\"?><a n=\"\xcf\xf0\xe8\"/>" + QByteArray(300, ' ') +
        "<b>\xc6</b>";
    const struct
    {
        const char* name;
        QByteArray bytes;
        TXmlByteRules rules;
        QString text;
    } cases[] = {
        {"own file, UTF-8 after its mark", "\xEF\xBB\xBF<a>" + word + word + "</a>",
         TXmlByteRules::OwnFiles("windows-1251"), "<a>" + QStringLiteral("ЖёлтыйЖёлтый") + "</a>"},
        {"own file, code page", "<a>\xc6\xb8</a>", TXmlByteRules::OwnFiles("windows-1251"),
         QStringLiteral("<a>Жё</a>")},
        {"own file, low bytes of UTF-16", QByteArray("<\0a\0/\0>\0", 8),
         TXmlByteRules::OwnFiles("windows-1251"), QStringLiteral("<a/>")},
        {"web, UTF-8 without declaration", "<a>" + word + "</a>", TXmlByteRules::WebDocuments(),
         QStringLiteral("<a>Жёлтый</a>")},
        {"web, declaration beyond the first piece", longDeclared, TXmlByteRules::WebDocuments(),
         "<?xml version=\"1.0\" encoding=\"windows-1251\"?><a n=\"При\"/>" + QString(300, u' ') +
             QStringLiteral("<b>Ж</b>")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeXmlBytes(c.bytes, c.rules), c.text);
        for (const qsizetype step : {1, 2, 3, 7, 64})
            EXPECT_EQ(DecodeInPieces(c.bytes, c.rules, step), c.text) << "pieces of " << step;
    }
}
