#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// How a job's request goes on the wire and how its answer's bytes become text: the form
// fields, the JSON and upload bodies' headers, the URL as sent.
namespace RequestEncoding {

// The field text as form fields: every non-empty piece between "&".
QStringList FieldsFromText(const QString& text);
// A form body from such fields, each name and value percent-encoded.
QByteArray FormBody(const QStringList& fields);
// The URL as sent: backslashes before the query become "/", the rest percent-encoded.
QByteArray EncodedUrl(const QString& url);

// The header lines of a JSON request.
QList<QByteArray> JsonHeaders();
// The header line of an upload whose body has this content type.
QList<QByteArray> UploadHeaders(const QString& contentType);
// Added to a request with a body: no "100 Continue" round trip before it.
QByteArray NoContinueHeader();
// Added to a ranged request: the range only holds for the file that has this validator.
QByteArray IfRangeHeader(const QByteArray& validator);
// The header lines of a conditional request for the copy with these validators; a validator
// that is no header value (a control character, too long) is left out.
QList<QByteArray> ConditionalHeaders(const QByteArray& etag, const QByteArray& lastModified);
// The value of a Range header from `offset` to the end.
QByteArray RangeFrom(qint64 offset);

// The answer's bytes as text in the character set its content type names; UTF-8 when it names
// none (or one unknown here).
QString DecodedAnswer(const QByteArray& bytes, const char* contentType);
// An upload's answer, which comes in the ANSI code page.
QString AnsiDecoded(const QByteArray& bytes);

} // namespace RequestEncoding
