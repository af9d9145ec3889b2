#include "catalogue/InstallJournal.h"

#include "CatalogueFixture.h"
#include "catalogue/OrviVersionMgr.h"
#include "core/KelXMLParser.h"
#include "fixtures/QtPrinting.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>

namespace {

// A catalogue file with "viewer" 1.0.0.0 installed, and a journal beside it.
class InstallJournal : public ::testing::Test, public CatalogueFixture
{
protected:
    // Ends in a slash because the journal's file name is appended to it directly.
    QString dataPath() const { return tree.path("data") + "/"; }
    QString journalPath() const { return dataPath() + InstallJournalFileName; }

    void SetUp() override
    {
        writeConfig("<app start=\"viewer\" name=\"viewer\" remote_dir=\"viewer\" start_version=\"1.0.0.0\">"
                    "<version value=\"1.0.0.0\" start_file=\"a.so\"><files>" +
                    file("orvi.viewer/1.0.0.0", "a.so", "one") + "</files></version></app>");
    }

    // The code goes into the XML unescaped, so it must hold no quotes or ampersands.
    static QString appOpen(const QString& code)
    {
        return "<app start=\"" + code + "\" name=\"" + code + "\" remote_dir=\"" + code + "\">";
    }

    // A journal entry for `version` of `code` with the given files (name, content); the files
    // are described, not written.
    static QString entry(const QString& code, const QString& version,
                         const QList<QPair<QString, QByteArray>>& files, bool makeDefault = false)
    {
        // The first file of the list is the start file, so the list must not be empty.
        QString text = appOpen(code) + "<version value=\"" + version + "\" start_file=\"" +
                       files.front().first + "\"" + (makeDefault ? " make_default=\"1\"" : "") + "><files>";
        for (const auto& [name, content] : files)
            text += FileEntry(name, content);
        return text + "</files></version></app>";
    }

    void writeJournal(const QString& entries) const
    {
        tree.write("data/" + InstallJournalFileName,
                   "\xEF\xBB\xBF<orvi_install_journal>" + entries.toUtf8() + "</orvi_install_journal>");
    }

    static QStringList versionsOf(const TOrviVersionMgr& mgr, const QString& code)
    {
        QStringList out;
        if (const TOrviApp* app = mgr.getApp(code)) {
            for (int i = 0; i < app->getVersionsCount(true); ++i)
                out << app->getVersion(i, true)->getVersion();
        }
        return out;
    }
};

} // namespace

