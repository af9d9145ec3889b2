/*
 * Writes three blocks behind one stray line of text and reads the log back, checking that the
 * reader splits it where it should and recovers the application names unchanged.
 */
#include "installer/InstallLog.h"

#include "fixtures/QtPrinting.h"
#include "fixtures/TempTree.h"

#include <gtest/gtest.h>

TEST(InstallLog, BlocksAreReadBackWithTheApplicationTheirHeadNames)
{
    TempTree tree;
    const QString data = tree.path() + "/";
    // Lines someone wrote before any block, then blocks whose names hold what a head holds.
    tree.write("OrviInstallLogs.txt", "old line\n");
    // The second name contains the head's own separator, bracket and stars, so cutting it at the
    // first match would lose its end.
    const struct
    {
        bool install;
        QString name;
        QStringList versions;
    } cases[] = {
        {true, "Калькулятор", {"1.0.0.1"}},
        {false, "Calc, VER(s): 9] *** X", {"1.0.0.1", "1.0.0.2"}},
        {true, "", {"2.0.0.0"}},
    };
    for (const auto& c : cases)
        ASSERT_TRUE(AppendInstallLog(data, InstallLogBlock(c.install, c.name, c.versions, {"Шаг", "ОК"})));

    QString error;
    const std::vector<TInstallLogBlock> blocks = ReadInstallLogBlocks(data, &error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_FALSE(blocks[0].headed);
    EXPECT_EQ(blocks[0].lines, QStringList{"old line"});
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(blocks[i + 1].headed);
        EXPECT_EQ(blocks[i + 1].application, cases[i].name);
        // Head, two given lines, the end mark at index 3 and one line after it.
        EXPECT_EQ(blocks[i + 1].lines.size(), 5);
        EXPECT_EQ(blocks[i + 1].lines.value(3), "*** END LOG ***");
    }
    EXPECT_EQ(blocks[2].lines.front(),
              "*** START UNINSTALL LOG [APP: Calc, VER(s): 9] *** X, VER(s): 1.0.0.1, 1.0.0.2] ***");
}
