/*
 * Checks how administrator policy files, found through $XDG_CONFIG_DIRS, merge with the user's own
 * global.cfg. The fixture writes both kinds of file into a temporary tree, then open() reads them
 * as a start does and hands back the merged settings, with any complaints in a string list. The
 * tests look at the value in effect, at whether a key is locked, and at what lands on disk after a
 * write. Files must be written before open(), since the settings object is filled there. Later
 * tests feed in entries and whole files that have to be refused, and the shipped example policy.
 */
#include "core/SettingsPolicy.h"

#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "core/SettingsSchema.h"
#include "fixtures/QtPrinting.h"
#include "fixtures/ScopedEnvironment.h"
#include "fixtures/TempTree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace SettingsKeys;

namespace {

// The UTF-8 byte order mark, put in front of the document by Config().
const QByteArray Bom("\xEF\xBB\xBF");

// Builds one entry by plain concatenation. The value is not escaped, so it must hold no quote,
// ampersand or angle bracket. A null locked leaves the attribute out, which lets a test tell a
// missing lock from locked="0".
QByteArray Param(const char* name, int type, const QByteArray& value, const char* locked = nullptr)
{
    QByteArray line = QByteArray("\t<param name=\"") + name + "\" type=\"" + QByteArray::number(type) +
                      "\" value=\"" + value + "\"";
    if (locked)
        line += QByteArray(" locked=\"") + locked + "\"";
    return line + "/>\r\n";
}

// Puts the entries inside the root element in the order they were joined, which matters when one
// key appears twice.
QByteArray Config(const QByteArray& params)
{
    return Bom + "<config>\r\n" + params + "</config>\r\n";
}

// The user's data folder and two policy folders, with $XDG_CONFIG_DIRS naming the latter.
class SettingsPolicyTest : public ::testing::Test
{
protected:
    // Must stay above dirs: members are built in declaration order, and the initializer of dirs
    // calls tree.path().
    TempTree tree;
    // The order sets the precedence: an entry in "first" hides the same key in "second".
    ScopedEnvVar dirs{"XDG_CONFIG_DIRS", tree.path("first") + ":" + tree.path("second")};

    // Ends in a slash because callers append "global.cfg" directly.
    QString dataPath() const { return tree.path("data") + "/"; }
    // Returns the path of the written file, so that a test can look for it in a problem text.
    QString policy(const char* folder, const QByteArray& params) const
    {
        return tree.write(QString(folder) + "/OrVi/global.cfg", Config(params));
    }
    void user(const QByteArray& params) const { tree.write("data/global.cfg", Config(params)); }

    // The settings as a program's start reads them.
    std::unique_ptr<TKelSettings> open(QStringList* problems = nullptr) const
    {
        auto s = std::make_unique<TKelSettings>();
        // Reading comes before the defaults, which then serve the keys no file has set. A user's
        // file that is refused, for instance, leaves UpdatesServerAddress at
        // DefaultUpdatesServerAddress. A null problems means the caller does not look at the
        // complaints.
        SettingsSchema::OpenGlobalSettings(*s, dataPath(), problems);
        SettingsSchema::FillDefaults(*s);
        return s;
    }
};

} // namespace

TEST(SettingsPolicyFiles, FollowTheXdgConfigFolders)
{
    // In "relative:/opt/a::/opt/a/" the first folder is dropped as relative, /opt/a is kept, the
    // empty one is dropped and the last is /opt/a again, so one file remains. "relative" alone
    // gives an empty list: the fallback to /etc/xdg is for a variable that is unset or empty, not
    // for one whose folders are all invalid.
    const struct
    {
        // nullopt leaves the variable unset, a different input from the empty string.
        std::optional<QString> dirs;
        QStringList files;
    } cases[] = {
        {std::nullopt, {"/etc/xdg/OrVi/global.cfg"}},
        {"", {"/etc/xdg/OrVi/global.cfg"}},
        {"/opt/a:/opt/b/", {"/opt/a/OrVi/global.cfg", "/opt/b/OrVi/global.cfg"}},
        // Relative folders are invalid there; empty ones and repeats count once.
        {"relative:/opt/a::/opt/a/", {"/opt/a/OrVi/global.cfg"}},
        {"relative", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dirs.value_or("<unset>").toStdString());
        // Has to be in place before PolicyFiles() is called, and lives for one pass of the loop.
        ScopedEnvVar env("XDG_CONFIG_DIRS", c.dirs);
        EXPECT_EQ(SettingsPolicy::PolicyFiles(), c.files);
    }
}

