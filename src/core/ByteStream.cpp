/*
 * Collects bytes in memory and writes them out as one file. AppendData adds at the write position
 * and CopyFromStream replaces the content. The storage may be longer than the content, so m_size,
 * not the array's length, tells what SaveFile writes.
 */
#include "ByteStream.h"

#include "platform/AtomicFile.h"

#include <QDir>
#include <QFileInfo>
#include <QIODevice>

#include <cstring>
#include <limits>
#include <system_error>

namespace {

constexpr qint64 MaxSize = std::numeric_limits<qint32>::max();
// A stream that keeps answering "nothing" is given up after this many reads.
constexpr int MaxEmptyReads = 100;

} // namespace

bool TByteStream::AppendData(const void* p, qint32 count)
{
    if (count < 0 || (count > 0 && p == nullptr))
        return false;
    // Added in 64 bits, since the sum of two 32-bit values could overflow before the limit is
    // checked.
    const qint64 end = qint64(m_pos) + count;
    if (end > MaxSize)
        return false;
    const qint64 capacity = m_data.size();
    if (end > capacity) {
        // Rounds up to whole steps: 5000 bytes into an empty buffer need (5000 + 4095) / 4096 = 2
        // steps, so 8192 bytes.
        const qint64 steps = (end - capacity + GrowStep - 1) / GrowStep;
        m_data.resize(capacity + steps * GrowStep, '\0');
    }
    if (count > 0)
        std::memcpy(m_data.data() + m_pos, p, size_t(count));
    m_pos = qint32(end);
    // The position can lie before the end, as CopyFromStream leaves it at 0; overwriting there
    // must not shrink the size.
    m_size = qMax(m_size, m_pos);
    return true;
}

bool TByteStream::ClearData()
{
    m_data = QByteArray();
    m_size = 0;
    m_pos = 0;
    return true;
}

qint32 TByteStream::CopyFromStream(QIODevice& stream)
{
    ClearData();
    if (!stream.isReadable())
        return 0;
    const qint64 total = stream.size();
    if (total <= 0 || total > MaxSize)
        return 0;
    // A sequential device cannot seek and is read from where it stands.
    if (!stream.isSequential() && !stream.seek(0))
        return 0;

    m_data.resize(total);
    qint64 copied = 0;
    int emptyReads = 0;
    while (copied < total && emptyReads < MaxEmptyReads) {
        const qint64 got = stream.read(m_data.data() + copied, total - copied);
        if (got < 0)
            break;
        if (got == 0)
            ++emptyReads;
        copied += got;
    }
    // A stream that ends early leaves fewer bytes than announced; the caller sees it by the
    // returned count.
    m_size = qint32(copied);
    return m_size;
}

bool TByteStream::SaveFile(const QString& file_name) const
{
    if (file_name.isEmpty())
        return false;
    const QString folder = QFileInfo(file_name).absolutePath();
    if (!QFileInfo(folder).isDir())
        QDir().mkpath(folder);
    // Checked again instead of trusting mkpath's result, so a folder made meanwhile by someone
    // else also counts.
    if (!QFileInfo(folder).isDir())
        return false;

    const FileWriteResult result = WriteFileAtomically(file_name, QByteArrayView(m_data.constData(), m_size));
    if (result.ok())
        return true;
    if (result.notCreated)
        return false;
    // Whatever was there before stays.
    const QString what = QStringLiteral("Ошибка записи файла \"%1\"").arg(file_name);
    throw std::system_error(result.error, what.toStdString());
}
