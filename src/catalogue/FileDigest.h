#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

// MD5 of a file's content as 32 upper-case hexadecimal digits; empty text for an empty file
// and for anything that is not a readable regular file. Streams the file in large blocks.
QString GetFileMD5(const QString& fileName);

// SHA-256 of a regular file's content as 64 lower-case hexadecimal digits (an empty file has
// one too); empty text for anything that is not a readable regular file.
QString GetFileSHA256(const QString& fileName);

// Size of a regular file in bytes; 0 when it cannot be determined or does not fit 32 bits.
// Reads metadata only: a read-only file or one held open by another program measures fine.
qint32 GetFileSizeBytes(const QString& fileName);

// Digests of many files computed on `threads` worker threads (0: one per core); files that
// cannot be read are left out. The result is the same as calling GetFileMD5 on each.
QHash<QString, QString> GetFilesMD5(const QStringList& fileNames, int threads = 0);
