/*
 * Derives the shared data folder, its applications folder and a user's desktop from environment
 * variables and from the text of a user-dirs.dirs file, and compares each with a known answer. The
 * first two tests are tables that need no files. The fixture tests point HOME and XDG_CONFIG_HOME
 * into a temporary tree and ask for the desktop of a given InvokingUser, whose delegated flag
 * decides whether those variables count at all.
 */
#include "platform/ShellFolders.h"

#include "fixtures/QtPrinting.h"
#include "fixtures/ScopedEnvironment.h"
#include "fixtures/TempTree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(CommonDataFolder, TakesTheFirstAbsoluteEntryOfXdgDataDirs)
{
    // Relative and empty entries are skipped and trailing slashes dropped: "::/x//:/y" passes over
    // two empty entries and turns "/x//" into "/x". The root is the exception: "/" stays "/", and
    // its programs folder is "/applications" without a doubled slash.
    struct Case
    {
        // nullopt removes the variable, while "" sets it to nothing; both must lead to the default
        // folder.
        std::optional<QByteArray> dirs;
        QString data;
        QString programs;
    } const cases[] = {
        {std::nullopt, "/usr/local/share", "/usr/local/share/applications"},
        {"", "/usr/local/share", "/usr/local/share/applications"},
        {"/opt/share:/usr/share", "/opt/share", "/opt/share/applications"},
        {"relative/share:/abs/share/", "/abs/share", "/abs/share/applications"},
        {"::/x//:/y", "/x", "/x/applications"},
        {"only/relative", "/usr/local/share", "/usr/local/share/applications"},
        {"/", "/", "/applications"},
        {"/Общие данные/share", "/Общие данные/share", "/Общие данные/share/applications"},
    };
    for (const Case& c : cases) {
        ScopedEnvironment env;
        env.set("XDG_DATA_DIRS", c.dirs);
        EXPECT_EQ(CommonDataFolder(), c.data) << c.dirs.value_or("(unset)").constData();
        EXPECT_EQ(CommonProgramsFolder(), c.programs) << c.dirs.value_or("(unset)").constData();
    }
}

TEST(DesktopFolderFromUserDirs, ReadsTheDesktopLine)
{
    const QString home = QStringLiteral("/home/u");
    // A usable value is quoted and starts with "/" or with $HOME as a whole word, so "$HOMEX/a" is
    // rejected. The last usable line wins: A then B gives B, but A followed by the relative "B"
    // keeps A. An empty expected string means that no line was usable.
    struct Case
    {
        const char* name;
        QByteArray content;
        QString expected;
    } const cases[] = {
        {"home relative", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "/home/u/Desktop"},
        {"cyrillic", "XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n", "/home/u/Рабочий стол"},
        {"absolute with slash", "XDG_DESKTOP_DIR=\"/srv/desk/\"\n", "/srv/desk"},
        {"home itself", "XDG_DESKTOP_DIR=\"$HOME\"\n", "/home/u"},
        {"among others",
         "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"
         "XDG_DESKTOP_DIR=\"$HOME/D\"\nXDG_MUSIC_DIR=\"$HOME/M\"\n",
         "/home/u/D"},
        {"last line counts", "XDG_DESKTOP_DIR=\"$HOME/A\"\nXDG_DESKTOP_DIR=\"$HOME/B\"\n", "/home/u/B"},
        {"invalid later line ignored", "XDG_DESKTOP_DIR=\"$HOME/A\"\nXDG_DESKTOP_DIR=\"B\"\n", "/home/u/A"},
        {"escaped quote", "XDG_DESKTOP_DIR=\"$HOME/a\\\"b\"\n", "/home/u/a\"b"},
        {"blanks around", "  XDG_DESKTOP_DIR = \"$HOME/D\"  \r\n", "/home/u/D"},
        {"no final line break", "XDG_DESKTOP_DIR=\"$HOME/D\"", "/home/u/D"},
        {"commented out", "# XDG_DESKTOP_DIR=\"/x\"\n", ""},
        {"relative value", "XDG_DESKTOP_DIR=\"Desktop\"\n", ""},
        {"other variable prefix", "XDG_DESKTOP_DIR=\"$HOMEX/a\"\n", ""},
        {"unquoted", "XDG_DESKTOP_DIR=$HOME/D\n", ""},
        {"unterminated", "XDG_DESKTOP_DIR=\"$HOME/D\n", ""},
        {"longer key", "XDG_DESKTOP_DIR2=\"$HOME/D\"\n", ""},
        {"no desktop line", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", ""},
        {"empty", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DesktopFolderFromUserDirs(c.content, home), c.expected) << c.name;
}

class UserDesktopFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tree.isValid());
        // Only the variables are set here; a test that needs one of these folders creates it.
        env.set("HOME", tree.path("home").toUtf8());
        env.set("XDG_CONFIG_HOME", tree.path("config").toUtf8());
    }

    TempTree tree;
    ScopedEnvironment env;
    const InvokingUser self{getuid(), false};
};

TEST_F(UserDesktopFolderTest, OwnUserReadsUserDirsUnderXdgConfigHome)
{
    // The file lies under config but the answer under home, so this also shows $HOME in the value
    // being replaced by the home folder.
    tree.write("config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n");
    EXPECT_EQ(UserDesktopFolder(self), tree.path("home/Рабочий стол"));
}

TEST_F(UserDesktopFolderTest, FallsBackToDesktopInHome)
{
    EXPECT_EQ(UserDesktopFolder(self), tree.path("home/Desktop"));

    // Without XDG_CONFIG_HOME the file is looked for in ~/.config.
    env.set("XDG_CONFIG_HOME", std::nullopt);
    // The name differs from the fallback's "Desktop", so the answer can only come from this file.
    tree.write("home/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Стол\"\n");
    EXPECT_EQ(UserDesktopFolder(self), tree.path("home/Стол"));
}

TEST_F(UserDesktopFolderTest, FifoInPlaceOfTheFileDoesNotBlock)
{
    ASSERT_TRUE(QDir().mkpath(tree.path("config")));
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
    // open would hang the test rather than fail it.
    ASSERT_EQ(mkfifo(QFile::encodeName(tree.path("config/user-dirs.dirs")).constData(), 0600), 0);
    EXPECT_EQ(UserDesktopFolder(self), tree.path("home/Desktop"));
}

TEST_F(UserDesktopFolderTest, DelegatedUserIgnoresOurEnvironment)
{
    // Our HOME is root's when started through pkexec or sudo; the account's home counts.
    const uid_t nobody = 65534;
    const QString home = AccountHomeFolder(nobody);
    if (home.isEmpty())
        GTEST_SKIP() << "no account with uid 65534";
    // Would give "/elsewhere" if XDG_CONFIG_HOME were still consulted for a delegated user.
    tree.write("config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"/elsewhere\"\n");
    // With "/" as the home, the prefix is dropped so that the result is "/Desktop", not
    // "//Desktop".
    const QString expected = (home == u"/" ? QString() : home) + QStringLiteral("/Desktop");
    // A file in the account's real home would decide the answer, and its content is unknown here.
    if (QFileInfo::exists(home + QStringLiteral("/.config/user-dirs.dirs")))
        GTEST_SKIP() << "uid 65534 has a user-dirs.dirs of its own";
    EXPECT_EQ(UserDesktopFolder(InvokingUser{nobody, true}), expected);
}

} // namespace
