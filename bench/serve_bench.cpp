// Side-by-side measurement of serving many launchers at once: N concurrent clients (loopback,
// one round each) fetch the catalogue and then a 5 MB file, once from orvi-update-server
// serving the publish folder and once from nginx serving the exported tree with a stock static
// configuration. Prints requests a second, total time, the server's peak memory and errors for
// both, and their ratio. Both servers present the same certificate; the clients speak
// HTTP/1.1 to both, as the launcher does.
// Usage: serve_bench [--clients N] [--mib M]
#include "Certificates.h"
#include "PublishFolder.h"
#include "StaticExport.h"
#include "TestCertificates.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <curl/curl.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Everything before the last slash is the folder to create: /t/pub/apps/calc/app.xml gives
// /t/pub/apps/calc. A failed open or a short write ends the program, so later steps can count on
// the files being there.
void Write(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(path.section('/', 0, -2));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// Probes with a plain TCP connect that is closed at once, without a TLS handshake. The waits in
// main use it to learn when a server has begun to listen.
bool Accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

// Peak resident memory (VmHWM) of a process and its children, in MiB.
double PeakMiB(qint64 pid)
{
    // The figure is a sum of separate peaks, the process first and then its children. This matters
    // for nginx, whose workers are children of the master process that main started.
    double kib = 0;
    QStringList pids{QString::number(pid)};
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (children.open(QIODevice::ReadOnly))
        pids << QString::fromLatin1(children.readAll()).split(' ', Qt::SkipEmptyParts);
    for (const QString& p : pids) {
        QFile status("/proc/" + p + "/status");
        if (!status.open(QIODevice::ReadOnly))
            continue;
        // A line such as "VmHWM:   20480 kB" loses its six-character label and the padding; the
        // first word left is 20480, which adds 20 MiB to the result.
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmHWM:"))
                kib += line.mid(6).trimmed().split(' ').value(0).toDouble();
    }
    return kib / 1024;
}

// State of one simulated launcher. Its address is handed to curl as callback data, so it must not
// move while a transfer runs.
struct Client
{
    CURL* easy = nullptr;
    int step = 0; // 0: catalogue, 1: the file, 2: done
    qint64 received = 0;
};

// Discards the body and only counts it, so disk writes don't weigh on the timing. The full size
// has to be returned: curl takes any smaller number as a write error and aborts the transfer.
size_t Count(char*, size_t size, size_t count, void* user)
{
    static_cast<Client*>(user)->received += qint64(size * count);
    return size * count;
}

// Failed requests are counted in requests as well as in errors.
struct Run
{
    double seconds = 0;
    int requests = 0;
    int errors = 0;
    double peakMiB = 0;
};

// Every client fetches the catalogue, then the file; all at once, on one curl multi handle.
Run Measure(const QString& base, const QString& caFile, int clients, qint64 fileSize, qint64 serverPid)
{
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, long(clients));
    // Sized once and never grown, because curl holds pointers to the elements.
    std::vector<Client> all(static_cast<size_t>(clients));
    const QByteArray catalogue = (base + "apps.php?bla=46000").toUtf8();
    const QByteArray file = (base + "apps/calc/1.0.0.1/big.bin").toUtf8();
    const QByteArray ca = QFile::encodeName(caFile);
    Run run;
    // Used for both steps of a client. The reset clears the options of the previous request but
    // keeps the handle, so every option has to be set again here; the step picks the URL.
    const auto start = [&](Client& c) {
        curl_easy_reset(c.easy);
        curl_easy_setopt(c.easy, CURLOPT_URL, c.step == 0 ? catalogue.constData() : file.constData());
        curl_easy_setopt(c.easy, CURLOPT_CAINFO, ca.constData());
        // The nginx configuration below also offers HTTP/2, which curl could otherwise negotiate
        // with that server alone.
        curl_easy_setopt(c.easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(c.easy, CURLOPT_WRITEFUNCTION, &Count);
        curl_easy_setopt(c.easy, CURLOPT_WRITEDATA, &c);
        curl_easy_setopt(c.easy, CURLOPT_PRIVATE, &c);
        // A stalled transfer ends as an error after five minutes instead of keeping the loop
        // waiting.
        curl_easy_setopt(c.easy, CURLOPT_TIMEOUT, 300L);
        curl_easy_setopt(c.easy, CURLOPT_NOSIGNAL, 1L);
        c.received = 0;
        curl_multi_add_handle(multi, c.easy);
        ++run.requests;
    };
    // Started before the first handle exists, so connecting and the TLS handshakes are part of the
    // time.
    QElapsedTimer timer;
    timer.start();
    for (Client& c : all) {
        c.easy = curl_easy_init();
        start(c);
    }
    // Starts at the client count so that the loop is entered; curl_multi_perform then overwrites
    // it with the number of unfinished transfers.
    int running = clients;
    while (running > 0) {
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            Client* c = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&c));
            long status = 0;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &status);
            // The catalogue only has to be non-empty, while the file must arrive to the byte:
            // 5242880 for the default 5 MiB.
            const bool ok = msg->data.result == CURLE_OK && status == 200 &&
                            (c->step == 0 ? c->received > 0 : c->received == fileSize);
            if (!ok)
                ++run.errors;
            // A handle must leave the multi handle before it can be set up and added again. The
            // message belongs to curl and is not valid after this call, so its result is read
            // above.
            curl_multi_remove_handle(multi, c->easy);
            // The step advances even after an error, so each client makes two requests: 200
            // clients give 400.
            if (++c->step == 1) {
                start(*c);
                // curl counted before this transfer was added. If the last catalogue just
                // finished, running is 0, and without the increment the loop would end before the
                // file was fetched.
                ++running;
            }
        }
        // Sleeps until a socket is ready, at most 100 ms, rather than spinning.
        if (running > 0)
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    run.seconds = double(timer.nsecsElapsed()) / 1e9;
    // Read while the server is still alive, since its /proc entries vanish when it exits; main
    // stops it only after this returns.
    run.peakMiB = PeakMiB(serverPid);
    for (Client& c : all)
        curl_easy_cleanup(c.easy);
    curl_multi_cleanup(multi);
    return run;
}

