// The catalogue from the update server's mirrors: the reference server, nginx serving an
// export and a file: folder, each as the mirror that answers while the main address is down.
#include "installer/CatalogueSources.h"

#include "PublishFolder.h"
#include "StaticExport.h"
#include "catalogue/OrviVersionMgr.h"
#include "fixtures/HttpsTestServer.h"
#include "fixtures/NetTestSupport.h"
#include "fixtures/NginxServer.h"
#include "fixtures/QtPrinting.h"
#include "fixtures/TestCertificates.h"
#include "installer/CatalogueCache.h"
#include "net/CatalogueSignature.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QUrl>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>

namespace {

enum class Kind
{
    Reference,
    Nginx,
    Folder,
};

// The first word of each name also becomes the prefix of that source's folders and log, so the
// first words must differ: "reference", "nginx" and "file:".
const char* Name(Kind kind)
{
    switch (kind) {
    case Kind::Reference:
        return "reference server";
    case Kind::Nginx:
        return "nginx serving an export";
    case Kind::Folder:
        return "file: folder";
    }
    return "";
}

std::string Why(const TCatalogueRefresh& refresh)
{
    return refresh.ok() ? std::string() : refresh.error().message.toStdString();
}

// One source serving the test's publish folder, its catalogue signed with `serial`.
struct Source
{
    Kind kind = Kind::Folder;
    QString address;
    std::unique_ptr<NginxServer> nginx;
    std::ofstream log;
    QString logPath;
    // Declared after `log`, whose address the server is given: members are destroyed in reverse,
    // so the server is gone before the stream closes. For the same reason a Source must not be
    // moved once it serves, and serve() keeps it on the heap.
    std::unique_ptr<LocalUpdateServer> reference;

    // Catalogue requests it answered so far; none counted for a folder, which keeps no log.
    int catalogueRequests() { return int(logLines().filter(QStringLiteral("apps.php")).size()); }
    // The statuses of the catalogue answers in the reference server's log, in order.
    QStringList catalogueStatuses()
    {
        // The status is the number that follows the path: a line with " POST /bin/apps.php 304 "
        // gives "304". Whatever is attached to the name without a space, such as a query, is
        // skipped.
        static const QRegularExpression line(R"re( (?:GET|POST) /bin/apps\.php\S* (\d+) )re");
        QStringList statuses;
        for (const QString& l : logLines()) {
            const QRegularExpressionMatch m = line.match(l);
            if (m.hasMatch())
                statuses << m.captured(1);
        }
        return statuses;
    }
    // Empty for a folder, for a log that cannot be opened and for a reference server already taken
    // down, because its log is read only while `reference` is set.
    QStringList logLines()
    {
        QStringList lines;
        if (nginx) {
            lines = nginx->accessLog();
        } else if (reference) {
            // Has to come before the read, or the latest answers could be missing from the file.
            reference->server().FlushLog();
            QFile in(logPath);
            if (in.open(QIODevice::ReadOnly))
                lines = QString::fromUtf8(in.readAll()).split('\n', Qt::SkipEmptyParts);
        }
        return lines;
    }
};

class CatalogueSourcesTest : public ::testing::Test
{
public:
    NetTestEnvironment env;
    CatalogueSignature::TKeyPair key = CatalogueSignature::GenerateKey();
    // Read once, so that serials within a test keep their distance: `now - 3600` stays exactly an
    // hour older than `now`, however slow the test is.
    qint64 now = QDateTime::currentSecsSinceEpoch();
    TNetworkSettings settings;

    void SetUp() override
    {
        env.writeSettings();
        // HasPlain() looks for exactly this application and version, so the names have to change
        // in both places.
        env.tree.write("pub/apps/plain/app.xml", "<app start=\"plain\" name=\"Блокнот\"/>");
        env.tree.write("pub/apps/plain/1.0.0.1/version.xml", "<version start_file=\"a.so\"/>");
        env.tree.write("pub/apps/plain/1.0.0.1/a.so", "library");
        settings.caFile = env.caFile();
        settings.signingKeys = QString::fromLatin1(key.publicKey.toBase64());
        // The main address starts out dead, and a test that needs a live one replaces it. Tests
        // search error messages for this stored value, since another call of DownAddress() may
        // give another port.
        settings.serverAddress = DownAddress();
    }

    static QString DownAddress() { return QStringLiteral("https://127.0.0.1:%1/bin/").arg(ClosedPort()); }

