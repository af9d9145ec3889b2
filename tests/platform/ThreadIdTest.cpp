#include "platform/ThreadId.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

TEST(ThreadId, IdentifiesTheCallingThread)
{
    // Tests run on the main thread, whose id is the process id.
    const qint64 main = CurrentThreadId();
    EXPECT_EQ(main, qint64(::getpid()));

    qint64 first = 0;
    qint64 second = 0;
    bool firstListed = false;
    std::thread a([&] {
        first = CurrentThreadId();
        firstListed = QFileInfo::exists(QStringLiteral("/proc/self/task/%1").arg(first));
        // Both threads live at once, so their ids cannot be a reused one.
        std::thread b([&] { second = CurrentThreadId(); });
        b.join();
    });
    a.join();
    EXPECT_GT(first, 0);
    EXPECT_NE(first, main);
    EXPECT_NE(second, first);
    EXPECT_NE(second, main);
    EXPECT_TRUE(firstListed);
    EXPECT_EQ(CurrentThreadId(), main);
}

TEST(ThreadId, LoweringThePriorityMakesOnlyTheCallingThreadOneStepNicer)
{
    const int caller = CurrentThreadNiceValue();
    if (caller >= 19)
        GTEST_SKIP() << "already as nice as a thread can be";
    int lowered = -100;
    int child = -100;
    bool ok = false;
    std::thread worker([&] {
        ok = LowerCurrentThreadPriority();
        lowered = CurrentThreadNiceValue();
        // Threads started from here inherit it.
        std::thread inner([&] { child = CurrentThreadNiceValue(); });
        inner.join();
    });
    worker.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(lowered, caller + 1);
    EXPECT_EQ(child, caller + 1);
    EXPECT_EQ(CurrentThreadNiceValue(), caller) << "the caller keeps its own";
}
