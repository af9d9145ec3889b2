#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// The last web catalogue a refresh merged, kept in the cache folder with the validators of the
// answer that brought it, so that the next refresh asks the server only whether it changed; and
// what the refreshes learnt of the servers.
struct TKeptCatalogue
{
    // The update server address it came from.
    QString server;
    QByteArray body;
    // The answer's content type: the unsigned text is decoded as it was.
    QByteArray contentType;
    // The signature lines it was accepted with (the answer's headers or its signature file's).
    QList<QByteArray> signature;
    QByteArray etag;
    QByteArray lastModified;
};

namespace CatalogueCache {

// "catalogue" of the cache folder; empty when the folder is unknown.
QString KeptCatalogueFile();
// The copy kept for `server`: none when there is none, it is another server's, or it is damaged
// (not in its format, larger than a catalogue may be, its bytes not those it was kept with).
std::optional<TKeptCatalogue> Kept(const QString& server);
// Replaces the kept copy (atomically); a failure only costs the next refresh a full download.
void Keep(const TKeptCatalogue& kept, bool tracing);
void Forget(bool tracing);

// A static host answers the catalogue's form POST with 405 or 501: then it is asked with GET,
// and its signature file beside the catalogue at the same time. "static-hosts" of the cache
// folder remembers such addresses, the most recent few.
QString StaticHostsFile();
bool IsStaticHost(const QString& server);
void RememberStaticHost(const QString& server, bool isStatic, bool tracing);

} // namespace CatalogueCache
