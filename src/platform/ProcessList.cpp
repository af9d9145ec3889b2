#include "platform/ProcessList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr qsizetype KernelNameLength = 15;

QString AsciiLower(QString text)
{
    for (QChar& c : text) {
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + 32);
    }
    return text;
}

} // namespace

std::optional<QStringList> RunningProcessNames(const QString& procRoot)
{
    // Start-up waits for this, so it reads one small file per process and nothing else:
    // /proc/<pid>/stat holds the name (in parentheses) and the state, and its owner is the
    // process's owner.
    QStringList names;
    const uid_t me = ::getuid();
    const QByteArray root = QFile::encodeName(procRoot);
    DIR* dir = ::opendir(root.constData());
    if (!dir)
        return std::nullopt;
    char buffer[512];
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (*name < '1' || *name > '9' || std::strspn(name, "0123456789") != std::strlen(name))
            continue;
        const QByteArray statPath = root + '/' + name + "/stat";
        const int fd = ::open(statPath.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue; // the process ended meanwhile
        struct stat st
        {};
        const ssize_t n =
            ::fstat(fd, &st) == 0 && st.st_uid == me ? ::read(fd, buffer, sizeof buffer - 1) : -1;
        ::close(fd);
        if (n <= 0)
            continue;
        const std::string_view line(buffer, static_cast<size_t>(n));
        const size_t open = line.find('(');
        const size_t close = line.rfind(')');
        if (open == std::string_view::npos || close == std::string_view::npos || close < open)
            continue;
        // A zombie has ended; only its exit status is left for its parent to collect.
        if (close + 2 < line.size() && line[close + 2] == 'Z')
            continue;
        names << QString::fromLocal8Bit(line.data() + open + 1, static_cast<qsizetype>(close - open - 1));
    }
    ::closedir(dir);
    return names;
}

int CountProcessesNamed(const QString& name, const QStringList& running)
{
    const QString wanted = AsciiLower(QString::fromLocal8Bit(name.toLocal8Bit().left(KernelNameLength)));
    int count = 0;
    for (const QString& n : running) {
        if (AsciiLower(n).startsWith(wanted))
            ++count;
    }
    return count;
}

bool IsFileMappedByAnotherProcess(const QString& path, const QString& procRoot)
{
    struct stat wanted = {};
    if (::stat(QFile::encodeName(path).constData(), &wanted) != 0)
        return false;
    // The kernel names a mapped file by its path; on some file systems (overlays) the device
    // and inode it shows are not the ones stat gives, so both are tried.
    const QByteArray canonical = QFile::encodeName(QFileInfo(path).canonicalFilePath());
    const QByteArray inode = QByteArray::number(qulonglong(wanted.st_ino));
    const QStringList pids = QDir(procRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    const qlonglong self = ::getpid();
    for (const QString& pid : pids) {
        bool numeric = false;
        if (pid.toLongLong(&numeric) == self || !numeric)
            continue;
        QFile maps(procRoot + QLatin1Char('/') + pid + QStringLiteral("/maps"));
        if (!maps.open(QIODevice::ReadOnly))
            continue; // another user's process, or gone
        // "start-end perms offset dev inode path". The file reports no size: read it whole.
        const QList<QByteArray> lines = maps.readAll().split('\n');
        for (const QByteArray& raw : lines) {
            const QByteArray line = raw.trimmed();
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 6)
                continue;
            const qsizetype slash = line.indexOf('/');
            if (slash >= 0 && line.mid(slash) == canonical)
                return true;
            if (fields[4] != inode)
                continue;
            const QList<QByteArray> dev = fields[3].split(':');
            if (dev.size() == 2 && dev[0].toUInt(nullptr, 16) == major(wanted.st_dev) &&
                dev[1].toUInt(nullptr, 16) == minor(wanted.st_dev))
                return true;
        }
    }
    return false;
}
