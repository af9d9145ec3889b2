/*
 * Exercises atomic replacement, bounded reading and removal of files against a real file system,
 * checking the reported error and also what is left in the folder. Failures come from a full
 * tmpfs, from impossible paths and from a replaced fsync, which fails on demand for one kind of
 * descriptor below one folder. The tests arm that fsync through globals and disarm it right after
 * the call under test. Links get their own cases: followed by default, refused below a given
 * folder.
 */
#include "platform/AtomicFile.h"

#include "fixtures/QtPrinting.h"
#include "fixtures/SmallTmpfs.h"
#include "fixtures/TempTree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// While set, fsync fails with EIO for a descriptor of this kind (S_IFREG or S_IFDIR) below
// g_failSyncBelow: a disk that reports a lost write only at the sync.
std::atomic<mode_t> g_failSyncKind{0};
// Compared as a plain byte prefix with the path the kernel reports, so it must be an absolute path
// with links resolved. It is not atomic, so set it before g_failSyncKind arms the failure.
QByteArray g_failSyncBelow;
// Shows that a sync was really attempted. Without it, a writer that never syncs the folder would
// pass the folder row below.
std::atomic<int> g_failedSyncs{0};

// Decides by two filters: the descriptor's file type from fstat, then its path from the
// /proc/self/fd link. With the kind at 0, the disarmed state, it returns before looking at the
// path, so other tests get the real fsync.
bool SyncFails(int fd)
{
    const mode_t kind = g_failSyncKind.load();
    struct stat info = {};
    if (kind == 0 || ::fstat(fd, &info) != 0 || (info.st_mode & S_IFMT) != kind)
        return false;
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof(target) - 1);
    // readlink does not terminate its result, so the array is built from the returned length. A
    // failed readlink gives -1 and counts as no match.
    return n > 0 && QByteArray(target, n).startsWith(g_failSyncBelow);
}

} // namespace

// Stands in for the C library's fsync in this test program.
extern "C" int fsync(int fd)
{
    using Real = int (*)(int);
    // RTLD_NEXT finds the definition after this one in the search order, the C library's. Calling
    // fsync by name here would recurse into this function. The static keeps the lookup to the
    // first call.
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
    if (SyncFails(fd)) {
        ++g_failedSyncs;
        // A failed fsync reports -1 with the reason in errno, and the test later expects this very
        // code back as std::errc::io_error.
        errno = EIO;
        return -1;
    }
    return real(fd);
}

