#include "net/CatalogueSignature.h"

#include "fixtures/QtPrinting.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace CatalogueSignature;

namespace {

const QByteArray Body = "<?xml version=\"1.0\"?>\n<apps><app remote_dir=\"calc\"/></apps>\n";
constexpr qint64 Now = 1'900'000'000;

QList<QByteArray> Lines(const QList<std::pair<QByteArray, QByteArray>>& headers)
{
    QList<QByteArray> lines{"Content-Type: text/xml; charset=utf-8"};
    for (const auto& [name, value] : headers)
        lines << name + ": " + value;
    return lines;
}

} // namespace

TEST(CatalogueSignatureTest, KeysSurviveThePemFileAndTheSettingsText)
{
    const TKeyPair key = GenerateKey();
    ASSERT_EQ(key.privateKey.size(), 32);
    ASSERT_EQ(key.publicKey.size(), 32);
    const TKeyPair read = KeyFromPem(PrivateKeyPem(key.privateKey));
    EXPECT_EQ(read.privateKey, key.privateKey);
    EXPECT_EQ(read.publicKey, key.publicKey);
    EXPECT_TRUE(
        KeyFromPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n").publicKey.isEmpty());
    EXPECT_EQ(KeyId(key.publicKey).size(), 16);

    const TKeyPair other = GenerateKey();
    QString error;
    const QList<QByteArray> keys =
        ParsePublicKeys("  " + key.publicKey.toBase64() + "\n\t" + other.publicKey.toBase64() + " ", &error);
    EXPECT_EQ(keys, QList<QByteArray>({key.publicKey, other.publicKey}));
    EXPECT_TRUE(error.isEmpty());
    for (const QString bad :
         {"c2hvcnQ=", "not*base64*at*all*but*forty*four*chars!!!!!", "ucHGk3hui0uS5igi1"}) {
        error.clear();
        EXPECT_TRUE(ParsePublicKeys(bad, &error).isEmpty()) << bad.toStdString();
        EXPECT_TRUE(error.contains(bad)) << error.toStdString();
    }
}

TEST(CatalogueSignatureTest, OnlyAnUntouchedFreshAnswerFromAKnownKeyIsAccepted)
{
    const TKeyPair signer = GenerateKey();
    const TKeyPair stranger = GenerateKey();
    const qint64 serial = Now - 60;
    const QList<QByteArray> good = Lines(SignCatalogue(signer, Body, serial, Now + 3600));
    ASSERT_EQ(good.size(), 4);

    const auto replace = [](QList<QByteArray> lines, const QByteArray& name, const QByteArray& value) {
        for (QByteArray& line : lines)
            if (line.startsWith(name + ":"))
                line = name + ": " + value;
        return lines;
    };
    QByteArray flipped = Body;
    flipped[Body.indexOf("calc")] = 'k';
    const QByteArray signatureLine = good[1];

    const struct
    {
        const char* what;
        QByteArray body;
        QList<QByteArray> headers;
        QList<QByteArray> keys;
        qint64 lastSerial;
        // None when accepted.
        std::optional<TRefusal> refusal;
    } cases[] = {
        {"signed answer", Body, good, {signer.publicKey}, 0, {}},
        {"the same serial again", Body, good, {signer.publicKey}, serial, {}},
        {"second of two keys signed", Body, good, {stranger.publicKey, signer.publicKey}, serial - 1, {}},
        {"header names in another case",
         Body,
         QList<QByteArray>{signatureLine.toLower().left(16) + signatureLine.mid(16),
                           "x-orvi-catalogue-serial: " + QByteArray::number(serial),
                           "X-ORVI-CATALOGUE-EXPIRES: " + QByteArray::number(Now + 3600)},
         {signer.publicKey},
         0,
         {}},
        {"one byte of the body changed", flipped, good, {signer.publicKey}, 0, TRefusal::BadSignature},
        {"body cut short", Body.chopped(1), good, {signer.publicKey}, 0, TRefusal::BadSignature},
        {"expiry moved later",
         Body,
         replace(good, ExpiresHeader, QByteArray::number(Now + 99999)),
         {signer.publicKey},
         0,
         TRefusal::BadSignature},
        {"serial moved later",
         Body,
         replace(good, SerialHeader, QByteArray::number(serial + 1)),
         {signer.publicKey},
         0,
         TRefusal::BadSignature},
        {"signature header missing",
         Body,
         QList<QByteArray>{good[0], good[2], good[3]},
         {signer.publicKey},
         0,
         TRefusal::Unsigned},
        {"unknown key", Body, good, {stranger.publicKey}, 0, TRefusal::UnknownKey},
        {"known key id, other signature",
         Body,
         Lines(SignCatalogue(signer, Body + " ", serial, Now + 3600)).mid(0, 2) + good.mid(2),
         {signer.publicKey},
         0,
         TRefusal::BadSignature},
        {"expired",
         Body,
         Lines(SignCatalogue(signer, Body, Now - 7200, Now - 1)),
         {signer.publicKey},
         0,
         TRefusal::Expired},
        {"expires this very second",
         Body,
         Lines(SignCatalogue(signer, Body, serial, Now)),
         {signer.publicKey},
         0,
         TRefusal::Expired},
        {"expires a second from now",
         Body,
         Lines(SignCatalogue(signer, Body, serial, Now + 1)),
         {signer.publicKey},
         0,
         {}},
        {"older than the last accepted", Body, good, {signer.publicKey}, serial + 1, TRefusal::OlderSerial},
        {"serial not a number",
         Body,
         replace(good, SerialHeader, "-5"),
         {signer.publicKey},
         0,
         TRefusal::NoSerial},
        {"two different expiries",
         Body,
         good + QList<QByteArray>{"X-Orvi-Catalogue-Expires: 1"},
         {signer.publicKey},
         0,
         TRefusal::NoSerial},
        {"not ed25519",
         Body,
         replace(good, SignatureHeader, "rsa " + KeyId(signer.publicKey).toLatin1() + " AAAA"),
         {signer.publicKey},
         0,
         TRefusal::BadSignature},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TCheck check = Verify(c.body, c.headers, c.keys, c.lastSerial, Now);
        if (!c.refusal) {
            EXPECT_TRUE(check.ok()) << check.error().details.toStdString();
            EXPECT_EQ(check.valueOr(0), serial);
        } else {
            EXPECT_EQ(check.kind(), c.refusal);
        }
    }

    // The user is told which key signed and which ones are trusted.
    const TCheck unknown = Verify(Body, good, {stranger.publicKey}, 0, Now);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message, "каталог подписан неизвестным ключом (" + KeyId(signer.publicKey) +
                                           "); доверенные ключи: " + KeyId(stranger.publicKey));
    EXPECT_EQ(unknown.error().details, "the answer is signed by an unknown key (" + KeyId(signer.publicKey) +
                                           "); trusted keys: " + KeyId(stranger.publicKey));
}

