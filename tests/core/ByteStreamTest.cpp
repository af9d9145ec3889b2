/*
 * Checks a byte buffer held in memory: how it grows as data is appended, how it is filled from a
 * QIODevice and how it is saved to a file. The tests keep apart the storage, whose length is
 * GetData().size(), and the valid bytes in it, counted by GetSize(). They also follow a write
 * position, which moves with appends and goes back to 0 after a copy or a clear. Bad arguments and
 * targets that cannot be created must give false, while a write that fails part way must throw and
 * leave the old file as it was.
 */
#include "core/ByteStream.h"

#include "fixtures/FileSizeLimit.h"
#include "fixtures/QtPrinting.h"
#include "fixtures/SmallTmpfs.h"
#include "fixtures/TempTree.h"

#include <QBuffer>
#include <QDir>
#include <QIODevice>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <limits>
#include <sys/resource.h>
#include <system_error>
#include <vector>

namespace {

// Bytes that count up from the seed and start over after 31. As 4096 is 132 * 31 + 4, data
// misplaced by one growth step does not line up with the pattern and shows in a comparison.
QByteArray pattern(qsizetype n, char seed)
{
    QByteArray b(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        b[i] = char(seed + i % 31);
    return b;
}

// GetData() returns the whole storage with its spare room. After a one-byte append that is 4096
// bytes, of which this keeps the first.
QByteArray validBytes(const TByteStream& s)
{
    return s.GetData().left(s.GetSize());
}

// A device that answers reads from a script: each entry is how many bytes the next read
// delivers (0: nothing, -1: a read error); after the script every read delivers nothing.
class ScriptedDevice : public QIODevice
{
public:
    // A negative reportedSize means the true size of the content; another value lets the device
    // claim a size it does not have. The initialiser reads m_content, which is declared first and
    // so is already set.
    ScriptedDevice(QByteArray content, std::vector<qint64> script, qint64 reportedSize = -1)
        : m_content(std::move(content)), m_script(std::move(script)),
          m_reportedSize(reportedSize < 0 ? m_content.size() : reportedSize)
    {
        // Unbuffered, so that QIODevice does not read ahead into a buffer of its own, which would
        // use up script entries the caller never asked for.
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    qint64 size() const override { return m_reportedSize; }
    bool isSequential() const override { return false; }
    // Moves the device's own offset together with the base class position. readData() works from
    // the offset, so a seek passed to the base class alone would have no effect on the content.
    bool seek(qint64 pos) override
    {
        m_offset = pos;
        return QIODevice::seek(pos);
    }
    // Counts the reads that deliver nothing or fail as well, so a test can set a bound on retries.
    int reads = 0;

protected:
    // Takes one script entry per call. A step of 0 or -1 is returned as it is; a larger one is cut
    // to the caller's room and to what is left of the content. What is cut off is not carried
    // over: a step of 5000 read into 4096 bytes delivers 4096 and is used up.
    qint64 readData(char* data, qint64 maxSize) override
    {
        ++reads;
        if (m_next >= m_script.size())
            return 0;
        const qint64 step = m_script[m_next++];
        if (step <= 0)
            return step;
        const qint64 n = std::min({step, maxSize, qint64(m_content.size()) - m_offset});
        std::memcpy(data, m_content.constData() + m_offset, size_t(n));
        m_offset += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_content;
    std::vector<qint64> m_script;
    qint64 m_reportedSize;
    size_t m_next = 0;
    qint64 m_offset = 0;
};

} // namespace

TEST(ByteStream, NewBufferIsEmpty)
{
    TByteStream s;
    EXPECT_EQ(s.GetSize(), 0);
    EXPECT_EQ(s.GetData().size(), 0);
}

// Storage grows in steps of 4096 and no further than needed: 4097 bytes take 8192, and three
// appends of 3000 make 9000 bytes in 12288. Appending nothing allocates nothing.
TEST(ByteStream, AppendGrowsCapacityInWholeSteps)
{
    struct Case
    {
        const char* name;
        std::vector<qint32> appends;
        qint32 size;
        qsizetype capacity;
    };
    const Case cases[] = {
        {"nothing", {0}, 0, 0},
        {"one byte", {1}, 1, 4096},
        {"exactly one step", {4096}, 4096, 4096},
        {"one past a step", {4097}, 4097, 8192},
        {"5000 bytes", {5000}, 5000, 8192},
        {"successive appends fill the step", {1000, 3096}, 4096, 4096},
        {"successive appends cross steps", {3000, 3000, 3000}, 9000, 12288},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TByteStream s;
        QByteArray expected;
        char seed = 'a';
        for (qint32 n : c.appends) {
            // Each chunk starts from another letter, so chunks that are swapped or overwritten do
            // not compare equal.
            const QByteArray chunk = pattern(n, seed++);
            ASSERT_TRUE(s.AppendData(chunk.constData(), n));
            expected += chunk;
        }
        EXPECT_EQ(s.GetSize(), c.size);
        EXPECT_EQ(s.GetData().size(), c.capacity);
        EXPECT_EQ(validBytes(s), expected);
    }
}

TEST(ByteStream, AppendAfterCopyOverwritesFromTheStart)
{
    QBuffer source;
    source.setData("abcdef");
    source.open(QIODevice::ReadOnly);
    TByteStream s;
    ASSERT_EQ(s.CopyFromStream(source), 6);

    ASSERT_TRUE(s.AppendData("XY", 2));
    // Two bytes written at position 0 of six replace the first two and leave the size alone.
    EXPECT_EQ(s.GetSize(), 6);
    EXPECT_EQ(validBytes(s), QByteArray("XYcdef"));

    // Past the end of storage sized to the content, growth adds whole steps to that size.
    const QByteArray tail = pattern(10, 'k');
    ASSERT_TRUE(s.AppendData(tail.constData(), 10));
    // The position stood at 2 after "XY", so ten more bytes end at 12: four overwrite "cdef" and
    // six extend the buffer.
    EXPECT_EQ(s.GetSize(), 12);
    EXPECT_EQ(s.GetData().size(), 6 + 4096);
    EXPECT_EQ(validBytes(s), QByteArray("XY") + tail);
}

// Appends that must be refused before the source is touched: it has just 16 bytes, far fewer than
// the large counts claim. With the position at 10, a count of 2147483642 would end at 2147483652,
// past the 2147483647 a qint32 can hold.
TEST(ByteStream, AppendRefusesWhatWouldCorruptMemory)
{
    const char small[16] = "0123456789abcde";
    struct Case
    {
        const char* name;
        const void* p;
        qint32 count;
    };
    const Case cases[] = {
        {"negative count", small, -1},
        {"null source", nullptr, 4},
        {"end past 2 GiB", small, std::numeric_limits<qint32>::max() - 5},
        {"largest count", small, std::numeric_limits<qint32>::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TByteStream s;
        ASSERT_TRUE(s.AppendData(small, 10));
        EXPECT_FALSE(s.AppendData(c.p, c.count));
        EXPECT_EQ(s.GetSize(), 10);
        EXPECT_EQ(s.GetData().size(), 4096);
        EXPECT_EQ(validBytes(s), QByteArray(small, 10));
        // The position did not move either: the next append continues after the 10 bytes.
        ASSERT_TRUE(s.AppendData("!", 1));
        EXPECT_EQ(validBytes(s), QByteArray(small, 10) + "!");
    }
    TByteStream s;
    // A null source is an error only when there is something to copy.
    EXPECT_TRUE(s.AppendData(nullptr, 0));
    EXPECT_EQ(s.GetSize(), 0);
}

TEST(ByteStream, ClearDataReleasesEverything)
{
    TByteStream s;
    const QByteArray b = pattern(5000, 'a');
    ASSERT_TRUE(s.AppendData(b.constData(), 5000));
    EXPECT_TRUE(s.ClearData());
    EXPECT_EQ(s.GetSize(), 0);
    EXPECT_EQ(s.GetData().size(), 0);
    // Lands at the start, so the position was reset along with the size and the storage.
    ASSERT_TRUE(s.AppendData("z", 1));
    EXPECT_EQ(validBytes(s), QByteArray("z"));
}

TEST(ByteStream, CopyFromStreamTakesTheWholeStream)
{
    const QByteArray content = pattern(10000, 'A');
    struct Case
    {
        const char* name;
        std::vector<qint64> script;
        qint32 copied;
    };
    // In the first case the single entry is used up by one read, so all 10000 bytes arrive only if
    // the copy asks for that many at once. In the second the empty reads must be retried: 7 + 993
    // + 5000 + 4000 makes up the 10000.
    const Case cases[] = {
        {"one read", {10000}, 10000},
        {"small pieces with empty reads between", {7, 0, 0, 993, 0, 5000, 4000}, 10000},
        {"gives up after empty reads", {2500}, 2500},
        {"keeps what it got before a read error", {1200, -1, 8800}, 1200},
        {"nothing at all", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDevice device(content, c.script);
        device.seek(300); // the copy starts at the beginning wherever the stream stands
        TByteStream s;
        // Old content that the copy must replace, even when the stream delivers nothing.
        ASSERT_TRUE(s.AppendData("old content", 11));
        EXPECT_EQ(s.CopyFromStream(device), c.copied);
        EXPECT_EQ(s.GetSize(), c.copied);
        EXPECT_EQ(validBytes(s), content.left(c.copied));
        // A stuck stream is abandoned after a bounded number of reads, never waited for.
        EXPECT_LE(device.reads, int(c.script.size()) + 100);
        // The position is 0 after a copy.
        if (c.copied > 0) {
            ASSERT_TRUE(s.AppendData("#", 1));
            EXPECT_EQ(s.GetData().at(0), '#');
        }
    }
}

TEST(ByteStream, CopyFromEmptyOrUnusableStreamGivesEmptyBuffer)
{
    QBuffer empty;
    empty.open(QIODevice::ReadOnly);
    QBuffer closed;
    closed.setData("never opened");
    // Reports 3 GiB but holds nothing: the size alone must be refused, with no allocation.
    ScriptedDevice huge(QByteArray("x"), {1}, qint64(3) << 30);
    // 2147483648, the smallest size that a qint32 count cannot express.
    ScriptedDevice overBy1(QByteArray("x"), {1}, qint64(std::numeric_limits<qint32>::max()) + 1);

    QIODevice* devices[] = {&empty, &closed, &huge, &overBy1};
    for (QIODevice* d : devices) {
        TByteStream s;
        ASSERT_TRUE(s.AppendData("old", 3));
        EXPECT_EQ(s.CopyFromStream(*d), 0);
        EXPECT_EQ(s.GetSize(), 0);
        EXPECT_EQ(s.GetData().size(), 0);
    }
}

TEST(ByteStream, SaveFileCreatesFolderChainAndWritesValidBytesOnly)
{
    TempTree tree;
    TByteStream s;
    // 5000 valid bytes lie in 8192 bytes of storage, so a save of the whole storage would write
    // 3192 bytes too many.
    const QByteArray b = pattern(5000, 'q');
    ASSERT_TRUE(s.AppendData(b.constData(), 5000));
    const QString target = tree.path("a/b/c/file.bin");
    ASSERT_TRUE(s.SaveFile(target));
    EXPECT_EQ(tree.read("a/b/c/file.bin"), b);
}

TEST(ByteStream, SaveFileOfEmptyBufferReplacesWithEmptyFile)
{
    TempTree tree;
    const QString target = tree.write("old.txt", "previous content");
    TByteStream s;
    ASSERT_TRUE(s.SaveFile(target));
    // Checked apart from the content, so that a missing file is not taken for an empty one.
    ASSERT_TRUE(tree.exists("old.txt"));
    EXPECT_EQ(tree.read("old.txt"), QByteArray());
}

TEST(ByteStream, SaveFileReportsUncreatableTargetsAsFalse)
{
    TempTree tree;
    tree.write("plain", "a file where a folder is needed");
    QDir().mkpath(tree.path("folder"));
    const QString targets[] = {
        tree.path("plain/sub/file.bin"), // folder chain cannot be created
        tree.path("folder"),             // target is a folder
        QString(),
    };
    TByteStream s;
    ASSERT_TRUE(s.AppendData("data", 4));
    // These targets fail before there is anything to write, so the answer is false and not an
    // exception. What stood in the way must survive, as the checks after the loop confirm.
    for (const QString& t : targets) {
        SCOPED_TRACE(t.toStdString());
        EXPECT_FALSE(s.SaveFile(t));
    }
    EXPECT_EQ(tree.read("plain"), QByteArray("a file where a folder is needed"));
    EXPECT_TRUE(QFileInfo(tree.path("folder")).isDir());
}

namespace {} // namespace

TEST(ByteStream, SaveFileWriteFailureThrowsAndKeepsOldFile)
{
    TempTree tree;
    const QString target = tree.write("dir/data.bin", "the old file");
    TByteStream s;
    const QByteArray b = pattern(64 * 1024, 'w');
    ASSERT_TRUE(s.AppendData(b.constData(), qint32(b.size())));

    bool thrown = false;
    {
        // The limit lies far below the 64 KiB to be written, so the write itself fails. The inner
        // block ends its scope before the old file is read back.
        FileSizeLimit limit(1024);
        ASSERT_TRUE(limit.ok());
        try {
            s.SaveFile(target);
        } catch (const std::system_error& e) {
            thrown = true;
            EXPECT_EQ(&e.code().category(), &std::generic_category());
            EXPECT_EQ(e.code().value(), EFBIG);
            // The message must name the file that could not be saved.
            EXPECT_NE(std::string(e.what()).find(target.toStdString()), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(tree.read("dir/data.bin"), QByteArray("the old file"));
    // No half-written temporary file is left beside it.
    EXPECT_EQ(QDir(tree.path("dir")).entryList(QDir::Files | QDir::Hidden), QStringList{"data.bin"});
}

TEST(ByteStream, SaveFileOnAFullDiskThrowsAndKeepsOldFile)
{
    SmallTmpfs disk;
    ORVI_SKIP_UNLESS_MOUNTED(disk);
    const QString target = disk.write("dir/data.bin", "the old file");
    // With the disk full, even five bytes find no room.
    ASSERT_TRUE(disk.fill());
    TByteStream s;
    ASSERT_TRUE(s.AppendData("small", 5));
    try {
        s.SaveFile(target);
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        // Compared with the portable condition, which does not depend on the category the error
        // code was made with.
        EXPECT_EQ(e.code(), std::errc::no_space_on_device) << e.what();
    }
    EXPECT_EQ(disk.read("dir/data.bin"), QByteArray("the old file"));
    EXPECT_EQ(disk.files("dir"), QStringList{"data.bin"});
}
