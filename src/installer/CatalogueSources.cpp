/*
 * Asks the update server for the web catalogue and, when that cannot be reached, its mirrors one
 * after another, until one answer is merged. Every source gets its own copy of the settings, which
 * goes both to the caller's request and to MergeWebCatalogue, and the merge's status decides
 * whether the loop goes on. The main address's error stays in the result unless a mirror succeeds;
 * the mirrors' own failures are collected beside it and can be turned into lines for the user.
 */
#include "installer/CatalogueSources.h"

#include "core/DebugUnit.h"
#include "core/SettingsKeys.h"
#include "core/SettingsSchema.h"

bool SourceUnreachable(const TWebCatalogueAnswer& answer)
{
    if (answer.fetched)
        return false;
    const TDownloadOutcome& outcome = answer.outcome;
    // A 503 or a broken transfer lets the mirrors be tried, a 404 does not. Kind None, a cancelled
    // request, is not a match either.
    return outcome.kind() == TDownloadOutcome::Kind::Transfer ||
           (outcome.kind() == TDownloadOutcome::Kind::HttpStatus && outcome.httpStatus >= 500);
}

TNetworkSettings SettingsForSource(const TNetworkSettings& settings, const QString& address)
{
    TNetworkSettings source = settings;
    source.serverAddress = address;
    // With the list emptied, whoever receives these settings sees a single source.
    source.mirrors.clear();
    return source;
}

namespace {

// The error's message on one line, without the address the caller puts in front.
QString Why(const TError<TRefreshError>& error)
{
    QStringList parts;
    // Line breaks become "; " so that each refusal stays on one line: "A", an address line and "B"
    // give "A; B".
    for (const QString& line : error.message.split(u'\n', Qt::SkipEmptyParts)) {
        if (!line.startsWith(QStringLiteral("Адрес: ")))
            parts << line;
    }
    return parts.join(QStringLiteral("; "));
}

void Trace(const TNetworkSettings& settings, const QString& line)
{
    if (settings.tracing)
        WriteTraceLine(QStringLiteral("web catalogue: ") + line);
}

TError<TRefreshError> WithoutKeys()
{
    return Failure(
        TRefreshError::MirrorWithoutKeys,
        QStringLiteral("каталог с зеркала принимается только подписанным, а ключи подписи (") +
            SettingsKeys::UpdatesSigningKeys + QStringLiteral(") не заданы"),
        QStringLiteral("a mirror's catalogue is taken only when signed, and no signing keys are set"));
}

} // namespace

TSourcedRefresh RefreshFromSources(TOrviVersionMgr* catalogue, const TNetworkSettings& settings,
                                   const TCatalogueRequest& request)
{
    TSourcedRefresh refresh;
    const TWebCatalogueAnswer main = request(settings);
    // Also called when the fetch failed: the merge turns that into the error kept for the user.
    refresh.result = MergeWebCatalogue(catalogue, main, settings);
    if (refresh.result.ok()) {
        refresh.source = settings.serverAddress;
        return refresh;
    }
    // A cancelled main request ends here too, with no mirror asked.
    if (settings.mirrors.isEmpty() || !SourceUnreachable(main))
        return refresh;
    // A setting of nothing but spaces counts as no keys; whether other text holds a usable key is
    // left to the merge.
    const bool signing = !settings.signingKeys.trimmed().isEmpty();
    for (const QString& mirror : settings.mirrors) {
        // The main address listed again is not asked twice.
        if (mirror == settings.serverAddress)
            continue;
        if (!signing) {
            Trace(settings, QStringLiteral("mirror not asked, no signing keys are set: ") + mirror);
            refresh.refused << TMirrorRefusal{mirror, WithoutKeys()};
            continue;
        }
        Trace(settings, QStringLiteral("the update server cannot be reached; asking the mirror ") + mirror);
        const TNetworkSettings source = SettingsForSource(settings, mirror);
        // Checked as the main address's answer is: the same keys, the same serial kept.
        const TWebCatalogueAnswer answer = request(source);
        // Not asked at all: the user cancelled, and no further mirror is asked either.
        if (!answer.fetched && answer.outcome.kind() == TDownloadOutcome::Kind::None)
            break;
        const TCatalogueRefresh merged = MergeWebCatalogue(catalogue, answer, source);
        if (merged.ok()) {
            Trace(settings, QStringLiteral("merged from the mirror ") + mirror);
            // The only place where the main address's error is replaced; refusals of earlier
            // mirrors stay in the list.
            refresh.result = merged;
            refresh.source = mirror;
            return refresh;
        }
        // Why: in the merge's own line above.
        Trace(settings, QStringLiteral("mirror not used: ") + mirror);
        refresh.refused << TMirrorRefusal{mirror, merged.error()};
    }
    // Today's error: that of the main address.
    return refresh;
}

TSourcedRefresh RefreshFromSources(TOrviVersionMgr* catalogue, const TNetworkSettings& settings,
                                   TCatalogueMethod method)
{
    return RefreshFromSources(catalogue, settings, [method](const TNetworkSettings& source) {
        TCatalogueFetch fetch(source, method);
        return fetch.Run();
    });
}

QStringList MirrorRefusalLines(const QList<TMirrorRefusal>& refused)
{
    QStringList lines;
    for (const TMirrorRefusal& mirror : refused) {
        lines << mirror.address + QStringLiteral(": ") + Why(mirror.error);
    }
    return lines;
}
