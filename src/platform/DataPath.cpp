/*
 * Decides where the launcher keeps its data and cache, and whether it runs from a removable USB
 * drive. The drive is found by following the device number of the executable through sysfs; the
 * answer is cached with the environment it came from, both guarded by one mutex. That answer
 * selects between the launcher's own folder and the user's data folder, and decides whether stored
 * paths are moved to the current mount point. Replacing the environment drops the cached answer.
 * The lock on the data folder is independent of this state and lives as long as the returned
 * object.
 */
#include "DataPath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

const QString ConfigFileName = QStringLiteral("starter_config.xml");

// The mutex guards both other fields. An unset `portable` means that the drive has not been
// examined yet.
struct State
{
    std::mutex mutex;
    DataPathEnvironment env;
    std::optional<bool> portable;
};

State& state()
{
    static State s;
    return s;
}

DataPathEnvironment environment()
{
    State& s = state();
    const std::lock_guard lock(s.mutex);
    // The copy lets callers do their file system work without holding the mutex.
    return s.env;
}

// The launcher's own file, with symbolic links resolved when it exists.
QString launcherPath(const DataPathEnvironment& env)
{
    const QString path = env.launcherPath.isEmpty() ? QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))
                                                    : QFileInfo(env.launcherPath).absoluteFilePath();
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

QByteArray readSmallFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    // The one flag read this way is a few bytes long. A file that cannot be opened gives empty
    // bytes, which count as not removable.
    return f.read(64);
}

bool isUsbBus(const QString& component)
{
    static const QRegularExpression bus(QStringLiteral("^usb[0-9]+$"));
    return bus.match(component).hasMatch();
}

bool detectPortable(const DataPathEnvironment& env)
{
    const QString exe = launcherPath(env);
    struct stat st;
    if (exe.isEmpty() || ::stat(QFile::encodeName(exe).constData(), &st) != 0)
        return false;

    // The device number of the file system that holds the executable names a sysfs link, e.g. 8:17
    // gives "/sys/dev/block/8:17". A file system without a block device has no such link, so the
    // answer is false.
    const QString link =
        QStringLiteral("%1/dev/block/%2:%3").arg(env.sysfsRoot).arg(major(st.st_dev)).arg(minor(st.st_dev));
    QString device = QFileInfo(link).canonicalFilePath();
    const QString devices = QFileInfo(env.sysfsRoot + QStringLiteral("/devices")).canonicalFilePath();
    if (device.isEmpty() || devices.isEmpty() || !device.startsWith(devices + QLatin1Char('/')))
        return false;

    // A partition's folder lies inside its disk's folder; the removable flag is the disk's.
    for (int up = 0; up < 4 && QFileInfo::exists(device + QStringLiteral("/partition")); ++up)
        device = QFileInfo(device).path();
    // The path is tested again because the steps upwards may have left the device tree.
    if (!device.startsWith(devices + QLatin1Char('/')) ||
        readSmallFile(device + QStringLiteral("/removable")).trimmed() != "1")
        return false;

    // The rest of the path names each bus and device on the way to the disk. A component such as
    // "usb1" shows that it hangs on USB; a removable disk on another bus is not portable.
    const QStringList route = device.mid(devices.size() + 1).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return std::any_of(route.begin(), route.end(), isUsbBus);
}

QString homeFolder()
{
    QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty() && QDir::isAbsolutePath(home))
        return home;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // A return of 0 with `found` still null means that the user has no entry, so both are checked.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        home = QFile::decodeName(found->pw_dir);
    return QDir::isAbsolutePath(home) ? home : QString();
}

QString normalDataFolder()
{
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
        const QString home = homeFolder();
        if (home.isEmpty())
            return QString();
        base = home + QStringLiteral("/.local/share");
    }
    base = QDir::cleanPath(base);
    if (!QDir().mkpath(base))
        return QString();
    // After cleanPath only the root still ends in a slash, so this avoids "//OrVi".
    const QString folder =
        base + (base.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + QStringLiteral("OrVi");
    // The result is ignored, since mkdir also fails for a folder that exists; the isDir test below
    // decides.
    QDir().mkdir(folder);
    return QFileInfo(folder).isDir() ? folder + QLatin1Char('/') : QString();
}

bool isOctal(char c)
{
    return c >= '0' && c <= '7';
}

QString unescapeMountPoint(const QByteArray& field)
{
    // The kernel writes blanks, tabs, newlines and backslashes as \ooo.
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        // Fewer than three octal digits after a backslash are copied as they stand. A full escape
        // such as \040 gives 0, 32 and 0, together 32, a blank.
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
            isOctal(field[i + 3])) {
            out += char(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += field[i];
    }
    return QFile::decodeName(out);
}

