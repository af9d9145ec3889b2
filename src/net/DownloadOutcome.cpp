/*
 * Turns what an attempt came to into the outcome a job reports, and puts it into words. OutcomeOf
 * copies an attempt's result into a TDownloadOutcome; kind() then ranks its fields to name one
 * cause, while Details() and TraceText() print them as lines for a message box and as one line for
 * the trace log. The OutcomeText functions keep no state and only build the English reason
 * strings.
 */
#include "net/DownloadOutcome.h"

#include <QStringList>

// Several fields can be set at once, so the order of the tests decides: the first match wins.
// `missingFile` has no kind of its own; notFound() reports it.
TDownloadOutcome::Kind TDownloadOutcome::kind() const
{
    if (tooLarge)
        return Kind::TooLarge;
    if (!localError.isEmpty())
        return Kind::LocalStorage;
    if (untrustedPeer)
        return Kind::UntrustedPeer;
    if (refused)
        return Kind::Refused;
    // Tested before the transfer error, so a 404 that also carries an error text counts as
    // HttpStatus, not Transfer. A 304 is below the bound and no failure by itself.
    if (httpStatus >= 400)
        return Kind::HttpStatus;
    if (!transferError.isEmpty())
        return Kind::Transfer;
    return Kind::None;
}

QString TDownloadOutcome::Details() const
{
    QStringList lines;
    if (!url.isEmpty())
        lines << QStringLiteral("Адрес: ") + url;
    // An empty reason phrase would leave a space at the end; trimmed() takes it off.
    if (httpStatus != 0)
        lines << QStringLiteral("Ответ сервера: HTTP %1 %2").arg(httpStatus).arg(statusText).trimmed();
    if (!transferError.isEmpty())
        lines << QStringLiteral("Ошибка передачи: ") + transferError;
    if (!localError.isEmpty())
        lines << QStringLiteral("Ошибка записи: ") + localError;
    if (attempts > 0)
        lines << QStringLiteral("Попыток: %1").arg(attempts);
    return lines.join(QLatin1Char('\n'));
}

QString TDownloadOutcome::TraceText() const
{
    QString text =
        QStringLiteral("url: %1; attempts: %2; http status: %3").arg(url).arg(attempts).arg(httpStatus);
    if (!statusText.isEmpty())
        text += QLatin1Char(' ') + statusText;
    if (!transferError.isEmpty())
        text += QStringLiteral("; transfer error: ") + transferError;
    if (!localError.isEmpty())
        text += QStringLiteral("; local error: ") + localError;
    return text;
}

TDownloadOutcome OutcomeOf(const QString& url, int attempts, const TAttemptResult& result)
{
    TDownloadOutcome outcome;
    outcome.url = url;
    outcome.attempts = attempts;
    outcome.httpStatus = result.httpCode;
    outcome.statusText = result.statusText;
    outcome.tooLarge = result.tooLarge;
    outcome.untrustedPeer = result.untrustedPeer;
    outcome.refused = result.refused;
    outcome.missingFile = result.missingFile;
    // Only one of the two texts is kept, so a write failure is not also shown as a transfer error.
    // kind() knows a local failure by its text alone, hence `localError` must not be empty here.
    if (result.localFailure)
        outcome.localError = result.localError;
    else
        outcome.transferError = result.errorText;
    return outcome;
}

namespace OutcomeText {

QString TooLarge()
{
    return QStringLiteral("the answer is larger than allowed");
}

QString Cancelled()
{
    return QStringLiteral("cancelled");
}

QString InsecureRedirect()
{
    return QStringLiteral("redirect from https to http refused");
}

QString ErrorAnswer()
{
    return QStringLiteral("the server answered with an error");
}

QString NoData(int stallTimeoutMs)
{
    return QStringLiteral("no data for %1 ms").arg(stallTimeoutMs);
}

QString PastDeadline(int deadlineMs)
{
    return QStringLiteral("the answer took longer than %1 ms").arg(deadlineMs);
}

QString EndedShort(qint64 received, qint64 expected)
{
    return QStringLiteral("the transfer ended after %1 of %2 bytes").arg(received).arg(expected);
}

QString TransferFailed(int code)
{
    return QStringLiteral("transfer failed (%1)").arg(code);
}

QString OnlyHttps(const QString& url)
{
    return QStringLiteral("only https addresses are allowed: ") + url;
}

QString FolderIsReadOnly(const QString& url)
{
    return QStringLiteral("a folder address can only be read from: ") + url;
}

QString CannotRead(const QString& path, const QString& why)
{
    // Both values go into one arg() call, so a "%2" inside the path is not taken for the place of
    // the reason.
    return QStringLiteral("cannot read %1: %2").arg(path, why);
}

QString NotARegularFile()
{
    return QStringLiteral("not a regular file");
}

QString OutOfMemory()
{
    return QStringLiteral("out of memory");
}

QString FolderOnOtherMachine(const QString& host)
{
    return QStringLiteral("a file address must name a folder on this machine, not on ") + host;
}

QString FolderNotAbsolute(const QString& url)
{
    return QStringLiteral("a file address needs an absolute path: ") + url;
}

static QString CaFilePrefix(const QString& path)
{
    return QStringLiteral("UPDATES_SERVER_CA_FILE %1: ").arg(path);
}

QString CaFileNotRegular(const QString& path)
{
    return CaFilePrefix(path) + QStringLiteral("not a regular file");
}

QString CaFileTooLarge(const QString& path, qint64 limit)
{
    // arg() fills in the limit before the prefix is joined on, so a "%1" in the path stays as it
    // is.
    return CaFilePrefix(path) + QStringLiteral("larger than %1 bytes").arg(limit);
}

QString CaFileUnreadable(const QString& path, const QString& why)
{
    return CaFilePrefix(path) + why;
}

} // namespace OutcomeText