TEST_F(SettingsPolicyTest, TheFirstFolderWinsKeyByKeyWithItsLock)
{
    // Each key has its own part: the address is locked here, the port is a default here but locked
    // in the second folder, and the proxy flag says locked="0" outright.
    policy("first", Param("UPDATES_SERVER_ADDRESS", 0, "https://first.example/bin/", "1") +
                        Param("PROXY_SERVER_PORT", 1, "1111") + Param("USE_PROXY_SERVER", 3, "1", "0"));
    // REMIND_UPDATES stands here twice with opposite values and locks, so the result shows which
    // of the two entries counted.
    policy("second", Param("UPDATES_SERVER_ADDRESS", 0, "https://second.example/bin/") +
                         Param("PROXY_SERVER_PORT", 1, "2222", "1") + Param("REMIND_UPDATES", 3, "0", "1") +
                         Param("REMIND_UPDATES", 3, "1", "0"));
    // The user's values differ from the policy value that should count for each key, so each check
    // below can tell which side won.
    user(Param("UPDATES_SERVER_ADDRESS", 0, "https://mine.example/bin/") +
         Param("PROXY_SERVER_PORT", 1, "3333") + Param("REMIND_UPDATES", 3, "1") +
         Param("USE_PROXY_SERVER", 3, "0"));
    QStringList problems;
    const auto s = open(&problems);
    // Hidden entries and repeats are ordinary input, not something to complain about.
    EXPECT_EQ(problems, QStringList());
    EXPECT_EQ(s->GetStrParameter(UpdatesServerAddress), "https://first.example/bin/");
    EXPECT_TRUE(s->IsLocked(UpdatesServerAddress));
    // The first folder gives a default only: the user's value wins, and the second folder's lock
    // of the same key does not count.
    EXPECT_EQ(s->GetIntParameter(ProxyServerPort), 3333);
    // The value and the lock come from the same entry. Taking 1111 from the first folder and the
    // lock from the second would shut the user out of a key that the first folder leaves open.
    EXPECT_FALSE(s->IsLocked(ProxyServerPort));
    // The fallback is true, so a false can only come from a stored value, here the user's "0" over
    // the policy's "1".
    EXPECT_FALSE(s->GetBoolParameter(UseProxyServer, true)) << "locked=\"0\" locks nothing";
    EXPECT_FALSE(s->IsLocked(UseProxyServer));
    // Within one file the first entry counts.
    EXPECT_FALSE(s->GetBoolParameter(RemindUpdates, true));
    EXPECT_TRUE(s->IsLocked(RemindUpdates));
    // The key is given in lower case on purpose: the lookup must not depend on letter case.
    EXPECT_EQ(SettingsPolicy::LockingFile("remind_updates"), tree.path("second/OrVi/global.cfg"));
    // No file is named, although the second folder holds a locked entry, because the first
    // folder's unlocked entry hides it.
    EXPECT_EQ(SettingsPolicy::LockingFile(ProxyServerPort), "");
    EXPECT_EQ(SettingsPolicy::LockingFile(UpdatesServerAddress), tree.path("first/OrVi/global.cfg"));
}