TEST_F(InstallJournal, AVersionIsRecordedOnlyWhenEveryFileIsInPlaceAndIntact)
{
    const QList<QPair<QString, QByteArray>> files = {
        {"a.so", "two"}, {"b.dat", "data"}, {"sub/c.dat", "more"}};
    // The damaged file keeps its size ("mORE" for "more"), so only its digest can give it away.
    const struct
    {
        const char* name;
        std::function<void(const CatalogueFixture&)> arrange;
        bool recorded;
    } cases[] = {
        {"every file intact", [](const CatalogueFixture&) {}, true},
        {"one file missing",
         [](const CatalogueFixture& f) { QFile::remove(f.tree.path("lib/orvi.viewer/2.0.0.0/b.dat")); },
         false},
        {"one file damaged",
         [](const CatalogueFixture& f) { f.tree.write("lib/orvi.viewer/2.0.0.0/sub/c.dat", "mORE"); }, false},
        {"start file missing",
         [](const CatalogueFixture& f) { QFile::remove(f.tree.path("lib/orvi.viewer/2.0.0.0/a.so")); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, which undoes what the case before removed or damaged. The
        // catalogue file needs no such reset, since no manager here saves.
        for (const auto& [name, content] : files)
            tree.write("lib/orvi.viewer/2.0.0.0/" + name, content);
        c.arrange(*this);
        // Taken after arrange(), so it lists the damaged file but not a removed one: whatever is
        // there now must still be there after the replay.
        QStringList onDisk;
        for (const auto& [name, content] : files) {
            if (libExists("orvi.viewer/2.0.0.0/" + name))
                onDisk << name;
        }
        writeJournal(entry("viewer", "2.0.0.0", files, true));
        TOrviVersionMgr mgr;
        ASSERT_TRUE(mgr.initConfig(configPath()));
        EXPECT_EQ(ReplayInstallJournal(mgr, dataPath(), true), c.recorded);
        EXPECT_EQ(versionsOf(mgr, "viewer"),
                  c.recorded ? QStringList({"2.0.0.0", "1.0.0.0"}) : QStringList({"1.0.0.0"}));
        // The entry asks to be the default, so a refused one must leave the old default alone too.
        EXPECT_EQ(mgr.getApp("viewer")->getStartVersion()->getVersion(), c.recorded ? "2.0.0.0" : "1.0.0.0");
        // A recorded entry stays until a save records it; one that is not in place goes.
        EXPECT_EQ(QFileInfo::exists(journalPath()), c.recorded);
        for (const QString& name : std::as_const(onDisk))
            EXPECT_TRUE(libExists("orvi.viewer/2.0.0.0/" + name))
                << "a replay deletes nothing: " << name.toStdString();
    }
}

TEST_F(InstallJournal, ManyEntriesInOnePassGiveWhatRecordingThemOneByOneGives)
{
    // Fresh applications and new versions of a known one, some asking to be the default, some
    // not in place, in an order that makes the catalogue sort them.
    QString entries;
    for (int i = 0; i < 60; ++i) {
        // Codes run downwards, from app59 at i = 0 to app00 at i = 59, padded to two digits so
        // that text order and number order agree.
        const QString code = QStringLiteral("app%1").arg(59 - i, 2, 10, QChar('0'));
        const QString version = QStringLiteral("1.%1.0.0").arg(i % 7);
        const QByteArray content = code.toUtf8() + version.toUtf8();
        // Every fifth entry, from i = 0 on, describes a file that is not written, so 12 of the 60
        // first versions are not in place.
        if (i % 5 != 0)
            tree.write("lib/orvi." + code + "/" + version + "/a.so", content);
        entries += entry(code, version, {{"a.so", content}}, i % 3 == 0);
        const QString viewerVersion = QStringLiteral("2.%1.0.0").arg(i);
        if (i % 4 != 1)
            tree.write("lib/orvi.viewer/" + viewerVersion + "/a.so", viewerVersion.toUtf8());
        // Both 18 and 34 leave 2 when divided by 4, so their files were written and both requests
        // for the default count.
        entries += entry("viewer", viewerVersion, {{"a.so", viewerVersion.toUtf8()}}, i == 18 || i == 34);
        // The same application twice: its second version is new for the first's entry.
        if (i % 6 == 0) {
            // Always written, so for i = 0 and i = 30, whose first version is missing, this entry
            // alone can bring the application in.
            tree.write("lib/orvi." + code + "/9.0.0.0/a.so", "nine");
            entries += entry(code, "9.0.0.0", {{"a.so", "nine"}});
        }
    }
    writeJournal(entries);

    TOrviVersionMgr batch;
    ASSERT_TRUE(batch.initConfig(configPath()));
    // Replayed as a reader, because the same journal is loaded again below for the one-by-one
    // pass.
    ASSERT_TRUE(ReplayInstallJournal(batch, dataPath(), false));

    TOrviVersionMgr single;
    ASSERT_TRUE(single.initConfig(configPath()));
    K_XMLParser doc;
    ASSERT_TRUE(doc.load_from_file(journalPath()));
    // The reference result: the journal's entries in file order, each recorded by a call of its
    // own.
    for (int i = 0; i < doc.get_child_nodes_count(); ++i)
        single.recordEntry(doc.get_child_node(i));

    ASSERT_EQ(batch.getAppsCount(true), single.getAppsCount(true));
    ASSERT_GT(batch.getAppsCount(true), 40);
    for (int i = 0; i < single.getAppsCount(true); ++i) {
        // Compared by position, so a different sort order fails even when both hold the same
        // applications.
        const TOrviApp* expected = single.getApp(i, true);
        const TOrviApp* got = batch.getApp(i, true);
        SCOPED_TRACE(expected->getStartCode().toStdString());
        EXPECT_EQ(got->getStartCode(), expected->getStartCode()) << "order of applications";
        EXPECT_EQ(versionsOf(batch, got->getStartCode()), versionsOf(single, expected->getStartCode()));
        ASSERT_NE(expected->getStartVersion(), nullptr);
        ASSERT_NE(got->getStartVersion(), nullptr);
        EXPECT_EQ(got->getStartVersion()->getVersion(), expected->getStartVersion()->getVersion());
    }
    EXPECT_EQ(batch.getApp("viewer")->getStartVersion()->getVersion(), "2.34.0.0") << "the last that asked";
}

TEST_F(InstallJournal, AJournalLargerThanAnyRunLeavesIsSetAsideAndSaid)
{
    tree.write("lib/orvi.viewer/2.0.0.0/a.so", "two");
    // The entry is valid and its file is in place, so size is the only ground for refusing it.
    writeJournal(entry("viewer", "2.0.0.0", {{"a.so", "two"}}, true));
    QFile file(journalPath());
    // One byte past the limit; the entry stays readable at the front, followed by zero bytes.
    ASSERT_TRUE(file.resize(MaxInstallJournalSize + 1)) << "sparse: no disk";

    // A reader leaves it where it is.
    TOrviVersionMgr reader;
    ASSERT_TRUE(reader.initConfig(configPath()));
    QString problem;
    EXPECT_FALSE(ReplayInstallJournal(reader, dataPath(), false, &problem));
    // Only the beginning is compared here; the writer's message below is checked whole, as it also
    // names where the journal went.
    EXPECT_TRUE(problem.startsWith(journalPath() + ": журнал установки больше 16 МиБ, он не учитывается"))
        << problem.toStdString();
    EXPECT_TRUE(QFileInfo::exists(journalPath()));
    EXPECT_EQ(versionsOf(reader, "viewer"), QStringList{"1.0.0.0"});

    // A writer moves it out of the way, so the next start is not held up again.
    TOrviVersionMgr writer;
    ASSERT_TRUE(writer.initConfig(configPath()));
    problem.clear();
    EXPECT_FALSE(ReplayInstallJournal(writer, dataPath(), true, &problem));
    EXPECT_EQ(problem, journalPath() + ": журнал установки больше 16 МиБ, он не учитывается и отложен в " +
                           journalPath() + ".too-large.");
    EXPECT_FALSE(QFileInfo::exists(journalPath()));
    // The full size shows that the journal was moved whole, not cut or written anew.
    EXPECT_EQ(QFileInfo(journalPath() + ".too-large").size(), MaxInstallJournalSize + 1);
    EXPECT_EQ(versionsOf(writer, "viewer"), QStringList{"1.0.0.0"});
}
