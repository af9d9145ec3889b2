#pragma once

#include "core/ByteStream.h"
#include "net/DownloadJob.h"
#include "net/DownloadOutcome.h"
#include "net/FileSink.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>

// An update server address may be a folder on this machine ("file:///media/usb/orvi/"): an
// exported tree read from a stick or a mounted share. Its catalogue and files are read from
// there; the query of a request names no file and is left out.

// True for a "file:" URL.
bool IsFolderAddress(const QString& url);

// The local path a "file:" URL names; empty with `error` set when it names none (another
// machine's host, no absolute path).
QString FolderAddressPath(const QString& url, QString* error = nullptr);

// The folder side of jobs 2 and 4: the file a "file:" URL names is read from this machine into
// the job's target file, a memory buffer or the text answer, within the job's size limit.
// Nothing is resumed from a folder: every copy starts from the first byte.
class TFolderTransport
{
public:
    TFolderTransport(const TDownloadRequest& request, const std::atomic<bool>& cancelled);
    ~TFolderTransport();
    TFolderTransport(const TFolderTransport&) = delete;
    TFolderTransport& operator=(const TFolderTransport&) = delete;

    // The local path of the address; empty with Result() telling why.
    QString Path();
    // Opens the file at Path(): false with Result() telling why (missing, not a regular file,
    // larger than the job's limit).
    bool OpenSource();
    // Opens and empties the target file of a file job; false with Result() telling why. True
    // without one.
    bool OpenTarget();
    // Copies the file; false with Result() telling why (a read error, too large, cancelled, the
    // target file could not be written).
    bool Copy();

    const TAttemptResult& Result() const { return m_result; }
    // The target file, when the job has one and it is open.
    TFileSink* Target() { return m_toFile ? &m_target : nullptr; }
    // The source file's size when it was opened.
    qint64 SourceSize() const { return m_sourceSize; }
    QByteArray TakeText() { return std::exchange(m_text, {}); }
    std::unique_ptr<TByteStream> TakeStream() { return std::move(m_stream); }

private:
    bool Fail(const QString& why);
    // Puts one piece read where the job wants it; false with Result() telling why.
    bool Keep(const char* data, qint64 size);

    const TDownloadRequest& m_request;
    const std::atomic<bool>& m_cancelled;
    TAttemptResult m_result;
    QString m_path;
    int m_in = -1;
    qint64 m_sourceSize = 0;
    bool m_toFile = false;
    TFileSink m_target;
    std::unique_ptr<TByteStream> m_stream;
    QByteArray m_text;
};
