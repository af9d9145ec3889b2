#include "platform/ShellFolders.h"

#include <QFile>
#include <QList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString WithoutTrailingSlashes(QString path)
{
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    return path;
}

QString AbsoluteEnvironmentPath(const char* name)
{
    const QString value = qEnvironmentVariable(name);
    return value.startsWith(u'/') ? WithoutTrailingSlashes(value) : QString();
}

QString Under(const QString& folder, const QString& relative)
{
    const QString joined = (folder == u"/" ? QString() : folder) + relative;
    return joined.isEmpty() ? QStringLiteral("/") : joined;
}

// Reads at most `limit` bytes of a regular file. The file may lie in a folder that another
// user controls, so a FIFO or device in its place must not block or feed us forever.
QByteArray ReadSmallRegularFile(const QString& path, qsizetype limit)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    QByteArray content;
    struct stat info
    {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        content.resize(limit);
        qsizetype total = 0;
        while (total < limit) {
            const ssize_t n = ::read(fd, content.data() + total, static_cast<size_t>(limit - total));
            if (n <= 0)
                break;
            total += n;
        }
        content.truncate(total);
    }
    ::close(fd);
    return content;
}

// The unescaped value of one `XDG_DESKTOP_DIR="..."` line; false for any other line.
bool ReadDesktopLine(QByteArrayView line, QByteArray& value)
{
    static constexpr QByteArrayView key = "XDG_DESKTOP_DIR";
    line = line.trimmed();
    if (!line.startsWith(key))
        return false;
    line = line.sliced(key.size()).trimmed();
    if (!line.startsWith('='))
        return false;
    line = line.sliced(1).trimmed();
    if (!line.startsWith('"'))
        return false;
    value.clear();
    for (qsizetype i = 1; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"')
            return true;
        if (c == '\\' && i + 1 < line.size())
            value += line[++i];
        else
            value += c;
    }
    return false; // unterminated
}

} // namespace

QString CommonDataFolder()
{
    const QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
    for (const QString& entry : dirs.split(u':', Qt::SkipEmptyParts)) {
        // Relative entries are invalid in XDG paths and are ignored.
        if (entry.startsWith(u'/'))
            return WithoutTrailingSlashes(entry);
    }
    return QStringLiteral("/usr/local/share");
}

QString CommonProgramsFolder()
{
    return Under(CommonDataFolder(), QStringLiteral("/applications"));
}

QString DesktopFolderFromUserDirs(const QByteArray& userDirs, const QString& home)
{
    QString result;
    for (const QByteArray& line : userDirs.split('\n')) {
        QByteArray raw;
        if (!ReadDesktopLine(line, raw))
            continue;
        const QString value = QFile::decodeName(raw);
        // Only "$HOME/..." and absolute paths are allowed; the last valid line counts.
        if (value == u"$HOME" || value.startsWith(u"$HOME/"))
            result = WithoutTrailingSlashes(Under(home, value.mid(5)));
        else if (value.startsWith(u'/'))
            result = WithoutTrailingSlashes(value);
    }
    return result;
}

QString UserDesktopFolder(const InvokingUser& user)
{
    QString home;
    QString config;
    if (user.delegated) {
        home = WithoutTrailingSlashes(AccountHomeFolder(user.uid));
    } else {
        home = AbsoluteEnvironmentPath("HOME");
        if (home.isEmpty())
            home = WithoutTrailingSlashes(AccountHomeFolder(getuid()));
        config = AbsoluteEnvironmentPath("XDG_CONFIG_HOME");
    }
    if (!home.startsWith(u'/'))
        return QString();
    if (config.isEmpty())
        config = Under(home, QStringLiteral("/.config"));

    // The file is a handful of lines; more than this is no user-dirs file.
    const QByteArray userDirs =
        ReadSmallRegularFile(Under(config, QStringLiteral("/user-dirs.dirs")), 64 * 1024);
    const QString desktop = DesktopFolderFromUserDirs(userDirs, home);
    return desktop.isEmpty() ? Under(home, QStringLiteral("/Desktop")) : desktop;
}
