#pragma once

#include "core/ByteStream.h"
#include "net/FileSink.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>

// Limits every transfer keeps to. The defaults are the launcher's; tests shorten them.
struct TDownloadLimits
{
    int connectTimeoutMs = 30 * 1000;
    // An attempt during which no byte moves for this long fails (and the next one resumes).
    // A server that stalls every attempt fails the job after MaxAttempts of these.
    int stallTimeoutMs = 15 * 1000;
    // Largest answer of a text, JSON or upload request. The largest one asked for is the web
    // catalogue, whose own limit is as many characters.
    qint64 maxTextSize = 12 * 1024 * 1024;
    // Largest file of the file job when the caller names no smaller size.
    qint64 maxFileSize = 0x7fffffff;
    int maxRedirects = 5;
    // A text, JSON or upload job that has not finished in this time fails, however slowly
    // bytes keep coming: the time is for all its attempts together, so a server that is slow
    // rather than absent is not tried again.
    int textDeadlineMs = 120 * 1000;
    // A file attempt that averages fewer bytes a second than this over the window has stalled.
    int lowSpeedBytesPerSecond = 1024;
    int lowSpeedWindowSeconds = 60;
    // Bytes of a file job received and not yet written, at most: receiving pauses beyond it,
    // so a slow disk bounds memory instead of growing it.
    qint64 receiveQueueBytes = 2 * 1024 * 1024;
};

// What the caller of a download job asked for; set before the job starts.
struct TDownloadRequest
{
    explicit TDownloadRequest(int type) : jobType(type) {}

    // The file job (job 4): its answer is a file, not a text.
    bool FileJob() const;
    // The one size limit of the job's answer, whichever transport brings it: the caller's file
    // size when smaller than the limits' one, or the text limit.
    qint64 SizeLimit() const;

    const int jobType;
    QString url;
    // Form-field text.
    QString fields;
    std::unique_ptr<QByteArray> jsonBody;
    TDownloadLimits limits;
    qint64 maxFileSize = 0;
    qint64 expectedFileSize = -1;
    QString targetFile;
    bool syncTarget = true;
    bool giveUpWhenNotFound = false;
    // Attempts before the job fails; 0 for TDownloadThread::MaxAttempts.
    int maxAttempts = 0;
    // A text job asks only for an answer other than the one these validators name (the ETag and
    // the Last-Modified of a copy the caller keeps); "not modified" then ends it well, bodiless.
    QByteArray ifNoneMatch;
    QByteArray ifModifiedSince;
    bool Conditional() const { return !ifNoneMatch.isEmpty() || !ifModifiedSince.isEmpty(); }
};

// What the job's thread, its transport and the progress display share while the job runs.
struct TDownloadRun
{
    std::atomic<bool> cancelled{false};
    // Set by the job's thread when the file cannot be written; the transfer then stops.
    std::atomic<bool> localFailure{false};
    // Bytes received so far, for the progress display.
    std::atomic<qint64> received{0};
    // Where a file job's bytes go: the target file, or else a memory buffer. Both are set and
    // dropped under the shared stream lock (DownloadStreamLock).
    std::unique_ptr<TFileSink> file;
    std::unique_ptr<TByteStream> stream;
};
