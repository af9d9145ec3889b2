#pragma once

#include "platform/Result.h"

#include <QByteArray>
#include <QString>

#include <functional>

// File access of one IconRegistrar run. Each call names the folder `base` that the file lies
// in or below. A run with more rights than the users who may write there (`refuseLinks`)
// follows no symbolic link below `base`, so a planted link cannot send a write elsewhere.
class TShellFiles
{
public:
    using LineWriter = std::function<void(const QString&)>;

    explicit TShellFiles(LineWriter writeLine = {}, bool refuseLinks = false);

    // Writes `bytes` to `path`, creating missing folders; an existing file is replaced
    // atomically and keeps its content when the write fails. The file is readable by all, and
    // executable when `launchable` (desktops and file managers run only executable desktop
    // entries). A failure is told as an "ERROR:" line naming the file and the reason.
    bool write(const QString& base, const QString& path, const QByteArray& bytes, bool launchable = false);
    // Deletes `path` when it is a file (a symbolic link counts). Failures are silent.
    void remove(const QString& base, const QString& path) const;
    // Whether `folder` is a folder (not reached through a link when links are refused).
    bool isFolder(const QString& base, const QString& folder) const;
    // Reads a regular file of at most `limit` bytes.
    TSystemResult<QByteArray> read(const QString& base, const QString& path, qint64 limit) const;

    // Tells a failure with `path` as an "ERROR:" line; `action` is "write" or "read".
    void report(const char* action, const QString& path, const TSystemError& error);
    // Tells a failure as the "ERROR:" line `line`.
    void fail(const QString& line);
    // Whether anything was reported.
    bool failed() const { return m_failed; }

private:
    QString linkBase(const QString& base) const { return m_refuseLinks ? base : QString(); }

    LineWriter m_writeLine;
    bool m_refuseLinks;
    bool m_failed = false;
};
