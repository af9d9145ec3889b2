#include "platform/FileSystem.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool Failed(QString* reason)
{
    if (reason)
        *reason = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

} // namespace

bool RenameFile(const QString& from, const QString& to, QString* reason)
{
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0 ||
           Failed(reason);
}

TFolderMove MoveFolder(const QString& from, const QString& to, bool swap, QString* reason)
{
    if (::renameat2(AT_FDCWD, QFile::encodeName(from).constData(), AT_FDCWD,
                    QFile::encodeName(to).constData(), swap ? RENAME_EXCHANGE : RENAME_NOREPLACE) == 0)
        return TFolderMove::Moved;
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
        return TFolderMove::Unsupported;
    Failed(reason);
    return TFolderMove::Failed;
}

namespace {

bool SyncOpened(const QString& path, int flags, int (*sync)(int), QString* reason)
{
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Failed(reason);
    const bool ok = sync(fd) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok || Failed(reason);
}

} // namespace

bool SyncFile(const QString& path, QString* reason)
{
    return SyncOpened(path, O_NOFOLLOW, ::fdatasync, reason);
}

bool SyncFolder(const QString& folder, QString* reason)
{
    return SyncOpened(folder, O_DIRECTORY, ::fsync, reason);
}

bool HardLink(const QString& existing, const QString& link, QString* reason)
{
    return ::linkat(AT_FDCWD, QFile::encodeName(existing).constData(), AT_FDCWD,
                    QFile::encodeName(link).constData(), 0) == 0 ||
           Failed(reason);
}

bool MakeExecutable(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st = {};
    if (path.isEmpty() || ::stat(name.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    ::chmod(name.constData(), (st.st_mode & 07777) | S_IXUSR | S_IXGRP | S_IXOTH);
    return true;
}

QString SymbolicLinkOnTheWay(const QString& root, const QString& path)
{
    const QString base = QDir::cleanPath(root);
    const QString target = QDir::cleanPath(path);
    if (!target.startsWith(base + u'/'))
        return target;
    QString current = base;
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
