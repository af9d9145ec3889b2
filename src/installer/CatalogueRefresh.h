#pragma once

#include <QString>

class TOrviVersionMgr;
struct TDownloadOutcome;

// Where the web catalogue is asked for: the update server's address, "apps.php?bla=" and the
// request stamp.
QString WebCatalogueUrl(const QString& serverAddress);

// What came of fetching the web catalogue.
struct TCatalogueRefresh
{
    bool merged = false;
    // The request itself failed; otherwise the answer was not a catalogue the merge accepts.
    bool networkFailed = false;
    // For the user's error details.
    QString details;
};

// Merges the answer of a web catalogue request into `catalogue` (the manager window's refresh
// and the background check both come here). A failed request and an answer the merge refuses
// are told apart, in the result and, when `tracing`, in the trace log.
TCatalogueRefresh MergeWebCatalogue(TOrviVersionMgr* catalogue, bool fetched, const QString& text,
                                    const TDownloadOutcome& outcome, bool tracing);
