/*
 * Decides from an answer's headers whether its body continues the partial file, replaces it or is
 * refused. An attempt starts with BeginAttempt, which fixes the offset to ask for; BeginBody or
 * RangeNotSatisfiable then judges the answer against that offset and against the validator and
 * total size remembered from earlier answers. The body may be appended only after a verdict of
 * Accept.
 */
#include "net/FileSink.h"

#include <QFile>

namespace {

// "bytes 100-199/1000" or "bytes */1000"; -1 for what is missing.
struct ContentRange
{
    qint64 first = -1;
    qint64 last = -1;
    qint64 total = -1;
};

ContentRange ParseContentRange(const QByteArray& value)
{
    ContentRange range;
    QByteArray text = value.trimmed();
    if (!text.toLower().startsWith("bytes "))
        return range;
    text = text.mid(6).trimmed();
    const qsizetype slash = text.indexOf('/');
    if (slash < 0)
        return range;
    bool ok = false;
    const qint64 total = text.mid(slash + 1).toLongLong(&ok);
    if (ok && total >= 0)
        range.total = total;
    const QByteArray span = text.left(slash);
    const qsizetype dash = span.indexOf('-');
    if (dash > 0) {
        bool okFirst = false, okLast = false;
        const qint64 first = span.left(dash).toLongLong(&okFirst);
        const qint64 last = span.mid(dash + 1).toLongLong(&okLast);
        if (okFirst && okLast && first >= 0 && last >= first) {
            range.first = first;
            range.last = last;
        }
    }
    return range;
}

} // namespace

void TFileSink::BeginAttempt()
{
    m_rangeFrom = m_file.Size();
    // With nothing held there is no copy left for the validator to describe.
    if (m_rangeFrom == 0)
        m_validator.clear();
}

bool TFileSink::Forget()
{
    m_validator.clear();
    m_knownTotal = -1;
    return m_file.Truncate();
}

TFileSink::Verdict TFileSink::BeginBody(const Answer& answer, QString& note)
{
    const QByteArray validator = !answer.etag.isEmpty() ? answer.etag : answer.lastModified;
    if (answer.httpCode == 206) {
        const ContentRange range = ParseContentRange(answer.contentRange);
        const bool changed = !m_validator.isEmpty() && !validator.isEmpty() && validator != m_validator;
        // Only a range that runs from the held end to the file's last byte will do: with 100 bytes
        // held, "bytes 100-999/1000" fits and "bytes 100-499/1000" does not.
        const bool fits = m_rangeFrom > 0 && range.first == m_rangeFrom && range.total > 0 &&
                          range.last == range.total - 1 && (m_knownTotal < 0 || range.total == m_knownTotal);
        if (!fits || changed) {
            note = QStringLiteral("the server's range answer does not continue the file (%1)")
                       .arg(QString::fromLatin1(answer.contentRange));
            return Forget() ? Verdict::Restart : Verdict::Failed;
        }
        if (m_validator.isEmpty())
            m_validator = validator;
        m_knownTotal = range.total;
        return Verdict::Accept;
    }
    // A whole answer replaces whatever was held.
    if (m_file.Size() > 0 && !m_file.Truncate())
        return Verdict::Failed;
    m_validator = validator;
    m_knownTotal = answer.contentLength;
    return Verdict::Accept;
}

bool TFileSink::RangeNotSatisfiable(const QByteArray& contentRange, bool& failed)
{
    failed = false;
    if (m_rangeFrom <= 0)
        return false;
    const ContentRange range = ParseContentRange(contentRange);
    if (range.total == m_file.Size() && (m_knownTotal < 0 || m_knownTotal == range.total)) {
        m_knownTotal = range.total;
        return true;
    }
    // The server's file is not the one held a part of.
    failed = !Forget();
    return false;
}

bool TFileSink::Discard()
{
    return m_file.Truncate();
}

void TFileSink::Close(bool keep)
{
    // Asked before closing, so that a file this sink never opened is not removed.
    const bool opened = m_file.IsOpen();
    m_file.Close();
    if (!keep && opened)
        QFile::remove(m_file.Path());
}
