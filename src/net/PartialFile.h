#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class TStreamDigest;

// The file a download streams into, with the MD5 and SHA-256 digests of everything in it kept up to date
// as bytes are appended: the digests never needs a second read of the file. Past the first
// stretch of a file, MD5 (the slower of the two) runs on a thread of its own behind a bounded
// queue, so writing, SHA-256 and MD5 overlap. The object is used from one thread at a time.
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
    // The same; the bytes are shared with the MD5 thread instead of copied.
    bool Append(const QByteArray& chunk);
    // Empties the file and starts the digest afresh.
    bool Truncate();
    // Writes everything through to the disk.
    bool Sync();
    // Hands everything written to the disk's writeback without waiting for it.
    bool StartWriteback();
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
    bool Write(const char* data, qint64 size);
    // Waits until the MD5 thread has hashed everything handed to it.
    void Drain() const;

    struct Md5Lane;
    std::unique_ptr<TStreamDigest> m_md5;
    std::unique_ptr<Md5Lane> m_lane;
    std::unique_ptr<TStreamDigest> m_sha256;
    int m_fd = -1;
    qint64 m_size = 0;
    // Where the bytes not yet handed to the disk's writeback begin.
    qint64 m_writebackFrom = 0;
    QString m_path;
    QString m_error;
};
