// The catalogue refresh against the hosts it meets: nginx serving an export, and the reference
// server; the requests each refresh costs are counted in the server's own log.
#include "installer/CatalogueFetch.h"

#include "PublishFolder.h"
#include "StaticExport.h"
#include "catalogue/OrviVersionMgr.h"
#include "fixtures/HttpsTestServer.h"
#include "fixtures/NetTestSupport.h"
#include "fixtures/NginxServer.h"
#include "fixtures/QtPrinting.h"
#include "installer/CatalogueCache.h"
#include "net/CatalogueSignature.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

namespace {

enum class Host
{
    Nginx,
    Reference,
};

std::string Why(const TCatalogueRefresh& refresh)
{
    return refresh.ok() ? std::string() : refresh.error().message.toStdString();
}

// The kept copy's file: its lines, and the body after the blank line.
struct KeptFile
{
    QByteArray head;
    QByteArray body;

    static KeptFile Read()
    {
        QFile in(CatalogueCache::KeptCatalogueFile());
        const QByteArray file = in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
        // The first blank line ends the head, so blank lines inside the body stay there. An
        // unreadable file gives two empty parts.
        const qsizetype end = file.indexOf("\n\n");
        return {file.left(end), file.mid(end + 2)};
    }
    // With its digest made to match the body, as a deliberate change would.
    void write(bool fixDigest = true) const
    {
        QByteArray lines = head;
        // With false the old digest stays, and a changed body then makes the copy count as
        // damaged.
        if (fixDigest) {
            static const QRegularExpression digest("\nsha256 [0-9a-f]+");
            lines =
                QString::fromLatin1(head)
                    .replace(digest,
                             "\nsha256 " + QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex())
                    .toLatin1();
        }
        ASSERT_TRUE(TempTree::writeFile(CatalogueCache::KeptCatalogueFile(), lines + "\n\n" + body));
    }
    // Returns the whole line, name included, so that a line of one copy can be replaced by that of
    // another. The blank after the name keeps a longer name from matching.
    QByteArray line(const QByteArray& name) const
    {
        for (const QByteArray& l : head.split('\n'))
            if (l.startsWith(name + ' '))
                return l;
        return QByteArray();
    }
};

class CatalogueFetchTest : public ::testing::Test
{
public:
    NetTestEnvironment env;
    // Made anew for each test; its public half is the one signing key in the settings, so only
    // signatures made with it can pass.
    CatalogueSignature::TKeyPair key = CatalogueSignature::GenerateKey();
    // Passed to every export; moving it forward makes the next export later than the last even
    // when both run in the same second.
    qint64 now = QDateTime::currentSecsSinceEpoch();
    std::unique_ptr<NginxServer> nginx;
    // A file, so that reading it never races the server's log thread.
    std::ofstream referenceLog;
    // Declared after env and the stream it logs to, so it is destroyed before both.
    std::unique_ptr<LocalUpdateServer> reference;
    TNetworkSettings settings;
    // Log lines already looked at.
    int seen = 0;

    void SetUp() override
    {
        env.writeSettings();
        publish("1.0.0.1");
        settings.caFile = env.caFile();
        settings.signingKeys = QString::fromLatin1(key.publicKey.toBase64());
    }

    // Each version has its own folder, so publishing a second one keeps the first. The library's
    // text contains the version, which makes the two files differ.
    void publish(const QString& version)
    {
        env.tree.write("pub/apps/plain/app.xml", "<app start=\"plain\" name=\"Блокнот\"/>");
        env.tree.write("pub/apps/plain/" + version + "/version.xml", "<version start_file=\"a.so\"/>");
        env.tree.write("pub/apps/plain/" + version + "/a.so", "library " + version.toUtf8());
    }
    void exportTree()
    {
        TPublishFolder folder(env.tree.path("pub"));
        // Nginx has site as its root and is asked below bin, so the export goes to site/bin. It
        // serves the files from disk, so a repeated export takes effect without a restart.
        const TExportResult result = ExportStaticTree(folder, env.tree.path("site/bin"), &key, 86400, now);
        ASSERT_TRUE(result.ok()) << result.error.toStdString();
    }

