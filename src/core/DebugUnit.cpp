#include "DebugUnit.h"

#include "platform/DataPath.h"
#include "platform/ThreadId.h"

#include <QFile>
#include <QLocale>
#include <QStringEncoder>
#include <QTime>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

void WriteTraceLine(const QString& text)
{
    // With no data directory the bare name lands in the current folder.
    const QString fileName = GetDataPath(false) + QLatin1String(TraceFileName);
    const QString line = QLatin1Char('[') + QString::number(CurrentThreadId()) + QStringLiteral("] ") +
                         QLocale().toString(QTime::currentTime(), QLocale::LongFormat) +
                         QStringLiteral(": ") + text + QStringLiteral("\r\n");
    QStringEncoder encode(QStringConverter::System);
    const QByteArray bytes = encode(line);

    // Appending with one write per line keeps lines of concurrent writers whole. Non-blocking so
    // that a FIFO in the file's place cannot stall a download thread.
    const int fd = ::open(QFile::encodeName(fileName).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0)
        return;
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
        left -= n;
    }
    ::close(fd);
}

void TraceRequest(const THttpProxySettings& client, const QString& label, const QString& method,
                  const QStringList* fields, const QString& url)
{
    const QString proxy = client.port != 0 && !client.host.isEmpty()
                              ? client.host + QLatin1Char(':') + QString::number(client.port)
                              : QStringLiteral("NO PROXY");
    QString query;
    if (fields && !fields->isEmpty())
        query = QLatin1Char('?') + fields->join(QLatin1Char('&'));
    WriteTraceLine(QStringLiteral("REQUEST - ") + label + QLatin1Char(' ') + method + QLatin1Char('[') +
                   proxy + QStringLiteral("]: ") + url + query);
}

void TraceResponse(const QString& label, const QString& method, const QString& response)
{
    WriteTraceLine(QStringLiteral("RESPONSE - ") + label + QLatin1Char(' ') + method + QStringLiteral(": ") +
                   response);
}

void TraceError(const THttpResponseStatus& client, const QString& label)
{
    WriteTraceLine(QStringLiteral("ERROR - ") + label + QStringLiteral(" [") + QString::number(client.code) +
                   QStringLiteral("]: ") + client.text);
}
