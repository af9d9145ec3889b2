/*
 * Wraps Linux file calls; where a TSystemResult is returned, a failed call comes back as its errno
 * value with the path it concerns, if there is one. The file and folder syncs share one
 * open-then-sync helper, and SyncFiles spreads the file sync over several threads. Copying tries
 * the cheapest way first and falls back step by step: shared blocks, then a copy inside the
 * kernel, then read and write. No state is kept between calls.
 */
#include "platform/FileSystem.h"

#include "platform/UniqueFd.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <mutex>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The last call's failure, about `path`.
TSystemError Failed(const QString& path)
{
    // errno must still be that of the failed call, so callers do no cleanup before this. A zero
    // errno becomes EIO, so that a failure does not carry the code for success.
    return SystemFailure(errno != 0 ? errno : EIO, path);
}

} // namespace

TSystemResult<void> RenameFile(const QString& from, const QString& to)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        return Failed(from);
    return {};
}

TSystemResult<TFolderMove> MoveFolder(const QString& from, const QString& to, bool swap)
{
    if (::renameat2(AT_FDCWD, QFile::encodeName(from).constData(), AT_FDCWD,
                    QFile::encodeName(to).constData(), swap ? RENAME_EXCHANGE : RENAME_NOREPLACE) == 0)
        return TFolderMove::Moved;
    // These codes are taken to mean that the kernel or file system refuses the flags. Others are
    // real failures, such as EEXIST when `to` exists and `swap` is false.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
        return TFolderMove::Unsupported;
    return Failed(from);
}

namespace {

// `flags` decides what may be opened: O_NOFOLLOW refuses a link at the name, O_DIRECTORY anything
// but a folder. The error is built before `fd` is closed on return, so the close cannot change
// errno.
TSystemResult<void> SyncOpened(const QString& path, int flags, int (*sync)(int))
{
    const UniqueFd fd(::open(QFile::encodeName(path).constData(), flags | O_RDONLY | O_CLOEXEC));
    if (!fd.isValid() || sync(fd.get()) != 0)
        return Failed(path);
    return {};
}

} // namespace

TSystemResult<void> SyncFile(const QString& path)
{
    // fdatasync writes the data and the metadata needed to read it back, such as a new size, but
    // may leave out timestamps.
    return SyncOpened(path, O_NOFOLLOW, ::fdatasync);
}

TSystemResult<void> SyncFiles(const QStringList& paths, QString& failed)
{
    // Waiting on the disk, not the processor: more syncs than cores.
    constexpr qsizetype MostAtOnce = 8;
    // Shared by the workers: each increment hands out an index once, so none is synced twice or
    // skipped.
    std::atomic<qsizetype> next{0};
    std::mutex lock;
    // The size stands for "no failure". The lowest failing index wins, whichever thread finishes
    // first: if 5 fails and then 2, 2 replaces it, and a later 7 is ignored.
    qsizetype firstFailed = paths.size();
    TSystemResult<void> failure;
    const auto work = [&] {
        for (qsizetype i = next++; i < paths.size(); i = next++) {
            if (TSystemResult<void> synced = SyncFile(paths[i]); !synced) {
                const std::lock_guard<std::mutex> guard(lock);
                if (i < firstFailed) {
                    firstFailed = i;
                    failure = std::move(synced);
                }
            }
        }
    };
    std::vector<std::thread> helpers;
    // The calling thread works too, so the count starts at 1: 3 paths start 2 helpers, 20 start 7,
    // one or none starts no thread.
    for (qsizetype n = 1; n < std::min(MostAtOnce, paths.size()); ++n)
        helpers.emplace_back(work);
    work();
    for (std::thread& t : helpers)
        t.join();
    // Needs no lock, as the joins have ended the other workers.
    if (firstFailed < paths.size())
        failed = paths[firstFailed];
    return failure;
}

TSystemResult<void> SyncFolder(const QString& folder)
{
    return SyncOpened(folder, O_DIRECTORY, ::fsync);
}

TSystemResult<void> SyncOpenFile(int fd)
{
    if (::fsync(fd) != 0)
        return Failed(QString());
    return {};
}

void StartWriteback(int fd, qint64 offset, qint64 length)
{
    ::sync_file_range(fd, off_t(offset), off_t(length), SYNC_FILE_RANGE_WRITE);
}

TSystemResult<void> HardLink(const QString& existing, const QString& link)
{
    if (::linkat(AT_FDCWD, QFile::encodeName(existing).constData(), AT_FDCWD,
                 QFile::encodeName(link).constData(), 0) != 0)
        return Failed(link);
    return {};
}