    // Null without nginx.
    std::unique_ptr<Source> serve(Kind kind, const QString& name, qint64 serial)
    {
        auto source = std::make_unique<Source>();
        source->kind = kind;
        if (kind == Kind::Reference) {
            source->logPath = env.tree.path(name + ".log");
            source->log.open(source->logPath.toStdString());
            // Each write goes to the file at once, because logLines() reads it through a separate
            // handle.
            source->log << std::unitbuf;
            source->reference = std::make_unique<LocalUpdateServer>(env.tree.path("pub"), &source->log);
            EXPECT_TRUE(source->reference->isRunning());
            // `serial` is captured by value, as the server can call this after serve() has
            // returned. An export, in contrast, gets its serial once, when it is written.
            source->reference->server().SetSigningKey(key, 86400, [serial] { return serial; });
            source->address = source->reference->address();
            return source;
        }
        if (kind == Kind::Nginx && NginxServer::Binary().isEmpty())
            return nullptr;
        TPublishFolder folder(env.tree.path("pub"));
        // The export goes into site/bin while nginx serves site, which gives its address the same
        // bin/ part as the HTTPS addresses have.
        const TExportResult exported =
            ExportStaticTree(folder, env.tree.path(name + "/site/bin"), &key, 86400, serial);
        EXPECT_TRUE(exported.ok()) << exported.error.toStdString();
        if (kind == Kind::Folder) {
            // The local path has no slash at its end, so one is added: the address stands for a
            // folder, like the others.
            source->address = QUrl::fromLocalFile(env.tree.path(name + "/site/bin")).toString() + '/';
            return source;
        }
        source->nginx =
            std::make_unique<NginxServer>(env.tree.path(name + "/site"), env.tree.path(name + "/nginx"));
        EXPECT_TRUE(source->nginx->isRunning()) << source->nginx->error().toStdString();
        source->address = source->nginx->url("bin/");
        return source;
    }

    // Tries the main address in `settings`, then the mirrors in their order. The settings are
    // taken at the call, so a test may change them between refreshes. The outcome names the source
    // used and lists the mirrors refused on the way.
    TSourcedRefresh refresh(TOrviVersionMgr& catalogue)
    {
        return RefreshFromSources(&catalogue, settings, TCatalogueMethod::Post);
    }