namespace {

// Uses lstat, so for a link it gives the link's own bits. The 07777 mask keeps the set-id and
// sticky bits along with the permissions. A missing path gives 0, which none of the cases expects.
mode_t ModeOf(const QString& path)
{
    struct stat info = {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Hidden files are included so that a leftover dot-named temporary file shows up. Subfolders are
// not listed, and sorting by name lets the tests compare whole lists.
QStringList Entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

TEST(WriteFileAtomically, FullDiskKeepsTheOldContentAndLeavesNoTemporaryFile)
{
    SmallTmpfs disk;
    ORVI_SKIP_UNLESS_MOUNTED(disk);
    const QByteArray old = "the old content";
    // The old file has to be written before the disk is filled, since afterwards there is no room
    // for it.
    ASSERT_FALSE(disk.write("cfg.xml", old).isEmpty());
    ASSERT_TRUE(disk.fill());

    // Small contents fit a library's write buffer: only a checked flush sees the failure.
    for (const qsizetype size : {qsizetype(1), qsizetype(100), qsizetype(15000), qsizetype(200000)}) {
        const FileWriteResult result = WriteFileAtomically(disk.path("cfg.xml"), QByteArray(size, 'n'));
        EXPECT_EQ(result.error, std::errc::no_space_on_device) << size;
        // notCreated stays false here: the failure comes while content is being written, not while
        // the new file is being created.
        EXPECT_FALSE(result.notCreated) << size;
        EXPECT_EQ(disk.read("cfg.xml"), old) << size;
        // Comparing the whole listing catches a temporary file under any name.
        EXPECT_EQ(disk.files(), (QStringList{".filler", "cfg.xml"})) << size;
    }
    // A new file fails the same way and leaves nothing behind.
    EXPECT_EQ(WriteFileAtomically(disk.path("new.xml"), "abc").error, std::errc::no_space_on_device);
    EXPECT_EQ(disk.files(), (QStringList{".filler", "cfg.xml"}));
}

TEST(WriteFileAtomically, AFailedSyncOfTheNewFileFailsTheWriteAndKeepsTheOldContent)
{
    TempTree tree;
    const QByteArray old = "the old catalogue";
    const QString path = tree.write("data/starter_config.xml", old);
    // The path is encoded to bytes as for a system call, because SyncFails compares it with the
    // raw target of the /proc link.
    g_failSyncBelow = QFile::encodeName(tree.path("data"));
    const struct
    {
        const char* what;
        mode_t kind;
        bool fails;
    } rows[] = {
        {"the new file", S_IFREG, true},
        // After the rename the new content is in place: a failed folder sync only weakens it.
        {"the folder", S_IFDIR, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Restores the old content for each row, so the outcome of one row cannot decide the next.
        // Failures are disarmed at this point and cannot hit this preparing write.
        ASSERT_TRUE(TempTree::writeFile(path, old));
        g_failedSyncs = 0;
        g_failSyncKind = row.kind;
        const FileWriteResult result = WriteFileAtomically(path, "the new catalogue");
        // Disarmed before the first assertion, because a failing ASSERT leaves the test at once
        // and would otherwise keep fsync broken for later tests.
        g_failSyncKind = 0;
        // Exactly one failed sync of this kind: the writer did ask for it and did not retry.
        ASSERT_EQ(g_failedSyncs, 1);
        if (row.fails) {
            EXPECT_EQ(result.error, std::errc::io_error);
            EXPECT_FALSE(result.notCreated);
            EXPECT_EQ(tree.read("data/starter_config.xml"), old);
        } else {
            EXPECT_TRUE(result.ok()) << result.error.message();
            EXPECT_EQ(tree.read("data/starter_config.xml"), "the new catalogue");
        }
        EXPECT_EQ(Entries(tree.path("data")), QStringList{"starter_config.xml"});
    }
}

TEST(WriteFileAtomically, ReplacesTheFileWithTheRightPermissions)
{
    TempTree tree;
    // A known mask makes the default predictable: 0666 without 022 is 0644. The mask belongs to
    // the whole process, so the previous one is kept and put back after the loop.
    const mode_t mask = ::umask(022);
    struct Case
    {
        const char* name;
        std::optional<mode_t> existing; // none: no file before
        std::optional<mode_t> asked;
        // Bits asked for win over those of the existing file, which win over the default. With
        // 0600 on disk and 0755 asked, the result is 0755; with 0600 and nothing asked, it stays
        // 0600.
        mode_t expected;
    } const cases[] = {
        {"new file", std::nullopt, std::nullopt, 0644},
        {"existing bits kept", 0640, std::nullopt, 0640},
        {"private file stays private", 0600, std::nullopt, 0600},
        {"bits asked for", 0600, 0755, 0755},
        {"bits asked for a new file", std::nullopt, 0700, 0700},
    };
    for (const Case& c : cases) {
        const QString path = tree.path(QStringLiteral("f-%1").arg(c.name));
        if (c.existing) {
            tree.write(QFileInfo(path).fileName(), "old");
            // The bits are set explicitly after writing, because chmod, unlike file creation, is
            // not subject to the umask.
            ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), *c.existing), 0);
        }
        FileWriteOptions options;
        options.permissions = c.asked;
        ASSERT_TRUE(WriteFileAtomically(path, "new", options).ok()) << c.name;
        EXPECT_EQ(tree.read(QFileInfo(path).fileName()), "new") << c.name;
        EXPECT_EQ(ModeOf(path), c.expected) << c.name;
    }
    ::umask(mask);
    // Looks for names with a dot directly before the target's name. The finished files begin with
    // "f-" and do not match, so an empty list means no such temporary file is left.
    EXPECT_EQ(Entries(tree.path()).filter(QStringLiteral(".f-")), QStringList());
}

// These paths are refused before any new file is made, so notCreated is true and the folder stays
// empty. The last row has 128 Cyrillic letters, which are 256 bytes in UTF-8, one over the limit,
// though far fewer than 255 characters.
TEST(WriteFileAtomically, FailuresBeforeTheFileExists)
{
    TempTree tree;
    QDir().mkpath(tree.path("folder"));
    struct Case
    {
        QString path;
        std::errc error;
    } const cases[] = {
        {tree.path("no/such/folder/f"), std::errc::no_such_file_or_directory},
        {tree.path("folder"), std::errc::is_a_directory},
        {tree.path("folder/") + QString(256, u'x'), std::errc::filename_too_long},
        // 255 bytes is the limit, and two-byte letters count twice.
        {tree.path("folder/") + QString(128, u'я'), std::errc::filename_too_long},
    };
    for (const Case& c : cases) {
        const FileWriteResult result = WriteFileAtomically(c.path, "x");
        EXPECT_EQ(result.error, c.error) << c.path.toStdString();
        EXPECT_TRUE(result.notCreated) << c.path.toStdString();
    }
    EXPECT_EQ(Entries(tree.path("folder")), QStringList());

    // Asked for, missing folders are made; the longest name still fits.
    FileWriteOptions options;
    options.createFolders = true;
    // At 255 bytes the name leaves no room for additions, so a temporary name made by adding a
    // suffix to it would be too long.
    const QString longest = tree.path("made/here/") + QString(255, u'z');
    ASSERT_TRUE(WriteFileAtomically(longest, "x", options).ok());
    EXPECT_EQ(Entries(tree.path("made/here")), QStringList{QString(255, u'z')});
}

TEST(WriteFileAtomically, LinksAreFollowedUnlessRefused)
{
    TempTree tree;
    const QString target = tree.write("outside/target", "target");
    ASSERT_TRUE(QDir().mkpath(tree.path("area")));
    ASSERT_TRUE(QFile::link(target, tree.path("area/link")));
    ASSERT_TRUE(QFile::link(tree.path("outside"), tree.path("area/linked-folder")));

    // Followed by default: the link's target gets the content, the link stays.
    ASSERT_TRUE(WriteFileAtomically(tree.path("area/link"), "through the link").ok());
    EXPECT_EQ(tree.read("outside/target"), "through the link");
    EXPECT_TRUE(QFileInfo(tree.path("area/link")).isSymLink());

    struct Case
    {
        const char* name;
        QString path;
        bool createFolders;
    } const cases[] = {
        {"link as the file", tree.path("area/link"), false},
        {"link as a folder", tree.path("area/linked-folder/target"), false},
        {"link as a folder to create in", tree.path("area/linked-folder/new/file"), true},
        {"outside the area", tree.path("outside/target"), false},
        {"back out of the area", tree.path("area/../outside/target"), false},
    };
    for (const Case& c : cases) {
        FileWriteOptions options;
        // With this set, a link at any position below the area is refused, whether it is the file
        // itself or a folder on the way. So is a path that ends outside the area, even when it
        // contains no link, as with "..".
        options.noLinksBelow = tree.path("area");
        options.createFolders = c.createFolders;
        EXPECT_FALSE(WriteFileAtomically(c.path, "refused", options).ok()) << c.name;
    }
    // Refusal must come before any effect: the target still holds the text from the first write,
    // and nothing was added beside it.
    EXPECT_EQ(tree.read("outside/target"), "through the link");
    EXPECT_EQ(Entries(tree.path("outside")), QStringList{"target"});
    // The row that may create folders would have made this one through the linked folder if links
    // were checked only after creating.
    EXPECT_FALSE(QFileInfo::exists(tree.path("outside/new")));
    EXPECT_TRUE(QFileInfo(tree.path("area/link")).isSymLink());

    // The area itself may be reached through a link.
    ASSERT_TRUE(QFile::link(tree.path("area"), tree.path("area-link")));
    FileWriteOptions options;
    // The restriction covers the components after this folder. The link in the folder's own path
    // is followed, so the file arrives in the real area.
    options.noLinksBelow = tree.path("area-link");
    options.createFolders = true;
    ASSERT_TRUE(WriteFileAtomically(tree.path("area-link/sub/file"), "inside", options).ok());
    EXPECT_EQ(tree.read("area/sub/file"), "inside");
}

TEST(ReadRegularFile, ReadsOnlyRegularFilesWithinTheLimit)
{
    TempTree tree;
    tree.write("area/file", "content");
    tree.write("outside/secret", "secret");
    QDir().mkpath(tree.path("area/folder"));
    // Nothing opens this pipe for writing, so an ordinary blocking open for reading would hang the
    // test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(tree.path("area/fifo")).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(tree.path("outside/secret"), tree.path("area/link")));
    struct Case
    {
        QString path;
        // The limit is inclusive: "content" has 7 bytes, so 7 reads it and 6 gives file_too_large.
        qint64 limit;
        QString noLinksBelow;
        // No value means the read succeeds, which matches what kind() gives for a successful
        // result.
        std::optional<std::errc> error;
        QByteArray content;
    } const cases[] = {
        {tree.path("area/file"), 7, {}, {}, "content"},
        {tree.path("area/file"), 6, {}, std::errc::file_too_large, {}},
        {tree.path("area/missing"), 10, {}, std::errc::no_such_file_or_directory, {}},
        {tree.path("area/folder"), 10, {}, std::errc::invalid_argument, {}},
        // Neither blocks nor runs forever.
        {tree.path("area/fifo"), 10, {}, std::errc::invalid_argument, {}},
        {QStringLiteral("/dev/zero"), 10, {}, std::errc::invalid_argument, {}},
        {tree.path("area/link"), 10, {}, {}, "secret"},
        {tree.path("area/link"), 10, tree.path("area"), std::errc::too_many_symbolic_link_levels, {}},
    };
    for (const Case& c : cases) {
        const TSystemResult<QByteArray> read = ReadRegularFile(c.path, c.limit, c.noLinksBelow);
        EXPECT_EQ(read.kind(), c.error) << c.path.toStdString();
        // The fallback differs from each expected content, so a failed read cannot pass for a
        // successful one.
        EXPECT_EQ(read.valueOr("none"), c.error ? QByteArray("none") : c.content) << c.path.toStdString();
        if (!read.ok()) {
            // The system's text, and which file.
            EXPECT_EQ(read.error().message, QString::fromLocal8Bit(std::strerror(int(*c.error))));
            EXPECT_EQ(read.error().details, c.path);
        }
    }
}

TEST(RemoveFileEntry, RemovesTheLinkNeverItsTarget)
{
    TempTree tree;
    const QString target = tree.write("outside/target", "keep");
    tree.write("outside/ours", "keep too");
    QDir().mkpath(tree.path("area"));
    ASSERT_TRUE(QFile::link(target, tree.path("area/link")));
    ASSERT_TRUE(QFile::link(tree.path("outside"), tree.path("area/linked-folder")));

    // The entry "ours" is a real file, but the folder leading to it is a link below the area, so
    // removal is refused. In the next call the link is the last component, and removing it touches
    // only the link.
    EXPECT_EQ(RemoveFileEntry(tree.path("area/linked-folder/ours"), tree.path("area")).kind(),
              std::errc::too_many_symbolic_link_levels);
    EXPECT_TRUE(RemoveFileEntry(tree.path("area/link"), tree.path("area")).ok());
    // The second removal finds nothing, which proves that the first one took the entry away.
    EXPECT_EQ(RemoveFileEntry(tree.path("area/link")).kind(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(Entries(tree.path("outside")), (QStringList{"ours", "target"}));
    EXPECT_FALSE(QFileInfo(tree.path("area/link")).isSymLink());
}

} // namespace
