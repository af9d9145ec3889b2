/*
 * Checks which user a process started through pkexec or sudo is acting for, and how file access is
 * switched to such a user for the length of a scope. The lookup reads only environment variables
 * and runs anywhere. Switching depends on the effective user: the fixture's tests need root and an
 * account with uid 65534, while the last test needs the opposite, so a single run skips one side
 * or the other.
 */
#include "platform/UserAccount.h"

#include "fixtures/QtPrinting.h"
#include "fixtures/ScopedEnvironment.h"
#include "fixtures/TempTree.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;

TEST(FindInvokingUser, PrefersPkexecThenSudoThenTheRealUser)
{
    // A malformed value counts as absent, so "abc" falls through to the sudo value 1001. Only
    // plain digits pass: "+5" and "12 " are refused although many number parsers take them.
    // 4294967295 is uid_t(-1), which system calls use for "no user", and 99999999999 does not fit
    // in 32 bits. "0" is a valid answer.
    struct Case
    {
        std::optional<QByteArray> pkexec;
        std::optional<QByteArray> sudo;
        std::optional<uid_t> expected; // nullopt: the real user, not delegated
    } const cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"1000", std::nullopt, 1000},
        {std::nullopt, "1001", 1001},
        {"1000", "1001", 1000},
        {"0", std::nullopt, 0},
        {"abc", "1001", 1001},
        {"", "1001", 1001},
        {"-1", std::nullopt, std::nullopt},
        {"+5", std::nullopt, std::nullopt},
        {"12 ", std::nullopt, std::nullopt},
        {"4294967295", std::nullopt, std::nullopt},
        {"99999999999", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnvironment env;
        env.set("PKEXEC_UID", c.pkexec);
        env.set("SUDO_UID", c.sudo);
        const InvokingUser user = FindInvokingUser();
        const std::string label =
            c.pkexec.value_or("(unset)").toStdString() + " / " + c.sudo.value_or("(unset)").toStdString();
        EXPECT_EQ(user.uid, c.expected.value_or(getuid())) << label;
        // The uid alone proves little when the tests run as user 1000; the flag tells a delegated
        // 1000 from the real user.
        EXPECT_EQ(user.delegated, c.expected.has_value()) << label;
    }
}

bool CreateFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

uid_t OwnerOf(const QString& path)
{
    struct stat info
    {};
    // On failure the result is uid_t(-1), so a missing file does not pass for one owned by a real
    // account.
    return stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

class ScopedFileIdentityTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running.
        if (geteuid() != 0)
            GTEST_SKIP() << "taking another user's file identity needs root";
        if (getpwuid(kNobody) == nullptr)
            GTEST_SKIP() << "no account with uid 65534";
        ASSERT_TRUE(tree.isValid());
        // The other user must be able to reach the folders.
        ASSERT_EQ(chmod(QFile::encodeName(tree.path()).constData(), 0755), 0);
        ASSERT_TRUE(QDir().mkpath(tree.path("open")));
        // Set explicitly because the umask limits the mode that mkpath gives. The "rootonly"
        // folder keeps that default, which must deny writing to others for the test to hold.
        ASSERT_EQ(chmod(QFile::encodeName(tree.path("open")).constData(), 0777), 0);
        ASSERT_TRUE(QDir().mkpath(tree.path("rootonly")));
    }

    TempTree tree;
};

TEST_F(ScopedFileIdentityTest, FilesBelongToTheUserAndRootRightsAreGone)
{
    {
        // The switch lasts until the closing brace, so ownership is read afterwards with root's
        // rights.
        const ScopedFileIdentity identity(kNobody);
        ASSERT_TRUE(identity.isValid());
        EXPECT_TRUE(CreateFile(tree.path("open/theirs")));
        EXPECT_FALSE(CreateFile(tree.path("rootonly/denied")));
    }
    EXPECT_EQ(OwnerOf(tree.path("open/theirs")), kNobody);
    EXPECT_FALSE(QFile::exists(tree.path("rootonly/denied")));

    // Afterwards the process is itself again.
    EXPECT_TRUE(CreateFile(tree.path("rootonly/ours")));
    EXPECT_EQ(OwnerOf(tree.path("rootonly/ours")), 0u);
}

TEST_F(ScopedFileIdentityTest, UnknownUserIsRefused)
{
    // Starts at a uid that is unlikely to exist and counts down past any account that does.
    uid_t unknown = 3999999999u;
    while (getpwuid(unknown) != nullptr)
        --unknown;
    const ScopedFileIdentity identity(unknown);
    EXPECT_FALSE(identity.isValid());
    // Nothing was switched: root may still write everywhere.
    EXPECT_TRUE(CreateFile(tree.path("rootonly/still")));
}

TEST(ScopedFileIdentity, OwnUserNeedsNoSwitch)
{
    const ScopedFileIdentity identity(geteuid());
    EXPECT_TRUE(identity.isValid());
}

TEST(ScopedFileIdentity, OtherUserWithoutRootIsRefused)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root may take any identity";
    // Steps to 65533 when the test itself runs as 65534; otherwise it would ask for its own
    // identity, which is granted.
    const ScopedFileIdentity identity(geteuid() == kNobody ? kNobody - 1 : kNobody);
    EXPECT_FALSE(identity.isValid());
}

} // namespace
