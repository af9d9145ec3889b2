// Copies of installed files into staging, and files mapped to apply patches.
#include "platform/FileSystem.h"
#include "platform/MappedFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An empty array is written too: 0 bytes written equals its size, so the call succeeds and leaves
// an empty file.
bool Write(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// The marker text keeps a file that cannot be opened from comparing equal to an empty one.
QByteArray Read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

} // namespace

TEST(FileCopyTest, ARegularFileIsCopiedWholeAndAnythingElseIsRefusedWithoutATarget)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString source = dir.filePath("source");
    // The 17 odd bytes leave a short last block for a copy that works in pages or larger chunks.
    QByteArray bytes(3 * 1024 * 1024 + 17, '\0');
    // Multiplying by 7 alone would repeat every 256 bytes and make all pages alike. The term i /
    // 4096 shifts each 4096-byte page by one: offset 0 holds 0, offset 4096 holds 1. A page copied
    // to its neighbour's place therefore shows.
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7 + i / 4096);
    ASSERT_TRUE(Write(source, bytes));
    ASSERT_TRUE(Write(dir.filePath("old"), "a longer file that the copy replaces entirely, not in part"));

    struct Case
    {
        const char* name;
        QString from;
        QString to;
        // None when copied.
        std::optional<std::errc> error;
    };
    ASSERT_TRUE(QFile::link(source, dir.filePath("link")));
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder"));
    // The link's target is never created by the test, so a copy that followed the link would bring
    // "nowhere" into being, which the last check looks for.
    ASSERT_TRUE(QFile::link(dir.filePath("nowhere"), dir.filePath("dangling")));
    const QList<Case> cases{
        {"a new target", source, dir.filePath("copy"), {}},
        {"over a longer file", source, dir.filePath("old"), {}},
        {"an empty file", dir.filePath("empty"), dir.filePath("copy-empty"), {}},
        {"from a symbolic link", dir.filePath("link"), dir.filePath("via-link"),
         std::errc::too_many_symbolic_link_levels},
        {"from a folder", dir.filePath("folder"), dir.filePath("from-folder"), std::errc::invalid_argument},
        {"from nothing", dir.filePath("missing"), dir.filePath("from-missing"),
         std::errc::no_such_file_or_directory},
        {"onto a symbolic link", source, dir.filePath("dangling"), std::errc::too_many_symbolic_link_levels},
    };
    // The cases hold only paths, so this source may be made after the list, but it must exist
    // before the loop runs.
    ASSERT_TRUE(Write(dir.filePath("empty"), {}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TSystemResult<TFileCopy> result = CopyFileContents(c.from, c.to);
        // An empty kind() stands for success and matches the empty error of the cases that copy.
        // The assertion ends the test on a mismatch, before the branches below rely on the
        // outcome.
        ASSERT_EQ(result.kind(), c.error);
        if (result.ok()) {
            EXPECT_EQ(Read(c.to), Read(c.from));
        } else {
            EXPECT_FALSE(result.error().message.isEmpty());
            // The refused link case already has something at its target, the link itself. Links
            // are therefore left out, and only a regular file counts as a leftover of the copy.
            EXPECT_FALSE(QFileInfo(c.to).isFile() && !QFileInfo(c.to).isSymLink())
                << "a refused copy leaves nothing";
        }
    }
    EXPECT_FALSE(QFile::exists(dir.filePath("nowhere"))) << "nothing was written through the link";
}

