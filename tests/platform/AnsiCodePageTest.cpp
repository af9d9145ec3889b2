/*
 * Checks the conversion between QString and bytes in a named code page, in both directions, mostly
 * through tables of page, input and expected output. Decoding must give one UTF-16 unit per input
 * byte, so a byte's index is also its character's index. Encoding must give one '?' for a
 * character the page lacks. The last two tests join the halves with a round trip and check that
 * Qt's decoder accepts the system's page name.
 */
#include "platform/AnsiCodePage.h"

#include "fixtures/Utf16.h"

#include <QStringDecoder>

#include <gtest/gtest.h>

namespace {

TEST(AnsiCodePage, EachByteBecomesOneCharacter)
{
    struct Case
    {
        QByteArray codePage;
        QByteArray bytes;
        QString expected;
    };
    // An unknown charset name still decodes: ASCII, including control bytes such as 0x01, passes
    // through and 0x80 becomes U+FFFD. The row with an embedded NUL gives its length, 3, because a
    // plain literal would end after "a".
    const Case cases[] = {
        {"windows-1251", "\xC6\xE8\xA8\xB8 <a/>", QString::fromUtf8("ЖиЁё <a/>")},
        {"CP1251", "\xC0\xFF", QString::fromUtf8("Ая")},
        // UTF-8 sequences are not assembled: every byte >= 0x80 stands alone and is invalid.
        {"UTF-8", "a\xD0\x96z", S(u"a\uFFFD\uFFFDz")},
        {"ISO-8859-1", "\xE9\xDF", S(u"\u00e9\u00df")},
        {"ANSI_X3.4-1968", "A\x80", S(u"A\uFFFD")},
        {"no-such-charset", "A\x80\x01", S(u"A\uFFFD\u0001")},
        {"windows-1251", QByteArray("a\0b", 3), S(u"a\u0000b")},
        {"windows-1251", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeAnsiBytes(c.bytes, c.codePage), c.expected) << c.codePage.toStdString();
    }
}

TEST(AnsiCodePage, AllByteValuesKeepTheirPosition)
{
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(char(b));
    for (const QByteArray& codePage :
         {QByteArray("windows-1251"), QByteArray("UTF-8"), QByteArray("bogus")}) {
        const QString decoded = DecodeAnsiBytes(all, codePage);
        ASSERT_EQ(decoded.size(), 256) << codePage.toStdString();
        // Values are compared only for the ASCII half, where the three pages agree. Above it they
        // differ: 0xC6 is a letter in windows-1251 and U+FFFD in UTF-8.
        for (int b = 0; b < 0x80; ++b)
            EXPECT_EQ(decoded[b].unicode(), b) << codePage.toStdString() << " byte " << b;
    }
}

TEST(AnsiCodePage, EncodeSubstitutesQuestionMarks)
{
    struct Case
    {
        QByteArray codePage;
        QString text;
        QByteArray expected;
    };
    const Case cases[] = {
        {"windows-1251", QString::fromUtf8("Жи ok"), "\xC6\xE8 ok"},
        {"windows-1251", QString::fromUtf8("Ж中x"), "\xC6?x"},
        {"windows-1251", QString::fromUtf8("a😀b"), "a?b"}, // one '?' per character, not per unit
        {"UTF-8", QString::fromUtf8("Ж€"), "\xD0\x96\xE2\x82\xAC"},
        {"ISO-8859-1", QString::fromUtf8("éЖ"), "\xE9?"},
        {"no-such-charset", QString::fromUtf8("AЖ"), "A?"},
        {"windows-1251", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EncodeAnsi(c.text, c.codePage), c.expected) << c.codePage.toStdString();
}

TEST(AnsiCodePage, EncodeAndDecodeAreInverseForTheCodePage)
{
    // Each character here exists in windows-1251. One that does not would come back as '?' and
    // break the equality.
    const QString text = QString::fromUtf8("Версия 1.0: Ёлка, ёж; Ўў Іі «кавычки» №5");
    EXPECT_EQ(DecodeAnsiBytes(EncodeAnsi(text, "windows-1251"), "windows-1251"), text);
}

TEST(AnsiCodePage, SystemCodePageIsUsableByTheDecoder)
{
    const QByteArray codePage = SystemAnsiCodePage();
    ASSERT_FALSE(codePage.isEmpty());
    EXPECT_TRUE(QStringDecoder(codePage.constData()).isValid()) << codePage.toStdString();
}

} // namespace
