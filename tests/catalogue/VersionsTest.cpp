/*
 * Checks version numbers and file names with tables of inputs and expected answers.
 * CompareVersions and InSortOrder follow different rules: the first compares numbers and reports
 * when it cannot, the second orders any two texts. Splitting is stricter than comparing, and the
 * name checks judge the text alone, without a file on disk.
 */
#include "catalogue/Versions.h"

#include "catalogue/SafeNames.h"

#include <gtest/gtest.h>

namespace {

TEST(Versions, CompareVersions)
{
    struct Case
    {
        const char* a;
        const char* b;
        // 2 means the first is higher or equal, 1 that the second is higher, 0 that one has fewer
        // than four parts. Equal versions give 2, not 0.
        int expected;
    } cases[] = {
        {"1.2.3.4", "1.2.3.4", 2},   {"1.2.3.4", "1.2.10.0", 1}, {"1.2.10.0", "1.2.3.4", 2},
        {"1.2.3", "1.2.3.4", 0},     {"1.2.3.4", "1.2.3", 0},    {"1.2.3.4.5", "1.2.3.5", 1},
        {"2.2.13.2", "2.2.14.0", 1}, {"-1.0.0.0", "0.0.0.0", 1}, {"+3.0.0.0", "2.9.9.9", 2},
        {"a.0.0.0", "1.0.0.0", 1},   {"0.0.0.0", "", 0},         {"99999999999.0.0.0", "1.0.0.0", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CompareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(Versions, SplitVersionNumberIsStrict)
{
    EXPECT_EQ(SplitVersionNumber("1.10.0.12").value()[1], "10");
    // The last entry starts with an Arabic-Indic digit, which a Unicode digit test would accept.
    for (const char* bad : {"1.2.3", "1.2.3.4.5", "1..3.4", "1.2.3.x", "+1.2.3.4", " 1.2.3.4", "1.2.3.4 ", "",
                            "...", "١.2.3.4"})
        EXPECT_FALSE(SplitVersionNumber(QString::fromUtf8(bad)).has_value()) << bad;
}

TEST(Versions, InSortOrder)
{
    struct Case
    {
        const char* a;
        const char* b;
        bool expected;
    } cases[] = {
        {"1.10.0.0", "1.9.0.0", true},
        {"1.9.0.0", "1.10.0.0", false},
        {"1.0.0.0", "1.0.0.0", true},
        {"1.2", "1.10.0.0", false},
        {"1.10.0.0", "1.2", true},
        {"Alpha", "beta", true},
        {"beta", "Alpha", false},
        {"abc", "ABC", true},
        // An overflowing part is skipped on both sides.
        {"1.99999999999.0.0", "1.0.0.5", false},
    };
    // In the last row the second part is skipped and the third is equal, so 0 against 5 decides:
    // the first is lower and belongs after.
    for (const Case& c : cases)
        EXPECT_EQ(InSortOrder(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Upper-case Ё is U+0401, before Ю at U+042E; lower-case ё, U+0451, would come after it.
    EXPECT_TRUE(InSortOrder(QString::fromUtf8("ёж"), QString::fromUtf8("Юла")))
        << "upper-case then code units";
}

TEST(SafeNames, PlainNamesAndRelativePaths)
{
    struct Case
    {
        const char* name;
        bool plain;
        bool relative;
    } cases[] = {
        {"app", true, true},           {"1.0.3.12", true, true},
        {"bin/app.so", false, true},   {"bin\\help\\index.html", false, true},
        {"Тест файл.txt", true, true}, {"", false, false},
        {".", false, false},           {"..", false, false},
        {"../x", false, false},        {"a/../../b", false, false},
        {"a/./b", false, false},       {"a//b", false, false},
        {"a/", false, false},          {"/etc/x", false, false},
        {"\\etc\\x", false, false},    {"C:x", false, false},
        {"c:\\x", false, false},       {"a\tb", false, false},
        {"a\nb", false, false},
    };
    for (const Case& c : cases) {
        const QString name = QString::fromUtf8(c.name);
        EXPECT_EQ(IsPlainName(name), c.plain) << c.name;
        EXPECT_EQ(IsSafeRelativePath(name), c.relative) << c.name;
    }
    // Tested apart, because a C string in the table would end at the NUL and arrive as an empty
    // name.
    EXPECT_FALSE(IsSafeRelativePath(QString(QChar(0)))) << "NUL";
}

} // namespace