// The contents are checked twice: through the mapping after its pages were released, then through
// ordinary reads once the mapping object is gone. The second half opens the same file for reading
// and tries links.
TEST(FileCopyTest, AMappedFileKeepsWhatWasWrittenWhenItsPagesAreLetGo)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("out");
    // Three bytes past 5 MiB leave the last page only partly filled, so the size must be kept
    // exactly and not rounded up to whole pages.
    constexpr qint64 Size = 5 * 1024 * 1024 + 3;
    {
        // The enclosing block destroys the writer before the file is read back by its path.
        TMappedFile out;
        ASSERT_TRUE(out.create(path, Size).ok());
        ASSERT_NE(out.writableData(), nullptr);
        // Made writable ahead, within the file and across its end: only a saving either way.
        out.prepareWrite(4096, Size / 2);
        // The range starts 10 bytes before the end and asks for 1 MiB, so nearly all of it lies
        // outside the file. The call must put up with that.
        out.prepareWrite(Size - 10, 1 << 20);
        // 251 does not divide the page size, so neighbouring pages start with different values:
        // offset 4096 holds 4096 % 251 = 80, where offset 0 holds 0.
        for (qint64 i = 0; i < Size; ++i)
            out.writableData()[i] = uchar(i % 251);
        out.releasePages();
        // Touched again, the pages come back with what was written into them.
        for (qint64 i = 0; i < Size; i += 4093)
            ASSERT_EQ(out.data()[i], uchar(i % 251)) << i;
    }
    const QByteArray written = Read(path);
    ASSERT_EQ(written.size(), Size);
    // A step of 4093 is just under 4096, so no full page of that size is skipped, while the
    // position inside the page moves by three bytes each time.
    for (qint64 i = 0; i < Size; i += 4093)
        ASSERT_EQ(uchar(written[i]), uchar(i % 251)) << i;

    TMappedFile in;
    ASSERT_TRUE(in.openRead(path).ok());
    EXPECT_EQ(in.size(), Size);
    // A mapping opened for reading offers no writable pointer, so callers must test for null
    // before they write.
    EXPECT_EQ(in.writableData(), nullptr);
    ASSERT_TRUE(QFile::link(path, dir.filePath("link")));
    EXPECT_EQ(TMappedFile().openRead(dir.filePath("link")).kind(), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(TMappedFile().create(dir.filePath("link"), 10).kind(), std::errc::too_many_symbolic_link_levels)
        << "never written through a link";
    // The refused create() asked for 10 bytes. The full size shows that it did not cut the link's
    // target on the way.
    EXPECT_EQ(Read(path).size(), Size);
}

// Another process may shorten a mapped file: touching a page past its new end faults. Guarded
// work ends there and says which range faulted; a fault anywhere else still ends the process.
TEST(FileCopyTest, AFaultOnAShortenedMappingEndsOnlyTheGuardedWork)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const qint64 page = ::sysconf(_SC_PAGESIZE);
    const QString path = dir.filePath("base");
    ASSERT_TRUE(Write(path, QByteArray(4 * page, 'b')));
    ASSERT_TRUE(Write(dir.filePath("other"), QByteArray(page, 'o')));
    TMappedFile mapped;
    TMappedFile other;
    ASSERT_TRUE(mapped.openRead(path).ok());
    ASSERT_TRUE(other.openRead(dir.filePath("other")).ok());
    // The mapping still spans four pages but the file now has one, so page 0 stays readable and
    // touching pages 1 to 3 raises a fault.
    ASSERT_EQ(::truncate(QFile::encodeName(path).constData(), page), 0);

    // Without volatile the compiler could drop the reads whose values are not used, and then
    // nothing would fault.
    volatile uchar seen = 0;
    // Byte page - 1 is the last one still backed by the file, so the work completes, and -1 says
    // that no range faulted.
    EXPECT_EQ(RunMappedGuarded({mapped.range()}, [&] { seen = mapped.data()[page - 1]; }), -1);
    EXPECT_EQ(seen, 'b');
    bool finished = false;
    // The result is the position in the list of ranges: other is 0 and mapped is 1, so the fault
    // in mapped gives 1.
    EXPECT_EQ(RunMappedGuarded({other.range(), mapped.range()},
                               [&] {
                                   seen = mapped.data()[2 * page];
                                   finished = true;
                               }),
              1);
    // The guarded work is left at the faulting read, so its later statements do not run. Callers
    // cannot count on clean-up placed at the end of the work.
    EXPECT_FALSE(finished);
    // Once more: the first fault left nothing blocked behind.
    EXPECT_EQ(RunMappedGuarded({mapped.range()}, [&] { seen = mapped.data()[3 * page]; }), 0);
    // Only the range of other is guarded here, so a fault in mapped is not caught. The death test
    // runs the statement in a child process and this one goes on.
    EXPECT_DEATH(RunMappedGuarded({other.range()}, [&] { seen = mapped.data()[2 * page]; }), "");
    EXPECT_DEATH(seen = mapped.data()[2 * page], "");
}

