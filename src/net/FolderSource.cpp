/*
 * Copies the local file named by a "file:" URL into whatever destination the job wants. The steps
 * depend on each other in the order Path, OpenSource, OpenTarget, Copy: each uses the m_path, the
 * m_in descriptor or the destination that an earlier one set up. Copy reads in pieces and hands
 * each to Keep, which routes it to the target file, the byte stream or the text buffer. A step
 * that fails leaves its reason in m_result.
 */
#include "net/FolderSource.h"

#include <QFile>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool IsFolderAddress(const QString& url)
{
    return QUrl(url, QUrl::TolerantMode).scheme().compare(QLatin1String("file"), Qt::CaseInsensitive) == 0;
}

QString FolderAddressPath(const QString& url, QString* error)
{
    const QUrl parsed(url, QUrl::TolerantMode);
    const QString host = parsed.host();
    // Full decoding turns "%20" back into a space so that the result matches the name on disk;
    // path() leaves out the query.
    QString path = parsed.path(QUrl::FullyDecoded);
    QString why;
    if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
        why = OutcomeText::FolderOnOtherMachine(host);
    else if (!path.startsWith(QLatin1Char('/')))
        why = OutcomeText::FolderNotAbsolute(url);
    if (!why.isEmpty()) {
        if (error)
            *error = why;
        return QString();
    }
    return path;
}

TFolderTransport::TFolderTransport(const TDownloadRequest& request, const std::atomic<bool>& cancelled)
    : m_request(request), m_cancelled(cancelled)
{}

TFolderTransport::~TFolderTransport()
{
    if (m_in >= 0)
        ::close(m_in);
}

bool TFolderTransport::Fail(const QString& why)
{
    m_result.errorText = why;
    return false;
}

QString TFolderTransport::Path()
{
    QString error;
    m_path = FolderAddressPath(m_request.url, &error);
    if (m_path.isEmpty())
        Fail(error);
    return m_path;
}

bool TFolderTransport::OpenSource()
{
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test below
    // then turns such a path away.
    m_in = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st = {};
    if (m_in < 0 || ::fstat(m_in, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int why = m_in < 0 ? errno : EISDIR;
        const bool opened = m_in >= 0;
        if (opened)
            ::close(m_in);
        // The destructor closes m_in unless it is negative, so each early close is paired with -1
        // to keep the descriptor from being closed twice.
        m_in = -1;
        m_result.missingFile = why == ENOENT;
        return Fail(OutcomeText::CannotRead(m_path, why == EISDIR && opened
                                                        ? OutcomeText::NotARegularFile()
                                                        : QString::fromLocal8Bit(strerror(why))));
    }
    m_sourceSize = qint64(st.st_size);
    if (m_sourceSize > m_request.SizeLimit()) {
        ::close(m_in);
        m_in = -1;
        m_result.tooLarge = true;
        return Fail(OutcomeText::TooLarge());
    }
    return true;
}

bool TFolderTransport::OpenTarget()
{
    if (!m_request.FileJob()) {
        return true;
    }
    if (m_request.targetFile.isEmpty()) {
        m_stream = std::make_unique<TByteStream>();
        return true;
    }
    // Nothing to resume from a folder: the copy starts from the first byte.
    if (m_target.Open(m_request.targetFile) && m_target.Discard()) {
        // Set only once the file is open and emptied: Target() and Keep() both go by this flag.
        m_toFile = true;
        return true;
    }
    m_result.localFailure = true;
    m_result.localError = m_target.ErrorText();
    ::close(m_in);
    m_in = -1;
    m_target.Close(true);
    QFile::remove(m_request.targetFile);
    return false;
}

bool TFolderTransport::Copy()
{
    QByteArray buffer(256 * 1024, Qt::Uninitialized);
    for (;;) {
        // Checked before each read, so a cancel takes effect after at most one more piece of 256
        // KiB.
        if (m_cancelled)
            return Fail(OutcomeText::Cancelled());
        const ssize_t got = ::read(m_in, buffer.data(), size_t(buffer.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Fail(OutcomeText::CannotRead(m_path, QString::fromLocal8Bit(strerror(errno))));
        if (got == 0)
            return true;
        if (!Keep(buffer.constData(), got))
            return false;
    }
}

bool TFolderTransport::Keep(const char* data, qint64 size)
{
    if (m_toFile) {
        if (!m_target.Append(data, size)) {
            m_result.localFailure = true;
            m_result.localError = m_target.ErrorText();
            return false;
        }
    } else if (m_stream) {
        // The cast cannot overflow, as Copy passes at most 262144 bytes at a time.
        if (!m_stream->AppendData(data, qint32(size)))
            return Fail(OutcomeText::OutOfMemory());
    } else {
        m_text.append(data, size);
    }
    // The file may have grown since it was opened.
    const qint64 limit = m_request.SizeLimit();
    // Checked after the piece is stored, so the text or the target file can exceed the limit by up
    // to one piece before the copy fails.
    if (m_text.size() > limit || (m_toFile && m_target.Size() > limit)) {
        m_result.tooLarge = true;
        return Fail(OutcomeText::TooLarge());
    }
    return true;
}
