#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

class QIODevice;

// A small in-memory byte buffer with a logical size and one write position. The download
// thread copies a received file into it; the installer checks its size and writes it out.
class TByteStream
{
public:
    // Capacity grows in steps of this many bytes.
    static constexpr qint32 GrowStep = 4096;

    TByteStream() = default;
    TByteStream(const TByteStream&) = delete;
    TByteStream& operator=(const TByteStream&) = delete;
    ~TByteStream() = default;

    // The storage itself: its length is the capacity, only the first GetSize() bytes are valid.
    const QByteArray& GetData() const { return m_data; }
    qint32 GetSize() const { return m_size; }

    // Writes `count` bytes of `p` at the current position. Sizes are 32-bit: a negative count,
    // a null source or a write that would pass 2 GiB is refused with false and changes nothing.
    bool AppendData(const void* p, qint32 count);
    // Releases the storage; size and position become 0.
    bool ClearData();
    // Replaces the content with the whole of `stream` from its beginning; returns the bytes
    // copied. A stream that is not readable or larger than 2 GiB leaves the buffer empty.
    qint32 CopyFromStream(QIODevice& stream);
    // Writes the valid bytes to `file_name`, replacing any existing file atomically and creating
    // missing folders. False when the folder or the file cannot be created; a failure while
    // writing throws std::system_error (generic category) naming the file, and the old file
    // stays as it was.
    bool SaveFile(const QString& file_name) const;

private:
    QByteArray m_data;
    qint32 m_size = 0;
    qint32 m_pos = 0;
};
