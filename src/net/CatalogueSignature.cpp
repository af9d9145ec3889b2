/*
 * Signs catalogue answers with Ed25519 and checks them on arrival. For signing, a raw key pair is
 * turned into an OpenSSL key, the body is joined with serial and expiry by SignedMessage, and the
 * result leaves as header pairs or as the text of a signature file. For checking, Verify takes
 * header lines, straight from a response or through SignatureFileLines, reads the statement,
 * rebuilds the same message and tests the signatures before it judges expiry and serial. The
 * functions keep no state between calls, so the caller supplies the trusted keys, the last serial
 * and the current time.
 */
#include "net/CatalogueSignature.h"

#include "core/OpenSslHandles.h"
#include "core/SettingsSchema.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRegularExpression>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <iterator>
#include <memory>

namespace CatalogueSignature {

namespace {

constexpr size_t KeySize = 32;
constexpr size_t SignatureSize = 64;

using KeyPtr = EvpKeyPtr;

// Gives a view, not a copy: the pointer holds only while the array lives and is not modified.
const auto Uchar = [](const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); };

// Yields both halves or an empty pair: the fields are set only after both reads succeed. A null
// key is accepted, so callers can pass on the result of a failed generation or PEM read unchecked.
TKeyPair RawKeys(EVP_PKEY* key)
{
    TKeyPair pair;
    if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519)
        return pair;
    size_t size = KeySize;
    QByteArray priv(KeySize, '\0');
    QByteArray pub(KeySize, '\0');
    if (EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(priv.data()), &size) != 1 ||
        size != KeySize)
        return pair;
    // OpenSSL takes the buffer's capacity in this variable and writes the length back, so it is
    // set again before the second read.
    size = KeySize;
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &size) != 1 ||
        size != KeySize)
        return pair;
    pair.privateKey = priv;
    pair.publicKey = pub;
    return pair;
}

KeyPtr PrivateKey(const QByteArray& raw)
{
    // OpenSSL is told to read KeySize bytes whatever the array holds, so another length must be
    // turned away first.
    if (size_t(raw.size()) != KeySize)
        return nullptr;
    return KeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Uchar(raw), KeySize));
}

// The key must hold 32 bytes, since KeySize is passed rather than its own size. An OpenSSL error
// and a mismatch both come back as false.
bool VerifyOne(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature)
{
    KeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Uchar(publicKey), KeySize));
    MdContextPtr ctx(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing; it also needs the whole message in
    // one call, hence no update steps.
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), Uchar(signature), size_t(signature.size()), Uchar(message),
                            size_t(message.size())) == 1;
}

// A header value as a count of seconds: digits only, no sign, no blanks inside.
bool ParseSeconds(const QByteArray& text, qint64& value)
{
    // Eighteen digits stay below the qint64 maximum of about 9.2e18, so the conversion below
    // cannot overflow. Empty text fails too, which is how a missing header is caught.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,18}$"));
    if (!digits.match(QString::fromLatin1(text)).hasMatch())
        return false;
    value = text.toLongLong();
    return true;
}

QString TimeText(qint64 seconds)
{
    // UTC keeps the text independent of the local time zone: 0 gives "1970-01-01T00:00:00Z".
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate);
}

} // namespace

TKeyPair GenerateKey()
{
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    return RawKeys(key.get());
}

QByteArray PrivateKeyPem(const QByteArray& privateKey)
{
    KeyPtr key = PrivateKey(privateKey);
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!key || !bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    char* data = nullptr;
    // The data still belongs to the BIO, so it is copied into the returned array before the BIO is
    // freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? QByteArray(data, size) : QByteArray();
}

TKeyPair KeyFromPem(const QByteArray& pem)
{
    // The BIO reads straight from the caller's bytes without copying them, so they must outlive
    // it.
    BioPtr bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    if (!bio)
        return {};
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    return RawKeys(key.get());
}

QString KeyId(const QByteArray& publicKey)
{
    // Eight bytes give 16 lower-case hex digits. CheckSignatures relies on that case when it
    // compares ids.
    return QString::fromLatin1(
        QCryptographicHash::hash(publicKey, QCryptographicHash::Sha256).left(8).toHex());
}

QStringList KeyIds(const QList<QByteArray>& publicKeys)
{
    QStringList ids;
    for (const QByteArray& key : publicKeys)
        ids << KeyId(key);
    return ids;
}

