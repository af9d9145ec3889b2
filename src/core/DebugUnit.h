#pragma once

#include <QString>
#include <QStringList>

// The trace log of the download threads' HTTP traffic: "_trace_output.log" in the data
// directory, appended line by line. Tracing never fails a job: a line that cannot be written is
// dropped.

inline constexpr char TraceFileName[] = "_trace_output.log";

// What a request line shows of the HTTP client: its proxy.
struct THttpProxySettings
{
    QString host;
    int port = 0;
};

// What an error line shows of the HTTP client: its last response, as the client reports it
// (the code it gives when no response arrived, and an empty text).
struct THttpResponseStatus
{
    int code = 0;
    QString text;
};

// A QTime format without its time-zone field: the log's time is hours, minutes and seconds in
// the locale's order, as the locale's long format gives them, and a zone name has no place there.
QString TimeFormatWithoutZone(const QString& format);

// Appends "[<thread id>] <time>: <text>" and CR LF. Safe from several threads at once: each line
// reaches the file whole.
void WriteTraceLine(const QString& text);

// "REQUEST - <label> <method>[<proxy>]: <url>", the fields (each "name=value") appended as a
// query when there are any. `fields` may be null.
void TraceRequest(const THttpProxySettings& client, const QString& label, const QString& method,
                  const QStringList* fields, const QString& url);

// "RESPONSE - <label> <method>: <response>"
void TraceResponse(const QString& label, const QString& method, const QString& response);

// "ERROR - <label> [<code>]: <status text>"
void TraceError(const THttpResponseStatus& client, const QString& label);
