#pragma once

#include "platform/Result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>
#include <sys/types.h>
#include <system_error>

// How WriteFileAtomically replaces a file.
struct FileWriteOptions
{
    // Permission bits of the new file. Unset: an existing file keeps its bits, a new file gets
    // 0666 less the umask.
    std::optional<mode_t> permissions;
    // Missing folders on the way are created.
    bool createFolders = false;
    // When set, no symbolic link below this folder is followed: neither a folder on the way
    // nor the file itself. One found fails with ELOOP. For a writer with more
    // rights than the users who may plant links there. Unset, a link to the file is followed
    // and its target replaced.
    QString noLinksBelow;
};

struct FileWriteResult
{
    // Empty on success.
    std::error_code error;
    // The failure came before the new file existed: its folder could not be opened or
    // created, or the file itself could not be created.
    bool notCreated = false;

    bool ok() const { return !error; }
};

// Replaces the file at `path` with `bytes`. The bytes go to a temporary file in the same
// folder; every write is checked, the file is synced to disk, renamed over the old one and
// the folder synced. On any failure (a full disk, a quota, an I/O error) the old file keeps
// its content and the temporary file is removed. An existing file that the caller may not
// write, or a folder, is refused as the platform refuses to open it (EACCES, EISDIR).
FileWriteResult WriteFileAtomically(const QString& path, QByteArrayView bytes,
                                    const FileWriteOptions& options = {});

// Writes every byte to `fd`, again after an interruption; the system's error when that fails
// (EIO when the system took nothing).
TSystemResult<void> WriteAll(int fd, QByteArrayView bytes);

// Reads a regular file of at most `limit` bytes, without blocking on a FIFO or device:
// ENOENT when missing, EINVAL when it is not a regular file, EFBIG when it is larger than
// `limit`. `noLinksBelow` as for FileWriteOptions.
TSystemResult<QByteArray> ReadRegularFile(const QString& path, qint64 limit,
                                          const QString& noLinksBelow = QString());

// Deletes the directory entry `path` (a file or a symbolic link, never what a link leads to).
// ENOENT when there is none. `noLinksBelow` as for FileWriteOptions.
TSystemResult<void> RemoveFileEntry(const QString& path, const QString& noLinksBelow = QString());

// Whether `folder` is a folder, reached without following a link below `noLinksBelow`
// (as for FileWriteOptions): ENOENT, ENOTDIR or ELOOP when it is not.
TSystemResult<void> CheckFolder(const QString& folder, const QString& noLinksBelow = QString());
