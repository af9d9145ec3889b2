#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

// The file a download streams into, with the MD5 and SHA-256 digests of everything in it kept up to date
// as bytes are appended: the digests never needs a second read of the file.
class TPartialFile
{
public:
    TPartialFile();
    ~TPartialFile();
    TPartialFile(const TPartialFile&) = delete;
    TPartialFile& operator=(const TPartialFile&) = delete;

    // Opens or creates `path` (mode 0644) and hashes what it already holds, so that appending
    // continues an earlier run. False with ErrorText() set when that fails.
    bool Open(const QString& path);
    bool IsOpen() const { return m_fd >= 0; }
    // Appends the bytes and adds them to the digest; false (ErrorText set) when the system
    // refuses any part of them (disk full, quota, I/O error).
    bool Append(const char* data, qint64 size);
    // Empties the file and starts the digest afresh.
    bool Truncate();
    // Writes everything through to the disk.
    bool Sync();
    void Close();

    qint64 Size() const { return m_size; }
    // MD5 of the whole file as it is now (16 bytes).
    QByteArray Digest() const;
    // SHA-256 of the whole file as it is now (32 bytes).
    QByteArray Sha256() const;
    QString Path() const { return m_path; }
    // The system's reason for the last failure.
    QString ErrorText() const { return m_error; }

private:
    bool Fail(const QString& what, int error);

    struct Hasher;
    std::unique_ptr<Hasher> m_md5;
    std::unique_ptr<Hasher> m_sha256;
    int m_fd = -1;
    qint64 m_size = 0;
    QString m_path;
    QString m_error;
};
