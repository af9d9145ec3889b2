#include "installer/CatalogueRefresh.h"

#include "catalogue/CatalogueLimits.h"
#include "catalogue/OrviVersionMgr.h"
#include "core/DebugUnit.h"
#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "core/SettingsSchema.h"
#include "core/XmlByteDecoder.h"
#include "installer/CatalogueCache.h"
#include "net/CatalogueSignature.h"
#include "net/RequestStamp.h"
#include "net/Wait.h"
#include "platform/AtomicFile.h"
#include "platform/DataPath.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

QString WebCatalogueUrl(const QString& serverAddress)
{
    return serverAddress + QStringLiteral("apps.php?bla=") + RequestStamp();
}

TWebCatalogueAnswer TWebCatalogueAnswer::FromJob(const TDownloadThread& job)
{
    return {job.ThreadResult,
            job.StringDownloaded,
            job.ResponseBody,
            job.ResponseHeaders,
            job.Outcome,
            job.TracingEnabled(),
            QString(),
            QString(),
            false};
}

TWebCatalogueAnswer TWebCatalogueAnswer::FromRequest(const TRequest& request)
{
    return {request.succeeded(),
            request.result(),
            request.body(),
            request.responseHeaders(),
            request.outcome(),
            request.tracing(),
            QString(),
            QString(),
            false};
}

QString CatalogueSerialFile()
{
    const QString folder = GetDataPath(false);
    return folder.isEmpty() ? QString() : folder + QStringLiteral("catalogue-serial");
}

QString CatalogueSerialCopyFile()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || !QDir::isAbsolutePath(state)) {
        const QString home = qEnvironmentVariable("HOME");
        if (home.isEmpty())
            return QString();
        state = home + QStringLiteral("/.local/state");
    }
    return state + QStringLiteral("/OrVi/catalogue-serial");
}

QString WebCatalogueText(const QByteArray& body)
{
    return DecodeXmlBytes(body, TXmlByteRules::WebDocuments());
}

namespace {

// The serial of the last accepted signed catalogue, the higher of its two copies, or why one
// of them cannot be read. A missing copy counts as 0; anything else that is not a serial is
// damage, which refuses every signed catalogue until it is repaired: taking it as 0 would let
// an older catalogue in again.
struct TKeptSerial
{
    qint64 serial = 0;
    QString damage;
};

void ReadKeptSerial(const QString& path, TKeptSerial& kept)
{
    struct stat info = {};
    if (path.isEmpty() || (::lstat(QFile::encodeName(path).constData(), &info) != 0 && errno == ENOENT))
        return;
    const TSystemResult<QByteArray> text = ReadRegularFile(path, 64);
    if (!text) {
        const QString why = text.kind() == std::errc::invalid_argument ? QStringLiteral("not a regular file")
                            : text.kind() == std::errc::file_too_large ? QStringLiteral("too large")
                                                                       : text.error().message;
        kept.damage = path + QStringLiteral(": ") + why;
        return;
    }
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,18}$"));
    const QString value = QString::fromLatin1(text->trimmed());
    if (!digits.match(value).hasMatch()) {
        kept.damage = path + QStringLiteral(": not a serial");
        return;
    }
    kept.serial = std::max(kept.serial, value.toLongLong());
}

TKeptSerial LastAcceptedSerial()
{
    TKeptSerial kept;
    ReadKeptSerial(CatalogueSerialFile(), kept);
    if (kept.damage.isEmpty())
        ReadKeptSerial(CatalogueSerialCopyFile(), kept);
    return kept;
}

void KeepSerial(qint64 serial, bool tracing)
{
    for (const QString& path : {CatalogueSerialFile(), CatalogueSerialCopyFile()}) {
        TKeptSerial kept;
        ReadKeptSerial(path, kept);
        if (path.isEmpty() || (kept.damage.isEmpty() && kept.serial == serial))
            continue;
        FileWriteOptions options;
        options.createFolders = true;
        const FileWriteResult written = WriteFileAtomically(path, QByteArray::number(serial) + '\n', options);
        if (!written.ok() && tracing)
            WriteTraceLine(QStringLiteral("FAILED - web catalogue: cannot keep its serial in ") + path +
                           QStringLiteral(": ") + QString::fromLocal8Bit(written.error.message()));
    }
}

