/*
 * Checks what decides whether a fetched catalogue is merged: its signature, the serial accepted
 * before it and the bytes its text is read from. SignedRefresh signs a body with a key of its own
 * and passes it to MergeWebCatalogue with settings that hold the matching public key. An accepted
 * serial is kept in two files on disk, so a merge that succeeds limits what later ones accept. The
 * other tests change the settings handed in, fetch over HTTPS with a misleading charset, or call
 * WebCatalogueText directly.
 */
#include "installer/CatalogueRefresh.h"

#include "catalogue/OrviVersionMgr.h"
#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "core/SettingsSchema.h"
#include "fixtures/HttpsTestServer.h"
#include "fixtures/NetTestSupport.h"
#include "fixtures/QtPrinting.h"
#include "net/CatalogueSignature.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStringDecoder>

#include <gtest/gtest.h>

#include <functional>

namespace {

// A catalogue whose application is called `name` (as it stands in the bytes).
QByteArray CatalogueBytes(const QByteArray& name)
{
    // The name goes in unescaped, so it must be fit for a double-quoted XML attribute. With no
    // declaration and no byte-order mark, the bytes count as UTF-8.
    return "<apps><app start=\"calc\" name=\"" + name +
           "\" remote_dir=\"calc\"><version value=\"1.0.0.1\" start_file=\"calc.so\"><files>"
           "<file name=\"calc.so\" size=\"3\" hash=\"900150983CD24FB0D6963F7D28E17F72\" "
           "sha256=\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"/>"
           "</files></version></app></apps>";
}

// Why a refresh failed, for a failed expectation.
std::string Why(const TCatalogueRefresh& refresh)
{
    return refresh.ok() ? std::string() : refresh.error().message.toStdString();
}

// Merges into a fresh catalogue with the settings the caller hands in; "global.cfg" holds no key.
class SignedRefresh
{
public:
    SignedRefresh()
    {
        env.writeSettings();
        // Copied once: replacing `key` after construction would leave the old public half here,
        // and answer() would sign with a key the settings do not know.
        settings.signingKeys = QString::fromLatin1(key.publicKey.toBase64());
    }

    // A fetched answer signed with `serial`, its text decoded as the header would have it.
    TWebCatalogueAnswer answer(qint64 serial, const QByteArray& body = CatalogueBytes("Calc")) const
    {
        TWebCatalogueAnswer a;
        a.fetched = true;
        a.body = body;
        a.text = QString::fromUtf8(body);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // Each header becomes one line, "name: value". The HTTPS test below cuts at the first
        // colon and skips two characters, so the separator must stay a colon and one space.
        for (const auto& [name, value] : CatalogueSignature::SignCatalogue(key, body, serial, now + 3600))
            a.headers << name + ": " + value;
        return a;
    }
    TCatalogueRefresh merge(qint64 serial) const
    {
        // A new manager for each merge holds nothing from an earlier one, so a refusal for an
        // older serial has to come from what is on disk.
        TOrviVersionMgr mgr;
        return MergeWebCatalogue(&mgr, answer(serial), settings);
    }
    QString dataCopy() const { return env.dataDir() + "catalogue-serial"; }
    QString stateCopy() const { return env.tree.path("state/OrVi/catalogue-serial"); }

    NetTestEnvironment env;
    CatalogueSignature::TKeyPair key = CatalogueSignature::GenerateKey();
    TNetworkSettings settings;
};

} // namespace

