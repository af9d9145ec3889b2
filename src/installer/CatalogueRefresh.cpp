#include "installer/CatalogueRefresh.h"

#include "catalogue/CatalogueLimits.h"
#include "catalogue/OrviVersionMgr.h"
#include "core/DebugUnit.h"
#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "core/SettingsSchema.h"
#include "core/XmlByteDecoder.h"
#include "net/CatalogueSignature.h"
#include "net/JobWait.h"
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
    return {job.ThreadResult, job.StringDownloaded, job.ResponseBody, job.ResponseHeaders,
            job.Outcome,      job.TracingEnabled(), QString()};
}

TWebCatalogueAnswer TWebCatalogueAnswer::FromRequest(const TRequest& request)
{
    return {request.succeeded(), request.result(),  request.body(), request.responseHeaders(),
            request.outcome(),   request.tracing(), QString()};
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
    QByteArray text;
    if (const std::error_code error = ReadRegularFile(path, 64, text)) {
        const QString why = error.value() == EINVAL  ? QStringLiteral("not a regular file")
                            : error.value() == EFBIG ? QStringLiteral("too large")
                                                     : QString::fromLocal8Bit(error.message());
        kept.damage = path + QStringLiteral(": ") + why;
        return;
    }
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,18}$"));
    const QString value = QString::fromLatin1(text.trimmed());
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

// Why a signed catalogue is not taken: for the trace log, and for the user in Russian.
struct TRefusal
{
    QString trace;
    QString user;
    bool isEmpty() const { return trace.isEmpty(); }
};

// The signing keys of the settings; `error` set when the setting holds text but no usable key.
QList<QByteArray> SigningKeys(bool& set, TRefusal& error)
{
    const QString keyText = TNetworkSettings::Now(GetDataPath(false)).signingKeys;
    set = !keyText.trimmed().isEmpty();
    if (!set)
        return {};
    QString keyError;
    const QList<QByteArray> keys = CatalogueSignature::ParsePublicKeys(keyText, &keyError);
    // A mistyped key must not quietly turn the check off.
    if (keys.isEmpty())
        error = {SettingsKeys::UpdatesSigningKeys + QStringLiteral(" holds no usable key: ") + keyError,
                 QStringLiteral("в ") + SettingsKeys::UpdatesSigningKeys +
                     QStringLiteral(" нет ни одного годного ключа (") + keyError + u')'};
    return keys;
}

// Why a signed catalogue is refused; empty when it passes.
TRefusal SignatureRefusal(const TWebCatalogueAnswer& answer, const QList<QByteArray>& keys,
                          const QString& text, qint64& acceptedSerial)
{
    if (!answer.signatureFileError.isEmpty())
        return {
            QStringLiteral("the answer is not signed and its signature file cannot be used: ") +
                answer.signatureFileError,
            QStringLiteral("ответ не подписан, а файл подписи рядом с каталогом не получен или не годен: ") +
                answer.signatureFileError};
    const TKeptSerial kept = LastAcceptedSerial();
    if (!kept.damage.isEmpty())
        return {QStringLiteral("the serial of the last accepted catalogue cannot be read (%1); "
                               "repair or remove that file")
                    .arg(kept.damage),
                QStringLiteral("номер последнего принятого каталога не читается (%1); исправьте или удалите "
                               "этот файл")
                    .arg(kept.damage)};
    const CatalogueSignature::TCheck check = CatalogueSignature::Verify(
        answer.body, answer.headers, keys, kept.serial, QDateTime::currentSecsSinceEpoch());
    if (!check.ok)
        return {check.reason, check.userReason};
    // MD5 alone is not collision resistant: a signed catalogue must pin every file by SHA-256.
    const QString weak = TOrviVersionMgr::fileWithoutSha256(text);
    if (!weak.isEmpty())
        return {QStringLiteral("the file %1 has no SHA-256 in the signed catalogue").arg(weak),
                QStringLiteral("у файла %1 в подписанном каталоге нет SHA-256").arg(weak)};
    acceptedSerial = check.serial;
    return {};
}

} // namespace

bool CataloguePostRefused(const TWebCatalogueAnswer& answer, bool posted)
{
    const int status = answer.outcome.httpStatus;
    return posted && !answer.fetched && (status == 405 || status == 501);
}

QString WantedSignatureFileUrl(const TWebCatalogueAnswer& answer)
{
    if (!answer.fetched || answer.text.isEmpty())
        return QString();
    bool signing = false;
    TRefusal unused;
    SigningKeys(signing, unused);
    const QByteArray header = QByteArray(CatalogueSignature::SignatureHeader).toLower() + ':';
    const bool signedHere =
        std::any_of(answer.headers.begin(), answer.headers.end(),
                    [&](const QByteArray& line) { return line.trimmed().toLower().startsWith(header); });
    return signing && !signedHere ? CatalogueSignature::SignatureFileUrl(answer.outcome.url) : QString();
}