// Package files lose their write bits so that nothing writes into a file another version shares.
TEST(FileCopyTest, MakeReadOnlyTakesTheWriteBitsOfARegularFileOnly)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // lstat() reports a link's own mode and not its target's. A failed call gives 0, which matches
    // none of the modes expected below.
    const auto modeOf = [](const QString& path) {
        struct stat st = {};
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : mode_t(0);
    };
    const QString file = dir.filePath("file");
    ASSERT_TRUE(Write(file, "content"));
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0764), 0);
    ASSERT_TRUE(QFile::link(file, dir.filePath("link")));
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder"));
    const struct
    {
        const char* name;
        QString path;
        std::optional<std::errc> error;
    } cases[] = {
        {"a regular file", file, {}},
        {"a symbolic link", dir.filePath("link"), std::errc::too_many_symbolic_link_levels},
        {"a folder", dir.filePath("folder"), std::errc::invalid_argument},
        {"nothing", dir.filePath("missing"), std::errc::no_such_file_or_directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MakeReadOnly(c.path).kind(), c.error);
    }
    // 0764 without the write bits 0222 is 0544: 7 becomes 5, 6 becomes 4 and 4 stays.
    EXPECT_EQ(modeOf(file), mode_t(0544)) << "read and execute bits stay";
    EXPECT_EQ(Read(file), "content");
    // A file already read-only, or already executable, is left alone: its change time, which a
    // stamp holds, stays.
    const auto ctimeOf = [](const QString& path) {
        struct stat st = {};
        EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        return qint64(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    };
    const qint64 readOnly = ctimeOf(file);
    ::usleep(20000);
    // The pause before this call lets the file system's clock move on, so a needless mode change
    // would show as a new change time.
    ASSERT_TRUE(MakeReadOnly(file).ok());
    EXPECT_EQ(ctimeOf(file), readOnly);
    ASSERT_TRUE(MakeExecutable(file));
    // All three execute bits are added to 0544, which gives 0555. The write bits stay off.
    EXPECT_EQ(modeOf(file), mode_t(0555));
    const qint64 executable = ctimeOf(file);
    // A real mode change does move the change time, so the equal times in the other checks are not
    // owed to a coarse clock.
    EXPECT_NE(executable, readOnly);
    ::usleep(20000);
    ASSERT_TRUE(MakeExecutable(file));
    EXPECT_EQ(ctimeOf(file), executable);
}

TEST(FileCopyTest, NameCountCountsHardLinksNotSymbolicOnes)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath("file");
    ASSERT_TRUE(Write(file, "content"));
    EXPECT_EQ(*NameCount(file), 1u);
    ASSERT_TRUE(HardLink(file, dir.filePath("second")).ok());
    ASSERT_TRUE(QFile::link(file, dir.filePath("symbolic")));
    // Either hard link reports the same count, since both name one file, and the symbolic link
    // adds nothing to it.
    EXPECT_EQ(*NameCount(file), 2u);
    EXPECT_EQ(*NameCount(dir.filePath("second")), 2u);
    EXPECT_EQ(*NameCount(dir.filePath("symbolic")), 1u) << "the link itself, not its target";
    EXPECT_EQ(NameCount(dir.filePath("missing")).kind(), std::errc::no_such_file_or_directory);
}

// The syncs of several files run side by side; a failure names the first file in the list that
// did not sync, whichever sync ended first.
TEST(FileCopyTest, SyncFilesSyncsEveryFileAndNamesTheFirstThatFailed)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QStringList present;
    for (int i = 0; i < 20; ++i) {
        present << dir.filePath(QStringLiteral("f%1").arg(i));
        ASSERT_TRUE(Write(present.back(), QByteArray(1000 + i, char(i))));
    }
    // The preset text shows that a successful call, with files or with an empty list, leaves the
    // output argument alone.
    QString failed = QStringLiteral("untouched");
    EXPECT_TRUE(SyncFiles(present, failed).ok());
    EXPECT_TRUE(SyncFiles({}, failed).ok());
    EXPECT_EQ(failed, "untouched");

    // After the first insertion, position 17 falls between f15 and f16. All three gaps fail with
    // the same error, so only the reported name tells which one was chosen.
    QStringList withGaps = present;
    withGaps.insert(13, dir.filePath("gone-first"));
    withGaps.insert(17, dir.filePath("gone-later"));
    withGaps << dir.filePath("gone-last");
    const TSystemResult<void> synced = SyncFiles(withGaps, failed);
    EXPECT_EQ(synced.kind(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(failed, dir.filePath("gone-first"));
}
