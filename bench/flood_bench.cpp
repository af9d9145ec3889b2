// Side-by-side measurement of the update server under an idle-connection flood: the time a
// launcher takes to fetch the catalogue from orvi-update-server on loopback, first on a quiet
// server, then while N TCP connections (from 127.0.0.1, sending nothing) are held open.
// Prints both times and their ratio. Usage: flood_bench [--idle N] [--rounds R]
#include "BenchServer.h"
#include "installer/CatalogueRefresh.h"
#include "net/Download.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Milliseconds one catalogue fetch takes; fatal when it fails.
double FetchMs(const QString& address)
{
    QElapsedTimer timer;
    timer.start();
    TDownloadThread job(TDownloadThread::do_get_inet_text);
    job.SetURL(WebCatalogueUrl(address));
    job.start();
    while (job.Threading)
        QThread::msleep(1);
    job.wait();
    if (!job.ThreadResult || !job.StringDownloaded.contains("remote_dir=\"calc\""))
        qFatal("the catalogue did not arrive: %s", qPrintable(job.Outcome.TraceText()));
    return double(timer.nsecsElapsed()) / 1e6;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int PortOf(const QString& address)
{
    return address.section(':', 2).section('/', 0, 0).toInt();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int idle = 1000;
    int rounds = 5;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--idle")
            idle = args[i + 1].toInt();
        else if (args[i] == "--rounds")
            rounds = args[i + 1].toInt();
    }
    rlimit files = {};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, rlim_t(idle) * 2 + 256);
    setrlimit(RLIMIT_NOFILE, &files);

    QTemporaryDir dir(QDir::tempPath() + "/orvi-flood-bench-XXXXXX");
    const QString root = dir.path() + "/pub";
    Write(root + "/apps/calc/app.xml", "<app start=\"calc\" name=\"Calc\"/>");
    Write(root + "/apps/calc/1.0.0.1/version.xml", "<version start_file=\"calc.so\"/>");
    Write(root + "/apps/calc/1.0.0.1/calc.so", QByteArray(4096, 'x'));
    QProcess server;
    const QString address = StartBenchServer(server, root, dir.path() + "/ca.pem");
    WriteBenchSettings(dir.path() + "/data", dir.path() + "/ca.pem", address);

    std::vector<double> quiet;
    for (int r = 0; r < rounds; ++r)
        quiet.push_back(FetchMs(address));

    // The flood: connects begun all at once, then held open while the launcher fetches.
    std::vector<int> fds;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16(PortOf(address)));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < idle; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0 ||
            (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS))
            qFatal("cannot open idle connection %d", i);
        fds.push_back(fd);
    }
    std::vector<pollfd> pending;
    for (int fd : fds)
        pending.push_back({fd, POLLOUT, 0});
    QDeadlineTimer connectLimit(60000);
    while (!connectLimit.hasExpired()) {
        ::poll(pending.data(), nfds_t(pending.size()), 10);
        if (std::all_of(pending.begin(), pending.end(), [](const pollfd& p) { return p.revents != 0; }))
            break;
    }
    std::vector<double> flooded;
    for (int r = 0; r < rounds; ++r)
        flooded.push_back(FetchMs(address));
    for (int fd : fds)
        ::close(fd);
    server.terminate();
    server.waitForFinished();

    const double a = Median(quiet);
    const double b = Median(flooded);
    std::printf(
        "catalogue fetch: quiet server %.1f ms, with %d idle connections open %.1f ms (worst %.1f ms), "
        "ratio %.2f (target: under 2000 ms)\n",
        a, idle, b, *std::max_element(flooded.begin(), flooded.end()), b / a);
    return 0;
}