    static bool HasPlain(const TOrviVersionMgr& catalogue)
    {
        const TOrviApp* app = catalogue.getApp("plain");
        // getApp() gives null when nothing was merged. The version is asked for too, so an
        // application listed without it does not count.
        return app && app->getVersion(QStringLiteral("1.0.0.1"), false);
    }
};

// Each kind of source in turn as the mirror of a main address nobody listens on.
TEST_F(CatalogueSourcesTest, WhileTheUpdateServerIsDownOnlyASignedCurrentMirrorIsMerged)
{
    for (const Kind kind : {Kind::Reference, Kind::Nginx, Kind::Folder}) {
        SCOPED_TRACE(Name(kind));
        // A fresh start for each kind: no serial accepted, nothing kept.
        for (const QString& file : {CatalogueSerialFile(), CatalogueSerialCopyFile(),
                                    CatalogueCache::KeptCatalogueFile(), CatalogueCache::StaticHostsFile()})
            QFile::remove(file);
        const QString tag = QString::fromLatin1(Name(kind)).section(' ', 0, 0);
        std::unique_ptr<Source> current = serve(kind, tag + "-current", now);
        // Same tree and same key as the current one, so its serial is the one reason to refuse it.
        std::unique_ptr<Source> behind = serve(kind, tag + "-behind", now - 3600);
        // A missing nginx fails the test without ending it: the folder still gets its turn.
        if (!current || !behind) {
            ADD_FAILURE() << NginxServer::MissingMessage().toStdString();
            continue;
        }
        {
            SCOPED_TRACE("without signing keys no mirror is asked");
            settings.mirrors = {current->address};
            // Cleared for one refresh only. The blocks below share these settings and need the key
            // back.
            settings.signingKeys.clear();
            TOrviVersionMgr catalogue;
            const TSourcedRefresh sourced = refresh(catalogue);
            settings.signingKeys = QString::fromLatin1(key.publicKey.toBase64());
            // The main address's own error, as without mirrors.
            ASSERT_EQ(sourced.result.kind(), TRefreshError::NoAnswer) << Why(sourced.result);
            EXPECT_TRUE(sourced.result.error().message.contains(settings.serverAddress));
            ASSERT_EQ(sourced.refused.size(), 1);
            EXPECT_EQ(sourced.refused[0].address, current->address);
            EXPECT_EQ(sourced.refused[0].error.kind, TRefreshError::MirrorWithoutKeys);
            // value(0) gives an empty string when there is no line, so a missing line fails the
            // check instead of reading past the end.
            EXPECT_TRUE(MirrorRefusalLines(sourced.refused).value(0).contains("UPDATES_SIGNING_KEYS"));
            EXPECT_FALSE(HasPlain(catalogue));
            EXPECT_EQ(current->catalogueRequests(), 0);
        }
        {
            SCOPED_TRACE("signed: the mirror's catalogue is merged");
            // This merge also makes `now` the accepted serial, which the next block relies on.
            settings.mirrors = {current->address};
            TOrviVersionMgr catalogue;
            const TSourcedRefresh sourced = refresh(catalogue);
            EXPECT_TRUE(sourced.result.ok()) << Why(sourced.result);
            EXPECT_EQ(sourced.source, current->address);
            EXPECT_TRUE(sourced.fromMirror(settings));
            EXPECT_TRUE(sourced.refused.isEmpty());
            EXPECT_TRUE(HasPlain(catalogue));
        }
        {
            SCOPED_TRACE("a mirror behind the serial accepted is refused, the next one used");
            // The stale mirror stands first, so it has to be tried before the good one. Its `now -
            // 3600` is below the accepted `now`, while the current mirror's serial equals it, and
            // equal is not older.
            settings.mirrors = {behind->address, current->address};
            TOrviVersionMgr catalogue;
            const TSourcedRefresh sourced = refresh(catalogue);
            EXPECT_TRUE(sourced.result.ok()) << Why(sourced.result);
            EXPECT_EQ(sourced.source, current->address);
            ASSERT_EQ(sourced.refused.size(), 1);
            EXPECT_EQ(sourced.refused[0].address, behind->address);
            EXPECT_EQ(sourced.refused[0].error.kind, TRefreshError::OlderSerial);
            EXPECT_TRUE(HasPlain(catalogue));
            // A folder has no log to look at. The servers may log a request a moment after
            // answering it, hence the wait.
            if (kind != Kind::Folder)
                EXPECT_TRUE(WaitUntil([&] { return behind->catalogueRequests() > 0; }));
        }
        {
            SCOPED_TRACE("every source down: the main address's network error");
            // Nothing creates this folder, so the address leads nowhere, like a drive that was
            // pulled out.
            const QString gone = QUrl::fromLocalFile(env.tree.path(tag + "-unplugged/bin")).toString() + '/';
            settings.mirrors = {DownAddress(), gone};
            TOrviVersionMgr catalogue;
            const TSourcedRefresh sourced = refresh(catalogue);
            // When every source fails, the main address's error is the result, and the mirrors'
            // errors appear only in `refused`.
            ASSERT_EQ(sourced.result.kind(), TRefreshError::NoAnswer) << Why(sourced.result);
            EXPECT_TRUE(sourced.result.error().message.contains(settings.serverAddress));
            EXPECT_TRUE(sourced.source.isEmpty());
            ASSERT_EQ(sourced.refused.size(), 2);
            for (const TMirrorRefusal& refused : sourced.refused)
                EXPECT_EQ(refused.error.kind, TRefreshError::NoAnswer) << refused.address.toStdString();
            // The catalogue merged in the blocks above must not stand in for a source that
            // answers.
            EXPECT_FALSE(HasPlain(catalogue));
        }
    }
}

// Only a main address that cannot be reached sends the refresh to the mirrors: a catalogue it
// served and that was refused is not overruled by another host.
TEST_F(CatalogueSourcesTest, AMainAddressThatAnsweredIsNotOverruledByAMirror)
{
    std::unique_ptr<Source> mirror = serve(Kind::Reference, "mirror", now);
    HttpsTestServer main(TestCertificates::Get().server);
    // The handler reads this by reference, so setting it before a refresh decides what the main
    // address answers next.
    int status = 0;
    main.Post("/bin/apps.php", [&](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        if (status == 200)
            res.set_content("<apps/>", "text/xml");
    });
    // No separate signature can be fetched either, which leaves the catalogue served with 200
    // unsigned.
    main.Get("/bin/apps.php.sig", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    settings.serverAddress = main.url("/bin/");
    settings.mirrors = {mirror->address};
    const struct
    {
        int status;
        // Compared only in the rows where the mirror is not used. For 503 and 500 the result is
        // the mirror's and this value is not looked at.
        TRefreshError mainError;
        // A server error such as 503 or 500 counts as an address out of reach, while 404 and 403
        // count as its answer.
        bool mirrorUsed;
    } cases[] = {
        {503, TRefreshError::RequestFailed, true},
        {500, TRefreshError::RequestFailed, true},
        {404, TRefreshError::RequestFailed, false},
        {403, TRefreshError::RequestFailed, false},
        // Served, and not signed.
        {200, TRefreshError::Unsigned, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        status = c.status;
        // The mirror's log grows over all cases, so only the difference matters. Waiting below for
        // the new line also keeps it out of the next case's starting count.
        const int before = mirror->catalogueRequests();
        TOrviVersionMgr catalogue;
        const TSourcedRefresh sourced = refresh(catalogue);
        // A server logs an answer just after it sent it.
        if (c.mirrorUsed)
            EXPECT_TRUE(WaitUntil([&] { return mirror->catalogueRequests() > before; }));
        else
            EXPECT_EQ(mirror->catalogueRequests(), before);
        EXPECT_EQ(HasPlain(catalogue), c.mirrorUsed);
        if (c.mirrorUsed) {
            EXPECT_TRUE(sourced.result.ok()) << Why(sourced.result);
            EXPECT_EQ(sourced.source, mirror->address);
        } else {
            EXPECT_EQ(sourced.result.kind(), c.mainError) << Why(sourced.result);
            EXPECT_TRUE(sourced.refused.isEmpty());
        }
    }
}

// A request cancelled before it was made (the window's wait dialog) ends the refresh: no
// further mirror is asked.
TEST_F(CatalogueSourcesTest, ACancelledRequestAsksNoFurtherMirror)
{
    // Names under .invalid never resolve, so a request made by mistake reaches no real host.
    const QString first = QStringLiteral("https://first.invalid/bin/");
    settings.mirrors = {first, QStringLiteral("https://second.invalid/bin/")};
    QStringList asked;
    TOrviVersionMgr catalogue;
    // The fetch is passed in as a function and gets each source as `serverAddress`. The main
    // address is really fetched and fails on its closed port, which is what leads on to the
    // mirrors.
    const TSourcedRefresh sourced =
        RefreshFromSources(&catalogue, settings, [&](const TNetworkSettings& source) {
            asked << source.serverAddress;
            if (source.serverAddress == first)
                return TWebCatalogueAnswer();
            TCatalogueFetch fetch(source, TCatalogueMethod::Post);
            return fetch.Run();
        });
    EXPECT_EQ(asked, (QStringList{settings.serverAddress, first}));
    EXPECT_EQ(sourced.result.kind(), TRefreshError::NoAnswer) << Why(sourced.result);
    // A cancelled request is no refusal, so the mirror is not listed.
    EXPECT_TRUE(sourced.refused.isEmpty());
}

// The kept copy answers "not modified" for the host it came from only: another host's copy
// with the same validators is not asked about.
TEST_F(CatalogueSourcesTest, AMirrorIsNotAskedWhetherTheMainAddresssCopyChanged)
{
    // Same tree, same serial: both give the same answer with the same validator.
    std::unique_ptr<Source> main = serve(Kind::Reference, "main", now);
    std::unique_ptr<Source> mirror = serve(Kind::Reference, "mirror", now);
    settings.serverAddress = main->address;
    settings.mirrors = {mirror->address};
    const struct
    {
        const char* name;
        bool mainUp;
        // These lists are cumulative, because the logs grow from step to step: "200", "304" means
        // one full answer and then one unchanged.
        QStringList mainStatuses;
        QStringList mirrorStatuses;
    } steps[] = {
        {"from the main address", true, {"200"}, {}},
        {"unchanged at the main address", true, {"200", "304"}, {}},
        {"the main address down: the mirror's catalogue in full", false, {"200", "304"}, {"200"}},
        {"still down: the mirror's own copy unchanged", false, {"200", "304"}, {"200", "304"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // The second step with the main address down finds the server already gone. Its address
        // stays in the settings, so the refresh still starts there.
        if (!step.mainUp && main->reference) {
            main->reference->server().FlushLog();
            main->reference.reset();
        }
        // Empty at each step, so after a 304 the application can only come from the kept copy.
        TOrviVersionMgr catalogue;
        const TSourcedRefresh sourced = refresh(catalogue);
        EXPECT_TRUE(sourced.result.ok()) << Why(sourced.result);
        EXPECT_EQ(sourced.source, step.mainUp ? main->address : mirror->address);
        EXPECT_TRUE(HasPlain(catalogue));
        // A server logs an answer just after it sent it.
        const auto logged = [](Source& source, const QStringList& expected) {
            // If the lines do not come in time, the list is returned as it is and the comparison
            // shows what is missing. An empty expectation waits for nothing.
            WaitUntil([&] { return source.catalogueStatuses().size() >= expected.size(); });
            return source.catalogueStatuses();
        };
        // The log of a stopped server is no longer read, so this list is compared only while the
        // main address is up.
        if (main->reference)
            EXPECT_EQ(logged(*main, step.mainStatuses), step.mainStatuses);
        // In the third step the mirror has to answer 200. Had it been sent the validator of the
        // main address's copy, it would say 304, as both servers publish the same catalogue. The
        // 304 of the fourth step belongs to the copy kept from the mirror itself.
        EXPECT_EQ(logged(*mirror, step.mirrorStatuses), step.mirrorStatuses);
    }
}

} // namespace