void AddSignatureFile(TWebCatalogueAnswer& answer, const TWebCatalogueAnswer& signatureFile)
{
    QString error;
    if (!signatureFile.fetched)
        error = signatureFile.outcome.TraceText();
    else
        answer.headers << CatalogueSignature::SignatureFileLines(signatureFile.body, &error);
    // No signature file at all is an unsigned answer, and the user is told just that.
    if (!error.isEmpty() && !signatureFile.outcome.notFound())
        answer.signatureFileError = error;
    if (answer.tracing)
        WriteTraceLine(error.isEmpty()
                           ? QStringLiteral("web catalogue: signature from ") + signatureFile.outcome.url
                           : QStringLiteral("FAILED - web catalogue: no usable signature file; ") + error);
}

TWebCatalogueAnswer CompleteWebCatalogueAnswer(TWebCatalogueAnswer answer, bool posted)
{
    const auto fetch = [](const QString& url, qint64 maxSize) {
        TDownloadThread job(TDownloadThread::do_get_inet_text);
        job.SetURL(url);
        if (maxSize > 0) {
            TDownloadLimits limits;
            limits.maxTextSize = maxSize;
            job.SetLimits(limits);
        }
        job.start();
        WaitForJob(job);
        return TWebCatalogueAnswer::FromJob(job);
    };
    if (CataloguePostRefused(answer, posted)) {
        if (answer.tracing)
            WriteTraceLine(
                QStringLiteral("web catalogue: the server refused the POST (%1); asking with GET: ")
                    .arg(answer.outcome.httpStatus) +
                answer.outcome.url);
        answer = fetch(answer.outcome.url, 0);
    }
    const QString signatureUrl = WantedSignatureFileUrl(answer);
    if (!signatureUrl.isEmpty())
        // Refused as soon as it grows past what a signature file can be, not read whole.
        AddSignatureFile(answer, fetch(signatureUrl, CatalogueSignature::MaxSignatureFileSize));
    return answer;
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

TCatalogueRefresh MergeWebCatalogue(TOrviVersionMgr* catalogue, const TWebCatalogueAnswer& answer)
{
    TCatalogueRefresh refresh;
    const TDownloadOutcome& outcome = answer.outcome;
    if (!answer.fetched || answer.text.isEmpty()) {
        // A server that answered, even with an error, is there: only silence is no network.
        refresh.networkFailed = !answer.fetched && outcome.kind() == TDownloadOutcome::Kind::Transfer;
        refresh.details = answer.fetched
                              ? QStringLiteral("Сервер прислал пустой ответ\nАдрес: ") + outcome.url
                              : outcome.Details();
        refresh.hint = CatalogueFailureHint(outcome);
        if (answer.tracing)
            WriteTraceLine(QStringLiteral("FAILED - web catalogue: ") +
                           (answer.fetched ? QStringLiteral("empty answer; url: ") + outcome.url
                                           : QStringLiteral("no answer; ") + outcome.TraceText()));
        return refresh;
    }
    bool signing = false;
    TRefusal refusal;
    const QList<QByteArray> keys = SigningKeys(signing, refusal);
    // What was signed are the bytes: their text must not depend on the unsigned Content-Type.
    const QString text = signing ? WebCatalogueText(answer.body) : answer.text;
    // The user's details and the trace line of an answer that is not merged.
    const auto refuse = [&](const QString& details, const QString& trace) {
        refresh.details = details + QStringLiteral("\nАдрес: ") + outcome.url;
        if (answer.tracing)
            WriteTraceLine(QStringLiteral("FAILED - web catalogue: ") + trace + QStringLiteral("; url: ") +
                           outcome.url);
        return refresh;
    };
    // Refused before the signature check too, which reads the whole text as a tree.
    const QString tooMuch = WebCatalogueLimitError(text);
    if (!tooMuch.isEmpty())
        return refuse(QStringLiteral("Каталог обновлений превышает допустимые пределы: ") + tooMuch,
                      QStringLiteral("over the limits: ") + tooMuch);
    qint64 acceptedSerial = 0;
    if (signing && refusal.isEmpty())
        refusal = SignatureRefusal(answer, keys, text, acceptedSerial);
    if (!refusal.isEmpty()) {
        refresh.signatureRefused = true;
        // The address is not what is wrong: the keys are, or the catalogue cannot be trusted.
        refresh.hint = QStringLiteral("Ключи, которым доверяет программа: orvi settings ") +
                       SettingsKeys::UpdatesSigningKeys + InWindow +
                       QStringLiteral(". Если они верны, каталог подделан или устарел: сообщите об этом "
                                      "издателю обновлений.");
        return refuse(QStringLiteral("Подпись каталога не принята: ") + refusal.user,
                      QStringLiteral("signature refused: ") + refusal.trace);
    }
    refresh.merged = catalogue && catalogue->initWebConfig(text);
    if (!refresh.merged)
        return refuse(QStringLiteral("Ответ сервера не является каталогом приложений"),
                      QStringLiteral("the answer is not a catalogue (%1 characters)").arg(text.size()));
    if (acceptedSerial > 0)
        KeepSerial(acceptedSerial, answer.tracing);
    return refresh;
}
