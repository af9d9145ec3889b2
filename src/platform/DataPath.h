#pragma once

#include <QLockFile>
#include <QString>

#include <memory>

// The folder that holds the catalogue, the settings and the logs, always ending in "/", or
// empty text when it cannot be determined or created. Normal mode: $XDG_DATA_HOME (else
// ~/.local/share) + "/OrVi/", created when missing. Portable mode: the launcher's own folder.
// With `withConfigFile`, the catalogue file "starter_config.xml" in that folder.
QString GetDataPath(bool withConfigFile);

// The folder for what can be fetched again (the last verified web catalogue, what is known of
// servers), always ending in "/": $XDG_CACHE_HOME/OrVi/, else ~/.cache/OrVi/; empty text when
// neither is known. Not created here: whoever writes into it creates it.
QString CacheFolderPath();

// True when the launcher's own file lies on a removable USB drive. Computed once per process.
bool IsPortableDrive();

// In portable mode, moves a stored absolute path that does not name an existing file onto the
// launcher's volume: its leading components, as many as the volume's mount point has, are
// replaced by that mount point. A stick mounts elsewhere on another machine; this keeps the
// stored library folder on the stick.
void FixPortableDriveLetter(QString& path);

// What the helpers above look at. Tests point it at a fake tree.
struct DataPathEnvironment
{
    QString sysfsRoot = QStringLiteral("/sys");
    QString mountInfoFile = QStringLiteral("/proc/self/mountinfo");
    QString launcherPath; // empty: this process's executable
};

// Replaces the environment and forgets the cached portable answer. For tests only.
void SetDataPathEnvironment(const DataPathEnvironment& env);

// Keeps a second writer (the launcher or orvi) off the data folder for as long as it is held;
// none when another living process holds it already, or when the lock file cannot be made
// (`error`, when given, tells which: LockFailedError is another holder).
std::unique_ptr<QLockFile> LockDataFolder(const QString& dataPath, QLockFile::LockError* error = nullptr);
