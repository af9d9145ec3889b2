#include "installer/CatalogueRefresh.h"

#include "catalogue/OrviVersionMgr.h"
#include "core/DebugUnit.h"
#include "net/Download.h"
#include "net/RequestStamp.h"

QString WebCatalogueUrl(const QString& serverAddress)
{
    return serverAddress + QStringLiteral("apps.php?bla=") + RequestStamp();
}

TCatalogueRefresh MergeWebCatalogue(TOrviVersionMgr* catalogue, bool fetched, const QString& text,
                                    const TDownloadOutcome& outcome, bool tracing)
{
    TCatalogueRefresh refresh;
    if (!fetched || text.isEmpty()) {
        refresh.networkFailed = !fetched;
        refresh.details = fetched ? QStringLiteral("Сервер прислал пустой ответ\nАдрес: ") + outcome.url
                                  : outcome.Details();
        if (tracing)
            WriteTraceLine(QStringLiteral("FAILED - web catalogue: ") +
                           (fetched ? QStringLiteral("empty answer; url: ") + outcome.url
                                    : QStringLiteral("no answer; ") + outcome.TraceText()));
        return refresh;
    }
    refresh.merged = catalogue && catalogue->initWebConfig(text);
    if (!refresh.merged) {
        refresh.details =
            QStringLiteral("Ответ сервера не является каталогом приложений\nАдрес: ") + outcome.url;
        if (tracing)
            WriteTraceLine(
                QStringLiteral("FAILED - web catalogue: the answer is not a catalogue (%1 characters); url: ")
                    .arg(text.size()) +
                outcome.url);
    }
    return refresh;
}
