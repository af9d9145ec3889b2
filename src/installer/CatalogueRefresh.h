#pragma once

#include "net/Download.h"

#include <QByteArray>
#include <QList>
#include <QString>

class TOrviVersionMgr;
class TRequest;

// Where the web catalogue is asked for: the update server's address, "apps.php?bla=" and the
// request stamp.
QString WebCatalogueUrl(const QString& serverAddress);

// A finished web catalogue request, whichever way it was run.
struct TWebCatalogueAnswer
{
    bool fetched = false;
    // The answer as decoded text, and the exact bytes it was decoded from.
    QString text;
    QByteArray body;
    // "Name: value" lines of the answer's headers.
    QList<QByteArray> headers;
    TDownloadOutcome outcome;
    bool tracing = false;
    // Set when the signature file was wanted but could not be had: why.
    QString signatureFileError;

    static TWebCatalogueAnswer FromJob(const TDownloadThread& job);
    static TWebCatalogueAnswer FromRequest(const TRequest& request);
};

// A static web server answers the catalogue POST with 405 (or 501, not implemented): then the
// same URL is asked again with GET. True for such an answer to a request that was a POST.
bool CataloguePostRefused(const TWebCatalogueAnswer& answer, bool posted);

// A static host cannot send the signature headers: with signing keys set, an answer without
// them is checked against the signature file beside the catalogue. That file's URL when it is
// wanted, else empty text.
QString WantedSignatureFileUrl(const TWebCatalogueAnswer& answer);

// Adds what the signature file request brought: its lines join the answer's headers, or the
// answer records why there are none.
void AddSignatureFile(TWebCatalogueAnswer& answer, const TWebCatalogueAnswer& signatureFile);

// Runs what the first answer calls for (the GET after a refused POST, the signature file) on
// the calling thread, waiting for each job as WaitForJob does, and returns the final answer.
TWebCatalogueAnswer CompleteWebCatalogueAnswer(TWebCatalogueAnswer answer, bool posted);

// What came of fetching the web catalogue.
struct TCatalogueRefresh
{
    bool merged = false;
    // The request itself failed; otherwise the answer was not a catalogue the merge accepts.
    bool networkFailed = false;
    // Signing keys are set and the answer did not pass their check.
    bool signatureRefused = false;
    // For the user's error details.
    QString details;
    // What the user can do about it, when something can be said; empty otherwise.
    QString hint;
};

// What to do about a catalogue request that failed: trust the server's certificate, or correct
// an address the server does not know; empty when nothing particular can be said.
QString CatalogueFailureHint(const TDownloadOutcome& outcome);

// Merges the answer of a web catalogue request into `catalogue` (the manager window's refresh,
// the background check and the command line all come here). A failed request and an answer the
// merge refuses are told apart, in the result and, when tracing, in the trace log.
//
// With "UPDATES_SIGNING_KEYS" set in "global.cfg" of the data directory, only an answer signed
// by one of those keys, not expired and not older than the last one accepted is merged, and
// its text is decoded from the signed bytes alone (WebCatalogueText). The serial of each
// accepted answer is kept in "catalogue-serial" of the data directory and in a copy in the
// user's state folder; the higher of the two counts, and an unreadable one refuses every
// signed answer until it is repaired.
TCatalogueRefresh MergeWebCatalogue(TOrviVersionMgr* catalogue, const TWebCatalogueAnswer& answer);

// The file that keeps the serial of the last accepted signed catalogue, and its copy:
// "$XDG_STATE_HOME/OrVi/catalogue-serial" (default ~/.local/state); empty when unknown.
QString CatalogueSerialFile();
QString CatalogueSerialCopyFile();

// The text of a catalogue as its own bytes declare it: a byte-order mark, else the encoding
// of its XML declaration, else UTF-8. Never what a response header says.
QString WebCatalogueText(const QByteArray& body);
