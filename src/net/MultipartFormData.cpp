/*
 * Builds the body by appending each part, header and content, to m_parts behind one random
 * boundary chosen at construction. Body() adds the closing boundary to the copy it returns and
 * leaves m_parts alone, so more parts can follow a call to it.
 */
#include "MultipartFormData.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

namespace {

// A name inside a quoted header parameter: the quote and line breaks would end it early.
QString QuotedParameter(const QString& text)
{
    QString out = text;
    // A name such as a"b comes out as "a%22b", with the outer quotes included.
    out.replace(QLatin1Char('"'), QLatin1String("%22"));
    out.replace(QLatin1Char('\r'), QLatin1String("%0D"));
    out.replace(QLatin1Char('\n'), QLatin1String("%0A"));
    return QLatin1Char('"') + out + QLatin1Char('"');
}

} // namespace

TMultipartFormData::TMultipartFormData()
{
    quint32 words[4];
    QRandomGenerator::global()->fillRange(words);
    m_boundary = "--------------------------";
    // Padding keeps each word at eight digits (0x1f gives "0000001f"), so the random tail is 32
    // digits long.
    for (quint32 w : words)
        m_boundary += QByteArray::number(w, 16).rightJustified(8, '0');
}

void TMultipartFormData::AddPartHeader(const QString& disposition, const QString& contentType)
{
    m_parts += "--" + m_boundary + "\r\n";
    m_parts += "Content-Disposition: form-data; " + disposition.toUtf8() + "\r\n";
    if (!contentType.isEmpty()) {
        QString type = contentType;
        // A line break left in the type would start another header line.
        type.remove(QLatin1Char('\r')).remove(QLatin1Char('\n'));
        m_parts += "Content-Type: " + type.toUtf8() + "\r\n";
    }
    // The empty line ends the part's headers; what is appended next is its content.
    m_parts += "\r\n";
}

void TMultipartFormData::AddFormField(const QString& name, const QString& value)
{
    AddPartHeader(QLatin1String("name=") + QuotedParameter(name), QString());
    m_parts += value.toUtf8() + "\r\n";
}

bool TMultipartFormData::AddFile(const QString& fieldName, const QString& fileName,
                                 const QString& contentType)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxFileSize)
        return false;
    const QByteArray content = file.readAll();
    // A short read is refused before AddPartHeader runs, so m_parts never holds a header without
    // its content.
    if (content.size() != file.size())
        return false;
    AddPartHeader(QLatin1String("name=") + QuotedParameter(fieldName) + QLatin1String("; filename=") +
                      QuotedParameter(QFileInfo(fileName).fileName()),
                  contentType);
    m_parts += content + "\r\n";
    return true;
}

QString TMultipartFormData::RequestContentType() const
{
    return QLatin1String("multipart/form-data; boundary=") + QString::fromLatin1(m_boundary);
}

QByteArray TMultipartFormData::Body() const
{
    return m_parts + "--" + m_boundary + "--\r\n";
}

qint64 TMultipartFormData::Size() const
{
    // Must agree with Body(): "--" before the boundary and "--\r\n" after it make the 6 bytes.
    return m_parts.size() + m_boundary.size() + 6;
}