bool isUnder(const QString& path, const QString& folder)
{
    // The added slash keeps "/media/ab" from counting as a path under "/media/a".
    return folder == QLatin1String("/") || path == folder || path.startsWith(folder + QLatin1Char('/'));
}

// The mount point of the volume that holds `path`: the longest mount point above it.
QString mountPointOf(const QString& path, const QString& mountInfoFile)
{
    QFile f(mountInfoFile);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    QString best;
    for (;;) {
        const QByteArray line = f.readLine(1 << 16);
        // A blank line still holds its newline, so empty bytes mean the end of the file or a read
        // error.
        if (line.isEmpty())
            break;
        const QList<QByteArray> fields = line.trimmed().split(' ');
        if (fields.size() < 5)
            continue;
        // The fifth field of a mountinfo line is the mount point.
        const QString mountPoint = unescapeMountPoint(fields[4]);
        if (QDir::isAbsolutePath(mountPoint) && isUnder(path, mountPoint) && mountPoint.size() > best.size())
            best = mountPoint;
    }
    return best;
}

} // namespace

bool IsPortableDrive()
{
    State& s = state();
    const std::lock_guard lock(s.mutex);
    // Detection runs under the lock, so concurrent first callers examine the drive once. The
    // environment is passed in because calling environment() here would lock the same mutex again.
    if (!s.portable)
        s.portable = detectPortable(s.env);
    return *s.portable;
}

QString GetDataPath(bool withConfigFile)
{
    QString folder;
    if (IsPortableDrive()) {
        const QString exe = launcherPath(environment());
        folder = QFileInfo(exe).path();
        if (!folder.endsWith(QLatin1Char('/')))
            folder += QLatin1Char('/');
    } else {
        folder = normalDataFolder();
    }
    return withConfigFile ? folder + ConfigFileName : folder;
}

QString CacheFolderPath()
{
    QString base = qEnvironmentVariable("XDG_CACHE_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
        const QString home = homeFolder();
        if (home.isEmpty())
            return QString();
        // Unlike the data folder, this one is only named and nothing is created.
        base = home + QStringLiteral("/.cache");
    }
    base = QDir::cleanPath(base);
    return base + (base.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) +
           QStringLiteral("OrVi/");
}

void FixPortableDriveLetter(QString& path)
{
    if (path.isEmpty() || !QDir::isAbsolutePath(path) || !IsPortableDrive() || QFileInfo(path).isFile())
        return;
    const DataPathEnvironment env = environment();
    const QString mountPoint = mountPointOf(launcherPath(env), env.mountInfoFile);
    const QStringList mountParts = mountPoint.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // A mount point at "/" has no components to put in, and a path no longer than the mount point
    // has nothing left below it, so both stay unchanged.
    if (mountParts.isEmpty() || parts.size() <= mountParts.size())
        return;
    // Components are replaced by count, whatever their names: with the volume at "/media/b/stick",
    // the path "/media/a/stick/lib" becomes "/media/b/stick/lib".
    QString moved = QLatin1Char('/') + (mountParts + parts.mid(mountParts.size())).join(QLatin1Char('/'));
    // Splitting dropped a trailing slash, so it is put back.
    if (path.endsWith(QLatin1Char('/')))
        moved += QLatin1Char('/');
    path = moved;
}

void SetDataPathEnvironment(const DataPathEnvironment& env)
{
    State& s = state();
    const std::lock_guard lock(s.mutex);
    s.env = env;
    // Both fields change under one lock, so no caller sees the new environment with the old
    // answer.
    s.portable.reset();
}

std::unique_ptr<QLockFile> LockDataFolder(const QString& dataPath, QLockFile::LockError* error)
{
    // Set first, so that an empty data path also leaves a defined error.
    if (error)
        *error = QLockFile::UnknownError;
    if (dataPath.isEmpty())
        return nullptr;
    // The name is appended directly, so `dataPath` must end in a slash, as the folder from
    // GetDataPath does.
    auto lock = std::make_unique<QLockFile>(dataPath + QStringLiteral(".lock"));
    // Only a dead holder makes the lock stale, however long a run lasts.
    lock->setStaleLockTime(0);
    // A timeout of 0 means one attempt without waiting for another holder.
    const bool locked = lock->tryLock(0);
    if (error)
        *error = lock->error();
    if (!locked)
        return nullptr;
    // Destroying the QLockFile releases the lock, so the caller must keep the pointer while it
    // writes.
    return lock;
}
