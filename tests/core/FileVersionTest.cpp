/*
 * Checks the lookup of a value in a block of version text, the version read from built fixture
 * files, and a label made of 1999 and a year. The lookup tests hand bytes straight to
 * QueryVersionValue. The file tests put the same path through GetExeFileVersion and
 * GetFileVersionString, which differ on a damaged file: the first gives an empty string where the
 * second throws. Cases sit in tables run by one loop, so a new case is one more row.
 */
#include "core/FileVersion.h"

#include "fixtures/QtPrinting.h"
#include "fixtures/TempTree.h"

#include <gtest/gtest.h>

#include <optional>
#include <system_error>

namespace {

// The zero is added as a single char because a QByteArray built from a plain literal stops at the
// first zero byte. What follows it is in the array but must stay invisible to the lookup. The
// Comments entry shows that a value starts after the first equals sign and may contain another.
const QByteArray Block = QByteArray("ORVI-VERSIONINFO 1\n"
                                    "\\VarFileInfo\\Translation=041904E3\n"
                                    "\\StringFileInfo\\041904E3\\FileVersion=1.2.3.4\n"
                                    "\\StringFileInfo\\041904E3\\Comments=a=b\n"
                                    "\\StringFileInfo\\041904E3\\Ключ=x\n") +
                         '\0' + QByteArray("\\After\\Zero=hidden\n");

} // namespace

TEST(FileVersion, QueryFollowsResourcePathRules)
{
    // Without this check the After\Zero row would also pass on a block that had merely lost its
    // tail.
    ASSERT_TRUE(Block.contains("hidden")); // the literal really holds the text after the zero
    struct Case
    {
        const char* subBlock;
        std::optional<QString> value;
    };
    // Outer backslashes may be missing or doubled, but an empty part in the middle matches
    // nothing, and neither does a path that stops short of a value or runs on past it. A trailing
    // space counts as part of the key.
    const Case cases[] = {
        {"\\StringFileInfo\\041904E3\\FileVersion", QStringLiteral("1.2.3.4")},
        {"StringFileInfo\\041904e3\\FileVersion", QStringLiteral("1.2.3.4")},
        {"\\\\stringfileinfo\\041904E3\\FILEVERSION\\\\", QStringLiteral("1.2.3.4")},
        {"\\VarFileInfo\\Translation\\", QStringLiteral("041904E3")},
        {"\\StringFileInfo\\041904E3\\Comments", QStringLiteral("a=b")},
        {"\\StringFileInfo\\\\FileVersion", std::nullopt},
        {"\\StringFileInfo\\041904E3", std::nullopt},
        {"\\StringFileInfo\\041904E3\\FileVersion\\More", std::nullopt},
        {"\\StringFileInfo\\041904E3\\FileVersio", std::nullopt},
        {"\\StringFileInfo\\041904E3\\FileVersion ", std::nullopt},
        {"\\StringFileInfo\\041904E3\\КЛЮЧ", std::nullopt}, // only ASCII letters fold
        {"\\StringFileInfo\\041904E3\\Ключ", QStringLiteral("x")},
        {"\\After\\Zero", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subBlock);
        EXPECT_EQ(QueryVersionValue(Block, QString::fromUtf8(c.subBlock)), c.value);
    }
}

