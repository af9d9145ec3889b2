/*
 * Writes, reads and removes files through descriptors of their folders, so that the entry worked
 * on stays in the folder that was checked. Paths are split into folder and entry name, the folder
 * is opened part by part when links are forbidden below some point, and the system calls then take
 * the name relative to that descriptor. A write goes through a temporary file that is synced,
 * closed and renamed, in that order. A read checks the opened descriptor rather than the path.
 * System errors are kept as errno values until they are returned to the caller.
 */
#include "platform/AtomicFile.h"

#include "platform/UniqueFd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::error_code Errno(int code)
{
    return {code, std::generic_category()};
}

std::error_code LastError()
{
    // A zero errno becomes EIO, because an error_code of value 0 would read as success.
    return Errno(errno != 0 ? errno : EIO);
}

// Symbolic links followed to the final file, as a save through a link is meant for its target.
QString FollowLinks(const QString& path)
{
    QFileInfo info(path);
    // The bound ends a circular chain. The link that is then left over is refused with ELOOP in
    // WriteFileAtomically.
    for (int hops = 0; hops < 40 && info.isSymLink(); ++hops)
        info.setFile(info.symLinkTarget());
    return info.filePath();
}

// Opens `folder` for the *at calls. With `noLinksBelow` the folder must lie at or below it,
// and every part after it is opened without following a link.
std::error_code OpenFolder(const QString& folder, const QString& noLinksBelow, bool create, UniqueFd& out)
{
    // Without links ".." can be resolved by the text alone; with them only the kernel knows.
    QString start = folder;
    QStringList parts;
    if (!noLinksBelow.isEmpty()) {
        const QString clean = QDir::cleanPath(folder);
        start = QDir::cleanPath(noLinksBelow);
        const QString prefix = start.endsWith(u'/') ? start : start + u'/';
        // The slash in the prefix keeps siblings out: below "/srv/data", the folder "/srv/data2"
        // is refused, while "/srv/data/a/b" leaves the parts "a" and "b" to open.
        if (clean != start && !clean.startsWith(prefix))
            return Errno(EXDEV);
        parts = clean.mid(prefix.size()).split(u'/', Qt::SkipEmptyParts);
    }
    // Only the starting folder is made by path, where links are allowed. The parts below it are
    // made one at a time in the loop.
    if (create && !QFileInfo(start).isDir())
        QDir().mkpath(start); // a failure shows when the folder is opened
    errno = 0;
    out.reset(::open(QFile::encodeName(start).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!out.isValid())
        return LastError();
    for (const QString& part : std::as_const(parts)) {
        const QByteArray name = QFile::encodeName(part);
        constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        // Opening relative to the descriptor held so far means that renaming a parent meanwhile
        // cannot redirect the walk.
        int fd = ::openat(out.get(), name.constData(), flags);
        if (fd < 0 && errno == ENOENT && create) {
            // EEXIST is accepted because another process may have made the entry since the first
            // openat. The second openat uses the same flags, so a link put there is still refused.
            if (::mkdirat(out.get(), name.constData(), 0777) != 0 && errno != EEXIST)
                return LastError();
            fd = ::openat(out.get(), name.constData(), flags);
        }
        if (fd < 0) {
            // A link refused here reads "not a directory"; say what it is.
            struct stat entry = {};
            if (errno == ENOTDIR &&
                ::fstatat(out.get(), name.constData(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(entry.st_mode))
                return Errno(ELOOP);
            return LastError();
        }
        out.reset(fd);
    }
    return {};
}

// The folder and the name of the entry `path` within it.
std::error_code OpenParent(const QString& path, const QString& noLinksBelow, bool create, UniqueFd& folder,
                           QByteArray& name)
{
    const QFileInfo info(path);
    name = QFile::encodeName(info.fileName());
    // A path that ends in a slash has an empty file name, so it is treated as a folder, like "."
    // and "..".
    if (name.isEmpty() || name == "." || name == "..")
        return Errno(EISDIR);
    if (name.size() > NAME_MAX)
        return Errno(ENAMETOOLONG);
    return OpenFolder(info.path(), noLinksBelow, create, folder);
}

QByteArray RandomSuffix()
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray suffix(6, Qt::Uninitialized);
    // The subtraction leaves out the terminating zero, so the index runs from 0 to 35.
    for (char& c : suffix)
        c = kLetters[QRandomGenerator::global()->bounded(int(sizeof(kLetters) - 1))];
    return suffix;
}

} // namespace

TSystemResult<void> WriteAll(int fd, QByteArrayView bytes)
{
    const char* data = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        // A write may take only part of the bytes, so the pointer and the remaining count advance
        // by what was taken.
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        // A write that takes nothing is an error here, as trying again could loop forever.
        if (written <= 0)
            return SystemFailure(written == 0 || errno == 0 ? EIO : errno);
        data += written;
        left -= written;
    }
    return {};
}

