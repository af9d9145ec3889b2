/*
 * Checks the ps2 encoding by itself, then TRequest against an HTTPS test server. A request is a
 * text job unless an init call before start turns it into a JSON or file job. start comes back
 * when the job has ended and handles events meanwhile, so the tests can read the result and what
 * the server recorded right after it.
 */
#include "net/Wait.h"

#include "fixtures/HttpsTestServer.h"
#include "fixtures/NetTestSupport.h"
#include "fixtures/QtPrinting.h"
#include "net/Download.h"
#include "net/Ps2Encoding.h"

#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

using Req = httplib::Request;
using Res = httplib::Response;

namespace {

// The markers every deployed update server decodes, written out here: taken from the header, a
// changed marker would pass unnoticed.
const QString EQ = QStringLiteral("EQ30571948");
const QString AN = QStringLiteral("AN86204153");

// Each test gets a new fixture and so its own server, which is why request counts and positions in
// the record start from zero. The settings are written before the test body runs.
class RequestTest : public ::testing::Test
{
protected:
    NetTestEnvironment env;
    HttpsTestServer server{TestCertificates::Get().server};

    void SetUp() override { env.writeSettings(); }
};

} // namespace

TEST(Ps2Test, MarkersAreTwoCapitalsAndEightDigitsAndDiffer)
{
    // Capitals and digits pass through percent-encoding unchanged, so a marker arrives as it was
    // written. The two must differ, or decoding could not tell an equals sign from an ampersand.
    static const QRegularExpression form(QStringLiteral("^[A-Z]{2}[0-9]{8}$"));
    const QString eq = QLatin1String(Ps2::EqualsMarker);
    const QString an = QLatin1String(Ps2::AmpersandMarker);
    EXPECT_TRUE(form.match(eq).hasMatch()) << eq.toStdString();
    EXPECT_TRUE(form.match(an).hasMatch()) << an.toStdString();
    EXPECT_NE(eq, an);
}

TEST(Ps2Test, EncodingReplacesEqualsAndAmpersandsAndDecodingRestoresThem)
{
    // Each character is replaced on its own and nothing is merged: the double ampersand in
    // "a=1&&b=" gives two markers in a row, and the empty value after b stays.
    const struct
    {
        QString fields;
        QString encoded;
    } cases[] = {
        {"a=1&b=2", "ps2=a" + EQ + "1" + AN + "b" + EQ + "2"},
        {"", "ps2="},
        {"=&", "ps2=" + EQ + AN},
        {"a=1&&b=", "ps2=a" + EQ + "1" + AN + AN + "b" + EQ},
        {"текст без полей", "ps2=текст без полей"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields.toStdString());
        EXPECT_EQ(Ps2::Encode(c.fields), c.encoded);
        // EncodeValue is used here because Encode puts "ps2=" in front, whose own equals sign is
        // meant to stay.
        EXPECT_FALSE(Ps2::EncodeValue(c.fields).contains('=') || Ps2::EncodeValue(c.fields).contains('&'));
        EXPECT_EQ(Ps2::DecodeValue(Ps2::EncodeValue(c.fields)), c.fields);
    }
}

TEST_F(RequestTest, TextRequestIsAlwaysAFormPostOfTheSingleFieldPs2)
{
    // The server library has already undone the percent-encoding of the form field, so only the
    // markers are left to decode here.
    server.Post("/bin/apps.php", [](const Req& req, Res& res) {
        res.set_content(
            "fields: " + Ps2::DecodeValue(QString::fromStdString(req.get_param_value("ps2"))).toStdString(),
            "text/plain; charset=utf-8");
    });
    // Markers go in first, percent-encoding follows. In "q=a b+c" the plus has to become %2B,
    // since a form decoder reads a bare plus as a space; letters outside ASCII go as their UTF-8
    // bytes.
    const struct
    {
        QString fields;
        std::string body;
    } cases[] = {
        {"a=1&b=2", ("ps2=a" + EQ + "1" + AN + "b" + EQ + "2").toStdString()},
        {"", "ps2="},
        {"q=a b+c", ("ps2=q" + EQ + "a%20b%2Bc").toStdString()},
        {"name=Ёж", ("ps2=name" + EQ + "%D0%81%D0%B6").toStdString()},
    };
    // All cases share one server, so its record grows by one request per case and the index picks
    // the one just sent.
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields.toStdString());
        TRequest request("Загрузка информации о программах и версиях...",
                         server.url("/bin/apps.php?bla=45000,5"), c.fields);
        EXPECT_EQ(request.job_type(), TDownloadThread::do_get_inet_text);
        request.start();
        EXPECT_EQ(request.result(), "fields: " + c.fields);
        EXPECT_FALSE(request.in_progress());
        const RecordedRequest r = server.requests().at(index++);
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.contentType, "application/x-www-form-urlencoded");
        EXPECT_EQ(r.target, "/bin/apps.php?bla=45000,5");
    }
}

