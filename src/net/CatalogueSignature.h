#pragma once

#include "platform/Result.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <utility>

// Ed25519 signatures of web catalogue answers. The server signs the answer body together with
// a serial (its publish time, seconds since the epoch) and an expiry; all three travel in
// response headers:
//   X-Orvi-Signature: ed25519 <key id> <base64 signature>
//   X-Orvi-Catalogue-Serial: <seconds>
//   X-Orvi-Catalogue-Expires: <seconds>
// The key id is the first 8 bytes of SHA-256 of the raw public key, in hex.
namespace CatalogueSignature {

inline constexpr char SignatureHeader[] = "X-Orvi-Signature";
inline constexpr char SerialHeader[] = "X-Orvi-Catalogue-Serial";
inline constexpr char ExpiresHeader[] = "X-Orvi-Catalogue-Expires";

// Raw ed25519 keys: 32 bytes each.
struct TKeyPair
{
    QByteArray privateKey;
    QByteArray publicKey;
};

// A fresh key pair; empty on failure.
TKeyPair GenerateKey();
// PKCS#8 PEM of a raw private key, and back (with its public half). Empty on failure or when
// the PEM holds no ed25519 key.
QByteArray PrivateKeyPem(const QByteArray& privateKey);
TKeyPair KeyFromPem(const QByteArray& pem);

QString KeyId(const QByteArray& publicKey);
// The ids of raw public keys, in their order.
QStringList KeyIds(const QList<QByteArray>& publicKeys);

// The bytes a signature covers: a fixed prefix, the serial, the expiry, then the body. The
// prefix keeps a signature over a catalogue from being valid for anything else.
QByteArray SignedMessage(const QByteArray& body, qint64 serial, qint64 expires);

// The response headers (name, value) that sign `body`; empty on failure.
QList<std::pair<QByteArray, QByteArray>> SignCatalogue(const TKeyPair& key, const QByteArray& body,
                                                       qint64 serial, qint64 expires);

// A static host cannot add the headers: the same three lines, "Name: value" each, go into a
// signature file beside the catalogue, whose name is the catalogue's with this suffix.
inline constexpr char SignatureFileSuffix[] = ".sig";

// Three short lines; a signature file larger than this is not one, and is not read further.
inline constexpr qsizetype MaxSignatureFileSize = 4096;

// Why an answer or its signature file is refused.
enum class TRefusal
{
    Unsigned,      // no signature line
    NoSerial,      // no valid serial and expiry, or two different ones
    UnknownKey,    // every signature names a key that is not trusted here
    BadSignature,  // a trusted key's signature does not match the answer
    Expired,       // the statement's expiry has passed
    OlderSerial,   // older than the answer accepted before
    FileTooLarge,  // the signature file is larger than MaxSignatureFileSize
    FileNotSigned, // the signature file holds a line of another kind
    FileEmpty,     // the signature file holds no line
};

// The signature file for the header lines of SignCatalogue.
QByteArray SignatureFileText(const QList<std::pair<QByteArray, QByteArray>>& headers);
// The header lines of a signature file, to be checked by Verify; refused (File* kinds, the
// message in English for the trace log) when the text is not a signature file.
TResult<QList<QByteArray>, TRefusal> SignatureFileLines(const QByteArray& text);
// Where the signature file of the catalogue at `catalogueUrl` is: the same address with the
// suffix after the path, the query kept (a cache that keys on it treats both alike).
QString SignatureFileUrl(const QString& catalogueUrl);

// Public keys of a settings text: base64 keys separated by blanks. Sets `error` (and returns
// what it could read) when one is not a 32-byte key.
QList<QByteArray> ParsePublicKeys(const QString& text, QString* error = nullptr);

// The serial of an accepted answer; for a refused one, why: for the user in Russian (the
// message) and for the trace log (the details).
using TCheck = TResult<qint64, TRefusal>;

// Checks a catalogue answer: `headerLines` are the answer's "Name: value" lines. Accepted when
// one signature line verifies under one of `publicKeys`, the statement has not expired at
// `now` and its serial is not below `lastSerial`.
TCheck Verify(const QByteArray& body, const QList<QByteArray>& headerLines,
              const QList<QByteArray>& publicKeys, qint64 lastSerial, qint64 now);

} // namespace CatalogueSignature
