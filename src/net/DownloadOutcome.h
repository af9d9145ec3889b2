#pragma once

#include <QString>

// What the last attempt of a job came to: for the trace log and for the details a caller shows
// next to its own message.
struct TDownloadOutcome
{
    QString url;
    int attempts = 0;
    // The last answer's HTTP status and reason phrase; 0 when no answer arrived.
    int httpStatus = 0;
    QString statusText;
    // Why the transfer failed (libcurl's explanation), or why nothing was sent.
    QString transferError;
    // The system's reason when the received file could not be written.
    QString localError;
    // The answer was larger than the job's limit (the expected size, say).
    bool tooLarge = false;
    // The server's certificate was not trusted (no CA file, or not the one that signed it).
    bool untrustedPeer = false;
    // The job would not go where it was sent (a redirect that leaves HTTPS), or the settings
    // forbid sending at all (a proxy switched on without a usable address).
    bool refused = false;
    // What was asked for is not there: HTTP 404, or no such file in a folder address.
    bool notFound() const { return httpStatus == 404 || missingFile; }
    bool missingFile = false;
    // A conditional request's answer: the copy the caller keeps is still current.
    bool notModified() const { return httpStatus == 304; }

    enum class Kind
    {
        None,
        // No answer: no connection, a TLS failure, a timeout, a broken transfer.
        Transfer,
        // The server's certificate is not trusted here: trying again will not help.
        UntrustedPeer,
        // The server answered with an error status.
        HttpStatus,
        // More than the job's limit arrived.
        TooLarge,
        // Not sent, or not followed: see `refused`. Trying again will not help.
        Refused,
        // What arrived could not be written here.
        LocalStorage,
    };
    // What went wrong, from the fields above; None for a transfer that went well.
    Kind kind() const;

    // Lines for a message box's details.
    QString Details() const;
    // One line for the trace log.
    QString TraceText() const;
};

// What one attempt of either transport (libcurl or a folder) came to. Both fill one of these,
// and one place turns it into the job's outcome.
struct TAttemptResult
{
    int httpCode = 0;
    QString statusText;
    // Why the transfer failed; unused when the file could not be written.
    QString errorText;
    // The file could not be written: the system's reason.
    bool localFailure = false;
    QString localError;
    bool tooLarge = false;
    bool untrustedPeer = false;
    bool refused = false;
    bool missingFile = false;
};

TDownloadOutcome OutcomeOf(const QString& url, int attempts, const TAttemptResult& result);

// The reasons a transfer gives in TDownloadOutcome::transferError. They reach the trace log and
// the details of the messages the user sees.
namespace OutcomeText {
QString TooLarge();
QString Cancelled();
QString InsecureRedirect();
QString ErrorAnswer();
QString NoData(int stallTimeoutMs);
QString PastDeadline(int deadlineMs);
QString EndedShort(qint64 received, qint64 expected);
QString TransferFailed(int code);
QString OnlyHttps(const QString& url);
QString FolderIsReadOnly(const QString& url);
QString CannotRead(const QString& path, const QString& why);
QString NotARegularFile();
QString OutOfMemory();
QString FolderOnOtherMachine(const QString& host);
QString FolderNotAbsolute(const QString& url);
// The extra CA file of the settings cannot be used.
QString CaFileNotRegular(const QString& path);
QString CaFileTooLarge(const QString& path, qint64 limit);
QString CaFileUnreadable(const QString& path, const QString& why);
} // namespace OutcomeText