// Why a signed catalogue is not taken: the message for the user in Russian, the details for the
// trace log.
using TRefusal = TError<TRefreshError>;

// The signing keys of the settings: none when the setting is empty, refused when it holds text
// but no usable key.
TResult<QList<QByteArray>, TRefreshError> SigningKeys(const TNetworkSettings& settings)
{
    const QString& keyText = settings.signingKeys;
    if (keyText.trimmed().isEmpty())
        return QList<QByteArray>();
    QString keyError;
    const QList<QByteArray> keys = CatalogueSignature::ParsePublicKeys(keyText, &keyError);
    // A mistyped key must not quietly turn the check off.
    if (keys.isEmpty())
        return Failure(TRefreshError::NoUsableKey,
                       QStringLiteral("в ") + SettingsKeys::UpdatesSigningKeys +
                           QStringLiteral(" нет ни одного годного ключа (") + keyError + u')',
                       SettingsKeys::UpdatesSigningKeys + QStringLiteral(" holds no usable key: ") +
                           keyError);
    return keys;
}

TRefreshError RefreshKind(CatalogueSignature::TRefusal refusal)
{
    using CatalogueSignature::TRefusal;
    switch (refusal) {
    case TRefusal::Unsigned:
        return TRefreshError::Unsigned;
    case TRefusal::NoSerial:
        return TRefreshError::NoSerial;
    case TRefusal::UnknownKey:
        return TRefreshError::UnknownKey;
    case TRefusal::BadSignature:
        return TRefreshError::BadSignature;
    case TRefusal::Expired:
        return TRefreshError::Expired;
    case TRefusal::OlderSerial:
        return TRefreshError::OlderSerial;
    case TRefusal::FileTooLarge:
    case TRefusal::FileNotSigned:
    case TRefusal::FileEmpty:
        break;
    }
    return TRefreshError::SignatureFileUnusable;
}

// The serial of a signed catalogue that passes the check, or why it is refused.
TResult<qint64, TRefreshError> CheckSigned(const TWebCatalogueAnswer& answer, const QList<QByteArray>& keys,
                                           const QString& text)
{
    if (!answer.signatureFileError.isEmpty())
        return Failure(
            TRefreshError::SignatureFileUnusable,
            QStringLiteral("ответ не подписан, а файл подписи рядом с каталогом не получен или не годен: ") +
                answer.signatureFileError,
            QStringLiteral("the answer is not signed and its signature file cannot be used: ") +
                answer.signatureFileError);
    const TKeptSerial kept = LastAcceptedSerial();
    if (!kept.damage.isEmpty())
        return Failure(TRefreshError::SerialFileDamaged,
                       QStringLiteral("номер последнего принятого каталога не читается (%1); исправьте или "
                                      "удалите этот файл")
                           .arg(kept.damage),
                       QStringLiteral("the serial of the last accepted catalogue cannot be read (%1); "
                                      "repair or remove that file")
                           .arg(kept.damage));
    const CatalogueSignature::TCheck check = CatalogueSignature::Verify(
        answer.body, answer.headers, keys, kept.serial, QDateTime::currentSecsSinceEpoch());
    if (!check)
        return Failure(RefreshKind(check.error().kind), check.error().message, check.error().details);
    // MD5 alone is not collision resistant: a signed catalogue must pin every file by SHA-256.
    const QString weak = TOrviVersionMgr::fileWithoutSha256(text);
    if (!weak.isEmpty())
        return Failure(TRefreshError::WithoutSha256,
                       QStringLiteral("у файла %1 в подписанном каталоге нет SHA-256").arg(weak),
                       QStringLiteral("the file %1 has no SHA-256 in the signed catalogue").arg(weak));
    return *check;
}

} // namespace

bool HasSignatureHeader(const QList<QByteArray>& headers)
{
    return !HeaderValue(headers, CatalogueSignature::SignatureHeader).isEmpty();
}

QByteArray HeaderValue(const QList<QByteArray>& headers, const QByteArray& name)
{
    const QByteArray prefix = name.toLower() + ':';
    for (const QByteArray& line : headers) {
        if (line.trimmed().toLower().startsWith(prefix))
            return line.trimmed().mid(prefix.size()).trimmed();
    }
    return QByteArray();
}

