#include "net/Download.h"

#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "core/SettingsSchema.h"
#include "fixtures/HttpsTestServer.h"
#include "fixtures/LatencyProxy.h"
#include "fixtures/NetTestSupport.h"
#include "fixtures/QtPrinting.h"
#include "fixtures/SmallTmpfs.h"
#include "net/HostProtocols.h"
#include "platform/NetworkInterfaces.h"
#include "platform/ThreadId.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Req = httplib::Request;
using Res = httplib::Response;

namespace {

const TestCertificates& certs()
{
    return TestCertificates::Get();
}

// Answers `body` after failing the first `failures` requests with 500.
HttpsTestServer::Handler FailingFirst(int failures, std::string body,
                                      std::shared_ptr<std::atomic<int>> seen = {})
{
    if (!seen)
        seen = std::make_shared<std::atomic<int>>(0);
    return [failures, body, seen](const Req&, Res& res) {
        if (seen->fetch_add(1) < failures) {
            res.status = 500;
            res.set_content("broken", "text/plain");
            return;
        }
        res.set_content(body, "application/octet-stream");
    };
}

// Sends the first half of a declared `size` and then drops the connection, politely or with a
// reset.
HttpsTestServer::Handler CutShort(size_t size, bool reset)
{
    return [size, reset](const Req& req, Res& res) {
        const SSL* ssl = req.ssl;
        res.set_content_provider(size, "application/octet-stream",
                                 [size, reset, ssl](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset >= size / 2) {
                                         if (reset && ssl) {
                                             // Closing with a zero linger time sends a reset.
                                             const linger hard{1, 0};
                                             setsockopt(SSL_get_fd(ssl), SOL_SOCKET, SO_LINGER, &hard,
                                                        sizeof(hard));
                                         }
                                         return false;
                                     }
                                     const std::string chunk(size / 2, 'x');
                                     return sink.write(chunk.data(), chunk.size());
                                 });
    };
}

// Sends `chunk` bytes every few milliseconds, `chunks` times (forever when negative), as long as
// the client listens and the server runs.
HttpsTestServer::Handler Trickle(const HttpsTestServer* server, int chunks, size_t chunk)
{
    return [server, chunks, chunk](const Req&, Res& res) {
        auto sent = std::make_shared<int>(0);
        res.set_chunked_content_provider("application/octet-stream",
                                         [server, chunks, chunk, sent](size_t, httplib::DataSink& sink) {
                                             if (server->stopping())
                                                 return false;
                                             if (chunks >= 0 && *sent >= chunks) {
                                                 sink.done();
                                                 return true;
                                             }
                                             std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                             ++*sent;
                                             const std::string data(chunk, 'z');
                                             return sink.write(data.data(), data.size());
                                         });
    };
}

// Sends the headers of an answer and then nothing, as long as the client listens and the
// server runs.
HttpsTestServer::Handler Silent(const HttpsTestServer* server)
{
    return [server](const Req&, Res& res) {
        res.set_chunked_content_provider("text/plain", [server](size_t, httplib::DataSink& sink) {
            while (!server->stopping() && sink.is_writable())
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return false;
        });
    };
}

bool PortAccepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

class DownloadTest : public ::testing::Test
{
protected:
    NetTestEnvironment env;
    HttpsTestServer server{certs().server};

    void SetUp() override { env.writeSettings(); }

    // A job of `job_type` on `url` with a callback that counts its runs and where they ran.
    struct Job
    {
        std::unique_ptr<TDownloadThread> thread;
        int callbacks = 0;
        bool callbackOnMainThread = false;
        bool threadingDuringCallback = false;
    };
    static std::unique_ptr<Job> makeJob(int job_type, const QString& url, const QString& fields = QString())
    {
        auto job = std::make_unique<Job>();
        job->thread = std::make_unique<TDownloadThread>(job_type);
        job->thread->SetURL(url);
        job->thread->SetHeaders(fields);
        Job* raw = job.get();
        job->thread->setCallBack([raw] {
            ++raw->callbacks;
            raw->callbackOnMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
            raw->threadingDuringCallback = raw->thread->Threading;
        });
        return job;
    }
    static void run(Job& job) { ASSERT_TRUE(RunJob(*job.thread)) << "the job did not end"; }
};

} // namespace