TEST(CatalogueSignatureTest, SignedBytesAreTheDocumentedWireFormat)
{
    // Servers and launchers of every release must agree on these bytes; the expected
    // signature was made with the openssl command line from the same key and text.
    const QByteArray body = "<apps><app start=\"calc\"/></apps>\n";
    EXPECT_EQ(SignedMessage(body, 1700000000, 1700604800),
              "orvi-catalogue-v1\nserial 1700000000\nexpires 1700604800\n" + body);
    QByteArray raw;
    for (char b = 1; b <= 32; ++b)
        raw += b;
    const TKeyPair key = KeyFromPem(PrivateKeyPem(raw));
    ASSERT_EQ(key.publicKey.toBase64(), "ebVWLo/mVPlAeLES6KmLp5AfhTrmlb7X4OORC60ElmQ=");
    const QList<QByteArray> expected{
        "X-Orvi-Signature: ed25519 65b60673d6ed884b "
        "znDOPGNG+qB3UzenfcxSnGdX3kyK9uo1ZjMT8av9rjYZbyRc1287xN4lQh5mrQ3J0ul5mYa2SpccyrioWJ0sBg==",
        "X-Orvi-Catalogue-Serial: 1700000000",
        "X-Orvi-Catalogue-Expires: 1700604800",
    };
    QList<QByteArray> made;
    for (const auto& [name, value] : SignCatalogue(key, body, 1700000000, 1700604800))
        made << name + ": " + value;
    EXPECT_EQ(made, expected);
    const TCheck check = Verify(body, expected, {key.publicKey}, 0, 1700000001);
    EXPECT_TRUE(check.ok()) << check.error().details.toStdString();
}

TEST(CatalogueSignatureTest, TheSignatureFileCarriesTheHeadersAndNothingElse)
{
    const TKeyPair key = GenerateKey();
    const QByteArray file = SignatureFileText(SignCatalogue(key, Body, Now, Now + 60));
    const auto lines = SignatureFileLines(file);
    ASSERT_TRUE(lines.ok()) << lines.error().message.toStdString();
    ASSERT_EQ(lines->size(), 3);
    EXPECT_TRUE(Verify(Body, *lines, {key.publicKey}, 0, Now).ok());
    // Blank lines and CR LF line ends, as an editor or a transfer may leave them, are fine.
    QByteArray crlf = file;
    crlf.replace("\n", "\r\n\r\n");
    EXPECT_TRUE(Verify(Body, SignatureFileLines(crlf).valueOr({}), {key.publicKey}, 0, Now).ok());

    struct Case
    {
        const char* name;
        QByteArray text;
        TRefusal refusal;
    };
    const Case cases[] = {
        {"empty", "\n\n", TRefusal::FileEmpty},
        {"an HTML error page", "<html><body>Not Found</body></html>\n", TRefusal::FileNotSigned},
        {"another header", file + "Content-Type: text/xml\n", TRefusal::FileNotSigned},
        {"far too large", file + QByteArray(5000, ' '), TRefusal::FileTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SignatureFileLines(c.text).kind(), c.refusal);
    }
}

TEST(CatalogueSignatureTest, TheSignatureFileSitsBesideTheCatalogueWithTheSameQuery)
{
    EXPECT_EQ(SignatureFileUrl("https://h/bin/apps.php?bla=46000,5"),
              "https://h/bin/apps.php.sig?bla=46000,5");
    EXPECT_EQ(SignatureFileUrl("file:///media/usb/bin/apps.php?bla=1"),
              "file:///media/usb/bin/apps.php.sig?bla=1");
    EXPECT_EQ(SignatureFileUrl("https://h/apps.php"), "https://h/apps.php.sig");
}
