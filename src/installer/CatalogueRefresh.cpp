#include "installer/CatalogueRefresh.h"

#include "catalogue/OrviVersionMgr.h"
#include "core/DebugUnit.h"
#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "core/SettingsSchema.h"
#include "net/CatalogueSignature.h"
#include "net/RequestStamp.h"
#include "net/Wait.h"
#include "platform/AtomicFile.h"
#include "platform/DataPath.h"

#include <QDateTime>

QString WebCatalogueUrl(const QString& serverAddress)
{
    return serverAddress + QStringLiteral("apps.php?bla=") + RequestStamp();
}

TWebCatalogueAnswer TWebCatalogueAnswer::FromJob(const TDownloadThread& job)
{
    return {job.ThreadResult,    job.StringDownloaded, job.ResponseBody,
            job.ResponseHeaders, job.Outcome,          job.TracingEnabled()};
}

TWebCatalogueAnswer TWebCatalogueAnswer::FromRequest(const TRequest& request)
{
    return {request.succeeded(),       request.result(),  request.body(),
            request.responseHeaders(), request.outcome(), request.tracing()};
}

QString CatalogueSerialFile()
{
    const QString folder = GetDataPath(false);
    return folder.isEmpty() ? QString() : folder + QStringLiteral("catalogue-serial");
}

namespace {

qint64 LastAcceptedSerial()
{
    QByteArray text;
    if (ReadRegularFile(CatalogueSerialFile(), 64, text))
        return 0;
    bool ok = false;
    const qint64 serial = text.trimmed().toLongLong(&ok);
    return ok && serial > 0 ? serial : 0;
}

// Why a signed catalogue is refused; empty when it passes or no keys are set.
QString SignatureRefusal(const TWebCatalogueAnswer& answer, qint64& acceptedSerial)
{
    TKelSettings settings;
    SettingsSchema::OpenGlobalSettings(settings, GetDataPath(false));
    const QString keyText = settings.GetStrParameter(SettingsKeys::UpdatesSigningKeys, QString());
    if (keyText.trimmed().isEmpty())
        return {};
    QString keyError;
    const QList<QByteArray> keys = CatalogueSignature::ParsePublicKeys(keyText, &keyError);
    // A mistyped key must not quietly turn the check off.
    if (keys.isEmpty())
        return SettingsKeys::UpdatesSigningKeys + QStringLiteral(" holds no usable key: ") + keyError;
    const CatalogueSignature::TCheck check = CatalogueSignature::Verify(
        answer.body, answer.headers, keys, LastAcceptedSerial(), QDateTime::currentSecsSinceEpoch());
    if (!check.ok)
        return check.reason;
    // MD5 alone is not collision resistant: a signed catalogue must pin every file by SHA-256.
    const QString weak = TOrviVersionMgr::fileWithoutSha256(answer.text);
    if (!weak.isEmpty())
        return QStringLiteral("the file %1 has no SHA-256 in the signed catalogue").arg(weak);
    acceptedSerial = check.serial;
    return {};
}

} // namespace

TCatalogueRefresh MergeWebCatalogue(TOrviVersionMgr* catalogue, const TWebCatalogueAnswer& answer)
{
    TCatalogueRefresh refresh;
    const TDownloadOutcome& outcome = answer.outcome;
    if (!answer.fetched || answer.text.isEmpty()) {
        refresh.networkFailed = !answer.fetched;
        refresh.details = answer.fetched
                              ? QStringLiteral("Сервер прислал пустой ответ\nАдрес: ") + outcome.url
                              : outcome.Details();
        if (answer.tracing)
            WriteTraceLine(QStringLiteral("FAILED - web catalogue: ") +
                           (answer.fetched ? QStringLiteral("empty answer; url: ") + outcome.url
                                           : QStringLiteral("no answer; ") + outcome.TraceText()));
        return refresh;
    }
    qint64 acceptedSerial = 0;
    const QString refusal = SignatureRefusal(answer, acceptedSerial);
    if (!refusal.isEmpty()) {
        refresh.signatureRefused = true;
        refresh.details = QStringLiteral("Подпись каталога не принята: ") + refusal +
                          QStringLiteral("\nАдрес: ") + outcome.url;
        if (answer.tracing)
            WriteTraceLine(QStringLiteral("FAILED - web catalogue: signature refused: ") + refusal +
                           QStringLiteral("; url: ") + outcome.url);
        return refresh;
    }
    refresh.merged = catalogue && catalogue->initWebConfig(answer.text);
    if (!refresh.merged) {
        refresh.details =
            QStringLiteral("Ответ сервера не является каталогом приложений\nАдрес: ") + outcome.url;
        if (answer.tracing)
            WriteTraceLine(
                QStringLiteral("FAILED - web catalogue: the answer is not a catalogue (%1 characters); url: ")
                    .arg(answer.text.size()) +
                outcome.url);
        return refresh;
    }
    if (acceptedSerial > 0 && acceptedSerial != LastAcceptedSerial()) {
        const FileWriteResult written =
            WriteFileAtomically(CatalogueSerialFile(), QByteArray::number(acceptedSerial) + '\n');
        if (!written.ok() && answer.tracing)
            WriteTraceLine(QStringLiteral("FAILED - web catalogue: cannot keep its serial: ") +
                           QString::fromLocal8Bit(written.error.message()));
    }
    return refresh;
}