TEST(DownloadFieldsTest, FieldTextSplitsAtEveryAmpersandAndDropsEmptyPieces)
{
    const struct
    {
        QString text;
        QStringList fields;
        QByteArray body;
    } cases[] = {
        {"a=1&&b=2&", {"a=1", "b=2"}, "a=1&b=2"},
        {"&", {}, ""},
        {"", {}, ""},
        {"single", {"single"}, "single"},
        {"x=1=2&&&y=", {"x=1=2", "y="}, "x=1%3D2&y="},
        {"q=a b+c%&ru=Ж", {"q=a b+c%", "ru=Ж"}, "q=a%20b%2Bc%25&ru=%D0%96"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const QStringList fields = TDownloadThread::FieldsFromText(c.text);
        EXPECT_EQ(fields, c.fields);
        EXPECT_EQ(TDownloadThread::FormBody(fields), c.body);
    }
}

TEST(DownloadFieldsTest, UrlBackslashesBeforeTheQueryBecomeSlashesAndTheRestIsEncoded)
{
    const struct
    {
        QString url;
        QByteArray sent;
    } cases[] = {
        {"https://h.example/bin/apps/calc\\1.0.0.1\\calc.so?bla=45000,5",
         "https://h.example/bin/apps/calc/1.0.0.1/calc.so?bla=45000,5"},
        {"https://h.example/a\\b?x=c\\d#e\\f", "https://h.example/a/b?x=c%5Cd#e%5Cf"},
        {"https://h.example/dir/a b.txt", "https://h.example/dir/a%20b.txt"},
        {"https://h.example/Файл.bin", "https://h.example/%D0%A4%D0%B0%D0%B9%D0%BB.bin"},
        {"https://h.example/ok%20already", "https://h.example/ok%20already"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TDownloadThread::EncodedUrl(c.url), c.sent) << c.url.toStdString();
}

TEST_F(DownloadTest, ConnectionCheckJobNeedsNoNetworkForAServerOnThisMachineAndCallsBack)
{
    // From the settings when the job has no URL, else from the URL; neither is contacted.
    const struct
    {
        const char* name;
        QString settingsServer;
        QString url;
    } cases[] = {
        {"server in the settings", server.url("/bin/"), QString()},
        {"server by name", QStringLiteral("https://localhost:1/bin/"), QString()},
        {"the job's URL first", QStringLiteral("https://203.0.113.7/bin/"), server.url("/bin/")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.writeSettings([&](TKelSettings& s) {
            s.SetStrParameter(SettingsKeys::UpdatesServerAddress, c.settingsServer);
        });
        auto job = makeJob(TDownloadThread::do_check_connection, c.url);
        run(*job);
        EXPECT_TRUE(job->thread->ThreadResult);
        EXPECT_EQ(job->callbacks, 1);
    }
    EXPECT_EQ(server.requestCount(), 0);

    // A server elsewhere: this machine's interfaces decide.
    env.writeSettings([](TKelSettings& s) {
        s.SetStrParameter(SettingsKeys::UpdatesServerAddress, "https://203.0.113.7/bin/");
    });
    auto remote = makeJob(TDownloadThread::do_check_connection, QString());
    run(*remote);
    EXPECT_EQ(remote->thread->ThreadResult, HasNetworkBeyondLoopback(LocalInterfaceAddresses()));
}

TEST_F(DownloadTest, TextRequestIsAGetWithoutFieldsAndAFormPostWithThem)
{
    server.Get("/t", [](const Req&, Res& res) { res.set_content("got", "text/plain"); });
    server.Post("/t", [](const Req&, Res& res) { res.set_content("posted", "text/plain"); });
    const struct
    {
        QString fields;
        std::string method;
        std::string body;
        QString answer;
    } cases[] = {
        {"", "GET", "", "got"},
        {"&", "GET", "", "got"},
        {"a=1&&b=2&", "POST", "a=1&b=2", "posted"},
        {"name=Иван Петров", "POST", "name=%D0%98%D0%B2%D0%B0%D0%BD%20%D0%9F%D0%B5%D1%82%D1%80%D0%BE%D0%B2",
         "posted"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields.toStdString());
        auto job = makeJob(TDownloadThread::do_get_inet_text, server.url("/t"), c.fields);
        run(*job);
        EXPECT_TRUE(job->thread->ThreadResult);
        EXPECT_EQ(job->thread->StringDownloaded, c.answer);
        const RecordedRequest r = server.requests().at(index++);
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.body, c.body);
        if (c.method == "POST")
            EXPECT_EQ(r.contentType, "application/x-www-form-urlencoded");
        EXPECT_EQ(r.userAgent, "OrVi Online");
    }
}

TEST_F(DownloadTest, AConditionalTextRequestSendsItsValidatorsAndTakesNotModifiedAsItsAnswer)
{
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> sent;
    std::atomic<bool> alwaysNotModified{false};
    server.Get("/c", [&](const Req& req, Res& res) {
        {
            std::lock_guard<std::mutex> locker(lock);
            sent.emplace_back(req.get_header_value("If-None-Match"),
                              req.get_header_value("If-Modified-Since"));
        }
        if (alwaysNotModified || req.get_header_value("If-None-Match") == "\"v1\"") {
            res.status = 304;
            return;
        }
        res.set_content("fresh", "text/plain");
    });
    const QByteArray date = "Tue, 15 Dec 2026 10:00:00 GMT";
    const struct
    {
        const char* name;
        QByteArray etag;
        QByteArray lastModified;
        bool alwaysNotModified;
        // What the server saw, and the job's end.
        std::pair<std::string, std::string> validators;
        int requests;
        bool result;
        QString answer;
    } cases[] = {
        {"no copy named", "", "", false, {"", ""}, 1, true, "fresh"},
        {"the current copy", "\"v1\"", date, false, {"\"v1\"", date.toStdString()}, 1, true, ""},
        {"an older copy", "\"v0\"", "", false, {"\"v0\"", ""}, 1, true, "fresh"},
        {"a validator that would add a header line is not sent",
         "\"v1\"\r\nX-Injected: 1",
         "",
         false,
         {"", ""},
         1,
         true,
         "fresh"},
        {"not modified to a request that named no copy is no answer",
         "",
         "",
         true,
         {"", ""},
         TDownloadThread::MaxAttempts,
         false,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        alwaysNotModified = c.alwaysNotModified;
        auto job = makeJob(TDownloadThread::do_get_inet_text, server.url("/c"));
        job->thread->SetValidators(c.etag, c.lastModified);
        run(*job);
        EXPECT_EQ(job->thread->ThreadResult, c.result);
        EXPECT_EQ(job->thread->StringDownloaded, c.answer);
        EXPECT_EQ(job->thread->Outcome.notModified(), c.answer.isEmpty());
        std::lock_guard<std::mutex> locker(lock);
        ASSERT_EQ(int(sent.size()), c.requests);
        EXPECT_EQ(sent[0], c.validators);
    }
}

TEST_F(DownloadTest, JsonRequestSetsItsTypesAndPostsTheBodyOnlyWhenThereIsOne)
{
    server.Get("/j", [](const Req&, Res& res) { res.set_content("{\"get\":1}", "application/json"); });
    server.Post("/j", [](const Req& req, Res& res) {
        res.set_content("{\"echo\":" + req.body + "}", "application/json");
    });

    auto get = makeJob(TDownloadThread::do_get_inet_json_text, server.url("/j"), "ignored=1");
    run(*get);
    EXPECT_TRUE(get->thread->ThreadResult);
    EXPECT_EQ(get->thread->StringDownloaded, "{\"get\":1}");

    auto post = makeJob(TDownloadThread::do_get_inet_json_text, server.url("/j"));
    post->thread->SetHeadersStream(std::make_unique<QByteArray>("{\"old\":true}"));
    post->thread->SetHeadersStream(std::make_unique<QByteArray>("{\"name\":\"Ёлка\"}"));
    run(*post);
    EXPECT_TRUE(post->thread->ThreadResult);
    EXPECT_EQ(post->thread->StringDownloaded, "{\"echo\":{\"name\":\"Ёлка\"}}");

    const QList<RecordedRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, "{\"name\":\"Ёлка\"}");
    for (const RecordedRequest& r : seen) {
        EXPECT_EQ(r.contentType, "application/json");
        EXPECT_EQ(r.accept, "application/json");
        EXPECT_EQ(r.userAgent, "OrVi Online");
    }
}

TEST_F(DownloadTest, TextAnswerIsDecodedByItsDeclaredCharacterSet)
{
    const struct
    {
        std::string contentType;
        std::string bytes;
        QString text;
    } cases[] = {
        {"text/plain; charset=windows-1251", "\xcf\xf0\xe8\xe2\xe5\xf2", "Привет"},
        {"text/xml; charset=\"UTF-8\"", "\xd0\x9f\xd1\x80\xd0\xb8", "При"},
        {"text/plain", "\xd0\x9f\xd1\x80\xd0\xb8", "При"},
        {"text/plain; charset=utf-8", "\xef\xbb\xbf<apps/>", "<apps/>"},
        {"text/plain; charset=no-such-charset", "\xd0\x96", "Ж"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentType);
        const std::string path = "/c" + std::to_string(index++);
        server.Get(path, [c](const Req&, Res& res) { res.set_content(c.bytes, c.contentType); });
        auto job = makeJob(TDownloadThread::do_get_inet_text, server.url(QString::fromStdString(path)));
        run(*job);
        EXPECT_TRUE(job->thread->ThreadResult);
        EXPECT_EQ(job->thread->StringDownloaded, c.text);
    }
}

TEST_F(DownloadTest, TextAnswerKeepsItsRawBytesAndTheHeadersOfTheLastAnswerOnly)
{
    // What a signature is checked against: the bytes before decoding and the final answer's
    // headers, not those of a redirect on the way.
    server.Get("/moved", [this](const Req&, Res& res) {
        res.set_header("X-Orvi-Signature", "from-redirect");
        res.set_redirect(server.url("/final").toStdString());
    });
    server.Get("/final", [](const Req&, Res& res) {
        res.set_header("X-Orvi-Signature", "from-final");
        res.set_content("\xcf\xf0\xe8", "text/plain; charset=windows-1251");
    });
    auto job = makeJob(TDownloadThread::do_get_inet_text, server.url("/moved"));
    run(*job);
    ASSERT_TRUE(job->thread->ThreadResult);
    EXPECT_EQ(job->thread->StringDownloaded, "При");
    EXPECT_EQ(job->thread->ResponseBody, QByteArray("\xcf\xf0\xe8"));
    const QList<QByteArray> headers = job->thread->ResponseHeaders;
    EXPECT_TRUE(headers.contains("X-Orvi-Signature: from-final"))
        << QByteArray(headers.join('|')).toStdString();
    EXPECT_FALSE(headers.join('|').contains("from-redirect"));
    EXPECT_FALSE(headers.join('|').contains("HTTP/")) << "header lines only";
}

TEST_F(DownloadTest, FailedAttemptsAreRepeatedUpToSixTimes)
{
    const struct
    {
        int job;
        int failures;
        int requests;
        bool result;
    } cases[] = {
        {TDownloadThread::do_get_inet_text, 0, 1, true},
        {TDownloadThread::do_get_inet_text, 2, 3, true},
        {TDownloadThread::do_get_inet_text, 5, 6, true},
        {TDownloadThread::do_get_inet_text, 6, 6, false},
        {TDownloadThread::do_get_inet_text, 9, 6, false},
        {TDownloadThread::do_get_inet_json_text, 2, 3, true},
        {TDownloadThread::do_get_inet_file, 2, 3, true},
        {TDownloadThread::do_get_inet_file, 6, 6, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "job " << c.job << ", " << c.failures << " failures");
        const std::string path = "/r" + std::to_string(index++);
        HttpsTestServer local(certs().server);
        local.Get(path, FailingFirst(c.failures, "payload"));
        auto job = makeJob(c.job, local.url(QString::fromStdString(path)));
        run(*job);
        EXPECT_EQ(local.requestCount(), c.requests);
        EXPECT_EQ(job->thread->ThreadResult, c.result);
        EXPECT_EQ(job->callbacks, 1);
        if (c.job == TDownloadThread::do_get_inet_file) {
            ASSERT_EQ(job->thread->FileStream != nullptr, c.result);
            if (c.result)
                EXPECT_EQ(job->thread->FileStream->GetData().left(job->thread->FileStream->GetSize()),
                          "payload");
        } else {
            EXPECT_EQ(job->thread->StringDownloaded, c.result ? "payload" : "");
        }
        EXPECT_EQ(job->thread->GetDownloadedSize(), 0);
    }
}

TEST_F(DownloadTest, ClosedPortMakesSixAttemptsAndStillCallsBackOnTheMainThread)
{
    env.writeSettings([](TKelSettings& s) { s.SetBoolParameter(SettingsKeys::GlobalDebugSaveApiLog, true); });
    const QString url = QStringLiteral("https://127.0.0.1:%1/bin/apps.php?bla=1").arg(ClosedPort());
    for (int jobType : {int(TDownloadThread::do_get_inet_text), int(TDownloadThread::do_get_inet_file)}) {
        SCOPED_TRACE(jobType);
        QFile::remove(env.dataDir() + "_trace_output.log");
        auto job = makeJob(jobType, url);
        run(*job);
        EXPECT_FALSE(job->thread->ThreadResult);
        EXPECT_EQ(job->callbacks, 1);
        EXPECT_TRUE(job->callbackOnMainThread);
        EXPECT_TRUE(job->threadingDuringCallback);
        EXPECT_EQ(job->thread->FileStream, nullptr);
        EXPECT_EQ(job->thread->GetDownloadedSize(), 0);
        const QString label =
            jobType == TDownloadThread::do_get_inet_text ? "do_get_inet_text" : "do_get_inet_file";
        QStringList expected;
        for (int i = 0; i < 6; ++i)
            expected << "REQUEST - " + label + " GET[NO PROXY]: " + url << "ERROR - " + label + " [0]: ";
        // Then one line that says what the last attempt came to.
        QStringList lines = env.traceBodies();
        ASSERT_EQ(lines.size(), expected.size() + 1);
        const QString result = lines.takeLast();
        EXPECT_EQ(lines, expected);
        EXPECT_TRUE(result.startsWith("FAILED - " + label + ": url: " + url +
                                      "; attempts: 6; http status: 0; "
                                      "transfer error: "))
            << result.toStdString();
        EXPECT_TRUE(result.contains("onnect")) << result.toStdString();
    }
}

TEST_F(DownloadTest, UploadIsTriedOnce)
{
    server.Post("/up", FailingFirst(1, "stored"));
    env.tree.write("upload.txt", "file content");
    auto job = makeJob(TDownloadThread::do_send_file, server.url("/up"));
    job->thread->FileName = env.tree.path("upload.txt");
    job->thread->FileFieldName = "document";
    run(*job);
    EXPECT_FALSE(job->thread->ThreadResult);
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_EQ(job->callbacks, 1);
}

TEST_F(DownloadTest, UploadSendsTheSubmitFieldAndTheFileAsMultipartForm)
{
    std::string fileContent = "first line\r\nsecond\0line";
    fileContent.push_back('\xff');
    std::string submit, fileField, fileName, partType;
    server.Post("/up", [&](const Req& req, Res& res) {
        submit = req.get_file_value("submit").content;
        const httplib::MultipartFormData file = req.get_file_value("document");
        fileField = file.content;
        fileName = file.filename;
        partType = file.content_type;
        res.set_content("saved \xc3\xa4", "text/plain");
    });
    env.tree.write("my file.bin", QByteArray::fromStdString(fileContent));
    auto job = makeJob(TDownloadThread::do_send_file, server.url("/up"));
    job->thread->FileName = env.tree.path("my file.bin");
    job->thread->FileFieldName = "document";
    run(*job);
    EXPECT_TRUE(job->thread->ThreadResult);
    EXPECT_EQ(submit, "Send");
    EXPECT_EQ(fileField, fileContent);
    EXPECT_EQ(fileName, "my file.bin");
    EXPECT_EQ(partType, "multipart/form-data");
    EXPECT_EQ(job->thread->ResponseStream, QByteArray("saved \xc3\xa4"));
    EXPECT_FALSE(job->thread->StringDownloaded.isEmpty());
    EXPECT_EQ(job->thread->StreamData, nullptr);
    const RecordedRequest r = server.requests().at(0);
    EXPECT_TRUE(QString::fromStdString(r.contentType).startsWith("multipart/form-data; boundary="));
    EXPECT_FALSE(r.hasUserAgent && r.userAgent == "OrVi Online");
}

TEST_F(DownloadTest, UploadOfAMissingFileFailsWithoutSending)
{
    server.Post("/up", [](const Req&, Res& res) { res.set_content("ok", "text/plain"); });
    auto job = makeJob(TDownloadThread::do_send_file, server.url("/up"));
    job->thread->FileName = env.tree.path("missing.bin");
    job->thread->FileFieldName = "f";
    run(*job);
    EXPECT_FALSE(job->thread->ThreadResult);
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_EQ(job->callbacks, 1);
}

TEST_F(DownloadTest, JobWithoutUrlOrWithAnUnknownNumberSendsNothingButCallsBack)
{
    server.Get("/x", [](const Req&, Res& res) { res.set_content("x", "text/plain"); });
    const struct
    {
        int job;
        QString url;
    } cases[] = {
        {TDownloadThread::do_get_inet_text, ""},
        {TDownloadThread::do_get_inet_json_text, ""},
        {TDownloadThread::do_get_inet_file, ""},
        {TDownloadThread::do_send_file, ""},
        {TDownloadThread::do_send_stream_data, ""},
        {0, server.url("/x")},
        {7, server.url("/x")},
        {-1, server.url("/x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.job);
        auto job = makeJob(c.job, c.url);
        run(*job);
        EXPECT_FALSE(job->thread->ThreadResult);
        EXPECT_EQ(job->callbacks, 1);
    }
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(DownloadTest, BrokenTransfersFailEveryAttemptAndLeaveNoFile)
{
    const struct
    {
        const char* name;
        bool reset;
    } cases[] = {{"truncated body", false}, {"reset connection", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsTestServer local(certs().server);
        local.Get("/f", CutShort(200000, c.reset));
        auto job = makeJob(TDownloadThread::do_get_inet_file, local.url("/f"));
        run(*job);
        EXPECT_FALSE(job->thread->ThreadResult);
        EXPECT_EQ(local.requestCount(), 6);
        EXPECT_EQ(job->thread->FileStream, nullptr);
        EXPECT_EQ(job->callbacks, 1);
    }
}

TEST_F(DownloadTest, EachFileAttemptStartsWithAnEmptyBuffer)
{
    auto attempts = std::make_shared<std::atomic<int>>(0);
    const std::string full(50000, 'F');
    server.Get("/f", [attempts, full, cut = CutShort(200000, false)](const Req& req, Res& res) {
        if (attempts->fetch_add(1) == 0)
            cut(req, res);
        else
            res.set_content(full, "application/octet-stream");
    });
    auto job = makeJob(TDownloadThread::do_get_inet_file, server.url("/f"));
    run(*job);
    ASSERT_TRUE(job->thread->ThreadResult);
    EXPECT_EQ(server.requestCount(), 2);
    ASSERT_NE(job->thread->FileStream, nullptr);
    EXPECT_EQ(job->thread->FileStream->GetSize(), qint32(full.size()));
    EXPECT_EQ(job->thread->FileStream->GetData().left(job->thread->FileStream->GetSize()),
              QByteArray::fromStdString(full));
}

TEST_F(DownloadTest, TerminateDownloadEndsTheJobWithoutRetryOrCallback)
{
    server.Get("/slow", Trickle(&server, -1, 1000));
    auto job = makeJob(TDownloadThread::do_get_inet_file, server.url("/slow"));
    job->thread->start();
    ASSERT_TRUE(WaitUntil([&] { return job->thread->GetDownloadedSize() > 0; }));
    job->thread->TerminateDownload();
    ASSERT_TRUE(WaitUntil([&] { return !job->thread->Threading; }));
    job->thread->wait();
    EXPECT_FALSE(job->thread->ThreadResult);
    EXPECT_EQ(job->callbacks, 0);
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_EQ(job->thread->FileStream, nullptr);
    EXPECT_EQ(job->thread->GetDownloadedSize(), 0);
}

TEST_F(DownloadTest, TerminateDownloadOutsideATransferChangesNothing)
{
    server.Get("/f", [](const Req&, Res& res) { res.set_content("data", "application/octet-stream"); });
    auto before = makeJob(TDownloadThread::do_get_inet_file, server.url("/f"));
    before->thread->TerminateDownload();
    run(*before);
    EXPECT_TRUE(before->thread->ThreadResult);
    EXPECT_EQ(before->callbacks, 1);

    before->thread->TerminateDownload();
    EXPECT_TRUE(before->thread->ThreadResult);
    ASSERT_NE(before->thread->FileStream, nullptr);
    EXPECT_EQ(before->thread->FileStream->GetSize(), 4);
}

TEST_F(DownloadTest, DownloadedSizeIsSafeToReadWhileTheFileArrives)
{
    constexpr int Chunks = 200;
    constexpr size_t Chunk = 997;
    server.Get("/f", Trickle(&server, Chunks, Chunk));
    auto job = makeJob(TDownloadThread::do_get_inet_file, server.url("/f"));
    // A second reader on a thread of its own, as a progress display would be.
    std::atomic<bool> stop{false};
    std::atomic<bool> regressed{false};
    std::thread reader([&] {
        qint64 last = 0;
        while (!stop) {
            const qint64 now = job->thread->GetDownloadedSize();
            if (now != 0 && now < last)
                regressed = true;
            if (now != 0)
                last = now;
        }
    });
    qint64 last = 0;
    bool sawProgress = false;
    job->thread->start();
    const bool ended = WaitUntil([&] {
        const qint64 now = job->thread->GetDownloadedSize();
        EXPECT_LE(now, qint64(Chunks * Chunk));
        if (now > 0 && now < qint64(Chunks * Chunk))
            sawProgress = true;
        if (now != 0) {
            EXPECT_GE(now, last);
            last = now;
        }
        return !job->thread->Threading;
    });
    stop = true;
    reader.join();
    ASSERT_TRUE(ended);
    job->thread->wait();
    EXPECT_FALSE(regressed);
    EXPECT_TRUE(sawProgress);
    ASSERT_TRUE(job->thread->ThreadResult);
    ASSERT_NE(job->thread->FileStream, nullptr);
    EXPECT_EQ(job->thread->FileStream->GetSize(), qint32(Chunks * Chunk));
    EXPECT_EQ(job->thread->GetDownloadedSize(), 0);
}

TEST_F(DownloadTest, RedirectsStayOnHttpsAndEndAfterFive)
{
    HttpsTestServer plain;
    plain.Get("/target", [](const Req&, Res& res) { res.set_content("plain", "text/plain"); });
    server.Get("/target", [](const Req&, Res& res) { res.set_content("secure", "text/plain"); });
    server.Get(R"(/hop/(\d+))", [this](const Req& req, Res& res) {
        const int left = std::stoi(req.matches[1].str());
        res.set_redirect(left == 0 ? server.url("/target").toStdString()
                                   : server.url(QStringLiteral("/hop/%1").arg(left - 1)).toStdString());
    });
    server.Get("/to-http",
               [&plain](const Req&, Res& res) { res.set_redirect(plain.url("/target").toStdString()); });
    plain.Get("/to-https",
              [this](const Req&, Res& res) { res.set_redirect(server.url("/target").toStdString()); });
    plain.Get("/there-and-back",
              [this](const Req&, Res& res) { res.set_redirect(server.url("/to-http").toStdString()); });

    using Kind = TDownloadOutcome::Kind;
    const struct
    {
        const char* name;
        QString url;
        bool result;
        QString answer;
        Kind kind;
    } cases[] = {
        {"one redirect", server.url("/hop/0"), true, "secure", Kind::None},
        {"five redirects", server.url("/hop/4"), true, "secure", Kind::None},
        {"six redirects", server.url("/hop/5"), false, "", Kind::Transfer},
        // Refused, not a network failure, and asking again would only be refused again.
        {"HTTPS to HTTP", server.url("/to-http"), false, "", Kind::Refused},
        // The update server is spoken to over HTTPS only, from the first request on.
        {"HTTP to HTTPS", plain.url("/to-https"), false, "", Kind::Transfer},
        {"HTTP to HTTPS and back to HTTP", plain.url("/there-and-back"), false, "", Kind::Transfer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = makeJob(TDownloadThread::do_get_inet_text, c.url);
        run(*job);
        EXPECT_EQ(job->thread->ThreadResult, c.result);
        EXPECT_EQ(job->thread->StringDownloaded, c.answer);
        EXPECT_EQ(job->thread->Outcome.kind(), c.kind) << job->thread->Outcome.TraceText().toStdString();
        if (c.kind == Kind::Refused)
            EXPECT_EQ(job->thread->Outcome.attempts, 1);
    }
    EXPECT_EQ(plain.requestCount(), 0);
}

TEST_F(DownloadTest, AnswersLargerThanTheirLimitFail)
{
    // Bodies are produced on demand, so a declared 12 MiB answer costs nothing when refused.
    const auto sized = [](size_t size, bool declared) {
        return [size, declared](const Req&, Res& res) {
            const auto provider = [size](size_t offset, httplib::DataSink& sink) {
                if (offset >= size) {
                    sink.done();
                    return true;
                }
                const std::string chunk(std::min<size_t>(size - offset, 4096), 'o');
                return sink.write(chunk.data(), chunk.size());
            };
            if (declared)
                res.set_content_provider(size, "text/plain",
                                         [provider](size_t offset, size_t, httplib::DataSink& sink) {
                                             return provider(offset, sink);
                                         });
            else
                res.set_chunked_content_provider("text/plain", provider);
        };
    };
    const struct
    {
        const char* name;
        int job;
        size_t size;
        bool declared;
        qint64 fileLimit;
        qint64 textLimit;
        bool result;
    } cases[] = {
        {"text over 12 MiB, declared", TDownloadThread::do_get_inet_text, 12 * 1024 * 1024 + 1, true, 0, 0,
         false},
        {"text at its limit, streamed", TDownloadThread::do_get_inet_text, 5000, false, 0, 5000, true},
        {"text over its limit, streamed", TDownloadThread::do_get_inet_text, 5001, false, 0, 5000, false},
        {"file at the named size", TDownloadThread::do_get_inet_file, 3000, false, 3000, 0, true},
        {"file over the named size, streamed", TDownloadThread::do_get_inet_file, 3001, false, 3000, 0,
         false},
        {"file over the named size, declared", TDownloadThread::do_get_inet_file, 3001, true, 3000, 0, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/big" + std::to_string(index++);
        server.Get(path, sized(c.size, c.declared));
        auto job = makeJob(c.job, server.url(QString::fromStdString(path)));
        if (c.fileLimit)
            job->thread->SetMaxFileSize(c.fileLimit);
        if (c.textLimit) {
            TDownloadLimits limits;
            limits.maxTextSize = c.textLimit;
            job->thread->SetLimits(limits);
        }
        run(*job);
        EXPECT_EQ(job->thread->ThreadResult, c.result);
        if (c.job == TDownloadThread::do_get_inet_file)
            EXPECT_EQ(job->thread->FileStream != nullptr, c.result);
        else
            EXPECT_EQ(job->thread->StringDownloaded.size(), c.result ? qsizetype(c.size) : 0);
    }
}

TEST_F(DownloadTest, AttemptThatReceivesNothingForTooLongFails)
{
    server.Get("/silent", Silent(&server));
    env.writeSettings([](TKelSettings& s) { s.SetBoolParameter(SettingsKeys::GlobalDebugSaveApiLog, true); });
    auto job = makeJob(TDownloadThread::do_get_inet_text, server.url("/silent"));
    TDownloadLimits limits;
    limits.stallTimeoutMs = 400;
    job->thread->SetLimits(limits);
    run(*job);
    EXPECT_FALSE(job->thread->ThreadResult);
    // Attempts are counted on the client: on a loaded machine a stalled attempt can end before
    // the server's busy handlers even see its request.
    const QStringList errors = env.traceBodies().filter(QRegularExpression("^ERROR - do_get_inet_text "));
    EXPECT_EQ(errors.size(), 6) << env.traceBodies().join('\n').toStdString();
    EXPECT_LE(server.requestCount(), 6);
}

TEST_F(DownloadTest, PeerIsVerifiedWithTlsOneTwoAndServerNameIndication)
{
    const TestCertificates& c = certs();
    HttpsTestServer untrusted(c.untrusted);
    HttpsTestServer wrongName(c.wrongName);
    HttpsTestServer tls13(c.server, HttpsTestServer::Tls::OnlyTls13);
    for (HttpsTestServer* s : {&server, &untrusted, &wrongName, &tls13})
        s->Get("/p", [](const Req&, Res& res) { res.set_content("peer", "text/plain"); });

    const struct
    {
        const char* name;
        HttpsTestServer* target;
        QString host;
        std::optional<QString> caFile; // nothing: no setting
        bool result;
    } cases[] = {
        {"trusted through the CA file", &server, "127.0.0.1", env.caFile(), true},
        {"trusted, by host name", &server, "localhost", env.caFile(), true},
        {"without the CA file", &server, "127.0.0.1", std::nullopt, false},
        {"CA file missing on disk", &server, "127.0.0.1", env.tree.path("missing.pem"), false},
        {"certificate of another CA", &untrusted, "127.0.0.1", env.caFile(), false},
        {"certificate for another name", &wrongName, "127.0.0.1", env.caFile(), false},
        {"server that needs TLS 1.3", &tls13, "127.0.0.1", env.caFile(), false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        env.writeSettings(
            [&](TKelSettings& s) {
                if (tc.caFile)
                    s.SetStrParameter(SettingsKeys::UpdatesServerCaFile, *tc.caFile);
            },
            false);
        const int before = tc.target->requestCount();
        auto job = makeJob(TDownloadThread::do_get_inet_text, tc.target->url("/p", tc.host));
        run(*job);
        EXPECT_EQ(job->thread->ThreadResult, tc.result);
        EXPECT_EQ(tc.target->requestCount() - before, tc.result ? 1 : 0);
    }
    const QList<RecordedRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen[1].serverName, "localhost");
}

TEST_F(DownloadTest, ProxyIsUsedOnlyWhenSwitchedOnWithHostAndPort)
{
    server.Get("/p", [](const Req&, Res& res) { res.set_content("direct", "text/plain"); });
    const int deadProxy = ClosedPort();
    // How the request goes: through the proxy, directly, or not at all.
    enum class Way
    {
        Proxied,
        Direct,
        Refused,
    };
    const struct
    {
        const char* name;
        std::function<void(TKelSettings&)> settings;
        Way way;
        // Part of the message of a refused request: the setting at fault.
        const char* setting;
    } cases[] = {
        {"switched on with host and port",
         [&](TKelSettings& s) {
             s.SetBoolParameter(SettingsKeys::UseProxyServer, true);
             s.SetStrParameter(SettingsKeys::ProxyServerAddress, "127.0.0.1");
             s.SetIntParameter(SettingsKeys::ProxyServerPort, deadProxy);
         },
         Way::Proxied, ""},
        {"port missing",
         [&](TKelSettings& s) {
             s.SetBoolParameter(SettingsKeys::UseProxyServer, true);
             s.SetStrParameter(SettingsKeys::ProxyServerAddress, "127.0.0.1");
         },
         Way::Direct, ""},
        {"address missing",
         [&](TKelSettings& s) {
             s.SetBoolParameter(SettingsKeys::UseProxyServer, true);
             s.SetIntParameter(SettingsKeys::ProxyServerPort, deadProxy);
         },
         Way::Direct, ""},
        {"switched off",
         [&](TKelSettings& s) {
             s.SetBoolParameter(SettingsKeys::UseProxyServer, false);
             s.SetStrParameter(SettingsKeys::ProxyServerAddress, "127.0.0.1");
             s.SetIntParameter(SettingsKeys::ProxyServerPort, deadProxy);
         },
         Way::Direct, ""},
        // Switched on with an address or port no socket can use (a hand-edited file): never
        // quietly direct.
        {"port 0",
         [&](TKelSettings& s) {
             s.SetBoolParameter(SettingsKeys::UseProxyServer, true);
             s.SetStrParameter(SettingsKeys::ProxyServerAddress, "127.0.0.1");
             s.SetIntParameter(SettingsKeys::ProxyServerPort, 0);
         },
         Way::Refused, "PROXY_SERVER_PORT"},
        {"port 65536",
         [&](TKelSettings& s) {
             s.SetBoolParameter(SettingsKeys::UseProxyServer, true);
             s.SetStrParameter(SettingsKeys::ProxyServerAddress, "127.0.0.1");
             s.SetIntParameter(SettingsKeys::ProxyServerPort, 65536);
         },
         Way::Refused, "PROXY_SERVER_PORT"},
        {"blank address",
         [&](TKelSettings& s) {
             s.SetBoolParameter(SettingsKeys::UseProxyServer, true);
             s.SetStrParameter(SettingsKeys::ProxyServerAddress, "  ");
             s.SetIntParameter(SettingsKeys::ProxyServerPort, deadProxy);
         },
         Way::Refused, "PROXY_SERVER_ADDRESS"},
    };
    // Proxy variables of the environment must not matter either.
    ScopedEnvVar httpsProxy("https_proxy", QStringLiteral("http://127.0.0.1:%1").arg(deadProxy));
    ScopedEnvVar allProxy("ALL_PROXY", QStringLiteral("http://127.0.0.1:%1").arg(deadProxy));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.writeSettings(c.settings);
        const int before = server.requestCount();
        auto job = makeJob(TDownloadThread::do_get_inet_text, server.url("/p"));
        const THttpProxySettings proxy = job->thread->ProxySettings();
        EXPECT_EQ(proxy.port != 0, c.way == Way::Proxied);
        run(*job);
        // The dead proxy makes every proxied request fail.
        EXPECT_EQ(job->thread->ThreadResult, c.way == Way::Direct);
        EXPECT_EQ(server.requestCount() > before, c.way == Way::Direct);
        const TDownloadOutcome& o = job->thread->Outcome;
        EXPECT_EQ(o.kind() == TDownloadOutcome::Kind::Refused, c.way == Way::Refused)
            << o.TraceText().toStdString();
        if (c.way == Way::Refused) {
            EXPECT_TRUE(o.transferError.contains("USE_PROXY_SERVER")) << o.transferError.toStdString();
            EXPECT_TRUE(o.transferError.contains(c.setting)) << o.transferError.toStdString();
            EXPECT_EQ(job->callbacks, 1);
        }
    }
}

TEST_F(DownloadTest, HttpsGoesThroughARealProxyWithConnect)
{
    const QString tinyproxy = QStringLiteral(TINYPROXY_PROGRAM);
    const int port = ClosedPort();
    const QString log = env.tree.path("tinyproxy.log");
    env.tree.write("tinyproxy.conf", QStringLiteral("Port %1\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\n"
                                                    "LogFile \"%2\"\nLogLevel Info\nMaxClients 10\n")
                                         .arg(port)
                                         .arg(log)
                                         .toUtf8());
    QProcess proxy;
    proxy.start(tinyproxy, {"-d", "-c", env.tree.path("tinyproxy.conf")});
    ASSERT_TRUE(proxy.waitForStarted()) << "tinyproxy cannot be started";
    const bool listening =
        WaitUntil([&] { return PortAccepts(port) || proxy.state() == QProcess::NotRunning; });
    ASSERT_TRUE(listening && proxy.state() == QProcess::Running)
        << proxy.readAllStandardError().toStdString();

    server.Get("/via", [](const Req&, Res& res) { res.set_content("through the proxy", "text/plain"); });
    env.writeSettings([&](TKelSettings& s) {
        s.SetBoolParameter(SettingsKeys::UseProxyServer, true);
        s.SetStrParameter(SettingsKeys::ProxyServerAddress, "127.0.0.1");
        s.SetIntParameter(SettingsKeys::ProxyServerPort, port);
        s.SetBoolParameter(SettingsKeys::GlobalDebugSaveApiLog, true);
    });
    auto job = makeJob(TDownloadThread::do_get_inet_text, server.url("/via"));
    run(*job);
    proxy.terminate();
    proxy.waitForFinished();

    EXPECT_TRUE(job->thread->ThreadResult);
    EXPECT_EQ(job->thread->StringDownloaded, "through the proxy");
    const QString proxyLog = QString::fromUtf8(env.tree.read("tinyproxy.log"));
    EXPECT_TRUE(proxyLog.contains(QStringLiteral("CONNECT 127.0.0.1:%1").arg(server.port())))
        << proxyLog.toStdString();
    EXPECT_EQ(
        env.traceBodies().value(0),
        QStringLiteral("REQUEST - do_get_inet_text GET[127.0.0.1:%1]: %2").arg(port).arg(server.url("/via")));
}

TEST_F(DownloadTest, TraceLinesOfEachJob)
{
    server.Post("/text", FailingFirst(1, "answer"));
    server.Get("/missing", [](const Req&, Res& res) {
        res.status = 404;
        res.set_content("gone", "text/plain");
    });
    server.Get("/file", [](const Req&, Res& res) { res.set_content("bytes", "application/octet-stream"); });
    server.Post("/json", [](const Req&, Res& res) { res.set_content("{}", "application/json"); });
    server.Post("/up", [](const Req&, Res& res) { res.set_content("uploaded", "text/plain"); });
    env.tree.write("u.txt", "12345");

    const auto traced = [&](bool on) {
        env.writeSettings(
            [on](TKelSettings& s) { s.SetBoolParameter(SettingsKeys::GlobalDebugSaveApiLog, on); });
    };
    traced(true);

    auto text = makeJob(TDownloadThread::do_get_inet_text, server.url("/text"), "a=1&b=2");
    run(*text);
    auto missing = makeJob(TDownloadThread::do_get_inet_text, server.url("/missing"));
    run(*missing);
    auto file = makeJob(TDownloadThread::do_get_inet_file, server.url("/file?bla=3"));
    run(*file);
    auto json = makeJob(TDownloadThread::do_get_inet_json_text, server.url("/json"), "ignored=1");
    json->thread->SetHeadersStream(std::make_unique<QByteArray>("{\"q\":1}"));
    run(*json);
    auto upload = makeJob(TDownloadThread::do_send_file, server.url("/up"));
    upload->thread->FileName = env.tree.path("u.txt");
    upload->thread->FileFieldName = "f";
    run(*upload);

    const QString uploadType =
        QString::fromStdString(server.requests().last().contentType); // "multipart/form-data; boundary=..."
    // The server takes the multipart body apart; its length is what was sent.
    const QString uploadSize = QString::fromStdString(server.requests().last().contentLength);
    EXPECT_FALSE(uploadSize.isEmpty());
    QStringList expected{
        "REQUEST - do_get_inet_text POST[NO PROXY]: " + server.url("/text") + "?a=1&b=2",
        "ERROR - do_get_inet_text [500]: Internal Server Error",
        "REQUEST - do_get_inet_text POST[NO PROXY]: " + server.url("/text") + "?a=1&b=2",
        "RESPONSE - do_get_inet_text POST: answer",
    };
    for (int i = 0; i < 6; ++i)
        expected << "REQUEST - do_get_inet_text GET[NO PROXY]: " + server.url("/missing")
                 << "ERROR - do_get_inet_text [404]: Not Found";
    expected << "FAILED - do_get_inet_text: url: " + server.url("/missing") +
                    "; attempts: 6; http status: 404 Not Found; transfer error: The requested URL returned "
                    "error: 404";
    expected << "REQUEST - do_get_inet_file GET[NO PROXY]: " + server.url("/file?bla=3")
             << "RESPONSE - do_get_inet_file GET: "
             << "REQUEST - do_get_inet_json_text POST[NO PROXY]: " + server.url("/json")
             << "RESPONSE - do_get_inet_json_text POST: {}"
             << "REQUEST - do_send_stream_data POST[NO PROXY]: " + server.url("/up") + " " + uploadType +
                    ", bytes: " + uploadSize
             << "RESPONSE - do_send_stream_data POST: uploaded";
    QList<qint64> ids;
    EXPECT_EQ(env.traceBodies(&ids), expected);
    // Written by the jobs' own threads, never by the main thread.
    for (qint64 id : ids)
        EXPECT_NE(id, CurrentThreadId());

    // Switched off, or not a boolean: nothing more is written.
    const QByteArray before = env.traceLog();
    traced(false);
    auto quiet = makeJob(TDownloadThread::do_get_inet_file, server.url("/file"));
    run(*quiet);
    env.writeSettings(
        [](TKelSettings& s) { s.SetStrParameter(SettingsKeys::GlobalDebugSaveApiLog, "true"); });
    auto text2 = makeJob(TDownloadThread::do_get_inet_file, server.url("/file"));
    EXPECT_FALSE(text2->thread->TracingEnabled());
    run(*text2);
    EXPECT_EQ(env.traceLog(), before);
}

TEST_F(DownloadTest, DestroyingARunningJobOnTheMainThreadRunsItsCallbackInsteadOfHanging)
{
    server.Get("/d", [](const Req&, Res& res) { res.set_content("done", "text/plain"); });
    for (int jobType : {int(TDownloadThread::do_get_inet_text), int(TDownloadThread::do_check_connection)}) {
        SCOPED_TRACE(jobType);
        int callbacks = 0;
        bool onMain = false;
        auto thread = std::make_unique<TDownloadThread>(jobType);
        thread->SetURL(server.url("/d"));
        thread->setCallBack([&] {
            ++callbacks;
            onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
        });
        thread->start();
        // No events are processed: the job ends waiting for its callback, and destruction must
        // not wait forever.
        thread.reset();
        EXPECT_EQ(callbacks, 1);
        EXPECT_TRUE(onMain);
        // The hand-off queued for the event loop finds the callback done.
        QCoreApplication::processEvents();
        EXPECT_EQ(callbacks, 1);
    }
}

TEST_F(DownloadTest, SettingsAreReadWhenTheJobIsCreated)
{
    env.writeSettings([](TKelSettings& s) { s.SetBoolParameter(SettingsKeys::GlobalDebugSaveApiLog, true); });
    TDownloadThread first(TDownloadThread::do_get_inet_text);
    env.writeSettings([](TKelSettings& s) {
        s.SetBoolParameter(SettingsKeys::GlobalDebugSaveApiLog, false);
        s.SetBoolParameter(SettingsKeys::UseProxyServer, true);
        s.SetStrParameter(SettingsKeys::ProxyServerAddress, "proxy.local");
        s.SetIntParameter(SettingsKeys::ProxyServerPort, 3128);
    });
    TDownloadThread second(TDownloadThread::do_get_inet_text);
    EXPECT_TRUE(first.TracingEnabled());
    EXPECT_EQ(first.ProxySettings().port, 0);
    EXPECT_FALSE(second.TracingEnabled());
    EXPECT_EQ(second.ProxySettings().host, "proxy.local");
    EXPECT_EQ(second.ProxySettings().port, 3128);
}

TEST_F(DownloadTest, AJobGivenTheRunsSettingsUsesThemAndNotTheFile)
{
    server.Get("/t", [](const Req&, Res& res) { res.set_content("got", "text/plain"); });
    // The snapshot of the run: the test CA, no proxy, tracing on.
    TNetworkSettings snapshot;
    snapshot.caFile = env.caFile();
    snapshot.tracing = true;
    // The file says otherwise: no CA and a switched-on proxy that nothing can use.
    env.writeSettings(
        [](TKelSettings& s) {
            s.SetBoolParameter(SettingsKeys::UseProxyServer, true);
            s.SetStrParameter(SettingsKeys::ProxyServerAddress, "");
            s.SetIntParameter(SettingsKeys::ProxyServerPort, 3128);
        },
        false);

    TDownloadThread fromSnapshot(TDownloadThread::do_get_inet_text, snapshot);
    fromSnapshot.SetURL(server.url("/t"));
    ASSERT_TRUE(RunJob(fromSnapshot));
    EXPECT_TRUE(fromSnapshot.ThreadResult) << fromSnapshot.Outcome.TraceText().toStdString();
    EXPECT_EQ(fromSnapshot.StringDownloaded, "got");
    EXPECT_TRUE(fromSnapshot.TracingEnabled());
    EXPECT_EQ(server.requestCount(), 1);

    // A snapshot that forbids sending refuses, whatever the file holds.
    snapshot.proxyError = QStringLiteral("the proxy of the snapshot");
    env.writeSettings();
    TDownloadThread refused(TDownloadThread::do_get_inet_text, snapshot);
    refused.SetURL(server.url("/t"));
    ASSERT_TRUE(RunJob(refused));
    EXPECT_FALSE(refused.ThreadResult);
    EXPECT_EQ(refused.Outcome.kind(), TDownloadOutcome::Kind::Refused);
    EXPECT_EQ(refused.Outcome.transferError, snapshot.proxyError);
    EXPECT_EQ(server.requestCount(), 1);
}

namespace {

QByteArray Md5Of(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
}

QByteArray Pattern(qsizetype size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(seed + (i * 7 + i / 251) % 61);
    return bytes;
}

// What a file request asked for.
struct RangeRequest
{
    std::string range;
    std::string ifRange;
};

const char LastModified[] = "Tue, 02 Jan 2024 10:00:00 GMT";

// How an answer that `cut` picks breaks off after `cutAt` bytes.
enum class Break
{
    // The connection drops in the middle of the declared length.
    Drop,
    // Nothing more comes, while the server runs and the client listens.
    Stall,
    // The answer ends there cleanly: no length declared, the connection closed at its end.
    Short,
};

// Serves `content` with `etag` (none when empty) and a fixed Last-Modified; answers a range
// with 206 when `honourRanges`, else the whole file, a 206 starting `earlier` bytes before
// the byte asked for; breaks the body off after `cutAt` bytes of the answer (as `how` says)
// when `cut` says so for that request.
struct FileServer
{
    std::shared_ptr<std::vector<RangeRequest>> seen = std::make_shared<std::vector<RangeRequest>>();

    static HttpsTestServer::Handler Handler(std::shared_ptr<std::vector<RangeRequest>> seen,
                                            std::function<QByteArray(int)> content,
                                            std::function<std::string(int)> etag, bool honourRanges,
                                            std::function<bool(int)> cut, size_t cutAt, size_t earlier = 0,
                                            Break how = Break::Drop, const HttpsTestServer* server = nullptr)
    {
        auto mutex = std::make_shared<std::mutex>();
        return [=](const Req& req, Res& res) {
            int index = 0;
            {
                std::lock_guard<std::mutex> locker(*mutex);
                index = int(seen->size());
                seen->push_back({req.get_header_value("Range"), req.get_header_value("If-Range")});
            }
            const QByteArray body = content(index);
            size_t first = 0;
            if (!etag(index).empty())
                res.set_header("ETag", etag(index));
            res.set_header("Last-Modified", LastModified);
            const std::string range = req.get_header_value("Range");
            if (honourRanges && range.rfind("bytes=", 0) == 0) {
                first = std::stoul(range.substr(6)) - earlier;
                res.status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(first) + '-' +
                                                    std::to_string(body.size() - 1) + '/' +
                                                    std::to_string(body.size()));
            }
            const_cast<Req&>(req).ranges.clear();
            const bool cutThis = cut(index);
            const auto data = std::make_shared<QByteArray>(body.mid(qsizetype(first)));
            if (cutThis && how == Break::Short) {
                // No length: the end of the connection is the end of the body. It ends cleanly
                // (TLS close_notify) at once instead of after the keep-alive time.
                SSL* ssl = const_cast<SSL*>(req.ssl);
                res.set_content_provider("application/octet-stream",
                                         [data, cutAt, ssl](size_t offset, httplib::DataSink& sink) {
                                             if (offset >= cutAt) {
                                                 if (ssl)
                                                     SSL_shutdown(ssl);
                                                 return false;
                                             }
                                             const size_t n = std::min(cutAt - offset, size_t(16384));
                                             return sink.write(data->constData() + offset, n);
                                         });
                return;
            }
            if (cutThis && how == Break::Stall) {
                res.set_content_provider(
                    size_t(data->size()), "application/octet-stream",
                    [data, cutAt, server](size_t offset, size_t length, httplib::DataSink& sink) {
                        if (offset >= cutAt) {
                            // Long enough for any stall limit a test sets; a
                            // client that gave up does not hold a thread long.
                            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
                            while (!server->stopping() && sink.is_writable() &&
                                   std::chrono::steady_clock::now() < until)
                                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                            return false;
                        }
                        const size_t n = std::min({length, size_t(16384), cutAt - offset});
                        return sink.write(data->constData() + offset, n);
                    });
                return;
            }
            res.set_content_provider(
                size_t(data->size()), "application/octet-stream",
                [data, cutThis, cutAt](size_t offset, size_t length, httplib::DataSink& sink) {
                    if (cutThis && offset >= cutAt)
                        return false;
                    size_t n = std::min(length, size_t(16384));
                    if (cutThis)
                        n = std::min(n, cutAt - offset);
                    return sink.write(data->constData() + offset, n);
                });
        };
    }
};

} // namespace

TEST_F(DownloadTest, FileJobStreamsIntoItsTargetFileAndReportsTheDigest)
{
    const QByteArray body = Pattern(3 * 1024 * 1024 + 17, 'a');
    server.Get("/f", [body](const Req&, Res& res) {
        res.set_content(body.toStdString(), "application/octet-stream");
    });
    const QString target = env.tree.path("lib/file.bin.part");
    QDir().mkpath(env.tree.path("lib"));
    auto job = makeJob(TDownloadThread::do_get_inet_file, server.url("/f"));
    job->thread->SetTargetFile(target);
    run(*job);
    ASSERT_TRUE(job->thread->ThreadResult) << job->thread->Outcome.TraceText().toStdString();
    EXPECT_EQ(job->thread->FileStream, nullptr);
    EXPECT_EQ(job->thread->FileSize, body.size());
    EXPECT_EQ(job->thread->FileDigest, Md5Of(body));
    EXPECT_EQ(env.tree.read("lib/file.bin.part"), body);
    EXPECT_EQ(job->thread->GetDownloadedSize(), 0);
    EXPECT_EQ(job->callbacks, 1);
}

TEST_F(DownloadTest, BrokenFileAttemptsResumeOnlyWhereTheAnswerReallyContinuesTheFile)
{
    const QByteArray first = Pattern(600000, 'a');
    const QByteArray second = Pattern(600000, 'k');
    const auto never = [](int) { return false; };
    const auto firstOnly = [](int i) { return i == 0; };
    const struct
    {
        const char* name;
        std::function<QByteArray(int)> content;
        std::function<std::string(int)> etag;
        bool honourRanges;
        std::function<bool(int)> cut;
        QByteArray expected;
        int requests;
        // What the second request sends as If-Range; null when it asks for no range.
        const char* ifRange;
        size_t earlier;
    } cases[] = {
        {"ranges honoured: the rest is appended", [&](int) { return first; },
         [](int) { return std::string("\"v1\""); }, true, firstOnly, first, 2, "\"v1\"", 0},
        {"ranges ignored: the whole answer replaces the part", [&](int) { return first; },
         [](int) { return std::string("\"v1\""); }, false, firstOnly, first, 2, "\"v1\"", 0},
        // A server that answers the range of a file that has changed meanwhile: the part held
        // is thrown away and the new file fetched whole.
        {"file changed between attempts", [&](int i) { return i == 0 ? first : second; },
         [](int i) { return std::string(i == 0 ? "\"v1\"" : "\"v2\""); }, true, firstOnly, second, 3,
         "\"v1\"", 0},
        {"range answered from before the byte asked for", [&](int) { return first; },
         [](int) { return std::string("\"v1\""); }, true, firstOnly, first, 3, "\"v1\"", 1000},
        // Only a modification time to tell the file by: within one second a replaced file would
        // have the same, so it guards the range only when no entity tag exists.
        {"no entity tag", [&](int) { return first; }, [](int) { return std::string(); }, true, firstOnly,
         first, 2, LastModified, 0},
        {"no break", [&](int) { return first; }, [](int) { return std::string("\"v1\""); }, true, never,
         first, 1, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsTestServer local(certs().server);
        auto seen = std::make_shared<std::vector<RangeRequest>>();
        local.Get("/f",
                  FileServer::Handler(seen, c.content, c.etag, c.honourRanges, c.cut, 250000, c.earlier));
        const QString target = env.tree.path(QStringLiteral("part-%1").arg(c.requests) + c.name);
        auto job = makeJob(TDownloadThread::do_get_inet_file, local.url("/f"));
        job->thread->SetTargetFile(target);
        run(*job);
        ASSERT_TRUE(job->thread->ThreadResult) << job->thread->Outcome.TraceText().toStdString();
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), c.expected);
        EXPECT_EQ(job->thread->FileDigest, Md5Of(c.expected));
        EXPECT_EQ(job->thread->FileSha256, QCryptographicHash::hash(c.expected, QCryptographicHash::Sha256));
        ASSERT_EQ(int(seen->size()), c.requests);
        EXPECT_EQ((*seen)[0].range, "");
        if (c.ifRange) {
            EXPECT_EQ((*seen)[1].range, "bytes=250000-");
            EXPECT_EQ((*seen)[1].ifRange, c.ifRange);
        }
        if (c.requests == 3)
            EXPECT_EQ((*seen)[2].range, "") << "a restart asks for the whole file";
    }
}

TEST_F(DownloadTest, FailedFileJobsExplainWhatHappened)
{
    server.Get("/missing", [](const Req&, Res& res) {
        res.status = 404;
        res.set_content("<html>not here</html>", "text/html");
    });
    HttpsTestServer plain;
    plain.Get("/f", [](const Req&, Res& res) { res.set_content("data", "text/plain"); });
    const QString closed = QStringLiteral("https://127.0.0.1:%1/f").arg(ClosedPort());
    const struct
    {
        const char* name;
        QString url;
        int status;
        int attempts;
        const char* errorPart;
    } cases[] = {
        {"error status", server.url("/missing"), 404, 6, ""},
        {"nobody listening", closed, 0, 6, "onnect"},
        {"plain HTTP", plain.url("/f"), 0, 0, "https"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString target = env.tree.path(QStringLiteral("explain-") + c.name);
        auto job = makeJob(TDownloadThread::do_get_inet_file, c.url);
        job->thread->SetTargetFile(target);
        run(*job);
        EXPECT_FALSE(job->thread->ThreadResult);
        const TDownloadOutcome& o = job->thread->Outcome;
        EXPECT_EQ(o.url, c.url);
        EXPECT_EQ(o.httpStatus, c.status);
        EXPECT_EQ(o.attempts, c.attempts);
        EXPECT_TRUE(o.transferError.contains(c.errorPart)) << o.transferError.toStdString();
        EXPECT_TRUE(o.Details().contains(c.url)) << o.Details().toStdString();
        // An error page never becomes the file.
        EXPECT_FALSE(QFile::exists(target));
        EXPECT_EQ(job->callbacks, 1);
    }
    EXPECT_EQ(plain.requestCount(), 0);
}

TEST_F(DownloadTest, FileJobOnAFullDiskFailsAtOnceWithTheSystemsReason)
{
    const QByteArray body = Pattern(4 * 1024 * 1024, 'f');
    server.Get("/big", [body](const Req&, Res& res) {
        res.set_content(body.toStdString(), "application/octet-stream");
    });
    SmallTmpfs disk; // 1 MiB
    ORVI_SKIP_UNLESS_MOUNTED(disk);
    auto job = makeJob(TDownloadThread::do_get_inet_file, server.url("/big"));
    job->thread->SetTargetFile(disk.path("big.part"));
    run(*job);
    EXPECT_FALSE(job->thread->ThreadResult);
    const TDownloadOutcome& o = job->thread->Outcome;
    EXPECT_EQ(o.attempts, 1) << "retrying cannot make room";
    EXPECT_TRUE(o.localError.contains(QString::fromLocal8Bit(std::strerror(ENOSPC))))
        << o.localError.toStdString();
    EXPECT_TRUE(o.localError.contains(disk.path("big.part")));
    EXPECT_FALSE(QFile::exists(disk.path("big.part")));
    EXPECT_EQ(server.requestCount(), 1);
}

TEST_F(DownloadTest, UnusableCaFileFailsTheJobWithoutBlockingOrReadingIt)
{
    server.Get("/t", [](const Req&, Res& res) { res.set_content("text", "text/plain"); });
    const QString fifo = env.tree.path("ca.fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString huge = env.tree.write("huge.pem", QByteArray(1024 * 1024 + 1, 'x'));
    const struct
    {
        const char* name;
        QString file;
        const char* reason;
    } cases[] = {
        {"FIFO", fifo, "not a regular file"},
        {"endless device", QStringLiteral("/dev/zero"), "not a regular file"},
        {"too large", huge, "larger than"},
        {"missing", env.tree.path("none.pem"), "none.pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.writeSettings(
            [&](TKelSettings& s) { s.SetStrParameter(SettingsKeys::UpdatesServerCaFile, c.file); }, false);
        auto job = makeJob(TDownloadThread::do_get_inet_text, server.url("/t"));
        run(*job);
        EXPECT_FALSE(job->thread->ThreadResult);
        EXPECT_TRUE(job->thread->Outcome.transferError.contains(c.reason))
            << job->thread->Outcome.transferError.toStdString();
        EXPECT_EQ(job->callbacks, 1);
    }
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(DownloadTest, SlowPeersCountAsFailedAttempts)
{
    // One byte at a time, forever: bytes keep coming, so only an overall limit ends it.
    server.Get("/drip", [this](const Req& req, Res& res) {
        // A whole answer to every request, ranges or not.
        const_cast<Req&>(req).ranges.clear();
        res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return !server.stopping() && sink.write("x", 1);
        });
    });
    const struct
    {
        const char* name;
        int job;
        const char* reason;
        int attempts;
    } cases[] = {
        // Its deadline is for the whole job: a server that drips is not asked again.
        {"text answer past its deadline", TDownloadThread::do_get_inet_text, "longer than", 1},
        {"file slower than the least rate", TDownloadThread::do_get_inet_file, "slow", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = makeJob(c.job, server.url("/drip"));
        TDownloadLimits limits;
        limits.textDeadlineMs = 1000;
        limits.lowSpeedBytesPerSecond = 1000;
        limits.lowSpeedWindowSeconds = 1;
        job->thread->SetLimits(limits);
        if (c.job == TDownloadThread::do_get_inet_file)
            job->thread->SetTargetFile(env.tree.path("drip.part"));
        run(*job);
        EXPECT_FALSE(job->thread->ThreadResult);
        EXPECT_EQ(job->thread->Outcome.attempts, c.attempts);
        EXPECT_TRUE(job->thread->Outcome.transferError.contains(c.reason))
            << job->thread->Outcome.transferError.toStdString();
    }
}

TEST_F(DownloadTest, TextJobsShareOneDeadlineAcrossTheirAttempts)
{
    server.Get("/stall", Silent(&server));
    for (int jobType :
         {int(TDownloadThread::do_get_inet_text), int(TDownloadThread::do_get_inet_json_text)}) {
        SCOPED_TRACE(jobType);
        auto job = makeJob(jobType, server.url("/stall"));
        TDownloadLimits limits;
        limits.stallTimeoutMs = 300;
        limits.textDeadlineMs = 1000;
        job->thread->SetLimits(limits);
        run(*job);
        EXPECT_FALSE(job->thread->ThreadResult);
        // Each attempt waits 300 ms at least, and none starts once the second is over.
        EXPECT_LE(job->thread->Outcome.attempts, 4);
        EXPECT_GE(job->thread->Outcome.attempts, 1);
        EXPECT_EQ(job->callbacks, 1);
    }
}

TEST_F(DownloadTest, AFileThatStallsAmongFlowingOnesIsResumedAndOneThatAlwaysStallsFailsInBoundedTime)
{
    // The launcher's own limits: a stall is noticed within tens of seconds, and a server that
    // stalls every attempt fails the file (and the install) within two minutes.
    const TDownloadLimits launcher;
    EXPECT_LE(launcher.stallTimeoutMs, 30 * 1000);
    EXPECT_LE(qint64(launcher.stallTimeoutMs) * TDownloadThread::MaxAttempts, 120 * 1000);

    // Larger than what six stalled attempts bring, a piece each.
    const QByteArray content = Pattern(2 * 1024 * 1024, 's');
    const size_t stallAt = 100 * 1024;
    TDownloadLimits limits;
    limits.stallTimeoutMs = 1000;
    const struct
    {
        const char* name;
        std::function<bool(int)> stall;
        bool result;
        int attempts;
    } cases[] = {
        {"stalls once", [](int i) { return i == 0; }, true, 2},
        {"stalls every attempt", [](int) { return true; }, false, TDownloadThread::MaxAttempts},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsTestServer local(certs().server);
        auto seen = std::make_shared<std::vector<RangeRequest>>();
        local.Get("/stalls",
                  FileServer::Handler(
                      seen, [&](int) { return content; }, [](int) { return std::string("\"v1\""); }, true,
                      c.stall, stallAt, 0, Break::Stall, &local));
        local.Get("/flows", [content](const Req&, Res& res) {
            res.set_content(content.toStdString(), "application/octet-stream");
        });
        std::vector<std::unique_ptr<Job>> flowing;
        for (int i = 0; i < 3; ++i) {
            flowing.push_back(makeJob(TDownloadThread::do_get_inet_file, local.url("/flows")));
            flowing.back()->thread->SetTargetFile(
                env.tree.path(QStringLiteral("flows-%1-%2").arg(i).arg(c.result)));
        }
        auto stalling = makeJob(TDownloadThread::do_get_inet_file, local.url("/stalls"));
        const QString target = env.tree.path(QStringLiteral("stalls-%1").arg(c.result));
        stalling->thread->SetTargetFile(target);
        stalling->thread->SetExpectedFileSize(content.size());
        stalling->thread->SetLimits(limits);
        const auto started = std::chrono::steady_clock::now();
        for (auto& job : flowing)
            job->thread->start();
        run(*stalling);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        for (auto& job : flowing) {
            ASSERT_TRUE(WaitUntil([&] { return !job->thread->Threading; }));
            job->thread->wait();
            EXPECT_TRUE(job->thread->ThreadResult);
        }
        const TDownloadOutcome& o = stalling->thread->Outcome;
        EXPECT_EQ(stalling->thread->ThreadResult, c.result) << o.TraceText().toStdString();
        EXPECT_EQ(o.attempts, c.attempts);
        if (c.result) {
            EXPECT_EQ(stalling->thread->FileDigest, Md5Of(content));
            ASSERT_EQ(seen->size(), 2u);
            EXPECT_EQ((*seen)[1].range, "bytes=" + std::to_string(stallAt) + "-")
                << "the stalled part is kept";
        } else {
            EXPECT_EQ(o.kind(), TDownloadOutcome::Kind::Transfer);
            // Bounded by the stall time of every attempt, with room for a loaded machine.
            EXPECT_LT(elapsed, std::chrono::milliseconds(
                                   limits.stallTimeoutMs * TDownloadThread::MaxAttempts + 10 * 1000));
        }
    }
}

TEST_F(DownloadTest, AFileAnswerThatEndsShortOfItsExpectedSizeIsContinuedOrFailsAsATransfer)
{
    // A plain 200 without a length, its connection closed early: only the expected size tells.
    const QByteArray content = Pattern(600000, 'c');
    const size_t shortAt = 250000;
    const struct
    {
        const char* name;
        std::function<bool(int)> cut;
        bool honourRanges;
        bool result;
        int requests;
    } cases[] = {
        {"short once, the rest asked for", [](int i) { return i == 0; }, true, true, 2},
        {"short every time", [](int) { return true; }, false, false, TDownloadThread::MaxAttempts},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsTestServer local(certs().server);
        auto seen = std::make_shared<std::vector<RangeRequest>>();
        local.Get("/short", FileServer::Handler(
                                seen, [&](int) { return content; }, [](int) { return std::string("\"v1\""); },
                                c.honourRanges, c.cut, shortAt, 0, Break::Short));
        const QString target = env.tree.path(QStringLiteral("short-%1").arg(c.result));
        auto job = makeJob(TDownloadThread::do_get_inet_file, local.url("/short"));
        job->thread->SetTargetFile(target);
        job->thread->SetMaxFileSize(content.size());
        job->thread->SetExpectedFileSize(content.size());
        run(*job);
        const TDownloadOutcome& o = job->thread->Outcome;
        EXPECT_EQ(job->thread->ThreadResult, c.result) << o.TraceText().toStdString();
        ASSERT_EQ(int(seen->size()), c.requests);
        if (c.result) {
            EXPECT_EQ(job->thread->FileSize, content.size());
            EXPECT_EQ(job->thread->FileDigest, Md5Of(content));
            EXPECT_EQ((*seen)[1].range, "bytes=" + std::to_string(shortAt) + "-");
        } else {
            EXPECT_EQ(o.kind(), TDownloadOutcome::Kind::Transfer);
            EXPECT_TRUE(o.transferError.contains("250000 of 600000")) << o.transferError.toStdString();
        }
    }
}

TEST_F(DownloadTest, AFileJobThatFailsOnAnOversizedAnswerLeavesNoPartForTheNextJob)
{
    const std::string big(5000, 'b');
    // The server's file has changed and grown; it ignores the range asked for.
    server.Get("/declared", [big](const Req& req, Res& res) {
        const_cast<Req&>(req).ranges.clear();
        res.set_content(big, "application/octet-stream");
    });
    server.Get("/streamed", [big](const Req&, Res& res) {
        res.set_chunked_content_provider("application/octet-stream", [big](size_t, httplib::DataSink& sink) {
            sink.write(big.data(), big.size());
            sink.done();
            return true;
        });
    });
    for (const char* path : {"/declared", "/streamed"}) {
        SCOPED_TRACE(path);
        // What an earlier, broken job left.
        const QString target = env.tree.path(QStringLiteral("oversized") + path);
        ASSERT_TRUE(TempTree::writeFile(target, QByteArray(1000, 'b')));
        auto job = makeJob(TDownloadThread::do_get_inet_file, server.url(path));
        job->thread->SetTargetFile(target);
        job->thread->SetMaxFileSize(3000);
        run(*job);
        EXPECT_FALSE(job->thread->ThreadResult);
        EXPECT_EQ(job->thread->Outcome.kind(), TDownloadOutcome::Kind::TooLarge);
        EXPECT_FALSE(QFile::exists(target)) << "a later job would continue it";
    }
}

TEST_F(DownloadTest, JobsRunOneStepNicerThanTheirCaller)
{
    // Reads the nice value on the job's own thread once the job is done.
    class Probe : public TDownloadThread
    {
    public:
        using TDownloadThread::TDownloadThread;
        int nice = -100;

    protected:
        void run() override
        {
            TDownloadThread::run();
            nice = CurrentThreadNiceValue();
        }
    };
    const int caller = CurrentThreadNiceValue();
    if (caller >= 19)
        GTEST_SKIP() << "already as nice as a thread can be";
    server.Get("/p", [](const Req&, Res& res) { res.set_content("x", "text/plain"); });
    Probe job(TDownloadThread::do_get_inet_text);
    job.SetURL(server.url("/p"));
    ASSERT_TRUE(RunJob(job));
    job.wait();
    EXPECT_TRUE(job.ThreadResult);
    EXPECT_EQ(job.nice, caller + 1);
    EXPECT_EQ(CurrentThreadNiceValue(), caller);
}

// However many jobs start at once, the engine opens no more than six connections to a server
// that speaks HTTP/1.1, and learns that it does; the other jobs wait for a connection and reuse
// it. The server holds every answer until six requests are with it at once.
TEST_F(DownloadTest, JobsToAnHttp11ServerShareAtMostSixConnections)
{
    constexpr int Jobs = 10;
    std::mutex lock;
    std::condition_variable changed;
    int active = 0;
    int mostActive = 0;
    bool released = false;
    server.Get("/held", [&](const Req&, Res& res) {
        std::unique_lock<std::mutex> locker(lock);
        mostActive = std::max(mostActive, ++active);
        released = released || active >= HostProtocols::ConnectionsPerHost;
        changed.notify_all();
        // Bounded, should fewer connections ever come: the counts below then tell.
        changed.wait_for(locker, std::chrono::seconds(20), [&] { return released; });
        --active;
        res.set_content("held", "text/plain");
    });
    LatencyProxy proxy(server.port(), 0);
    const QString url = QStringLiteral("https://127.0.0.1:%1/held").arg(proxy.port());
    HostProtocols::ForgetAll();
    std::vector<std::unique_ptr<Job>> jobs;
    for (int i = 0; i < Jobs; ++i) {
        jobs.push_back(makeJob(TDownloadThread::do_get_inet_text, url));
        jobs.back()->thread->start();
    }
    for (auto& job : jobs) {
        ASSERT_TRUE(WaitUntil([&] { return !job->thread->Threading; }));
        job->thread->wait();
        EXPECT_TRUE(job->thread->ThreadResult) << job->thread->Outcome.TraceText().toStdString();
        EXPECT_EQ(job->thread->StringDownloaded, "held");
    }
    EXPECT_EQ(mostActive, HostProtocols::ConnectionsPerHost);
    EXPECT_EQ(proxy.connectionsAccepted(), HostProtocols::ConnectionsPerHost);
    EXPECT_EQ(server.requestCount(), Jobs);
    EXPECT_EQ(HostProtocols::Of(url), HostProtocols::TProtocol::OneAtATime);
}
