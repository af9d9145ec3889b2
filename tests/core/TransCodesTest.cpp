/*
 * Checks the table of character entities, the functions that encode and decode text with it, and
 * the formatting of file sizes. The table tests come first, since the encoding results follow from
 * the table's odd shape: most Cyrillic letters share the name of a Latin-1 letter, and the name
 * for a no-break space belongs to the plain space. The entity tests then use fixed texts, a round
 * trip through both encoders, and very long inputs. The size tests fix the switch between units
 * and the part the locale plays.
 */
#include "core/TransCodes.h"

#include "fixtures/Utf16.h"

#include <QHash>
#include <QSet>
#include <QStringEncoder>

#include <gtest/gtest.h>

#include <climits>

namespace {

QString Name(const TEntityRow& row)
{
    return QString::fromLatin1(row.name);
}

// Returns the first row with the name, or -1. For a name that occurs twice this is the Latin row,
// because the Cyrillic ones come later in the table.
int RowOfName(const QString& name)
{
    for (size_t i = 0; i < EntityTable.size(); ++i) {
        if (Name(EntityTable[i]) == name)
            return int(i);
    }
    return -1;
}

// Covers the whole block U+0400 to U+04FF, both ends included.
bool IsCyrillic(char16_t code)
{
    return code >= 0x0400 && code <= 0x04FF;
}

// A code held by two rows would leave the encoder two names to choose from, and a repeated numeric
// form would give the decoder two characters.
TEST(EntityTable, CodesAndNumericFormsAreUnique)
{
    QSet<char16_t> codes;
    QSet<QString> numerics;
    for (const TEntityRow& row : EntityTable) {
        EXPECT_FALSE(codes.contains(row.code)) << row.name;
        EXPECT_FALSE(numerics.contains(QString::fromLatin1(row.numeric))) << row.numeric;
        codes.insert(row.code);
        numerics.insert(QString::fromLatin1(row.numeric));
    }
    // Fixes the size of the table: a row added or lost fails here even if it is unique.
    EXPECT_EQ(codes.size(), 310);
    EXPECT_EQ(numerics.size(), 310);
}

TEST(EntityTable, NumericFormIsTheDecimalCodeExceptForNbsp)
{
    for (const TEntityRow& row : EntityTable) {
        const QString name = Name(row);
        ASSERT_TRUE(name.startsWith(u'&') && name.endsWith(u';')) << row.name;
        if (name == "&nbsp;") {
            // The row joins a plain space to the number 160, so "&#160;" decodes to U+0020 and not
            // to U+00A0.
            EXPECT_EQ(row.code, u' ');
            EXPECT_STREQ(row.numeric, "&#160;");
        } else {
            EXPECT_EQ(QString::fromLatin1(row.numeric), QStringLiteral("&#%1;").arg(int(row.code)))
                << row.name;
        }
    }
}

TEST(EntityTable, SixtyFiveNamesOccurTwiceOnceLatinOnceCyrillic)
{
    // Each list keeps the order of the table, so element 0 is the earlier row, expected to be the
    // Latin one.
    QHash<QString, QList<char16_t>> codesByName;
    for (const TEntityRow& row : EntityTable)
        codesByName[Name(row)].append(row.code);
    int twice = 0;
    for (auto it = codesByName.cbegin(); it != codesByName.cend(); ++it) {
        ASSERT_LE(it.value().size(), 2) << it.key().toStdString();
        if (it.value().size() == 2) {
            ++twice;
            EXPECT_LE(it.value()[0], 0xFF) << it.key().toStdString();
            EXPECT_TRUE(IsCyrillic(it.value()[1])) << it.key().toStdString();
        }
    }
    // Of the 70 Cyrillic letters four have names of their own, and Я takes "&szlig;", which has no
    // Latin row. That leaves 65 shared names.
    EXPECT_EQ(twice, 65);
}

// Compares the last Latin-1 index with the first Cyrillic one. Other characters above U+00FF, such
// as the euro sign, count for neither side.
TEST(EntityTable, CyrillicRowsComeAfterAllLatinRows)
{
    size_t lastLatin1 = 0;
    size_t firstCyrillic = EntityTable.size();
    for (size_t i = 0; i < EntityTable.size(); ++i) {
        if (EntityTable[i].code <= 0xFF)
            lastLatin1 = i;
        if (IsCyrillic(EntityTable[i].code))
            firstCyrillic = std::min(firstCyrillic, i);
    }
    EXPECT_LT(lastLatin1, firstCyrillic);
}

// Converts each letter to its windows-1251 byte, reads that byte as a Latin-1 code and expects the
// name of that code's row. А (U+0410) is byte 0xC0, which is À in Latin-1, so its name is
// "&Agrave;".
TEST(EntityTable, CyrillicLettersTakeTheLatinNameOfTheirCodePage1251Byte)
{
    QStringEncoder cp1251("windows-1251");
    // Which code pages Qt can convert depends on its build, so the test stops here if this one is
    // not available.
    ASSERT_TRUE(cp1251.isValid());
    // І, Ў, і and ў do not follow the byte rule and are checked against fixed names.
    const QHash<char16_t, QString> special = {
        {0x0406, "&Iukcy;"}, {0x040E, "&Ubrcy;"}, {0x0456, "&iukcy;"}, {0x045E, "&ubrcy;"}};
    QList<char16_t> letters;
    for (char16_t c = 0x0410; c <= 0x044F; ++c)
        letters.append(c);
    // Ё and ё lie outside the run from А to я. With the four special letters the list comes to 64
    // + 6 = 70.
    letters << char16_t(0x0401) << char16_t(0x0451) << char16_t(0x0406) << char16_t(0x040E)
            << char16_t(0x0456) << char16_t(0x045E);

    int cyrillicRows = 0;
    for (const TEntityRow& row : EntityTable)
        cyrillicRows += IsCyrillic(row.code) ? 1 : 0;
    EXPECT_EQ(cyrillicRows, letters.size());

    for (const char16_t letter : letters) {
        const TEntityRow* row = nullptr;
        for (const TEntityRow& r : EntityTable) {
            if (r.code == letter)
                row = &r;
        }
        ASSERT_NE(row, nullptr) << int(letter);
        if (special.contains(letter)) {
            EXPECT_EQ(Name(*row), special.value(letter));
            continue;
        }
        const QByteArray byte = cp1251(QString(QChar(letter)));
        ASSERT_EQ(byte.size(), 1);
        // Goes through unsigned char because plain char may be signed; 0xC0 would then widen to
        // 0xFFC0 and match no row.
        const char16_t latin1 = static_cast<unsigned char>(byte[0]);
        // This is the byte of Я.
        if (latin1 == 0xDF) { // ß has no row of its own
            EXPECT_EQ(Name(*row), "&szlig;");
            continue;
        }
        bool found = false;
        for (const TEntityRow& r : EntityTable) {
            if (r.code == latin1) {
                EXPECT_EQ(Name(*row), Name(r)) << int(letter);
                found = true;
            }
        }
        // Without this a letter whose Latin-1 row is missing would pass unnoticed, as the loop
        // would have compared nothing.
        EXPECT_TRUE(found) << int(letter);
    }
}

TEST(EntityTable, StandardCodesAndLeftOutNames)
{
    struct Case
    {
        const char* name;
        char16_t code;
    };
    const Case cases[] = {
        {"&quot;", 34},     {"&amp;", 38},     {"&lt;", 60},        {"&gt;", 62},      {"&iexcl;", 161},
        {"&yuml;", 255},    {"&OElig;", 338},  {"&fnof;", 402},     {"&tilde;", 732},  {"&Omega;", 937},
        {"&alpha;", 945},   {"&sigmaf;", 962}, {"&thetasym;", 977}, {"&piv;", 982},    {"&ndash;", 8211},
        {"&hellip;", 8230}, {"&euro;", 8364},  {"&trade;", 8482},   {"&crarr;", 8629}, {"&there4;", 8756},
        {"&sdot;", 8901},   {"&lang;", 9001},  {"&loz;", 9674},     {"&diams;", 9830}, {"&copy;", 169},
    };
    for (const Case& c : cases) {
        const int row = RowOfName(QString::fromLatin1(c.name));
        ASSERT_GE(row, 0) << c.name;
        EXPECT_EQ(EntityTable[size_t(row)].code, c.code) << c.name;
    }
    // Looks at all rows and not just the first match, because "&szlig;" is in the table, though
    // not for ß.
    for (const char* absent : {"&szlig;", "&ensp;", "&emsp;", "&thinsp;", "&zwnj;", "&zwj;", "&lrm;", "&rlm;",
                               "&image;", "&weierp;", "&real;", "&alefsym;"}) {
        for (const TEntityRow& row : EntityTable) {
            if (Name(row) == QString::fromLatin1(absent))
                EXPECT_TRUE(IsCyrillic(row.code)) << absent; // only "&szlig;", as Я
        }
    }
    EXPECT_EQ(RowOfName("&ensp;"), -1);
    EXPECT_EQ(RowOfName("&alefsym;"), -1);
}

struct TextCase
{
    QString input;
    QString expected;
};

TEST(Entities, EncodeBasicEntities)
{
    // "&amp;" in the input is ordinary text, so its ampersand is encoded again. Apostrophes and
    // letters outside ASCII are left alone.
    const TextCase cases[] = {
        {"a<b & \"c\"", "a&lt;b &amp; &quot;c&quot;"},
        {"it's", "it's"},
        {"&amp;", "&amp;amp;"},
        {"x>y", "x&gt;y"},
        {QString::fromUtf8("Ж ß €"), QString::fromUtf8("Ж ß €")},
        {"", ""},
        {"<<>>", "&lt;&lt;&gt;&gt;"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(EncodeBasicEntities(c.input), c.expected) << c.input.toStdString();
}

TEST(Entities, EncodeEntities)
{
    // In the first row Я becomes "&szlig;", both spaces become "&nbsp;", и (byte 0xE8) becomes
    // "&egrave;", and ß is copied because no row has its code.
    const TextCase cases[] = {
        {QString::fromUtf8("Я и ß"), "&szlig;&nbsp;&egrave;&nbsp;ß"},
        {QString::fromUtf8("Ёё"), "&uml;&cedil;"},
        {QString::fromUtf8("ІЎіў"), "&Iukcy;&Ubrcy;&iukcy;&ubrcy;"},
        // Latin-1 letters whose names now mean Cyrillic letters are copied unchanged.
        {S(u"\u00a8\u00b8\u00c0\u00ff"), S(u"\u00a8\u00b8\u00c0\u00ff")},
        {S(u"\u00a9\u00a0"), S(u"&copy;\u00a0")}, // U+00A0 has no row: nbsp is U+0020
        {"a1.-/:'\t\r\n", "a1.-/:'\t\r\n"},
        {"\"&<>", "&quot;&amp;&lt;&gt;"},
        {QString::fromUtf8("€ — …"), "&euro;&nbsp;&mdash;&nbsp;&hellip;"},
        {QString::fromUtf8("中"), QString::fromUtf8("中")},
        {"", ""},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(EncodeEntities(c.input), c.expected) << c.input.toStdString();
}

TEST(Entities, DecodeEntities)
{
    // A name shared by two letters decodes to the Cyrillic one, while a number keeps its own code:
    // "&uml;" gives Ё but "&#168;" gives U+00A8. Decoding makes one pass, so "&amp;lt;" ends as
    // "&lt;" and is not decoded again.
    const TextCase cases[] = {
        {"a & b &amp; &#192; &#200; &Agrave;", QString::fromUtf8("a & b & À È А")},
        {"&nbsp;&#160;", "  "},
        {"&lt;&gt;&quot;", "<>\""},
        {"&uml;&cedil;&#168;&#184;", S(u"\u0401\u0451\u00a8\u00b8")},
        {"&iukcy;&szlig;&yuml;&#255;", S(u"\u0456\u042f\u044f\u00ff")},
        {"&euro;&#8364;&diams;", QString::fromUtf8("€€♦")},
        // Left literal: hexadecimal, other letter case, no row, unknown name, no semicolon.
        {"&#x41;&AMP;&#9999;&foo;&;", "&#x41;&AMP;&#9999;&foo;&;"},
        {"&amp", "&amp"},
        {"a;b&c", "a;b&c"},
        {"&&amp;", "&&"},
        {"x&amp;&amp;y", "x&&y"},
        {"& &lt;", "& <"},
        {"&amp;lt;", "&lt;"},
        {"", ""},
        {"plain", "plain"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(DecodeEntities(c.input), c.expected) << c.input.toStdString();
}

TEST(Entities, DecodeUndoesBothEncoders)
{
    // Mixes text that already looks like entities, the character of each row, and characters
    // without a row. Both encoders must escape the ampersand, or the "&Agrave;" in the input would
    // come back as a letter.
    QString everything = "&amp; &Agrave; &#192; plain \"q\" 'a' <t> \t";
    for (const TEntityRow& row : EntityTable)
        everything.append(QChar(row.code));
    everything.append(QString::fromUtf8("\u00a0中ßÀ¨¸"));
    EXPECT_EQ(DecodeEntities(EncodeBasicEntities(everything)), everything);
    EXPECT_EQ(DecodeEntities(EncodeEntities(everything)), everything);
}

TEST(Entities, DecodeOfHostileInput)
{
    // Many ampersands before one far semicolon, and many semicolons without ampersand.
    const QString ampersands = QString(200000, u'&') + "amp;";
    // Just the last ampersand joins "amp;", so 199999 literal ones plus one decoded make 200000.
    // Searching for the semicolon anew from each ampersand would take some 20 billion steps.
    EXPECT_EQ(DecodeEntities(ampersands), QString(200000, u'&'));
    // One unknown name of 100000 letters, which has to come back unchanged.
    const QString longName = "&" + QString(100000, u'a') + ";";
    EXPECT_EQ(DecodeEntities(longName), longName);
    QString mixed;
    // The ampersand at the end of each piece is followed by the next piece's ampersand, so it
    // stays literal and must not swallow the entity after it.
    for (int i = 0; i < 50000; ++i)
        mixed.append("&lt;;&");
    QString expected;
    for (int i = 0; i < 50000; ++i)
        expected.append("<;&");
    EXPECT_EQ(DecodeEntities(mixed), expected);
}

TEST(FormatFileSize, FullStopLocale)
{
    struct Case
    {
        qint32 size;
        const char* expected;
    };
    // The unit changes above 800 of the smaller one: 800 stays in bytes, but 801 / 1024 is shown
    // as "0.782 k", and 819200 is "800 k" while 819201 is "0.781 M". Scaled values carry three
    // significant digits, so INT_MAX rounds up to "2.00 G". Negative sizes are not scaled and get
    // three decimals.
    const Case cases[] = {
        {0, "0 b"},          {1, "1.00 b"},          {99, "99.0 b"},         {800, "800 b"},
        {801, "0.782 k"},    {1536, "1.50 k"},       {10240, "10.0 k"},      {102400, "100 k"},
        {819200, "800 k"},   {819201, "0.781 M"},    {1048576, "1.00 M"},    {5 * 1048576, "5.00 M"},
        {INT_MAX, "2.00 G"}, {1073741824, "1.00 G"}, {-1536, "-1536.000 b"},
    };
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    for (const Case& c : cases)
        EXPECT_EQ(FormatFileSize(c.size, english), QString::fromLatin1(c.expected)) << c.size;
}

TEST(FormatFileSize, DecimalSeparatorFromTheLocaleOnly)
{
    const QLocale russian(QLocale::Russian, QLocale::Russia);
    EXPECT_EQ(FormatFileSize(1536, russian), "1,50 k");
    EXPECT_EQ(FormatFileSize(801, russian), "0,782 k");
    EXPECT_EQ(FormatFileSize(800, russian), "800 b");
    // No digit grouping and no native digits, even where the locale has them.
    const QLocale arabic(QLocale::Arabic, QLocale::Egypt);
    const QString text = FormatFileSize(1536, arabic);
    // The separator is left unchecked here; the digits on both sides of it have to be ASCII.
    EXPECT_TRUE(text.startsWith(u'1')) << text.toStdString();
    EXPECT_TRUE(text.endsWith("50 k")) << text.toStdString();
    // Written as a subtraction because 2147483648 does not fit in an int. The smallest value has
    // no positive counterpart in 32 bits, so it would overflow if negated.
    EXPECT_EQ(FormatFileSize(-2147483647 - 1, QLocale::c()), "-2147483648.000 b");
}

} // namespace