TEST_F(RequestTest, FailedRequestLeavesAnEmptyResult)
{
    // A 503 is asked again until the allowance of six attempts is spent, hence the six requests
    // counted below; start returns only after the last.
    server.Post("/bin/apps.php", [](const Req&, Res& res) { res.status = 503; });
    TRequest request("caption", server.url("/bin/apps.php"), QString());
    request.start();
    EXPECT_TRUE(request.result().isEmpty());
    EXPECT_EQ(server.requestCount(), 6);
    EXPECT_EQ(request.caption(), "caption");
}

TEST_F(RequestTest, StartKeepsProcessingEventsWhileTheJobRuns)
{
    server.Post("/slow", [](const Req&, Res& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        res.set_content("late", "text/plain");
    });
    TRequest request("caption", server.url("/slow"), "x=1");
    EXPECT_FALSE(request.in_progress());
    bool ranDuringStart = false;
    bool inProgressThen = false;
    // A zero timer fires only once this thread handles events, and nothing before start does so.
    // The server's delay of 200 ms keeps the job running until the timer has had its turn.
    QTimer::singleShot(0, [&] {
        ranDuringStart = true;
        inProgressThen = request.in_progress();
    });
    request.start();
    EXPECT_TRUE(ranDuringStart);
    EXPECT_TRUE(inProgressThen);
    EXPECT_FALSE(request.in_progress());
    EXPECT_EQ(request.result(), "late");
}

TEST_F(RequestTest, JsonRequestSendsItsBodyUnchangedAndHandsItOverOnStart)
{
    server.Post("/api",
                [](const Req& req, Res& res) { res.set_content("got " + req.body, "application/json"); });
    const QByteArray json = "{\"a\":\"b=c&d\"}";
    // Its own copy, shared with the body only, until the body is released.
    QByteArray watched(json.constData(), json.size());

    TRequest request("caption", server.url("/api"), "k=v&w=1");
    request.init_json_request(std::make_unique<QByteArray>(watched));
    // QByteArray copies share their data, so watched counts as shared exactly as long as the
    // request holds the body. Had it been copied from json, json would keep the data shared and
    // the later check could never pass.
    EXPECT_FALSE(watched.isDetached());
    EXPECT_EQ(request.job_type(), TDownloadThread::do_get_inet_json_text);
    // The third argument serves as the headers of a JSON job; the recorded body below is the JSON
    // alone, its equals sign and ampersand not replaced by markers.
    EXPECT_EQ(request.job_headers(), "k=v&w=1");
    request.start();
    EXPECT_EQ(request.result(), "got " + QString::fromUtf8(json));
    EXPECT_TRUE(watched.isDetached()) << "the body outlived its job";
    const RecordedRequest r = server.requests().at(0);
    EXPECT_EQ(r.body, json.toStdString());
    EXPECT_EQ(r.contentType, "application/json");
}

TEST_F(RequestTest, RequestDestroyedBeforeStartReleasesItsJsonBody)
{
    QByteArray watched = "{\"never\":\"sent\"}";
    {
        // The inner block destroys the request without a start. The body has to go with it, which
        // leaves watched as the sole holder of its data.
        TRequest request("caption", server.url("/api"), QString());
        request.init_json_request(std::make_unique<QByteArray>(watched));
        EXPECT_FALSE(watched.isDetached());
    }
    EXPECT_TRUE(watched.isDetached());
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(RequestTest, UploadRequestSendsTheFile)
{
    std::string received;
    // The handler finds the part by the field name given to init_file_request, so both must say
    // "attachment". It fills received before it answers, and the test reads that after start has
    // returned.
    server.Post("/upload", [&](const Req& req, Res& res) {
        received = req.get_file_value("attachment").content;
        res.set_content("stored", "text/plain");
    });
    env.tree.write("report.txt", "report body");
    TRequest request("caption", server.url("/upload"), QString());
    request.init_file_request(env.tree.path("report.txt"), "attachment");
    EXPECT_EQ(request.job_type(), TDownloadThread::do_send_file);
    request.start();
    EXPECT_EQ(request.result(), "stored");
    EXPECT_EQ(received, "report body");
}
