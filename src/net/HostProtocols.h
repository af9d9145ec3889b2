#pragma once

#include <QString>

// What the transfer engine learnt in this run of the servers it fetched from: whether a
// server's connection carries many transfers at once as streams (HTTP/2 and later) or one at a
// time (HTTP/1.x), and the most transfers to it that were on their way at once. Kept by origin
// (scheme, host and port) for the life of the process; whoever schedules transfers asks here.
namespace HostProtocols {

enum class TProtocol
{
    // No answer from the server yet, or an address that is not reached over the network.
    Unknown,
    // HTTP/1.x: one transfer at a time on a connection.
    OneAtATime,
    // HTTP/2 or later: many transfers as streams of one connection.
    Streams,
};

// Connections the engine opens to one server at most, as browsers do on HTTP/1.1.
constexpr int ConnectionsPerHost = 6;
// Streams the engine runs on one connection at most.
constexpr int StreamsPerConnection = 100;

// Transfers worth running at once to a server of that protocol when the user set no bound:
// dozens of streams of one connection (each holds no more than its receive queue in memory,
// what it has fetched waits on disk), a connection each on HTTP/1.x, and no more than that
// while the protocol is not known.
int AutomaticAtOnce(TProtocol protocol);
// Transfers the engine runs at once to a server of that protocol at most; more would wait for a
// connection.
int MostAtOnce(TProtocol protocol);

// "scheme://host:port" of an address, in lower case with the scheme's port filled in; empty
// for an address without a host.
QString OriginOf(const QString& url);

// The server of `url` answered over `protocol`; the latest answer counts.
void Learn(const QString& url, TProtocol protocol);
// What the server of `url` answered over so far in this run.
TProtocol Of(const QString& url);

// `count` transfers to the server of `url` have sent their request and not ended.
void SawInFlight(const QString& url, int count);
// The most transfers to the server of `url` that were on their way at once in this run.
int MostInFlight(const QString& url);

// Forgets everything learnt, as at the start of a run (for a test whose server may take the
// port of an earlier one).
void ForgetAll();

} // namespace HostProtocols