TEST_F(SettingsPolicyTest, PolicyValuesNeverReachTheUsersFile)
{
    // The file has to exist, since a CA file named by a policy goes through the schema's check.
    const QString caFile = tree.write("ca.pem", "PEM");
    // One locked entry and four plain defaults. The port is also in the user's file, so 8080 must
    // win over 3128.
    policy("first", Param("UPDATES_SERVER_ADDRESS", 0, "https://policy.example/bin/", "1") +
                        Param("UPDATES_SERVER_CA_FILE", 0, caFile.toUtf8()) +
                        Param("USE_PROXY_SERVER", 3, "1") + Param("PROXY_SERVER_ADDRESS", 0, "proxy.policy") +
                        Param("PROXY_SERVER_PORT", 1, "3128"));
    user(Param("UPDATES_SERVER_ADDRESS", 0, "https://mine.example/bin/") +
         Param("PROXY_SERVER_PORT", 1, "8080"));
    auto s = open();
    // Stops the test if the policy default did not arrive; the later check that it is absent from
    // the user's file would then prove nothing.
    ASSERT_EQ(s->GetStrParameter(UpdatesServerCaFile), caFile) << "a policy default of a key without one";
    EXPECT_TRUE(s->GetBoolParameter(UseProxyServer));
    EXPECT_EQ(s->GetIntParameter(ProxyServerPort), 8080);
    const TNetworkSettings net = TNetworkSettings::Of(*s);
    EXPECT_EQ(net.serverAddress, "https://policy.example/bin/");
    EXPECT_EQ(net.caFile, caFile);
    EXPECT_EQ(net.proxyHost, "proxy.policy");
    EXPECT_EQ(net.proxyPort, 8080);
    // Now() is given just the data folder, not the settings object, so it has to apply the policy
    // by itself.
    EXPECT_EQ(TNetworkSettings::Now(dataPath()).serverAddress, "https://policy.example/bin/")
        << "every reader of the file sees the policy";

    // What the dialog does on OK: every shown value set again, one of them changed.
    EXPECT_FALSE(s->SetStrParameter(UpdatesServerAddress, "https://other.example/bin/")) << "locked";
    // Setting a key to the value the policy already gives succeeds, but must not turn it into the
    // user's own value. Otherwise pressing OK once would freeze today's policy default in the
    // user's file.
    EXPECT_TRUE(s->SetStrParameter(UpdatesServerCaFile, caFile));
    EXPECT_TRUE(s->SetBoolParameter(UseProxyServer, true));
    // Differs from the policy's "proxy.policy", so this one does become the user's own and is
    // written.
    EXPECT_TRUE(s->SetStrParameter(ProxyServerAddress, "proxy.mine"));
    ASSERT_TRUE(s->WriteParametersList());

    // A plain TKelSettings reads the user's file with no policy laid over it, and so shows what is
    // really on disk.
    TKelSettings file;
    file.SetFileName(dataPath() + "global.cfg");
    ASSERT_TRUE(file.ReadParametersList());
    // The policy's address was in effect during the write, yet the user's own hidden value has to
    // survive it.
    EXPECT_EQ(file.GetStrParameter(UpdatesServerAddress), "https://mine.example/bin/");
    EXPECT_EQ(file.GetStrParameter(ProxyServerAddress), "proxy.mine");
    EXPECT_EQ(file.GetIntParameter(ProxyServerPort), 8080);
    for (const QString& key : {UpdatesServerCaFile, UseProxyServer})
        EXPECT_FALSE(file.ParameterExists(key)) << key.toStdString() << " is the policy's value";

    // Without the policy the user's own settings are back.
    ASSERT_TRUE(QFile::remove(tree.path("first/OrVi/global.cfg")));
    const auto back = open();
    EXPECT_EQ(back->GetStrParameter(UpdatesServerAddress), "https://mine.example/bin/");
    // With the policy gone the flag is back at its default, false, despite the fallback of true.
    // The CA file has no default, so there the fallback "none" comes through.
    EXPECT_FALSE(back->GetBoolParameter(UseProxyServer, true));
    EXPECT_EQ(back->GetStrParameter(UpdatesServerCaFile, "none"), "none");
}

TEST_F(SettingsPolicyTest, AnEntryThatDoesNotFitIsLeftOutAndNamed)
{
    // Each row holds one bad entry, a piece of the expected complaint and the key that must stay
    // untouched by the policy.
    const struct
    {
        QByteArray entry;
        QString problem;
        // Rows that give only two members take REMIND_UPDATES from this initializer.
        QString key = RemindUpdates;
    } cases[] = {
        {Param("NO_SUCH_KEY", 0, "x", "1"), "\"NO_SUCH_KEY\" не учитывается: неизвестный ключ"},
        {Param("REMIND_UPDATES", 0, "1", "1"), "type=\"0\", у этого ключа тип 3"},
        {Param("PROXY_SERVER_PORT", 1, "80x", "1"), "значение \"80x\" не подходит к типу 1"},
        {Param("REMIND_UPDATES", 3, "true", "1"), "значение \"true\" не подходит к типу 3"},
        {Param("REMIND_UPDATES", 3, "0", "yes"), "locked=\"yes\", ожидается \"1\" или \"0\""},
        {"\t<param type=\"0\" value=\"x\"/>\r\n", "\"\" не учитывается: неизвестный ключ"},
        {"\t<param name=\"REMIND_UPDATES\" value=\"0\"/>\r\n", "type=\"\""},
        // The same checks as a user's value: a locked one could not be mended.
        {Param("UPDATES_SERVER_ADDRESS", 0, "http://plain.example/bin/", "1"),
         "значение \"http://plain.example/bin/\" не принято: ожидается адрес, начинающийся с https://",
         UpdatesServerAddress},
        {Param("UPDATES_PARALLEL_DOWNLOADS", 1, "100000", "1"),
         "значение \"100000\" не принято: ожидается целое число от 0 до 64", UpdatesParallelDownloads},
        {Param("UPDATES_DELTA", 1, "2"), "значение \"2\" не принято: ожидается 0 или 1", UpdatesDelta},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.toStdString());
        // A good entry after the bad one still counts.
        const QString file = policy("first", c.entry + Param("GLOBAL_FULL_INTEGRITY_CHECK", 3, "1", "1"));
        QStringList problems;
        const auto s = open(&problems);
        // The fatal form is needed because problems[0] is read next and an empty list has no such
        // element.
        ASSERT_EQ(problems.size(), 1) << problems.join('\n').toStdString();
        EXPECT_TRUE(problems[0].contains(file)) << problems[0].toStdString();
        EXPECT_TRUE(problems[0].contains(c.problem)) << problems[0].toStdString();
        EXPECT_TRUE(s->GetBoolParameter(RemindUpdates)) << "the launcher's default";
        EXPECT_FALSE(s->IsLocked(c.key));
        // Needed beside the lock check: the UPDATES_DELTA row carries no lock, so IsLocked() would
        // be false even if its value 2 had been taken.
        EXPECT_FALSE(s->FromPolicy(c.key));
        EXPECT_TRUE(s->IsLocked(GlobalFullIntegrityCheck));
    }
}