TEST(CatalogueRefreshTest, KeptSerialSurvivesALostCopyAndADamagedOneRefusesUntilRepaired)
{
    constexpr qint64 Accepted = 2'000'000'000;
    const struct
    {
        const char* name;
        // Runs after one accepted merge, when both copies hold 2000000000.
        std::function<void(const SignedRefresh&)> change;
        // Empty: nothing is damaged and a newer catalogue goes through.
        const char* damage;
    } cases[] = {
        {"data copy deleted", [](const SignedRefresh& r) { QFile::remove(r.dataCopy()); }, ""},
        {"state copy deleted", [](const SignedRefresh& r) { QFile::remove(r.stateCopy()); }, ""},
        {"data copy lowered", [](const SignedRefresh& r) { TempTree::writeFile(r.dataCopy(), "5\n"); }, ""},
        {"data copy garbage", [](const SignedRefresh& r) { TempTree::writeFile(r.dataCopy(), "garbage\n"); },
         "not a serial"},
        {"data copy empty", [](const SignedRefresh& r) { TempTree::writeFile(r.dataCopy(), ""); },
         "not a serial"},
        {"data copy a folder",
         [](const SignedRefresh& r) {
             // mkpath cannot make a folder while a file has that name.
             QFile::remove(r.dataCopy());
             QDir().mkpath(r.dataCopy());
         },
         "not a regular file"},
        {"state copy garbage", [](const SignedRefresh& r) { TempTree::writeFile(r.stateCopy(), "-7\n"); },
         "not a serial"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignedRefresh r;
        ASSERT_TRUE(r.merge(Accepted).ok());
        EXPECT_EQ(r.env.tree.read("data/OrVi/catalogue-serial"), "2000000000\n");
        EXPECT_EQ(r.env.tree.read("state/OrVi/catalogue-serial"), "2000000000\n");
        c.change(r);

        // The older catalogue goes first, while the copies are as the case left them. Once the
        // newer one is accepted both read 2000000001, and refusing 1999999999 would no longer show
        // that the surviving copy was used.
        const TCatalogueRefresh older = r.merge(Accepted - 1);
        const TCatalogueRefresh newer = r.merge(Accepted + 1);
        if (QByteArray(c.damage).isEmpty()) {
            // The higher copy counts: with one lowered to 5 and the other at 2000000000,
            // 1999999999 is still refused. Accepting 2000000001 writes both copies, which also
            // brings back a deleted one.
            EXPECT_EQ(older.kind(), TRefreshError::OlderSerial) << Why(older);
            EXPECT_TRUE(newer.ok()) << Why(newer);
            EXPECT_EQ(r.env.tree.read("data/OrVi/catalogue-serial"), "2000000001\n");
            EXPECT_EQ(r.env.tree.read("state/OrVi/catalogue-serial"), "2000000001\n");
            continue;
        }
        // Damage refuses even a newer catalogue, and says which file and why.
        for (const TCatalogueRefresh& refused : {older, newer}) {
            ASSERT_EQ(refused.kind(), TRefreshError::SerialFileDamaged) << Why(refused);
            EXPECT_TRUE(refused.error().message.contains(c.damage)) << Why(refused);
            EXPECT_TRUE(refused.error().message.contains("catalogue-serial")) << Why(refused);
        }
        // Removing the damaged copy repairs it; the other copy still holds the line.
        QFile::remove(r.dataCopy());
        // QFile::remove does not delete a folder, so the case that put one here needs rmdir.
        QDir().rmdir(r.dataCopy());
        QFile::remove(r.stateCopy());
        // Both copies are gone by now, and the one the case did not damage is written back. It is
        // picked by the start of the case name, so a new damage case must be named after the copy
        // it changes.
        if (QByteArray(c.name).startsWith("data"))
            TempTree::writeFile(r.stateCopy(), "2000000000\n");
        else
            TempTree::writeFile(r.dataCopy(), "2000000000\n");
        EXPECT_EQ(r.merge(Accepted - 1).kind(), TRefreshError::OlderSerial);
        EXPECT_TRUE(r.merge(Accepted + 1).ok());
    }
}

TEST(CatalogueRefreshTest, TheSigningKeysAreThoseOfTheSettingsHandedIn)
{
    SignedRefresh r;
    TWebCatalogueAnswer plain = r.answer(QDateTime::currentSecsSinceEpoch() - 60);
    // The signature travels in the headers; without them the same body is an unsigned catalogue.
    plain.headers.clear();
    TOrviVersionMgr mgr;
    // The file holds no key, the settings handed in do.
    const TCatalogueRefresh refused = MergeWebCatalogue(&mgr, plain, r.settings);
    EXPECT_EQ(refused.kind(), TRefreshError::Unsigned) << Why(refused);
    EXPECT_TRUE(IsSignatureRefusal(*refused.kind()));
    EXPECT_EQ(mgr.getApp("calc"), nullptr);
    // Settings with no key at all ask for no signature, so the very answer refused above is
    // merged.
    EXPECT_TRUE(MergeWebCatalogue(&mgr, plain, TNetworkSettings()).ok());

    // A setting that holds no usable key refuses instead of switching the check off.
    TNetworkSettings mistyped;
    mistyped.signingKeys = QStringLiteral("not-a-key");
    // This answer is properly signed, so the refusal comes from the key setting and not from the
    // catalogue.
    EXPECT_EQ(MergeWebCatalogue(&mgr, r.answer(QDateTime::currentSecsSinceEpoch() - 60), mistyped).kind(),
              TRefreshError::NoUsableKey);
}

TEST(CatalogueRefreshTest, SignedCatalogueIsReadAsItsBytesDeclareIt)
{
    // The server says UTF-7; the signed bytes are plain UTF-8 text. Decoded as UTF-7 the name
    // would read "Калькулятор", which nobody signed.
    const QByteArray name = "+BBoEMAQ7BEwEOgRDBDsETwRCBD4EQA-";
    // Qt takes encodings beyond its built-in ones from ICU, so a build without it stops here with
    // a clear message.
    QStringDecoder utf7("UTF-7");
    ASSERT_TRUE(utf7.isValid()) << "this Qt decodes no UTF-7";
    ASSERT_EQ(utf7.decode(name), QStringLiteral("Калькулятор"));

    SignedRefresh r;
    // Declared before the server, whose handler refers to it, so that the server is destroyed
    // first.
    const TWebCatalogueAnswer signedAnswer =
        r.answer(QDateTime::currentSecsSinceEpoch() - 60, CatalogueBytes(name));
    HttpsTestServer server(TestCertificates::Get().server);
    server.Get("/bin/apps.php", [&](const httplib::Request&, httplib::Response& res) {
        for (const QByteArray& line : signedAnswer.headers) {
            const qsizetype colon = line.indexOf(':');
            res.set_header(line.left(colon).toStdString(), line.mid(colon + 2).toStdString());
        }
        // The signature headers were made from the body alone, so the wrong charset leaves them
        // valid.
        res.set_content(signedAnswer.body.toStdString(), "text/xml; charset=UTF-7");
    });
    TDownloadThread job(TDownloadThread::do_get_inet_text);
    job.SetURL(server.url("/bin/apps.php"));
    ASSERT_TRUE(RunJob(job));
    ASSERT_TRUE(job.ThreadResult) << job.Outcome.TraceText().toStdString();
    // Proves that the downloaded text really was misread. Without this, the name check at the end
    // could pass just because the charset was ignored.
    ASSERT_TRUE(job.StringDownloaded.contains(QStringLiteral("Калькулятор"))) << "the header was not taken";

    TOrviVersionMgr mgr;
    const TCatalogueRefresh refresh = MergeWebCatalogue(&mgr, TWebCatalogueAnswer::FromJob(job), r.settings);
    ASSERT_TRUE(refresh.ok()) << Why(refresh);
    ASSERT_NE(mgr.getApp("calc"), nullptr);
    EXPECT_EQ(mgr.getApp("calc")->getDisplayName(), QString::fromLatin1(name));
}

TEST(CatalogueRefreshTest, CatalogueTextComesFromItsOwnBytes)
{
    const QString word = QStringLiteral("Привет");
    QByteArray utf16 = "\xff\xfe";
    // Low byte first, to match the mark FF FE: П is U+041F and is written as 1F 04.
    for (QChar c : QStringLiteral("<a n=\"") + word + QStringLiteral("\"/>"))
        utf16 += char(c.unicode() & 0xff), utf16 += char(c.unicode() >> 8);
    const struct
    {
        const char* name;
        QByteArray bytes;
        // A byte-order mark is dropped from the text, while a declaration stays in it word for
        // word, even one that was not followed.
        QString text;
    } cases[] = {
        {"UTF-8 without declaration", "<a n=\"" + word.toUtf8() + "\"/>", "<a n=\"" + word + "\"/>"},
        {"UTF-8 byte-order mark", "\xef\xbb\xbf<a/>", "<a/>"},
        {"UTF-16 byte-order mark", utf16, "<a n=\"" + word + "\"/>"},
        {"declared windows-1251", "<?xml version=\"1.0\" encoding=\"windows-1251\"?><a n=\"\xcf\xf0\xe8\"/>",
         "<?xml version=\"1.0\" encoding=\"windows-1251\"?><a n=\"При\"/>"},
        {"declared in apostrophes", "<?xml version='1.0' encoding='windows-1251'?><a n=\"\xcf\"/>",
         "<?xml version='1.0' encoding='windows-1251'?><a n=\"П\"/>"},
        {"byte-order mark over the declaration",
         "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"windows-1251\"?><a n=\"\xd0\x9f\"/>",
         "<?xml version=\"1.0\" encoding=\"windows-1251\"?><a n=\"П\"/>"},
        {"unknown encoding", "<?xml version=\"1.0\" encoding=\"no-such\"?><a n=\"\xd0\x9f\"/>",
         "<?xml version=\"1.0\" encoding=\"no-such\"?><a n=\"П\"/>"},
        {"declaration not at the start",
         " <?xml version=\"1.0\" encoding=\"windows-1251\"?><a n=\"\xd0\x9f\"/>",
         " <?xml version=\"1.0\" encoding=\"windows-1251\"?><a n=\"П\"/>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A byte-order mark wins over a declaration, a declaration counts only from the very first
        // byte, and UTF-8 is the fallback. So D0 9F reads as П behind a UTF-8 mark although
        // windows-1251 is declared, and likewise after a leading space or an unknown encoding
        // name.
        EXPECT_EQ(WebCatalogueText(c.bytes), c.text);
    }
}
