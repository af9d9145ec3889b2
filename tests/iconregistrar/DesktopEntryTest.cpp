/*
 * Pins down the text that ends up in .desktop files by comparing builder output with literal
 * strings. The tests climb from single values to whole files: key-file escaping, Exec argument
 * quoting, the joined command line, then a complete entry that passes through both layers. Nothing
 * here touches the disk, so a failure points at the text rules alone.
 */
#include "iconregistrar/DesktopEntry.h"

#include "fixtures/QtPrinting.h"

#include <gtest/gtest.h>

namespace {

// Only a blank at an edge is escaped: two blanks on each side of "two" give one \s and one plain
// blank per side.
TEST(EscapeDesktopValue, EscapesWhatAKeyFileCannotHoldPlainly)
{
    struct Case
    {
        QString value;
        QString expected;
    } const cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a b", "a b"},
        {" lead", "\\slead"},
        {"trail ", "trail\\s"},
        {" ", "\\s"},
        {"  two  ", "\\s two \\s"},
        {"back\\slash", "back\\\\slash"},
        {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
        {QStringLiteral("Моя;прога=\"x\" %f $y"), QStringLiteral("Моя;прога=\"x\" %f $y")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EscapeDesktopValue(c.value), c.expected) << c.value.toStdString();
}

// Percent is doubled with or without quotes, and an empty argument becomes a pair of quotes so
// that it still counts as an argument.
TEST(QuoteExecArgument, QuotesReservedCharactersAndDoublesPercent)
{
    struct Case
    {
        QString argument;
        bool force;
        QString expected;
    } const cases[] = {
        {"app=abc", false, "app=abc"},
        {"app=abc", true, "\"app=abc\""},
        {"", false, "\"\""},
        {"app=a b", false, "\"app=a b\""},
        {"50%", false, "50%%"},
        {"a b%f", false, "\"a b%%f\""},
        {"a\"b", false, "\"a\\\"b\""},
        {"$HOME", false, "\"\\$HOME\""},
        {"`id`", false, "\"\\`id\\`\""},
        {"a\\b", false, "\"a\\\\b\""},
        {"it's", false, "\"it's\""},
        {"~x", false, "\"~x\""},
        {"a;b", false, "\"a;b\""},
        {"a\nb", false, "\"a\nb\""},
        {"x>y|z&w*?#()<", false, "\"x>y|z&w*?#()<\""},
        {QStringLiteral("код=Моя"), false, QStringLiteral("код=Моя")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QuoteExecArgument(c.argument, c.force), c.expected) << c.argument.toStdString();
}

// The last parameter goes through untouched, so open=%f stays a field code, while a percent in the
// program path is doubled.
TEST(ExecCommandLine, QuotesTheProgramAlwaysAndKeepsFieldCodes)
{
    EXPECT_EQ(ExecCommandLine("/opt/orvi/OrviLauncher", {"app=abc"}, "open=%f"),
              "\"/opt/orvi/OrviLauncher\" app=abc open=%f");
    EXPECT_EQ(ExecCommandLine("/opt/my dir/50%", {"app=a b", "x"}), "\"/opt/my dir/50%%\" \"app=a b\" x");
}

// In the second entry one backslash in the path becomes two by quoting and four in the file.
TEST(ShortcutEntry, HoldsExactlyTheShortcutProperties)
{
    EXPECT_EQ(ShortcutEntry(QStringLiteral("Моя программа"), "/opt/a b/OrviLauncher", {"app=abc"},
                            "/data/OrVi/", ""),
              QStringLiteral("[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Моя программа\n"
                             "Exec=\"/opt/a b/OrviLauncher\" app=abc\n"
                             "Path=/data/OrVi/\n"
                             "Icon=\n")
                  .toUtf8());
    // The Exec text is escaped twice: once for the command line, once for the key file.
    EXPECT_EQ(ShortcutEntry("x", "/opt/a\\b", {"app=$c"}, "/w", "/i.png"),
              QByteArray("[Desktop Entry]\n"
                         "Type=Application\n"
                         "Name=x\n"
                         "Exec=\"/opt/a\\\\\\\\b\" \"app=\\\\$c\"\n"
                         "Path=/w\n"
                         "Icon=/i.png\n"));
}

} // namespace
