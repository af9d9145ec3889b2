#pragma once

#include "platform/Result.h"

#include <QString>
#include <QStringList>

// The file-system calls the installer needs beyond Qt's: renames that say why they failed, a
// whole folder moved or swapped in one step, syncs of folders, hard links and links on a path.
// A failing call gives the system's error (its message is the system's text).

// rename(2): `to` is replaced when it exists.
TSystemResult<void> RenameFile(const QString& from, const QString& to);

enum class TFolderMove
{
    Moved,       // the folder is in place
    Unsupported, // the file system cannot move folders so; move its files one by one
};
// Moves the folder `from` to `to` in one step; with `swap`, exchanges it with the existing `to`
// (renameat2 with RENAME_EXCHANGE, else RENAME_NOREPLACE).
TSystemResult<TFolderMove> MoveFolder(const QString& from, const QString& to, bool swap);

// The file's content reaches the disk; a symbolic link is refused.
TSystemResult<void> SyncFile(const QString& path);

// Every file of `paths` reaches the disk, the syncs waiting side by side: the disk (and a journal)
// then gathers them into fewer flushes than one after another. On failure, `failed` names the
// first file that did not sync.
TSystemResult<void> SyncFiles(const QStringList& paths, QString& failed);

// The folder's entries reach the disk.
TSystemResult<void> SyncFolder(const QString& folder);

// fsync(2) of a file its writer holds open.
TSystemResult<void> SyncOpenFile(int fd);

// Starts writing `length` bytes from `offset` of an open file to the disk (0: up to its end)
// without waiting, so that a later sync waits for the last part only.
void StartWriteback(int fd, qint64 offset, qint64 length);

// A second name for the file (or symbolic link) `existing`; never follows a link.
TSystemResult<void> HardLink(const QString& existing, const QString& link);

// How many names (hard links) the file at `path` has, not following a symbolic link.
TSystemResult<quint64> NameCount(const QString& path);

// Gives a regular file the execute bits wherever it has the read bits' owner; false for
// anything that is not a regular file.
bool MakeExecutable(const QString& path);

// Takes every write bit from the regular file at `path`, never through a symbolic link; one that
// has none is left alone (its change time stays). Anything but a regular file fails with EINVAL.
TSystemResult<void> MakeReadOnly(const QString& path);

// The first symbolic link among the existing parts of `path` below `root`; empty when there is
// none. A `path` that is not below `root` is returned whole.
QString SymbolicLinkOnTheWay(const QString& root, const QString& path);

// How CopyFileContents made its copy.
enum class TFileCopy
{
    Cloned, // the copy shares the original's blocks (FICLONE)
    Copied, // copy_file_range (or a read and write where the system has neither)
};
// Copies the regular file `from` into `to` (created, or emptied when it exists), without
// following a symbolic link at either name. Cloned where the file system can, else copied in
// the kernel. A failed copy leaves no `to` behind; `from` that is not a regular file fails with
// EINVAL.
TSystemResult<TFileCopy> CopyFileContents(const QString& from, const QString& to);