TEST_F(SettingsPolicyTest, AFileThatCannotBeReadIsIgnoredAndNamedOnceAndNeverWritten)
{
    // Must still be in effect after each faulty policy file.
    user(Param("UPDATES_SERVER_ADDRESS", 0, "https://mine.example/bin/"));
    // The second folder's file is fine; the first one's fault must not cost it.
    policy("second", Param("PROXY_SERVER_PORT", 1, "3128", "1"));
    // Every row puts something different at the same path. The binary row passes its length, 5,
    // because its first byte is zero and would otherwise end the string.
    const struct
    {
        const char* name;
        // Gets the full path and creates the faulty item there; the folder above it has just been
        // removed.
        std::function<void(const QString& path)> make;
        QString problem;
    } cases[] = {
        {"unfinished",
         [](const QString& p) {
             TempTree::writeFile(p, Bom + "<config><param name=\"UPDATES_SERVER_ADDRESS\"");
         },
         "файл повреждён"},
        {"two roots",
         [](const QString& p) {
             // The locked entry is well formed and comes before the fault, a second root element.
             // REMIND_UPDATES must still end up unlocked, so nothing read before the fault may be
             // kept.
             TempTree::writeFile(p, Config(Param("REMIND_UPDATES", 3, "0", "1")) + "<x/>");
         },
         "файл повреждён"},
        {"binary", [](const QString& p) { TempTree::writeFile(p, QByteArray("\x00\xFF\xFE<\x01", 5)); },
         "файл повреждён"},
        {"empty", [](const QString& p) { TempTree::writeFile(p, ""); }, "файл повреждён"},
        {"folder", [](const QString& p) { QDir().mkpath(p); }, "файл не прочитан (это не обычный файл)"},
        {"larger than any settings file",
         [](const QString& p) {
             // Starts with a valid document, so that the size is what gets the file refused.
             TempTree::writeFile(p, Config(Param("REMIND_UPDATES", 3, "0", "1")));
             QFile file(p);
             // 200 MiB is far above the 4 MiB limit. A failed ASSERT here leaves just the lambda,
             // not the test.
             ASSERT_TRUE(file.resize(200 * 1024 * 1024)) << "sparse: no disk, but 200 MB to read";
         },
         "файл не прочитан (файл больше 4 МиБ)"},
        {"dangling link",
         [](const QString& p) {
             // The link needs an existing folder to stand in.
             QDir().mkpath(QFileInfo(p).path());
             // The first argument is the target, which is never created; the second is the link
             // itself.
             QFile::link(p + ".missing", p);
         },
         "файл не прочитан (это не обычный файл)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = tree.path("first/OrVi/global.cfg");
        // Clears what the previous row left. A folder or a link at the path would get in the way
        // of the next file.
        QDir(tree.path("first")).removeRecursively();
        c.make(path);
        // isFile() follows links, so a folder and a dangling link both give an empty array here
        // and are left out of the comparison at the end.
        const QByteArray before =
            QFileInfo(path).isFile() ? tree.read("first/OrVi/global.cfg") : QByteArray();
        QStringList problems;
        auto s = open(&problems);
        ASSERT_EQ(problems.size(), 1) << problems.join('\n').toStdString();
        EXPECT_TRUE(problems[0].startsWith("политика администратора " + path + ": " + c.problem))
            << problems[0].toStdString();
        EXPECT_EQ(s->GetStrParameter(UpdatesServerAddress), "https://mine.example/bin/");
        EXPECT_FALSE(s->IsLocked(RemindUpdates));
        EXPECT_TRUE(s->IsLocked(ProxyServerPort));
        // Saves the user's settings while the faulty file is present; the bytes taken before must
        // still be there afterwards.
        ASSERT_TRUE(s->WriteParametersList());
        if (QFileInfo(path).isFile())
            EXPECT_EQ(tree.read("first/OrVi/global.cfg"), before);
    }
}

TEST_F(SettingsPolicyTest, AUsersFileLargerThanAnySettingsIsNotReadAndSaidOnce)
{
    user(Param("UPDATES_SERVER_ADDRESS", 0, "https://mine.example/bin/"));
    QFile file(dataPath() + "global.cfg");
    // Keeps the valid entry at the head and grows the file past the limit, so the size alone is at
    // fault.
    ASSERT_TRUE(file.resize(200 * 1024 * 1024));
    QStringList problems;
    const auto s = open(&problems);
    ASSERT_EQ(problems.size(), 1) << problems.join('\n').toStdString();
    EXPECT_EQ(problems[0], "настройки " + dataPath() +
                               "global.cfg: файл не прочитан (файл больше 4 МиБ), "
                               "он не учитывается.");
    // The user's address is not picked up from the readable head of the file; the default is used
    // instead.
    EXPECT_EQ(s->GetStrParameter(UpdatesServerAddress), DefaultUpdatesServerAddress);
}

TEST_F(SettingsPolicyTest, TheShippedExampleReadsCleanlyAndItsEntriesFitOnceUncommented)
{
    // ORVI_POLICY_EXAMPLE must expand to a string literal, as QStringLiteral accepts nothing else.
    QFile example(QStringLiteral(ORVI_POLICY_EXAMPLE));
    ASSERT_TRUE(example.open(QIODevice::ReadOnly));
    const QByteArray text = example.readAll();
    tree.write("first/OrVi/global.cfg", text);
    QStringList problems;
    EXPECT_EQ(open(&problems)->FromPolicy(UpdatesServerAddress), false) << "everything is commented out";
    EXPECT_EQ(problems, QStringList());

    // Every example entry, its comment marks taken off, is a key of the schema of the right type.
    QString uncommented = QString::fromUtf8(text);
    // Matches a comment that holds exactly one entry, with one space on either side, and captures
    // the entry. Comments with ordinary prose do not match and stay comments.
    const QRegularExpression entry(QStringLiteral("<!-- (<param [^>]*/>) -->"));
    const int entries = int(uncommented.count(entry));
    // Without this the rest could run on a file in which nothing was uncommented, for instance
    // after a change in the example's layout.
    ASSERT_GE(entries, 3);
    uncommented.replace(entry, QStringLiteral("\\1"));
    // A policy value passes the schema's check: the CA file it names must exist.
    const QString ca = QStringLiteral("/etc/ssl/certs/example-updates-ca.pem");
    // If the example named another path, the replacement below would silently do nothing.
    ASSERT_TRUE(uncommented.contains(ca));
    uncommented.replace(ca, tree.write("ca.pem", "PEM"));
    tree.write("first/OrVi/global.cfg", uncommented.toUtf8());
    // The same list is passed again; it was found empty above, so a complaint in it now comes from
    // this second reading.
    const auto s = open(&problems);
    EXPECT_EQ(problems, QStringList());
    for (const QString& key : {UpdatesServerAddress, UpdatesServerCaFile, UpdatesSigningKeys}) {
        EXPECT_TRUE(s->IsLocked(key)) << key.toStdString();
        const SettingsSchema::TKey* schema = SettingsSchema::FindKey(key);
        // An empty refusal means that the schema accepts the value.
        EXPECT_EQ(SettingsSchema::Refusal(*schema, s->GetStrParameter(key)), "") << key.toStdString();
    }
    EXPECT_TRUE(s->GetBoolParameter(UseProxyServer));
    EXPECT_EQ(s->GetIntParameter(ProxyServerPort), 3128);
}
