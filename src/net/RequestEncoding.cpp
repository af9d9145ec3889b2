/*
 * Turns request fields, addresses and header values into the bytes that go out, and answer bytes
 * back into text. The functions keep no state between calls. A form request passes its text
 * through FieldsFromText and the resulting list through FormBody, which does the percent-encoding.
 */
#include "net/RequestEncoding.h"

#include "platform/AnsiCodePage.h"

#include <QStringDecoder>
#include <QUrl>

#include <algorithm>

namespace {

QString CharsetOf(const char* contentType)
{
    if (!contentType)
        return QString();
    const QStringList params = QString::fromLatin1(contentType).split(QLatin1Char(';'));
    // Starts at 1 to skip the media type: text/html; charset="koi8-r" yields koi8-r.
    for (qsizetype i = 1; i < params.size(); ++i) {
        const QString p = params[i].trimmed();
        if (p.startsWith(QLatin1String("charset="), Qt::CaseInsensitive)) {
            QString value = p.mid(8).trimmed();
            // The size test keeps a lone quote from counting as both the opening and the closing
            // one.
            if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
                value = value.mid(1, value.size() - 2);
            return value;
        }
    }
    return QString();
}

} // namespace

namespace RequestEncoding {

QStringList FieldsFromText(const QString& text)
{
    // Empty pieces are dropped, so "a=1&&b=2" gives two fields.
    return text.split(QLatin1Char('&'), Qt::SkipEmptyParts);
}

QByteArray FormBody(const QStringList& fields)
{
    QByteArray body;
    for (const QString& field : fields) {
        if (!body.isEmpty())
            body += '&';
        // Only the first "=" separates name from value, later ones are encoded: "a=b=c" becomes
        // "a=b%3Dc".
        const qsizetype eq = field.indexOf(QLatin1Char('='));
        if (eq < 0) {
            body += QUrl::toPercentEncoding(field);
        } else {
            body +=
                QUrl::toPercentEncoding(field.left(eq)) + '=' + QUrl::toPercentEncoding(field.mid(eq + 1));
        }
    }
    return body;
}

QByteArray EncodedUrl(const QString& url)
{
    QString text = url;
    qsizetype end = text.size();
    for (QChar c : {QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = text.indexOf(c);
        if (at >= 0)
            end = std::min(end, at);
    }
    for (qsizetype i = 0; i < end; ++i) {
        if (text[i] == QLatin1Char('\\'))
            text[i] = QLatin1Char('/');
    }
    const QUrl parsed(text, QUrl::TolerantMode);
    // An address QUrl cannot make sense of goes out as it is; libcurl then refuses it.
    return parsed.isValid() ? parsed.toEncoded() : text.toUtf8();
}

QList<QByteArray> JsonHeaders()
{
    return {"Content-Type: application/json", "Accept: application/json"};
}

QList<QByteArray> UploadHeaders(const QString& contentType)
{
    return {"Content-Type: " + contentType.toLatin1()};
}

QByteArray NoContinueHeader()
{
    // libcurl takes a header with nothing after the colon as an order to leave it out, so the
    // upload does not wait for a "100 Continue".
    return "Expect:";
}

QByteArray IfRangeHeader(const QByteArray& validator)
{
    // If the validator no longer matches, the server sends the whole file instead of the requested
    // range.
    return "If-Range: " + validator;
}

QList<QByteArray> ConditionalHeaders(const QByteArray& etag, const QByteArray& lastModified)
{
    // Kept from an earlier answer: it must not bring a header line of its own.
    const auto usable = [](const QByteArray& value) {
        // Empty values, those over 256 bytes and those with control characters such as CR or LF
        // are skipped; if both are, the list is empty and the request is unconditional.
        return !value.isEmpty() && value.size() <= 256 &&
               std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c != 0x7f; });
    };
    QList<QByteArray> lines;
    if (usable(etag))
        lines << "If-None-Match: " + etag;
    if (usable(lastModified))
        lines << "If-Modified-Since: " + lastModified;
    return lines;
}

QByteArray RangeFrom(qint64 offset)
{
    // The open end asks for everything from the offset on: 500 gives "500-".
    return QByteArray::number(offset) + '-';
}

QString DecodedAnswer(const QByteArray& bytes, const char* contentType)
{
    const QString charset = CharsetOf(contentType);
    // Without a declared (or known) character set the answer is taken as UTF-8.
    QStringDecoder decoder(charset.isEmpty() ? "UTF-8" : charset.toLatin1().constData());
    if (!decoder.isValid())
        decoder = QStringDecoder(QStringConverter::Utf8);
    return decoder.decode(bytes);
}

QString AnsiDecoded(const QByteArray& bytes)
{
    QStringDecoder decoder(SystemAnsiCodePage().constData());
    // Unlike DecodedAnswer, the fallback here is the system's locale encoding, not UTF-8.
    if (!decoder.isValid())
        decoder = QStringDecoder(QStringConverter::System);
    return decoder.decode(bytes);
}

} // namespace RequestEncoding