QByteArray SignedMessage(const QByteArray& body, qint64 serial, qint64 expires)
{
    // Signer and verifier must build identical bytes, so any change here invalidates existing
    // signatures. Serial 5 and expiry 9 give "serial 5" and "expires 9" on lines of their own
    // after the prefix; the line breaks keep the digits from running into each other or into the
    // body.
    return "orvi-catalogue-v1\nserial " + QByteArray::number(serial) + "\nexpires " +
           QByteArray::number(expires) + "\n" + body;
}

QList<std::pair<QByteArray, QByteArray>> SignCatalogue(const TKeyPair& key, const QByteArray& body,
                                                       qint64 serial, qint64 expires)
{
    KeyPtr pkey = PrivateKey(key.privateKey);
    MdContextPtr ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return {};
    const QByteArray message = SignedMessage(body, serial, expires);
    QByteArray signature(SignatureSize, '\0');
    size_t size = SignatureSize;
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, Uchar(message),
                       size_t(message.size())) != 1 ||
        size != SignatureSize)
        return {};
    // The signature comes from the private half, but the id from the public half. The two must
    // belong together, or the verifier looks up the wrong key.
    return {{SignatureHeader, "ed25519 " + KeyId(key.publicKey).toLatin1() + ' ' + signature.toBase64()},
            {SerialHeader, QByteArray::number(serial)},
            {ExpiresHeader, QByteArray::number(expires)}};
}

QByteArray SignatureFileText(const QList<std::pair<QByteArray, QByteArray>>& headers)
{
    QByteArray text;
    for (const auto& [name, value] : headers)
        text += name + ": " + value + '\n';
    return text;
}

TResult<QList<QByteArray>, TRefusal> SignatureFileLines(const QByteArray& text)
{
    constexpr qsizetype MaxSize = MaxSignatureFileSize;
    if (text.size() > MaxSize)
        return Failure(TRefusal::FileTooLarge,
                       QStringLiteral("the signature file is larger than %1 bytes").arg(MaxSize));
    const QByteArray known[] = {QByteArray(SignatureHeader).toLower(), QByteArray(SerialHeader).toLower(),
                                QByteArray(ExpiresHeader).toLower()};
    QList<QByteArray> lines;
    for (const QByteArray& raw : text.split('\n')) {
        // Trimming also removes the carriage return of a file with Windows line ends.
        const QByteArray line = raw.trimmed();
        if (line.isEmpty())
            continue;
        const qsizetype colon = line.indexOf(':');
        // A line without a colon, or with nothing before it, gets an empty name, which matches
        // none of the known ones and refuses the whole file.
        const QByteArray name = colon > 0 ? line.left(colon).trimmed().toLower() : QByteArray();
        if (std::find(std::begin(known), std::end(known), name) == std::end(known))
            return Failure(
                TRefusal::FileNotSigned,
                QStringLiteral("the signature file has a line that is not a signature, serial or expiry"));
        // Missing or repeated lines are not judged here: a file with only a serial passes and is
        // then refused by Verify as Unsigned.
        lines << line;
    }
    if (lines.isEmpty())
        return Failure(TRefusal::FileEmpty, QStringLiteral("the signature file is empty"));
    return lines;
}

QString SignatureFileUrl(const QString& catalogueUrl)
{
    // The suffix goes before the query: "c.json?v=2" becomes "c.json.sig?v=2".
    const qsizetype query = catalogueUrl.indexOf(QLatin1Char('?'));
    if (query < 0)
        return catalogueUrl + QLatin1String(SignatureFileSuffix);
    return catalogueUrl.left(query) + QLatin1String(SignatureFileSuffix) + catalogueUrl.mid(query);
}

QList<QByteArray> ParsePublicKeys(const QString& text, QString* error)
{
    return SettingsSchema::ParsePublicKeys(text, error);
}

namespace {

// What the answer's header lines state.
struct TStatement
{
    QList<QByteArray> signatures;
    qint64 serial = 0;
    qint64 expires = 0;
};

TResult<TStatement, TRefusal> ReadStatement(const QList<QByteArray>& headerLines)
{
    TStatement statement;
    QByteArray serialText;
    QByteArray expiresText;
    bool duplicate = false;
    for (const QByteArray& line : headerLines) {
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == QByteArray(SignatureHeader).toLower()) {
            statement.signatures << value;
        } else if (name == QByteArray(SerialHeader).toLower() ||
                   name == QByteArray(ExpiresHeader).toLower()) {
            QByteArray& target = name == QByteArray(SerialHeader).toLower() ? serialText : expiresText;
            // Two different values would leave open which one was signed.
            duplicate = duplicate || (!target.isNull() && target != value);
            target = value;
        }
    }
    if (statement.signatures.isEmpty())
        return Failure(TRefusal::Unsigned, QStringLiteral("ответ сервера не подписан"),
                       QStringLiteral("the answer is not signed"));
    if (duplicate || !ParseSeconds(serialText, statement.serial) ||
        !ParseSeconds(expiresText, statement.expires))
        return Failure(TRefusal::NoSerial, QStringLiteral("у подписи нет верного номера и срока действия"),
                       QStringLiteral("the answer has no valid serial and expiry"));
    return statement;
}