    // False without nginx.
    bool serve(Host host)
    {
        if (host == Host::Nginx) {
            if (NginxServer::Binary().isEmpty())
                return false;
            exportTree();
            nginx = std::make_unique<NginxServer>(env.tree.path("site"), env.tree.path("nginx"));
            EXPECT_TRUE(nginx->isRunning()) << nginx->error().toStdString();
            settings.serverAddress = nginx->url("bin/");
        } else {
            referenceLog.open(env.tree.path("reference.log").toStdString());
            // Flushes after each write, because the log is read back through the file and not
            // through this stream.
            referenceLog << std::unitbuf;
            // Works from the publish folder itself, so a newly published version needs no export
            // here.
            reference = std::make_unique<LocalUpdateServer>(env.tree.path("pub"), &referenceLog);
            EXPECT_TRUE(reference->isRunning());
            reference->server().SetSigningKey(key, 86400);
            settings.serverAddress = reference->address();
        }
        return true;
    }

    // "METHOD name status" of every catalogue request since the last call, in order of name.
    QStringList requests(qsizetype expected)
    {
        // Both patterns capture method, name and status and skip a query after the name. Nginx
        // puts the request in quotes, with the status behind the closing one; the reference log
        // has the three parts in a row.
        static const QRegularExpression nginxLine(
            R"re("(GET|POST) /bin/(apps\.php[^? ]*)\S* [^"]*" (\d+) )re");
        static const QRegularExpression referenceLine(R"re( (GET|POST) /bin/(apps\.php[^? ]*)\S* (\d+) )re");
        QStringList found;
        qsizetype lineCount = 0;
        const auto collect = [&] {
            QStringList lines;
            if (nginx) {
                lines = nginx->accessLog();
            } else {
                reference->server().FlushLog();
                lines = QString::fromUtf8(env.tree.read("reference.log")).split('\n', Qt::SkipEmptyParts);
            }
            // Each poll rereads the whole log and starts over from the lines after seen, so what
            // the last poll found must go first.
            found.clear();
            for (const QString& line : lines.mid(seen)) {
                const QRegularExpressionMatch m = (nginx ? nginxLine : referenceLine).match(line);
                if (m.hasMatch())
                    found << m.captured(1) + ' ' + m.captured(2) + ' ' + m.captured(3);
            }
            lineCount = lines.size();
            return found.size();
        };
        // A server logs an answer just after it sent it; the reference server logs other lines too.
        WaitUntil([&] { return collect() >= expected; });
        seen = int(lineCount);
        // Requests sent together may be logged in either order. Sorting puts GET before POST, the
        // order in which the expected lists are written.
        found.sort();
        return found;
    }

    TCatalogueRefresh refresh(TOrviVersionMgr& catalogue, bool* reused = nullptr)
    {
        // A new fetch object each time: what one refresh knows of the last comes from the files on
        // disk, as in separate runs of the program. It is set up with POST; a host remembered as
        // static is asked with GET all the same.
        TCatalogueFetch fetch(settings, TCatalogueMethod::Post);
        const TWebCatalogueAnswer answer = fetch.Run();
        if (reused)
            *reused = answer.reused;
        return MergeWebCatalogue(&catalogue, answer, settings);
    }
};

TEST_F(CatalogueFetchTest, AStaticHostIsAskedOnceWithGetAndAnUnchangedCatalogueIsNotFetchedAgain)
{
    struct Step
    {
        const char* name;
        std::function<void(CatalogueFetchTest&, Host)> arrange;
        QStringList nginx;
        QStringList reference;
        // None: merged.
        std::optional<TRefreshError> kind;
        // True when a 304 made the kept copy the answer, even if merging then refuses it.
        bool reused;
        const char* version;
    };
    const QStringList staticFull{"GET apps.php 200", "GET apps.php.sig 200"};
    // The signature is a file of its own and is fetched in full even when the catalogue is
    // unchanged; the reference server needs a single request either way.
    const QStringList staticSame{"GET apps.php 304", "GET apps.php.sig 200"};
    const QStringList dynamicFull{"POST apps.php 200"};
    const QStringList dynamicSame{"POST apps.php 304"};
    const auto nothing = [](CatalogueFetchTest&, Host) {};
    // The first accepted copy, planted again later with the validator of the current one.
    std::optional<KeptFile> first;
    // The steps build on one another and cannot be reordered: each starts with the kept copy that
    // the one before left on disk.
    const Step steps[] = {
        {"the first refresh: one refused POST, then the catalogue and its signature together",
         [&](CatalogueFetchTest&, Host) {},
         {"GET apps.php 200", "GET apps.php.sig 200", "POST apps.php 405"},
         dynamicFull,
         std::nullopt,
         false,
         "1.0.0.1"},
        {"nothing changed: not modified, the kept copy checked and merged",
         [&](CatalogueFetchTest&, Host) { first = KeptFile::Read(); }, staticSame, dynamicSame, std::nullopt,
         true, "1.0.0.1"},
        {"a new version: fetched in full",
         [](CatalogueFetchTest& t, Host host) {
             t.publish("1.0.0.2");
             t.now += 60;
             if (host == Host::Nginx)
                 t.exportTree();
         },
         staticFull, dynamicFull, std::nullopt, false, "1.0.0.2"},
        {"a damaged copy is none: fetched in full",
         [](CatalogueFetchTest&, Host) {
             KeptFile kept = KeptFile::Read();
             // One flipped bit no longer fits the stored digest. No validator is then sent for the
             // copy, hence 200 and not 304.
             kept.body[10] = kept.body[10] ^ 1;
             kept.write(false);
         },
         staticFull, dynamicFull, std::nullopt, false, "1.0.0.2"},
        {"a copy changed with its digest is refused by its signature",
         [](CatalogueFetchTest&, Host) {
             KeptFile kept = KeptFile::Read();
             // The digest is made to match, so the copy passes as whole and the server answers
             // 304; only the signature over the real body exposes the change. The refused copy is
             // not used again: the next step gets a 200.
             kept.body.replace("1.0.0.2", "1.0.0.9");
             kept.write();
         },
         staticSame, dynamicSame, TRefreshError::BadSignature, true, nullptr},
        {"and then fetched in full", nothing, staticFull, dynamicFull, std::nullopt, false, "1.0.0.2"},
        {"an older accepted copy planted with the current validators does not roll back",
         [&](CatalogueFetchTest&, Host) {
             // nginx answers "not modified" only when every validator sent matches.
             KeptFile older = *first;
             const KeptFile current = KeptFile::Read();
             for (const QByteArray name : {"etag", "last-modified"})
                 older.head.replace(older.line(name), current.line(name));
             older.write();
         },
         staticSame, dynamicSame, TRefreshError::BadSignature, true, nullptr},
    };
    for (const Host host : {Host::Nginx, Host::Reference}) {
        SCOPED_TRACE(host == Host::Nginx ? "nginx" : "reference server");
        CatalogueFetchTest& t = *this;
        if (host == Host::Reference) {
            // A fresh start: the first version only, nothing kept, nothing known of the host.
            nginx.reset();
            ASSERT_TRUE(QDir(env.tree.path("pub/apps/plain/1.0.0.2")).removeRecursively());
            QFile::remove(CatalogueCache::KeptCatalogueFile());
            QFile::remove(CatalogueCache::StaticHostsFile());
            // A serial accepted from nginx and left here could make the reference server's
            // catalogue look older and be refused.
            QFile::remove(CatalogueSerialFile());
            QFile::remove(CatalogueSerialCopyFile());
            seen = 0;
        }
        if (!serve(host)) {
            // Counts as a failure, but the round with the reference server still runs.
            ADD_FAILURE() << NginxServer::MissingMessage().toStdString();
            continue;
        }
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            step.arrange(t, host);
            TOrviVersionMgr catalogue;
            bool reused = false;
            const TCatalogueRefresh result = refresh(catalogue, &reused);
            const QStringList& expected = host == Host::Nginx ? step.nginx : step.reference;
            EXPECT_EQ(requests(expected.size()), expected);
            EXPECT_EQ(result.kind(), step.kind) << Why(result);
            EXPECT_EQ(reused, step.reused);
            if (step.version) {
                const TOrviApp* app = catalogue.getApp("plain");
                ASSERT_NE(app, nullptr);
                EXPECT_NE(app->getVersion(QString::fromLatin1(step.version), false), nullptr);
            } else {
                // A refused catalogue must leave nothing behind in the manager.
                EXPECT_EQ(catalogue.getApp("plain"), nullptr);
            }
        }
    }
}

// A host that is static at first (405 to the POST, the signature in a file) and then dynamic
// (the signature in its headers, 405 to the GET), at the same address; then its "not modified"
// brings no signature, so that the one kept with the copy counts.
TEST_F(CatalogueFetchTest, AServerThatStopsBeingStaticIsAskedWithThePostAgain)
{
    HttpsTestServer server(TestCertificates::Get().server);
    const QByteArray body =
        "<apps><app start=\"plain\" name=\"P\" remote_dir=\"plain\"><version value=\"1.0.0.1\" "
        "start_file=\"a.so\"><files><file name=\"a.so\" size=\"3\" "
        "hash=\"900150983CD24FB0D6963F7D28E17F72\" "
        "sha256=\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"/>"
        "</files></version></app></apps>";
    // Read by the server's handler threads while the steps change them from the test, hence
    // atomic.
    std::atomic<bool> isStatic{true};
    std::atomic<bool> signNotModified{true};
    std::atomic<qint64> serial{now};
    const auto signature = [&] { return CatalogueSignature::SignCatalogue(key, body, serial, serial + 600); };
    const auto answer = [&](const httplib::Request& req, httplib::Response& res, bool allowed) {
        if (!allowed) {
            res.status = 405;
            return;
        }
        res.set_header("ETag", "\"v1\"");
        const bool notModified = req.get_header_value("If-None-Match") == "\"v1\"";
        // A full answer in the dynamic phase carries the signature in its headers; a 304 does so
        // only while signNotModified holds.
        if (!isStatic && (signNotModified || !notModified)) {
            for (const auto& [name, value] : signature())
                res.set_header(name.toStdString(), value.toStdString());
        }
        if (notModified) {
            res.status = 304;
            return;
        }
        res.set_content(body.toStdString(), "text/xml");
    };
    // This handler and the GET one get opposite permissions, so one method is answered while the
    // other gets 405.
    server.Post("/bin/apps.php",
                [&](const httplib::Request& req, httplib::Response& res) { answer(req, res, !isStatic); });
    server.Get("/bin/apps.php",
               [&](const httplib::Request& req, httplib::Response& res) { answer(req, res, isStatic); });
    server.Get("/bin/apps.php.sig", [&](const httplib::Request&, httplib::Response& res) {
        // Once dynamic, the signature file is gone too. The third step still lists a request for
        // it, because it is asked for together with the catalogue.
        if (!isStatic) {
            res.status = 404;
            return;
        }
        res.set_content(CatalogueSignature::SignatureFileText(signature()).toStdString(), "text/plain");
    });
    settings.serverAddress = server.url("/bin/");
    // Keeps its own count between calls, so each step sees only the requests it caused.
    auto methods = [&, seenRequests = 0]() mutable {
        QStringList found;
        const QList<RecordedRequest> all = server.requests();
        for (const RecordedRequest& r : all.mid(seenRequests))
            found << QString::fromStdString(r.method + ' ' + r.path);
        seenRequests = int(all.size());
        found.sort();
        return found;
    };
    const struct
    {
        const char* name;
        std::function<void()> arrange;
        QStringList requests;
        std::optional<TRefreshError> kind;
        // Whether the host is remembered as static once the refresh is over, which decides the
        // method the next step begins with.
        bool staticAfter;
    } steps[] = {
        {"static: the POST refused once",
         [] {},
         {"GET /bin/apps.php", "GET /bin/apps.php.sig", "POST /bin/apps.php"},
         std::nullopt,
         true},
        {"remembered: asked with GET, the signature beside it",
         [] {},
         {"GET /bin/apps.php", "GET /bin/apps.php.sig"},
         std::nullopt,
         true},
        {"dynamic now: the GET refused, the POST answers",
         [&] { isStatic = false; },
         {"GET /bin/apps.php", "GET /bin/apps.php.sig", "POST /bin/apps.php"},
         std::nullopt,
         false},
        {"forgotten: the POST alone", [] {}, {"POST /bin/apps.php"}, std::nullopt, false},
        // A kept copy whose signature is older than the serial accepted since: a "not modified"
        // without a signature of its own cannot bring it back.
        {"the kept signature is older than the last accepted serial",
         [&] {
             KeptFile kept = KeptFile::Read();
             QByteArray head;
             // Swaps the kept signature lines for ones made with the right key for serial now -
             // 100. The signature is valid, yet its serial lies 100 below the last accepted one,
             // now, which gives OlderSerial and not BadSignature.
             for (const QByteArray& line : kept.head.split('\n'))
                 if (!line.startsWith("signature "))
                     head += line + '\n';
             for (const auto& [name, value] :
                  CatalogueSignature::SignCatalogue(key, body, now - 100, now + 600))
                 head += "signature " + name + ": " + value + '\n';
             // The loops end every line with a break, and write adds the blank line itself; a
             // break too many would become the first byte of the body and spoil its digest.
             kept.head = head.chopped(1);
             kept.write();
             // With a signature on the 304, the server's current one would count and the planted
             // lines would go unnoticed.
             signNotModified = false;
         },
         {"POST /bin/apps.php"},
         TRefreshError::OlderSerial,
         false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.arrange();
        TOrviVersionMgr catalogue;
        const TCatalogueRefresh result = refresh(catalogue);
        EXPECT_EQ(methods(), step.requests);
        EXPECT_EQ(result.kind(), step.kind) << Why(result);
        EXPECT_EQ(CatalogueCache::IsStaticHost(settings.serverAddress), step.staticAfter);
    }
}

} // namespace