void AddSignatureFile(TWebCatalogueAnswer& answer, const TWebCatalogueAnswer& signatureFile)
{
    QString error;
    if (!signatureFile.fetched) {
        error = signatureFile.outcome.TraceText();
    } else if (const auto lines = CatalogueSignature::SignatureFileLines(signatureFile.body); lines) {
        answer.headers << *lines;
    } else {
        error = lines.error().message;
    }
    // No signature file at all is an unsigned answer, and the user is told just that.
    if (!error.isEmpty() && !signatureFile.outcome.notFound())
        answer.signatureFileError = error;
    if (answer.tracing)
        WriteTraceLine(error.isEmpty()
                           ? QStringLiteral("web catalogue: signature from ") + signatureFile.outcome.url
                           : QStringLiteral("FAILED - web catalogue: no usable signature file; ") + error);
}

namespace {
// The same setting in the manager window.
const QString InWindow = QStringLiteral(" (в окне управления: «Настройки»)");
} // namespace

QString CatalogueFailureHint(const TDownloadOutcome& outcome)
{
    if (outcome.kind() == TDownloadOutcome::Kind::UntrustedPeer)
        return QStringLiteral("Сертификат сервера обновлений не признан доверенным. Укажите файл сертификата "
                              "центра сертификации сервера: orvi settings ") +
               SettingsKeys::UpdatesServerCaFile + QStringLiteral(" ПУТЬ") + InWindow;
    if (outcome.httpStatus == 404 || outcome.httpStatus == 405) {
        // The address is used as it stands: without its final "/" the request names another file.
        if (outcome.url.contains(QLatin1String("apps.php")) &&
            !outcome.url.contains(QLatin1String("/apps.php")))
            return QStringLiteral("Адрес сервера обновлений должен оканчиваться на «/»: orvi settings ") +
                   SettingsKeys::UpdatesServerAddress + QStringLiteral(" АДРЕС/") + InWindow;
        return QStringLiteral("Сервер ответил, но каталога по этому адресу нет; проверьте адрес сервера "
                              "обновлений: orvi settings ") +
               SettingsKeys::UpdatesServerAddress + InWindow;
    }
    return QString();
}

bool IsSignatureRefusal(TRefreshError kind)
{
    switch (kind) {
    case TRefreshError::NoAnswer:
    case TRefreshError::RequestFailed:
    case TRefreshError::EmptyAnswer:
    case TRefreshError::OverLimits:
    case TRefreshError::NotACatalogue:
        return false;
    case TRefreshError::NoUsableKey:
    case TRefreshError::SignatureFileUnusable:
    case TRefreshError::SerialFileDamaged:
    case TRefreshError::Unsigned:
    case TRefreshError::NoSerial:
    case TRefreshError::UnknownKey:
    case TRefreshError::BadSignature:
    case TRefreshError::Expired:
    case TRefreshError::OlderSerial:
    case TRefreshError::WithoutSha256:
    case TRefreshError::MirrorWithoutKeys:
        break;
    }
    return true;
}

namespace {

// Keeps a merged answer for the next refresh's conditional request, with what it needs to be
// checked again as it is checked now.
void KeepMerged(const TWebCatalogueAnswer& answer)
{
    // A copy used again is kept as it is: rewriting it would cost every check a write.
    if (answer.reused)
        return;
    TKeptCatalogue kept;
    kept.server = answer.server;
    kept.etag = HeaderValue(answer.headers, "ETag");
    kept.lastModified = HeaderValue(answer.headers, "Last-Modified");
    if (kept.server.isEmpty() || (kept.etag.isEmpty() && kept.lastModified.isEmpty()))
        return;
    kept.body = answer.body;
    // An unsigned text is decoded again as the answer's content type says.
    kept.contentType = HeaderValue(answer.headers, "Content-Type");
    for (const char* name : {CatalogueSignature::SignatureHeader, CatalogueSignature::SerialHeader,
                             CatalogueSignature::ExpiresHeader}) {
        for (const QByteArray& line : answer.headers) {
            if (line.trimmed().toLower().startsWith(QByteArray(name).toLower() + ':'))
                kept.signature << line.trimmed();
        }
    }
    CatalogueCache::Keep(kept, answer.tracing);
}

// A request that brought no text.
TCatalogueRefresh Unanswered(const TWebCatalogueAnswer& answer)
{
    const TDownloadOutcome& outcome = answer.outcome;
    if (answer.tracing)
        WriteTraceLine(QStringLiteral("FAILED - web catalogue: ") +
                       (answer.fetched ? QStringLiteral("empty answer; url: ") + outcome.url
                                       : QStringLiteral("no answer; ") + outcome.TraceText()));
    if (answer.fetched)
        return Failure(TRefreshError::EmptyAnswer,
                       QStringLiteral("Сервер прислал пустой ответ\nАдрес: ") + outcome.url,
                       CatalogueFailureHint(outcome));
    // A server that answered, even with an error, is there: only silence is no network.
    return Failure(outcome.kind() == TDownloadOutcome::Kind::Transfer ? TRefreshError::NoAnswer
                                                                      : TRefreshError::RequestFailed,
                   outcome.Details(), CatalogueFailureHint(outcome));
}

} // namespace

