/*
 * Pins how one command line string is split into arguments, one parameterized test per table row.
 * Blanks and control characters separate arguments outside quotes. Quotes group text and vanish, a
 * backslash is an ordinary character, and a NUL ends the line even inside quotes.
 */
#include "platform/CommandLine.h"

#include "fixtures/QtPrinting.h"

#include <gtest/gtest.h>

namespace {

struct SplitCase
{
    // Becomes the suffix of the generated test name, so it must be unique in the table and consist
    // of characters valid in an identifier.
    const char* name;
    QString line;
    QStringList expected;
};

class SplitCommandLineTest : public ::testing::TestWithParam<SplitCase>
{};

TEST_P(SplitCommandLineTest, SplitsAsTheProgramsReadTheirLines)
{
    const SplitCase& c = GetParam();
    EXPECT_EQ(SplitCommandLine(c.line), c.expected) << c.line.toStdString();
}

// Empty pairs of quotes yield no argument of their own: four quotes are two pairs and give
// nothing, while in three quotes before "a" the first two are dropped and the third opens the
// argument. After a key, as in code="", the key is kept. The literal with \x01 is split because
// the following b would otherwise be read as another hex digit.
const SplitCase kCases[] = {
    {"Empty", QString(), {}},
    {"OnlySeparators", QStringLiteral(" \t\r\n \x01 "), {}},
    {"BlanksSeparate", QStringLiteral("a b   c"), {"a", "b", "c"}},
    {"ControlCharactersSeparate",
     QStringLiteral("a\x01"
                    "b\tc\nd"),
     {"a", "b", "c", "d"}},
    {"NoBreakSpaceIsNoSeparator", QStringLiteral("a\u00A0b"), {QStringLiteral("a\u00A0b")}},
    {"QuotesGroupAndVanish", QStringLiteral("\"a b\" c"), {"a b", "c"}},
    {"QuotedValueAfterKey",
     QStringLiteral("fname=\"Моя программа\" x"),
     {QStringLiteral("fname=Моя программа"), "x"}},
    {"QuotedStretchesInsideArgument", QStringLiteral("a\"b c\"d\" \"e"), {"ab cd e"}},
    {"EmptyPairAtStartSkipped", QStringLiteral("\"\" a"), {"a"}},
    {"EmptyPairGluedToArgumentSkipped", QStringLiteral("\"\"a"), {"a"}},
    {"SeveralEmptyPairsSkipped", QStringLiteral("\"\" \"\"  \"\"x"), {"x"}},
    {"EmptyPairBetweenArguments", QStringLiteral("a \"\" b"), {"a", "b"}},
    {"EmptyPairInsideArgumentVanishes", QStringLiteral("a\"\"b"), {"ab"}},
    {"EmptyValueKeepsKey", QStringLiteral("code=\"\" x"), {"code=", "x"}},
    {"ThreeQuotes", QStringLiteral("\"\"\"a\""), {"a"}},
    {"FourQuotesAreNothing", QStringLiteral("\"\"\"\""), {}},
    {"UnterminatedQuoteRunsToEnd", QStringLiteral("x \"a b  "), {"x", "a b  "}},
    {"LoneQuoteAtEndIsNoArgument", QStringLiteral("x \""), {"x"}},
    {"ControlCharactersKeptInQuotes", QStringLiteral("\"a\tb\nc\""), {QStringLiteral("a\tb\nc")}},
    {"NoEscapeForQuotes", QStringLiteral("\"a\\\"b c\""), {"a\\b", "c"}},
    {"BackslashBeforeClosingQuote",
     QStringLiteral("wdir=\"C:\\OrVi\\\" path=\"C:\\x.exe\""),
     {"wdir=C:\\OrVi\\", "path=C:\\x.exe"}},
    {"NulEndsTheLine", QStringLiteral("a b") + QChar(0) + QStringLiteral("c d"), {"a", "b"}},
    {"NulInsideQuotesEndsTheLine", QStringLiteral("\"a") + QChar(0) + QStringLiteral("b\""), {"a"}},
};

INSTANTIATE_TEST_SUITE_P(Lines, SplitCommandLineTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