TEST(FileVersion, QueryRefusesTextThatIsNoVersionInformation)
{
    // The header line must match as a whole and in this letter case: version 10 is refused
    // although it begins with the same characters as version 1. In the last block the zero byte
    // comes first, so the text ends before the header.
    const QByteArray blocks[] = {
        QByteArray(),
        QByteArray("\\VarFileInfo\\Translation=041904E3\n"),
        QByteArray("ORVI-VERSIONINFO 10\n\\VarFileInfo\\Translation=041904E3\n"),
        QByteArray("orvi-versioninfo 1\n\\VarFileInfo\\Translation=041904E3\n"),
        '\0' + QByteArray("ORVI-VERSIONINFO 1\n\\VarFileInfo\\Translation=041904E3\n"),
    };
    for (const QByteArray& b : blocks) {
        SCOPED_TRACE(b.toStdString());
        EXPECT_EQ(QueryVersionValue(b, QStringLiteral("\\VarFileInfo\\Translation")), std::nullopt);
    }
    const QByteArray crlf("ORVI-VERSIONINFO 1\r\n\\VarFileInfo\\Translation=041904E3\r\n");
    EXPECT_EQ(QueryVersionValue(crlf, QStringLiteral("\\VarFileInfo\\Translation")),
              std::optional<QString>(QStringLiteral("041904E3")));
}

TEST(FileVersion, ReadsTheVersionOfBuiltFiles)
{
    struct Case
    {
        const char* name;
        const char* path;
        QString exeVersion;
        std::optional<QString> versionString; // nothing: GetFileVersionString throws
    };
    // GetFileVersionString has three outcomes: a version, an empty string when the file, section,
    // known format or FileVersion value is absent, and an exception when the translation table is
    // missing or malformed.
    const Case cases[] = {
        {"program with version information", FIXTURE_VERSIONED, "2.7.1.15", QStringLiteral("2.7.1.15")},
        {"library with another language and code page", FIXTURE_VERSIONED_LIB, "4.5.6.7",
         QStringLiteral("4.5.6.7")},
        {"no translation table", FIXTURE_NO_TRANSLATION, "", std::nullopt},
        {"no version section", FIXTURE_UNVERSIONED, "", QString()},
        {"unknown format version", FIXTURE_VARIANT1, "", QString()},
        {"malformed translation table", FIXTURE_VARIANT2, "", std::nullopt},
        {"first of two translations", FIXTURE_VARIANT3, "2.0.0.2", QStringLiteral("2.0.0.2")},
        {"lower-case keys", FIXTURE_VARIANT4, QStringLiteral("3.0.0.3 (сборка)"),
         QStringLiteral("3.0.0.3 (сборка)")},
        {"empty section", FIXTURE_VARIANT5, "", QString()},
        {"no FileVersion value", FIXTURE_VARIANT6, "", QString()},
        {"missing file", "/nonexistent/orvi/launcher", "", QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = QString::fromUtf8(c.path);
        EXPECT_EQ(GetExeFileVersion(path), c.exeVersion);
        if (c.versionString) {
            EXPECT_EQ(GetFileVersionString(path), *c.versionString);
            continue;
        }
        // EXPECT_THROW would not give access to the exception, and here its category and the path
        // in its message matter too.
        try {
            const QString v = GetFileVersionString(path);
            ADD_FAILURE() << "no error, got " << v.toStdString();
        } catch (const std::system_error& e) {
            EXPECT_EQ(&e.code().category(), &std::generic_category());
            EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
        }
    }
}

TEST(FileVersion, YearsLabel)
{
    struct Case
    {
        QDate date;
        const char* label;
    };
    // The end year is padded to four digits, so year 987 gives 0987, and 1999 itself still gives a
    // range.
    const Case cases[] = {
        {QDate(2024, 2, 29), "1999-2024"},
        {QDate(1999, 1, 1), "1999-1999"},
        {QDate(2100, 12, 31), "1999-2100"},
        {QDate(987, 6, 5), "1999-0987"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetYearsLabel(c.date), QString::fromLatin1(c.label));

    // Around midnight on New Year's Eve either year is right.
    const int before = QDate::currentDate().year();
    // The call must stay between the two clock readings, so that a year change during the test
    // still matches one of them.
    const QString label = GetYearsLabel();
    const int after = QDate::currentDate().year();
    EXPECT_TRUE(label == QStringLiteral("1999-%1").arg(before) ||
                label == QStringLiteral("1999-%1").arg(after))
        << label.toStdString();
}