TCatalogueRefresh MergeWebCatalogue(TOrviVersionMgr* catalogue, const TWebCatalogueAnswer& answer,
                                    const TNetworkSettings& settings)
{
    if (!answer.fetched || answer.text.isEmpty())
        return Unanswered(answer);
    const TDownloadOutcome& outcome = answer.outcome;
    const TResult<QList<QByteArray>, TRefreshError> keys = SigningKeys(settings);
    const bool signing = !keys || !keys->isEmpty();
    // What was signed are the bytes: their text must not depend on the unsigned Content-Type.
    const QString text = signing ? WebCatalogueText(answer.body) : answer.text;
    // The user's details and the trace line of an answer that is not merged.
    const auto refuse = [&](TRefreshError kind, const QString& details, const QString& trace,
                            const QString& hint = QString()) -> TCatalogueRefresh {
        if (answer.tracing)
            WriteTraceLine(QStringLiteral("FAILED - web catalogue: ") + trace +
                           (answer.reused ? QStringLiteral(" (the kept copy)") : QString()) +
                           QStringLiteral("; url: ") + outcome.url);
        // The next refresh fetches it in full.
        if (answer.reused)
            CatalogueCache::Forget(answer.tracing);
        return Failure(kind, details + QStringLiteral("\nАдрес: ") + outcome.url, hint);
    };
    // Refused before the signature check too, which reads the whole text as a tree.
    const QString tooMuch = WebCatalogueLimitError(text);
    if (!tooMuch.isEmpty())
        return refuse(TRefreshError::OverLimits,
                      QStringLiteral("Каталог обновлений превышает допустимые пределы: ") + tooMuch,
                      QStringLiteral("over the limits: ") + tooMuch);
    qint64 acceptedSerial = 0;
    if (signing) {
        TResult<qint64, TRefreshError> accepted =
            keys ? CheckSigned(answer, *keys, text) : TResult<qint64, TRefreshError>(keys.error());
        if (!accepted)
            // The address is not what is wrong: the keys are, or the catalogue cannot be trusted.
            return refuse(accepted.error().kind,
                          QStringLiteral("Подпись каталога не принята: ") + accepted.error().message,
                          QStringLiteral("signature refused: ") + accepted.error().details,
                          QStringLiteral("Ключи, которым доверяет программа: orvi settings ") +
                              SettingsKeys::UpdatesSigningKeys + InWindow +
                              QStringLiteral(". Если они верны, каталог подделан или устарел: сообщите об "
                                             "этом издателю обновлений."));
        acceptedSerial = *accepted;
    }
    if (!catalogue || !catalogue->initWebConfig(text))
        return refuse(TRefreshError::NotACatalogue,
                      QStringLiteral("Ответ сервера не является каталогом приложений"),
                      QStringLiteral("the answer is not a catalogue (%1 characters)").arg(text.size()));
    if (acceptedSerial > 0)
        KeepSerial(acceptedSerial, answer.tracing);
    KeepMerged(answer);
    return {};
}

TCatalogueRefresh MergeWebCatalogue(TOrviVersionMgr* catalogue, const TWebCatalogueAnswer& answer)
{
    return MergeWebCatalogue(catalogue, answer, TNetworkSettings::Now(GetDataPath(false)));
}
