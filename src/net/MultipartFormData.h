#pragma once

#include <QByteArray>
#include <QString>

// A multipart/form-data request body built in memory: plain fields and file parts, closed by
// the final boundary when read.
class TMultipartFormData
{
public:
    // Files larger than this are refused.
    static constexpr qint64 MaxFileSize = 0x7fffffff;

    TMultipartFormData();

    void AddFormField(const QString& name, const QString& value);
    // Adds the content of `fileName` as a part named `fieldName`, sent with the file's own name
    // and `contentType`. False, and nothing added, when the file cannot be read whole or is too
    // large.
    bool AddFile(const QString& fieldName, const QString& fileName, const QString& contentType);

    QByteArray Boundary() const { return m_boundary; }
    // "multipart/form-data; boundary=..."
    QString RequestContentType() const;
    // The whole body, final boundary included.
    QByteArray Body() const;
    qint64 Size() const;

private:
    void AddPartHeader(const QString& disposition, const QString& contentType);

    QByteArray m_boundary;
    QByteArray m_parts;
};