FileWriteResult WriteFileAtomically(const QString& path, QByteArrayView bytes,
                                    const FileWriteOptions& options)
{
    // With a link limit the path stays unresolved, so that a link in it is met and refused instead
    // of being followed beforehand.
    const QString target = options.noLinksBelow.isEmpty() ? FollowLinks(path) : path;
    UniqueFd folder;
    QByteArray name;
    if (const std::error_code error =
            OpenParent(target, options.noLinksBelow, options.createFolders, folder, name))
        return {error, true};

    struct stat existing = {};
    const bool exists = ::fstatat(folder.get(), name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT)
        return {LastError(), true};
    if (exists) {
        // Links were followed above unless refused; one left here is refused or a loop.
        if (S_ISLNK(existing.st_mode))
            return {Errno(ELOOP), true};
        if (S_ISDIR(existing.st_mode))
            return {Errno(EISDIR), true};
        // A rename needs write permission on the folder only, so without this check a read-only
        // file would be replaced.
        if (::faccessat(folder.get(), name.constData(), W_OK, AT_EACCESS) != 0)
            return {LastError(), true};
    }

    // Until its bits are set the temporary file is private when the final bits are known.
    const bool setBits = options.permissions.has_value() || exists;
    // Without given permissions and without an existing file this is 0, but then setBits is false
    // and the value is not used.
    const mode_t bits = options.permissions ? *options.permissions : existing.st_mode & 07777;
    UniqueFd file;
    QByteArray temporary;
    // Only a name clash leads to another attempt; any other error returns at once.
    for (int attempt = 0; attempt < 100 && !file.isValid(); ++attempt) {
        // Two dots and six random letters add 8 bytes, so even the longest name still fits: with a
        // NAME_MAX of 255, 1 + 247 + 1 + 6 = 255.
        temporary = '.' + name.left(NAME_MAX - 8) + '.' + RandomSuffix();
        file.reset(::openat(folder.get(), temporary.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, setBits ? 0600 : 0666));
        if (!file.isValid() && errno != EEXIST)
            return {LastError(), true};
    }
    if (!file.isValid())
        return {Errno(EEXIST), true};

    // The code is passed by value, so errno is captured before closing and unlinking can change
    // it.
    const auto fail = [&](int code) {
        file.reset();
        ::unlinkat(folder.get(), temporary.constData(), 0);
        return FileWriteResult{Errno(code != 0 ? code : EIO), false};
    };
    // The umask does not apply to fchmod, so the bits come out exactly as asked. The descriptor is
    // already open for writing, so even read-only bits do not stop the writes below.
    if (setBits && ::fchmod(file.get(), bits) != 0)
        return fail(errno);
    if (const TSystemResult<void> written = WriteAll(file.get(), bytes); !written)
        return fail(int(written.error().kind));
    // The content must reach the disk before the rename, or a power cut could leave the name
    // pointing at an incomplete file.
    if (::fsync(file.get()) != 0)
        return fail(errno);
    // Some file systems report a failed write only at close, so its result counts. The descriptor
    // is released first so that it is not closed twice.
    if (::close(file.release()) != 0)
        return fail(errno);
    if (::renameat(folder.get(), temporary.constData(), folder.get(), name.constData()) != 0)
        return fail(errno);
    // The new content is in place now; a failed folder sync only weakens it against a power cut.
    ::fsync(folder.get());
    return {};
}

namespace {

TSystemError Failed(const std::error_code& error, const QString& path)
{
    return SystemFailure(error.value(), path);
}

std::error_code ReadOpened(int fd, qint64 limit, QByteArray& content)
{
    struct stat info = {};
    if (::fstat(fd, &info) != 0)
        return LastError();
    // The type is checked on the open descriptor, so the file that was checked is the one that is
    // read.
    if (!S_ISREG(info.st_mode))
        return Errno(EINVAL);
    if (info.st_size > limit)
        return Errno(EFBIG);

    // Read to the end rather than trust the size: the file may change meanwhile.
    QByteArray bytes(qsizetype(info.st_size) + 1, Qt::Uninitialized);
    // The buffer has one byte more than the reported size, so a file that did not grow reaches its
    // end without a resize.
    qsizetype used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (used > limit)
                return Errno(EFBIG);
            // One byte beyond the limit is enough to prove the file too large. With a limit of 100
            // and a reported size of 10, the buffer grows 11, 23, 47, 95, 101.
            bytes.resize(qMin<qint64>(limit + 1, used * 2 + 1));
        }
        const ssize_t got = ::read(fd, bytes.data() + used, size_t(bytes.size() - used));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return LastError();
        if (got == 0)
            break;
        used += got;
    }
    if (used > limit)
        return Errno(EFBIG);
    bytes.truncate(used);
    content = bytes;
    return {};
}

} // namespace

TSystemResult<QByteArray> ReadRegularFile(const QString& path, qint64 limit, const QString& noLinksBelow)
{
    UniqueFd file;
    if (noLinksBelow.isEmpty()) {
        file.reset(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    } else {
        UniqueFd folder;
        QByteArray name;
        // Folders are not created here, as a read should leave no trace; a missing one is reported
        // as ENOENT.
        if (const std::error_code error = OpenParent(path, noLinksBelow, false, folder, name))
            return Failed(error, path);
        file.reset(::openat(folder.get(), name.constData(),
                            O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!file.isValid())
        return Failed(LastError(), path);
    QByteArray content;
    if (const std::error_code error = ReadOpened(file.get(), limit, content))
        return Failed(error, path);
    return content;
}

TSystemResult<void> RemoveFileEntry(const QString& path, const QString& noLinksBelow)
{
    UniqueFd folder;
    QByteArray name;
    if (const std::error_code error = OpenParent(path, noLinksBelow, false, folder, name))
        return Failed(error, path);
    // Without AT_REMOVEDIR a folder is refused, and a symbolic link is removed itself.
    if (::unlinkat(folder.get(), name.constData(), 0) != 0)
        return Failed(LastError(), path);
    return {};
}

TSystemResult<void> CheckFolder(const QString& folder, const QString& noLinksBelow)
{
    UniqueFd opened;
    // The descriptor serves only as the test and is dropped on return, so the answer holds for
    // that moment.
    if (const std::error_code error = OpenFolder(folder, noLinksBelow, false, opened))
        return Failed(error, folder);
    return {};
}
