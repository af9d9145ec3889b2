#include "net/FolderSource.h"

#include "core/DebugUnit.h"
#include "net/Download.h"

#include <QFile>
#include <QStringDecoder>
#include <QUrl>

#include <algorithm>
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
    QString path = parsed.path(QUrl::FullyDecoded);
    QString why;
    if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
        why = QStringLiteral("a file address must name a folder on this machine, not on ") + host;
    else if (!path.startsWith(QLatin1Char('/')))
        why = QStringLiteral("a file address needs an absolute path: ") + url;
    if (!why.isEmpty()) {
        if (error)
            *error = why;
        return QString();
    }
    return path;
}

void TDownloadThread::RunFromFolder()
{
    const QString label = m_job_type == do_get_inet_text ? QStringLiteral("do_get_inet_text")
                                                         : QStringLiteral("do_get_inet_file");
    Outcome = TDownloadOutcome();
    Outcome.url = m_url;
    Outcome.attempts = 1;
    const auto fail = [&](const QString& why) {
        Outcome.transferError = why;
        ThreadResult = false;
        if (m_logAPI)
            WriteTraceLine(QStringLiteral("FAILED - ") + label + QStringLiteral(": ") + Outcome.TraceText());
    };
    QString error;
    const QString path = FolderAddressPath(m_url, &error);
    if (path.isEmpty())
        return fail(error);
    if (m_logAPI)
        WriteTraceLine(label + QStringLiteral(": reading ") + path);

    const int in = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st = {};
    if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int why = in < 0 ? errno : EISDIR;
        if (in >= 0)
            ::close(in);
        Outcome.missingFile = why == ENOENT;
        return fail(QStringLiteral("cannot read %1: %2")
                        .arg(path, why == EISDIR && in >= 0 ? QStringLiteral("not a regular file")
                                                            : QString::fromLocal8Bit(strerror(why))));
    }
    const qint64 limit =
        m_job_type == do_get_inet_file
            ? (m_maxFileSize > 0 ? std::min(m_maxFileSize, m_limits.maxFileSize) : m_limits.maxFileSize)
            : m_limits.maxTextSize;
    if (qint64(st.st_size) > limit) {
        ::close(in);
        Outcome.tooLarge = true;
        return fail(QStringLiteral("the answer is larger than allowed"));
    }
    {
        QMutexLocker locker(&m_stateLock);
        m_connected = true;
    }
    TPartialFile target;
    auto stream = std::make_unique<TByteStream>();
    QByteArray text;
    const bool toFile = m_job_type == do_get_inet_file && !m_targetFile.isEmpty();
    // Nothing to resume from a folder: the copy starts from the first byte.
    if (toFile && (!target.Open(m_targetFile) || !target.Truncate())) {
        Outcome.localError = target.ErrorText();
        ::close(in);
        QFile::remove(m_targetFile);
        ThreadResult = false;
        QMutexLocker locker(&m_stateLock);
        m_connected = false;
        return;
    }
    QByteArray buffer(256 * 1024, Qt::Uninitialized);
    QString failure;
    for (;;) {
        if (m_wasTerminated) {
            failure = QStringLiteral("cancelled");
            break;
        }
        const ssize_t got = ::read(in, buffer.data(), size_t(buffer.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            failure = QStringLiteral("cannot read %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
            break;
        }
        if (got == 0)
            break;
        if (toFile) {
            if (!target.Append(buffer.constData(), got)) {
                Outcome.localError = target.ErrorText();
                break;
            }
        } else if (m_job_type == do_get_inet_file) {
            if (!stream->AppendData(buffer.constData(), qint32(got))) {
                failure = QStringLiteral("out of memory");
                break;
            }
        } else {
            text.append(buffer.constData(), got);
        }
        if (text.size() > limit || (toFile && target.Size() > limit)) {
            Outcome.tooLarge = true;
            failure = QStringLiteral("the answer is larger than allowed");
            break;
        }
    }
    ::close(in);
    bool ok = failure.isEmpty() && Outcome.localError.isEmpty();
    if (ok && toFile && !target.Sync()) {
        Outcome.localError = target.ErrorText();
        ok = false;
    }
    if (toFile) {
        if (ok) {
            FileSize = target.Size();
            FileDigest = target.Digest();
            FileSha256 = target.Sha256();
        }
        target.Close();
        if (!ok)
            QFile::remove(m_targetFile);
    } else if (ok && m_job_type == do_get_inet_file) {
        FileStream = std::move(stream);
    } else if (ok) {
        ResponseBody = text;
        StringDownloaded = QStringDecoder(QStringConverter::Utf8).decode(text);
    }
    {
        QMutexLocker locker(&m_stateLock);
        m_connected = false;
    }
    if (!ok) {
        if (!failure.isEmpty())
            fail(failure);
        else if (m_logAPI)
            WriteTraceLine(QStringLiteral("FAILED - ") + label + QStringLiteral(": ") + Outcome.TraceText());
        ThreadResult = false;
        return;
    }
    ThreadResult = !m_wasTerminated;
    if (m_logAPI)
        WriteTraceLine(label + QStringLiteral(": read %1 bytes").arg(toFile ? FileSize : qint64(st.st_size)));
}