// Whether one of the signatures verifies under one of the keys; the ids of the keys that are
// not trusted when none does.
TStatus<TRefusal> CheckSignatures(const TStatement& statement, const QByteArray& body,
                                  const QList<QByteArray>& publicKeys)
{
    const QByteArray message = SignedMessage(body, statement.serial, statement.expires);
    QStringList unknownIds;
    for (const QByteArray& value : statement.signatures) {
        // Runs of blanks collapse to one, so extra spacing does not change the count of parts.
        // Lines of another form or algorithm are passed over, which leaves room for a valid one
        // beside them.
        const QList<QByteArray> parts = value.simplified().split(' ');
        if (parts.size() != 3 || parts[0] != "ed25519")
            continue;
        const auto decoded =
            QByteArray::fromBase64Encoding(parts[2], QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded || size_t(decoded.decoded.size()) != SignatureSize)
            continue;
        bool known = false;
        for (const QByteArray& key : publicKeys) {
            // The id only narrows the choice of keys. The search goes on after a failed check, as
            // the signature and not the id decides.
            if (KeyId(key).toLatin1() != parts[1].toLower())
                continue;
            known = true;
            if (VerifyOne(key, message, decoded.decoded))
                return {};
        }
        if (!known)
            unknownIds << QString::fromLatin1(parts[1]);
    }
    // UnknownKey is reported only if every signature line was well formed and named an untrusted
    // key. With one unknown id and one malformed line the counts are 1 and 2, so the answer is
    // BadSignature.
    if (unknownIds.isEmpty() || unknownIds.size() != statement.signatures.size())
        return Failure(TRefusal::BadSignature,
                       QStringLiteral("подпись не соответствует каталогу: каталог изменён после подписи"),
                       QStringLiteral("the signature does not match the answer"));
    // The trusted ids beside the signer's: which key the settings lack is seen at once.
    const QString trusted = KeyIds(publicKeys).join(", ");
    // The two-argument form of arg fills both places in one pass, so a "%2" inside an id taken
    // from the header is not replaced in turn.
    return Failure(TRefusal::UnknownKey,
                   QStringLiteral("каталог подписан неизвестным ключом (%1); доверенные ключи: %2")
                       .arg(unknownIds.join(", "), trusted),
                   QStringLiteral("the answer is signed by an unknown key (%1); trusted keys: %2")
                       .arg(unknownIds.join(", "), trusted));
}

} // namespace

TCheck Verify(const QByteArray& body, const QList<QByteArray>& headerLines,
              const QList<QByteArray>& publicKeys, qint64 lastSerial, qint64 now)
{
    const TResult<TStatement, TRefusal> statement = ReadStatement(headerLines);
    if (!statement)
        return statement.error();
    // Serial and expiry are covered by the signature, so they are judged only after it has
    // verified.
    if (const TStatus<TRefusal> verified = CheckSignatures(*statement, body, publicKeys); !verified)
        return verified.error();
    const qint64 serial = statement->serial;
    const qint64 expires = statement->expires;
    // The expiry second itself already counts as expired.
    if (expires <= now)
        return Failure(TRefusal::Expired,
                       QStringLiteral("срок действия подписи истёк %1").arg(TimeText(expires)),
                       QStringLiteral("the signed answer expired at %1").arg(TimeText(expires)));
    // An equal serial passes, so the same catalogue can be fetched again: after 100, another 100
    // is accepted and 99 is refused.
    if (serial < lastSerial)
        return Failure(
            TRefusal::OlderSerial,
            QStringLiteral("каталог старее уже принятого (номер %1, а принят был %2)")
                .arg(serial)
                .arg(lastSerial),
            QStringLiteral("the signed answer is older (serial %1) than one accepted before (serial %2)")
                .arg(serial)
                .arg(lastSerial));
    // Nothing is remembered here; the caller has to keep this serial and pass it as lastSerial
    // next time for older answers to be refused.
    return serial;
}

} // namespace CatalogueSignature
