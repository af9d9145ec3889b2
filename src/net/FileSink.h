#pragma once

#include "net/PartialFile.h"

#include <QByteArray>
#include <QString>

// The receiving end of a file download that can be continued: the partial file with its
// digests, and the rules that decide whether an answer continues what it holds. The transfer
// side asks it what to request and hands it the answer's headers; it never sees libcurl.
class TFileSink
{
public:
    // Opens (or continues) the file; false with ErrorText() set.
    bool Open(const QString& path) { return m_file.Open(path); }

    // Before an attempt: ask for the rest of what is held. An empty validator sends no If-Range.
    void BeginAttempt();
    qint64 RangeFrom() const { return m_rangeFrom; }
    QByteArray Validator() const { return m_validator; }

    // What the answer said before its body.
    struct Answer
    {
        int httpCode = 0;
        QByteArray etag;
        QByteArray lastModified;
        QByteArray contentRange;
        qint64 contentLength = -1;
    };
    enum class Verdict
    {
        // The body goes on from the file's end.
        Accept,
        // Not the rest of this file: emptied, the next attempt asks for all of it.
        Restart,
        // The file could not be emptied (ErrorText).
        Failed,
    };
    // A successful answer's body is about to begin; `note` says why one is refused.
    Verdict BeginBody(const Answer& answer, QString& note);
    // A 416 answer to a range: true when the file held is already whole (nothing was missing);
    // otherwise the file is emptied (false with `failed` set when that fails).
    bool RangeNotSatisfiable(const QByteArray& contentRange, bool& failed);
    // Bytes beyond what the answer may hold are not worth continuing: empties the file.
    bool Discard();

    bool Append(const QByteArray& chunk) { return m_file.Append(chunk); }
    bool Append(const char* data, qint64 size) { return m_file.Append(data, size); }
    bool Sync() { return m_file.Sync(); }
    bool StartWriteback() { return m_file.StartWriteback(); }
    // Closes the file; removes it unless `keep`.
    void Close(bool keep);

    qint64 Size() const { return m_file.Size(); }
    QByteArray Digest() const { return m_file.Digest(); }
    QByteArray Sha256() const { return m_file.Sha256(); }
    QString ErrorText() const { return m_file.ErrorText(); }

private:
    bool Forget();

    TPartialFile m_file;
    // Offset the attempt asked for with a range; 0 for the whole file.
    qint64 m_rangeFrom = 0;
    // Validator and size of the file as the server first described it in this job.
    QByteArray m_validator;
    qint64 m_knownTotal = -1;
};
