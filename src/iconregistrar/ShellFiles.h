#pragma once

#include <QByteArray>
#include <QString>

// Writes `bytes` to `path`, creating missing folders; an existing file is replaced
// atomically. The file is readable by all, and executable when `launchable` (desktops and
// file managers run only executable desktop entries). False when it could not be written.
bool WriteFileReplacing(const QString& path, const QByteArray& bytes, bool launchable = false);

// Deletes `path` when it is a file (a symbolic link to a file counts). Failures are silent.
void RemoveFileIfPresent(const QString& path);

// Reads a file of at most `limit` bytes; false when it is missing, not a regular file, too
// big or unreadable.
bool ReadSmallFile(const QString& path, qint64 limit, QByteArray& content);
