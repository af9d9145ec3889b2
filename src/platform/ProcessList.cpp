#include "platform/ProcessList.h"

#include <QFile>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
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
