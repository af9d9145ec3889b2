// Which source the next transfer of an install goes to, and when a source is skipped, decided
// without a network.
#include "installer/SourceSet.h"

#include "fixtures/QtPrinting.h"

#include <gtest/gtest.h>

namespace {

QStringList Addresses(const TSourceSet& set)
{
    QStringList list;
    for (const TSourceSet::Source& s : set.sources())
        list << s.address;
    return list;
}

} // namespace

TEST(SourceSet, TheMainAddressComesFirstAndEachAddressOnce)
{
    const TSourceSet set(QStringLiteral("https://a/bin/"),
                         {QStringLiteral("file:///m/"), QStringLiteral("https://a/bin/"), QString(),
                          QStringLiteral("https://b/"), QStringLiteral("file:///m/")});
    EXPECT_EQ(Addresses(set), QStringList({"https://a/bin/", "file:///m/", "https://b/"}));
    EXPECT_EQ(TSourceSet(QString(), {}).pick(), std::nullopt);
}

TEST(SourceSet, UrlsBelongToTheLongestAddressThatBeginsThem)
{
    const TSourceSet set(QStringLiteral("https://h/bin/"), {QStringLiteral("https://h/bin/mirror/")});
    const struct
    {
        const char* url;
        std::optional<size_t> source;
    } cases[] = {
        {"https://h/bin/apps/calc/f.bin?bla=1", 0},
        {"https://h/bin/mirror/apps/calc/f.bin?bla=1", 1},
        {"https://h/other/apps/f.bin", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(set.of(QString::fromLatin1(c.url)), c.source) << c.url;
}

// Untried sources get transfers while the others are busy, so their speed is learnt; once
// measured, the fastest is preferred even with transfers of its own running.
TEST(SourceSet, TransfersSpreadOverIdleSourcesThenGoToTheFastest)
{
    TSourceSet set(QStringLiteral("https://a/"),
                   {QStringLiteral("https://b/"), QStringLiteral("https://c/")});
    EXPECT_EQ(set.pick(), 0u);
    set.started(0, 10);
    EXPECT_EQ(set.pick(), 1u);
    set.started(1, 11);
    EXPECT_EQ(set.pick(), 2u);
    set.started(2, 12);
    // A failed transfer measures nothing.
    set.ended(10, true, 100);
    set.ended(11, true, 100 * 1000 * 1000);
    set.ended(12, false, 0);
    EXPECT_EQ(set.sources()[0].files, 1);
    EXPECT_EQ(set.sources()[2].files, 0);
    EXPECT_EQ(set.pick(), 1u);
    set.started(1, 13);
    set.started(1, 14);
    // The fastest is busy: the source not measured yet gets the next transfer.
    EXPECT_EQ(set.pick(), 2u);
    set.started(2, 15);
    set.ended(15, true, 200);
    EXPECT_EQ(set.pick(), 1u);
    // Stopped transfers no longer count as running.
    set.abandon();
    for (const TSourceSet::Source& s : set.sources())
        EXPECT_EQ(s.running, 0) << s.address.toStdString();
}

// A source is skipped only while another is in use: the last one's failure stays the run's
// error. Transfers begun while several were in use were given fewer attempts.
TEST(SourceSet, TheLastSourceInUseIsNeverSkipped)
{
    TSourceSet set(QStringLiteral("https://a/"),
                   {QStringLiteral("https://b/"), QStringLiteral("https://c/")});
    set.started(0, 1);
    EXPECT_TRUE(set.hurried(1));
    EXPECT_TRUE(set.skip(0, QStringLiteral("wrong bytes")));
    EXPECT_TRUE(set.skip(0, QStringLiteral("again")));
    EXPECT_EQ(set.sources()[0].reason, QStringLiteral("wrong bytes"));
    EXPECT_EQ(set.pick(), 1u);
    EXPECT_TRUE(set.skip(1, QStringLiteral("stalled")));
    EXPECT_FALSE(set.skip(2, QStringLiteral("down")));
    EXPECT_EQ(set.sources()[2].state, TSourceSet::State::InUse);
    EXPECT_EQ(set.inUse(), 1);
    EXPECT_EQ(set.pick(), 2u);
    set.started(2, 2);
    EXPECT_FALSE(set.hurried(2));
    EXPECT_FALSE(set.skip(7, QStringLiteral("no such source")));
}
