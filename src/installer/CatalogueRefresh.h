#pragma once

#include "net/Download.h"
#include "platform/Result.h"

#include <QByteArray>
#include <QList>
#include <QString>

class TOrviVersionMgr;
class TRequest;
struct TNetworkSettings;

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
    // The update server address it was asked of; with it a merged answer that carries a
    // validator is kept for the next refresh's conditional request (CatalogueCache.h).
    QString server;
    // The server answered "not modified": body, text and signature are those of the kept copy.
    bool reused = false;

    static TWebCatalogueAnswer FromJob(const TDownloadThread& job);
    static TWebCatalogueAnswer FromRequest(const TRequest& request);
};

// Adds what the signature file request brought: its lines join the answer's headers, or the
// answer records why there are none.
void AddSignatureFile(TWebCatalogueAnswer& answer, const TWebCatalogueAnswer& signatureFile);

// True when `headers` hold a signature line of the catalogue.
bool HasSignatureHeader(const QList<QByteArray>& headers);
// The value of the first "Name: value" line of `name` (any case), or empty.
QByteArray HeaderValue(const QList<QByteArray>& headers, const QByteArray& name);

// Why the web catalogue was not merged.
enum class TRefreshError
{
    NoAnswer,      // no server answered: no network, or the server is away
    RequestFailed, // a server answered with an error, or it is not trusted
    EmptyAnswer,
    OverLimits,    // the catalogue's limits (CatalogueLimits.h)
    NotACatalogue, // the merge does not take the answer
    // Signing keys are set and the answer does not pass their check (IsSignatureRefusal):
    NoUsableKey,           // the setting holds text but no key
    SignatureFileUnusable, // no signature headers, and the signature file cannot be had or read
    SerialFileDamaged,     // the kept serial cannot be read: every signed answer is refused
    Unsigned,
    NoSerial,     // no valid serial and expiry
    UnknownKey,   // signed, but by no trusted key
    BadSignature, // the signature does not match the answer
    Expired,
    OlderSerial,   // older than the last catalogue accepted
    WithoutSha256, // a file of the signed catalogue has no SHA-256
    // A mirror, and no signing keys to show that its catalogue is the publisher's
    // (CatalogueSources.h): it is not asked.
    MirrorWithoutKeys,
};

// The kinds of an answer the signing keys refuse: asking the same server again will not help.
bool IsSignatureRefusal(TRefreshError kind);

// What came of fetching the web catalogue: merged, or why not. The error's message is for the
// user's error details; its details say what the user can do about it (empty when nothing
// particular can be said).
using TCatalogueRefresh = TStatus<TRefreshError>;

// What to do about a catalogue request that failed: trust the server's certificate, or correct
// an address the server does not know; empty when nothing particular can be said.
QString CatalogueFailureHint(const TDownloadOutcome& outcome);

// Merges the answer of a web catalogue request into `catalogue` (the manager window's refresh,
// the background check and the command line all come here). A failed request and an answer the
// merge refuses are told apart, in the result and, when tracing, in the trace log.
//
// A merged answer with a server and a validator is kept in the cache folder; a kept copy that
// is refused is dropped, so that the next refresh fetches the catalogue in full.
//
// With "UPDATES_SIGNING_KEYS" set in `settings`, only an answer signed by one of those keys, not
// expired and not older than the last one accepted is merged, and its text is decoded from the
// signed bytes alone (WebCatalogueText). The serial of each accepted answer is kept in
// "catalogue-serial" of the data directory and in a copy in the user's state folder; the higher
// of the two counts, and an unreadable one refuses every signed answer until it is repaired.
TCatalogueRefresh MergeWebCatalogue(TOrviVersionMgr* catalogue, const TWebCatalogueAnswer& answer,
                                    const TNetworkSettings& settings);
// The same with the settings "global.cfg" of the data directory holds now, for a caller that has
// no settings object.
TCatalogueRefresh MergeWebCatalogue(TOrviVersionMgr* catalogue, const TWebCatalogueAnswer& answer);

// The file that keeps the serial of the last accepted signed catalogue, and its copy:
// "$XDG_STATE_HOME/OrVi/catalogue-serial" (default ~/.local/state); empty when unknown.
QString CatalogueSerialFile();
QString CatalogueSerialCopyFile();

// The text of a catalogue as its own bytes declare it: a byte-order mark, else the encoding
// of its XML declaration, else UTF-8. Never what a response header says.
QString WebCatalogueText(const QByteArray& body);
