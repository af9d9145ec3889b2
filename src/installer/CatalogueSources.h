#pragma once

#include "installer/CatalogueFetch.h"
#include "installer/CatalogueRefresh.h"

#include <QList>
#include <QString>

#include <functional>

class TOrviVersionMgr;

// A mirror that was asked for the catalogue, or passed over, and why it was not used.
struct TMirrorRefusal
{
    QString address;
    TError<TRefreshError> error;
};

// What came of a refresh over the update server and its mirrors.
struct TSourcedRefresh
{
    // As for the main address alone: merged, or the main address's error when no source served.
    TCatalogueRefresh result;
    // The address whose catalogue was merged; empty when none was.
    QString source;
    // The mirrors that were asked (or not asked) and not used, in the order of the setting.
    QList<TMirrorRefusal> refused;

    bool fromMirror(const TNetworkSettings& settings) const
    {
        return !source.isEmpty() && source != settings.serverAddress;
    }
};

// True when the answer shows the server could not be reached at all: no answer, a broken
// transfer, or server errors that outlasted the retries. An answer that was served and then
// refused is not: the mirrors must not overrule the main address.
bool SourceUnreachable(const TWebCatalogueAnswer& answer);

// The settings for asking `address` in place of the main address; everything else unchanged.
TNetworkSettings SettingsForSource(const TNetworkSettings& settings, const QString& address);

// One request of the catalogue, as the caller runs it (on the calling thread or behind a wait
// window). An answer with no outcome at all (the request was cancelled before it was made) ends
// the refresh with the main address's error.
using TCatalogueRequest = std::function<TWebCatalogueAnswer(const TNetworkSettings&)>;

// The catalogue from the main address as before; only when it cannot be reached, from the
// mirrors of the settings in their order, the first whose catalogue passes every check of
// MergeWebCatalogue (its signature and the serial kept, as for the main address) being merged.
// Without signing keys no mirror is used: nothing would show that its catalogue is the
// publisher's.
TSourcedRefresh RefreshFromSources(TOrviVersionMgr* catalogue, const TNetworkSettings& settings,
                                   const TCatalogueRequest& request);
// The same with each request run by TCatalogueFetch on the calling thread.
TSourcedRefresh RefreshFromSources(TOrviVersionMgr* catalogue, const TNetworkSettings& settings,
                                   TCatalogueMethod method);

// One line for the user per refused mirror: "ADDRESS: why".
QStringList MirrorRefusalLines(const QList<TMirrorRefusal>& refused);