void Print(const char* name, const Run& r)
{
    std::printf("%-20s %8.0f req/s  %7.2f s total  %7.1f MiB server peak  %d errors of %d requests\n", name,
                r.requests / r.seconds, r.seconds, r.peakMiB, r.errors, r.requests);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int clients = 200;
    qint64 mib = 5;
    const QStringList args = app.arguments();
    // Arguments are read in pairs. An unknown name is skipped with its value, and a last name
    // without a value is ignored.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--clients")
            clients = args[i + 1].toInt();
        else if (args[i] == "--mib")
            mib = args[i + 1].toLongLong();
    }
    // Each client needs a socket here and another in the server, which inherits the limit. 200
    // clients ask for 1056 descriptors, capped at the hard limit.
    rlimit files = {};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, rlim_t(clients) * 4 + 256);
    setrlimit(RLIMIT_NOFILE, &files);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Passing a list replaces the search of PATH, which often lacks the sbin folders for ordinary
    // users.
    const QString nginxBinary = QStandardPaths::findExecutable(
        "nginx", {"/usr/sbin", "/usr/bin", "/sbin", "/usr/local/sbin", "/usr/local/bin"});
    if (nginxBinary.isEmpty())
        qFatal("nginx is not installed (scripts/setup installs it)");

    QTemporaryDir dir(QDir::tempPath() + "/orvi-serve-bench-XXXXXX");
    const QString root = dir.path() + "/pub";
    Write(root + "/apps/calc/app.xml", "<app start=\"calc\" name=\"Calc\"/>");
    Write(root + "/apps/calc/1.0.0.1/version.xml", "<version start_file=\"calc.so\"/>");
    Write(root + "/apps/calc/1.0.0.1/calc.so", QByteArray(4096, 'x'));
    const qint64 fileSize = mib * 1024 * 1024;
    // The path and size must match what Measure requests and checks.
    Write(root + "/apps/calc/1.0.0.1/big.bin", QByteArray(fileSize, 'z'));
    TPublishFolder folder(root);
    // Exported into site/bin because nginx gets site as its root, so the same /bin/ URLs work on
    // both servers.
    const TExportResult exported = ExportStaticTree(folder, dir.path() + "/site/bin");
    if (!exported.ok())
        qFatal("export failed: %s", qPrintable(exported.error));

    // One certificate for both servers.
    const TKeyPair ca = MakeCertificateAuthority("serve_bench CA");
    const TKeyPair leaf = MakeServerCertificate(ca, {"localhost"}, {"127.0.0.1"});
    const QString caFile = dir.path() + "/ca.pem";
    Write(caFile, CertificatePem(ca.cert.get()));
    Write(dir.path() + "/server.pem", CertificatePem(leaf.cert.get()));
    Write(dir.path() + "/server.key", PrivateKeyPem(leaf.key.get()));

    // The reference server.
    const int serverPort = ClosedPort();
    QProcess server;
    server.start(UPDATE_SERVER_PROGRAM,
                 {"--root", root, "--listen", QString("127.0.0.1:%1").arg(serverPort), "--cert",
                  dir.path() + "/server.pem", "--key", dir.path() + "/server.key"});
    if (!server.waitForStarted())
        qFatal("cannot start %s", UPDATE_SERVER_PROGRAM);
    // waitForStarted only tells that the process was launched, not that it listens yet.
    while (!Accepts(serverPort) && server.state() == QProcess::Running)
        QThread::msleep(20);
    const Run reference = Measure(QString("https://127.0.0.1:%1/bin/").arg(serverPort), caFile, clients,
                                  fileSize, server.processId());
    // Stopped before nginx is measured, so the two don't compete for the processor.
    server.terminate();
    server.waitForFinished();

    // nginx: a root and "listen ... ssl http2", and the paths that keep it in its folder.
    const QString prefix = dir.path() + "/nginx";
    for (const char* sub : {"/logs", "/tmp"})
        QDir().mkpath(prefix + sub);
    const int nginxPort = ClosedPort();
    const QString p = prefix;
    // As root, the workers would switch to an unprivileged user that can't enter the private
    // temporary folder, hence "user root". "daemon off" keeps the master as our direct child, so
    // its process id serves for the memory figure and the stop signal.
    const QString config =
        QString(::geteuid() == 0 ? "user root;\n" : "") + "daemon off;\nworker_processes auto;\npid " + p +
        "/nginx.pid;\nerror_log " + p +
        "/logs/error.log;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
        "  client_body_temp_path " +
        p + "/tmp;\n  proxy_temp_path " + p +
        "/tmp;\n"
        "  fastcgi_temp_path " +
        p + "/tmp;\n  uwsgi_temp_path " + p +
        "/tmp;\n"
        "  scgi_temp_path " +
        p + "/tmp;\n  server {\n    listen 127.0.0.1:" + QString::number(nginxPort) +
        " ssl http2;\n    ssl_certificate " + dir.path() + "/server.pem;\n    ssl_certificate_key " +
        dir.path() + "/server.key;\n    root " + dir.path() + "/site;\n  }\n}\n";
    Write(prefix + "/nginx.conf", config.toUtf8());
    QProcess nginx;
    nginx.start(nginxBinary,
                {"-p", prefix + "/", "-c", prefix + "/nginx.conf", "-e", prefix + "/logs/error.log"});
    if (!nginx.waitForStarted())
        qFatal("cannot start nginx");
    while (!Accepts(nginxPort) && nginx.state() == QProcess::Running)
        QThread::msleep(20);
    if (nginx.state() != QProcess::Running)
        qFatal("nginx did not start: %s", nginx.readAll().constData());
    const Run fromNginx = Measure(QString("https://127.0.0.1:%1/bin/").arg(nginxPort), caFile, clients,
                                  fileSize, nginx.processId());
    ::kill(pid_t(nginx.processId()), SIGQUIT);
    nginx.waitForFinished();

    std::printf("%d clients, each the catalogue and a %lld MiB file, HTTP/1.1 over TLS on loopback\n",
                clients, static_cast<long long>(mib));
    Print("orvi-update-server", reference);
    Print("nginx (exported)", fromNginx);
    // Above 1, the first ratio means nginx was faster and the second that it used more memory. The
    // lower bound avoids dividing by zero when no peak could be read.
    std::printf("ratio nginx / orvi-update-server: %.2fx the requests a second, %.2fx the memory\n",
                (fromNginx.requests / fromNginx.seconds) / (reference.requests / reference.seconds),
                fromNginx.peakMiB / std::max(reference.peakMiB, 0.001));
    return 0;
}
