#include "net/HostProtocols.h"

#include <QUrl>

#include <algorithm>
#include <map>
#include <mutex>

namespace HostProtocols {

namespace {

// Transfers at once on one HTTP/2 connection without a user's bound: enough to keep a link with
// round trips full of small files, few enough that their receive queues stay small beside the
// launcher.
constexpr int AutomaticStreams = 32;

struct THost
{
    TProtocol protocol = TProtocol::Unknown;
    int mostInFlight = 0;
};

// The engine's threads write, the installers read; never destroyed, as jobs may still run
// while static objects go at exit.
std::mutex& Lock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

std::map<QString, THost>& Hosts()
{
    static auto* hosts = new std::map<QString, THost>;
    return *hosts;
}

} // namespace

int AutomaticAtOnce(TProtocol protocol)
{
    return protocol == TProtocol::Streams ? AutomaticStreams : ConnectionsPerHost;
}

int MostAtOnce(TProtocol protocol)
{
    return protocol == TProtocol::Streams ? StreamsPerConnection : ConnectionsPerHost;
}

QString OriginOf(const QString& url)
{
    const QUrl parsed(url, QUrl::TolerantMode);
    if (parsed.host().isEmpty())
        return QString();
    const QString scheme = parsed.scheme().toLower();
    const int port = parsed.port(scheme == QLatin1String("https")  ? 443
                                 : scheme == QLatin1String("http") ? 80
                                                                   : -1);
    QString host = parsed.host().toLower();
    if (host.contains(u':'))
        host = u'[' + host + u']';
    return scheme + QStringLiteral("://") + host + u':' + QString::number(port);
}

void Learn(const QString& url, TProtocol protocol)
{
    const QString origin = OriginOf(url);
    if (origin.isEmpty() || protocol == TProtocol::Unknown)
        return;
    std::lock_guard<std::mutex> locker(Lock());
    Hosts()[origin].protocol = protocol;
}

TProtocol Of(const QString& url)
{
    const QString origin = OriginOf(url);
    std::lock_guard<std::mutex> locker(Lock());
    const auto it = Hosts().find(origin);
    return it == Hosts().end() ? TProtocol::Unknown : it->second.protocol;
}

void SawInFlight(const QString& url, int count)
{
    const QString origin = OriginOf(url);
    if (origin.isEmpty())
        return;
    std::lock_guard<std::mutex> locker(Lock());
    int& most = Hosts()[origin].mostInFlight;
    most = std::max(most, count);
}

int MostInFlight(const QString& url)
{
    const QString origin = OriginOf(url);
    std::lock_guard<std::mutex> locker(Lock());
    const auto it = Hosts().find(origin);
    return it == Hosts().end() ? 0 : it->second.mostInFlight;
}

void ForgetAll()
{
    std::lock_guard<std::mutex> locker(Lock());
    Hosts().clear();
}

} // namespace HostProtocols
