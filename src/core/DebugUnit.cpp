/*
 * Formats trace lines for HTTP requests, responses and errors and appends them to the log file.
 * The three Trace functions build the text and pass it to WriteTraceLine, which adds thread and
 * time. The file is opened and closed for each line, so no descriptor or lock is shared between
 * threads.
 */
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

// Copies the format except for runs of an unquoted "t", then trims what is left at the ends.
// "HH:mm:ss (t)" loses the bracketed zone, becomes "HH:mm:ss " and ends as "HH:mm:ss".
QString TimeFormatWithoutZone(const QString& format)
{
    QString out;
    bool quoted = false;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format[i];
        // The quote itself is copied too, so literal text stays literal for QTime. A doubled quote
        // toggles twice and leaves the state as it was.
        if (c == u'\'') {
            quoted = !quoted;
        } else if (!quoted && c == u't') {
            qsizetype end = i;
            while (end < format.size() && format[end] == u't')
                ++end;
            // "(t)" and "[t]" go with their brackets.
            const bool bracketed =
                !out.isEmpty() && end < format.size() &&
                ((out.back() == u'(' && format[end] == u')') || (out.back() == u'[' && format[end] == u']'));
            if (bracketed) {
                out.chop(1);
                ++end;
            }
            // The loop's own ++i then lands on the first character after the zone, or after its
            // closing bracket.
            i = end - 1;
            continue;
        }
        out += c;
    }
    // What separated the zone from the time: blanks and a comma at either end.
    const auto separator = [](QChar c) { return c.isSpace() || c == u','; };
    while (!out.isEmpty() && separator(out.front()))
        out.remove(0, 1);
    while (!out.isEmpty() && separator(out.back()))
        out.chop(1);
    return out;
}

void WriteTraceLine(const QString& text)
{
    // With no data directory the bare name lands in the current folder.
    const QString fileName = GetDataPath(false) + QLatin1String(TraceFileName);
    const QString line =
        QLatin1Char('[') + QString::number(CurrentThreadId()) + QStringLiteral("] ") +
        QLocale().toString(QTime::currentTime(),
                           TimeFormatWithoutZone(QLocale().timeFormat(QLocale::LongFormat))) +
        QStringLiteral(": ") + text + QStringLiteral("\r\n");
    QStringEncoder encode(QStringConverter::System);
    const QByteArray bytes = encode(line);

    // Appending with one write per line keeps lines of concurrent writers whole. Non-blocking so
    // that a FIFO in the file's place cannot stall a download thread.
    const int fd = ::open(QFile::encodeName(fileName).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    // Opening a FIFO that has no reader fails here because of O_NONBLOCK, and the line is dropped.
    if (fd < 0)
        return;
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        // Any other error, such as a full FIFO, gives up the rest of the line; stopping on 0 as
        // well keeps the loop from spinning.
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
    // Host and port must both be set, otherwise the line says NO PROXY.
    const QString proxy = client.port != 0 && !client.host.isEmpty()
                              ? client.host + QLatin1Char(':') + QString::number(client.port)
                              : QStringLiteral("NO PROXY");
    QString query;
    // The fields are joined as they come, without percent-encoding: "a=1" and "b=2" give
    // "?a=1&b=2".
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
