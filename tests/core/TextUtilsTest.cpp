/*
 * Checks trimming, upper-casing by locale and comparison without regard to case. The first two are
 * held against fixed tables. The comparison is then held against UpperCase() over many pairs and
 * locales, and last against a table of its own, so that a mistake shared by both functions would
 * still show.
 */
#include "core/TextUtils.h"

#include "fixtures/Utf16.h"

#include <gtest/gtest.h>

namespace {

TEST(TextUtils, TrimmedRemovesEveryCharacterUpToSpaceAtBothEnds)
{
    struct Case
    {
        QString input;
        QString expected;
    };
    // Control characters count as blanks at the ends, but the tab inside "a\tb" stays.
    const Case cases[] = {
        {"  a b  ", "a b"},
        {"\t\r\na\tb\r\n", "a\tb"},
        {S(u"\u0000\u0001x\u001f\u0020"), "x"},
        {"", ""},
        {" \t\n\r", ""},
        // Only codes up to U+0020 count: a no-break space and an ideographic space stay.
        {S(u"\u00a0x\u3000"), S(u"\u00a0x\u3000")},
        {"x", "x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Trimmed(c.input), c.expected) << c.input.toStdString();
        EXPECT_EQ(Trimmed(QStringView(c.input)), c.expected) << c.input.toStdString();
        // The view form is turned into a QString for the comparison; all three forms must agree.
        EXPECT_EQ(TrimmedView(c.input).toString(), c.expected) << c.input.toStdString();
    }
}

TEST(TextUtils, UpperCaseFollowsTheLocaleOutsideAscii)
{
    const QLocale russian(QLocale::Russian, QLocale::Russia);
    const QLocale turkish(QLocale::Turkish, QLocale::Turkey);
    struct Case
    {
        QString input;
        QLocale locale;
        QString expected;
    };
    // "straße" grows from six characters to seven, so the result cannot be assumed to have the
    // input's length. "iç" holds a letter outside ASCII, so the whole text follows the Turkish
    // rules and its i gets a dot, unlike the one in "file".
    const Case cases[] = {
        {"start_file", russian, "START_FILE"},
        {QString::fromUtf8("ёжик Файл"), russian, QString::fromUtf8("ЁЖИК ФАЙЛ")},
        {QString::fromUtf8("straße"), russian, "STRASSE"},
        // ASCII text keeps the ASCII mapping even where the locale has a dotted capital I.
        {"file", turkish, "FILE"},
        {QString::fromUtf8("iç"), turkish, QString::fromUtf8("İÇ")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UpperCase(c.input, c.locale), c.expected) << c.input.toStdString();
}

TEST(TextUtils, SameTextIgnoringCaseAgreesWithUpperCase)
{
    const QLocale locales[] = {QLocale::c(), QLocale(QLocale::Russian, QLocale::Russia),
                               QLocale(QLocale::Turkish, QLocale::Turkey),
                               QLocale(QLocale::German, QLocale::Germany)};
    // "file" and "FİLE" are a trap in Turkish: the first is pure ASCII and becomes "FILE", so the
    // two differ, though folding letter by letter with the locale would make them equal.
    const QString words[] = {"name",
                             "NAME",
                             "Name",
                             "nam",
                             "file",
                             QString::fromUtf8("FİLE"),
                             QString::fromUtf8("Файл"),
                             QString::fromUtf8("ФАЙЛ"),
                             QString::fromUtf8("файл"),
                             QString::fromUtf8("straße"),
                             "STRASSE",
                             "",
                             "/a",
                             "/A"};
    for (const QLocale& locale : locales) {
        // Goes through all 14 by 14 pairs in each locale, so each word also meets itself and each
        // pair comes in both orders.
        for (const QString& a : words) {
            for (const QString& b : words) {
                EXPECT_EQ(SameTextIgnoringCase(a, b, locale), UpperCase(a, locale) == UpperCase(b, locale))
                    << a.toStdString() << " / " << b.toStdString() << " in " << locale.name().toStdString();
            }
        }
    }
}

TEST(TextUtils, SameTextIgnoringCaseExamples)
{
    const QLocale russian(QLocale::Russian, QLocale::Russia);
    struct Case
    {
        QString a;
        QString b;
        bool same;
    };
    // "straße" equals "STRASSE" although their lengths differ, so unequal lengths do not settle
    // the answer. The letters е and ё remain different.
    const Case cases[] = {
        {"name", "NAME", true},
        {"Name", "nAmE", true},
        {"name", "names", false},
        {"a", "b", false},
        {QString::fromUtf8("Файл"), QString::fromUtf8("фАЙЛ"), true},
        {QString::fromUtf8("ёлка"), QString::fromUtf8("ЁЛКА"), true},
        {QString::fromUtf8("елка"), QString::fromUtf8("ЁЛКА"), false},
        {QString::fromUtf8("straße"), "STRASSE", true},
        {"", "", true},
        {"_1-", "_1-", true},
        {"[", "{", false}, // no folding of punctuation that differs by 0x20
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SameTextIgnoringCase(c.a, c.b, russian), c.same)
            << c.a.toStdString() << " / " << c.b.toStdString();
        // Swapped arguments must give the same answer.
        EXPECT_EQ(SameTextIgnoringCase(c.b, c.a, russian), c.same)
            << c.b.toStdString() << " / " << c.a.toStdString();
    }
}

} // namespace
