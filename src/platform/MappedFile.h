#pragma once

#include <QString>
#include <QtGlobal>

// A whole file mapped into memory and shared with it, so that its pages come from (and go to)
// the system's file cache instead of the process's own memory. Unmapped when it goes.
class TMappedFile
{
public:
    TMappedFile() = default;
    ~TMappedFile() { close(); }
    TMappedFile(const TMappedFile&) = delete;
    TMappedFile& operator=(const TMappedFile&) = delete;

    // Maps the regular file `path` for reading; a symbolic link at its name is not followed.
    // An empty file maps to no bytes.
    bool openRead(const QString& path, QString* reason = nullptr);
    // Creates `path` (emptied when it exists, never through a symbolic link) with `size` bytes
    // whose disk space is reserved up front, so that a full disk fails here and never while the
    // mapping is written; maps it for writing.
    bool create(const QString& path, qint64 size, QString* reason = nullptr);

    const uchar* data() const { return m_data; }
    uchar* writableData() const { return m_writable ? m_data : nullptr; }
    qint64 size() const { return m_size; }
    // Lets the system take the mapped pages out of this process's memory; touched again, they
    // come back from the file or its cache with what was written into them.
    void releasePages(qint64 from = 0, qint64 length = -1) const;
    void close();

private:
    uchar* m_data = nullptr;
    qint64 m_size = 0;
    bool m_writable = false;
};