TSystemResult<quint64> NameCount(const QString& path)
{
    struct stat st = {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return Failed(path);
    return quint64(st.st_nlink);
}

bool MakeExecutable(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st = {};
    if (path.isEmpty() || ::stat(name.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // The mask drops the file type and keeps the setuid, setgid and sticky bits: 0644 becomes
    // 0755.
    const mode_t wanted = (st.st_mode & 07777) | S_IXUSR | S_IXGRP | S_IXOTH;
    // A chmod moves the change time of every name of the file, even to the same mode.
    if (wanted != (st.st_mode & 07777))
        ::chmod(name.constData(), wanted);
    return true;
}

TSystemResult<void> MakeReadOnly(const QString& path)
{
    // Not blocking on a FIFO: whatever it is, it is only looked at.
    const UniqueFd fd(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st = {};
    if (!fd.isValid() || ::fstat(fd.get(), &st) != 0)
        return Failed(path);
    if (!S_ISREG(st.st_mode))
        return Failure(std::errc::invalid_argument, QStringLiteral("не обычный файл"), path);
    const mode_t bits = st.st_mode & 07777;
    // Changes the descriptor that fstat checked, so a name replaced meanwhile cannot redirect it.
    // 0755 becomes 0555; 0444 needs no call.
    if ((bits & 0222) != 0 && ::fchmod(fd.get(), bits & ~mode_t(0222)) != 0)
        return Failed(path);
    return {};
}

QString SymbolicLinkOnTheWay(const QString& root, const QString& path)
{
    const QString base = QDir::cleanPath(root);
    QString target = QDir::cleanPath(path);
    // The added slash keeps /ab from counting as below /a. cleanPath has already resolved ".." in
    // the text, so /a/../x is not below /a either, nor is /a itself.
    if (!target.startsWith(base + u'/'))
        return target;
    QString current = base;
    // For root /a and path /a/b/c this looks at /a/b, then /a/b/c; the root itself is not checked.
    for (const QString& part : target.mid(base.size() + 1).split(u'/', Qt::SkipEmptyParts)) {
        current += u'/' + part;
        struct stat st = {};
        if (::lstat(QFile::encodeName(current).constData(), &st) != 0)
            return QString();
        if (S_ISLNK(st.st_mode))
            return current;
    }
    return QString();
}

TSystemResult<TFileCopy> CopyFileContents(const QString& from, const QString& to)
{
    // The source is opened and checked first because opening `to` empties it: an unusable source
    // leaves an existing target as it was.
    const UniqueFd in(::open(QFile::encodeName(from).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st = {};
    if (!in.isValid() || ::fstat(in.get(), &st) != 0)
        return Failed(from);
    if (!S_ISREG(st.st_mode))
        return Failure(std::errc::invalid_argument, QStringLiteral("не обычный файл"), from);
    const QByteArray target = QFile::encodeName(to);
    const UniqueFd out(
        ::open(target.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.isValid())
        return Failed(to);
    const auto fail = [&] {
        // Built before the unlink, which may overwrite errno.
        TSystemError error = Failed(to);
        ::unlink(target.constData());
        return error;
    };
    if (::ioctl(out.get(), FICLONE, in.get()) == 0)
        return TFileCopy::Cloned;
    bool inKernel = true;
    for (;;) {
        ssize_t n = -1;
        if (inKernel) {
            // With null offsets the call advances both descriptors' own positions, so a switch to
            // read and write carries on where this stopped. It may copy less than the 1 GiB asked
            // for, hence the loop until it gives 0.
            n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
            // Across file systems on older kernels, or where the call is missing.
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
                inKernel = false;
                continue;
            }
        } else {
            char buffer[1 << 16];
            n = ::read(in.get(), buffer, sizeof buffer);
            for (ssize_t done = 0; n > 0 && done < n;) {
                const ssize_t w = ::write(out.get(), buffer + done, size_t(n - done));
                if (w < 0 && errno != EINTR)
                    return fail();
                // A short write goes on after the bytes already written; an interrupted one gives
                // -1, counts as 0 and is tried again.
                done += std::max<ssize_t>(w, 0);
            }
        }
        if (n == 0)
            break;
        if (n < 0 && errno != EINTR)
            return fail();
    }
    // The copy goes to the disk from now on, not all at once when the install syncs it.
    ::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    return TFileCopy::Copied;
}
