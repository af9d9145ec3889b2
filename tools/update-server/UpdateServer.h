#pragma once

#include "AccessLog.h"
#include "ConnectionGate.h"
#include "PublishFolder.h"
#include "net/CatalogueSignature.h"

#include <QString>
#include <QStringList>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
} // namespace httplib

// Command line of orvi-update-server.
struct TUpdateServerOptions
{
    QString root;
    QString host = QStringLiteral("127.0.0.1");
    int port = 8443;
    QString certFile;
    QString keyFile;
    QString selfSignedFile;
    // Testing aids: body bytes a second per connection (0: no limit), and the body bytes of
    // each answer after which the connection is closed (0: never).
    qint64 rateLimit = 0;
    qint64 dropAfter = 0;
    // PEM ed25519 key that signs every catalogue answer, and how long a signature holds.
    QString signKeyFile;
    int signDays = 7;
    // Where patches between versions are kept; empty: <root>/.patches.
    QString patchCache;
};

// What keeps slow, idle or greedy clients from tying up the server (see README.md).
struct TUpdateServerLimits
{
    // From the accept (or from the previous answer on a kept-alive connection) until the
    // request line, headers and body have been read.
    std::chrono::milliseconds requestTime{10000};
    // How long a kept-alive connection may wait for its next request.
    int keepAliveSeconds = 5;
    // Requests one kept-alive connection may carry: clients that fetch many files keep their
    // connection (and its TLS handshake) for many of them.
    int requestsPerConnection = 1000;
    // Requests served at once; further ones wait for a free worker. Connections in their
    // handshake or between requests take none.
    int workers = 64;
    // Connections open at once, in all and from one address. Past either, the connection
    // idle the longest is closed to make room.
    int maxConnections = 512;
    int maxConnectionsPerAddress = 64;
    // A larger request body is refused before any of it is read.
    size_t maxBodyBytes = 1024 * 1024;
    // Header fields of one request; past them the request is answered 431 (as nginx and Go
    // servers take about a hundred).
    int maxHeaderFields = 100;
    // Log lines waiting for the log to take them; past that they are dropped and counted.
    size_t logQueueBytes = 1024 * 1024;
};

QString UpdateServerUsage();

// "keygen FILE": writes a new ed25519 private key as PEM with mode 0600 to FILE, which must
// not exist yet, and sets `publicKey` to the public key as base64 (for UPDATES_SIGNING_KEYS).
// Empty on success, else why it failed.
QString GenerateSigningKeyFile(const QString& file, QByteArray& publicKey);
// Reads a key file written by keygen; empty `error` on success.
CatalogueSignature::TKeyPair ReadSigningKeyFile(const QString& file, QString& error);
// Parses the arguments after the program name; empty with `error` set when they make no sense.
std::optional<TUpdateServerOptions> ParseUpdateServerArguments(const QStringList& args, QString& error);

// The update server over HTTPS:
//   GET  /bin/apps.php?...        the web catalogue of the publish folder
//   POST /bin/apps.php  ps2=...   the same; the ps2 field is decoded into the request log
//   GET  /bin/apps/<path>?...     a published file (the query is ignored); one byte range
//                                 ("Range: bytes=N-" or "N-M", guarded by If-Range) gets 206,
//                                 a range starting past the end 416
//   GET  /bin/patches/<remote_dir>/<version>/<from>/<name>.zst
//                                 a patch between versions, answered as a file
// Every request gets one line in the log. The log is written by a thread of its own: a log
// that does not take lines (a pipe nobody reads) never holds up a request; lines that find
// the queue full are dropped, and their count is logged once the log takes lines again.
class TUpdateServer
{
public:
    // With a certificate and key in memory; the server takes its own references.
    TUpdateServer(TPublishFolder& folder, X509* cert, EVP_PKEY* key, std::ostream* log,
                  const TUpdateServerLimits& limits = {});
    // With PEM files (the certificate file may hold the chain).
    TUpdateServer(TPublishFolder& folder, const QString& certFile, const QString& keyFile, std::ostream* log,
                  const TUpdateServerLimits& limits = {});
    ~TUpdateServer();
    TUpdateServer(const TUpdateServer&) = delete;
    TUpdateServer& operator=(const TUpdateServer&) = delete;

    // False when the certificate or key could not be used.
    bool IsValid() const;
    // Binds to `host` and `port` (0: any free port). The bound port, or -1.
    int Bind(const QString& host, int port);
    // Serves until Stop(); call after Bind.
    bool Run();
    void Stop();
    // True once Run listens: a Stop before that finds nothing to stop, and Run then never returns.
    bool IsRunning() const;

    // See TUpdateServerOptions.
    void SetRateLimit(qint64 bytesPerSecond) { m_rateLimit = bytesPerSecond; }
    void SetDropAfter(qint64 bytes) { m_dropAfter = bytes; }
    // Signs every catalogue answer with `key`; the statement holds for `validSeconds` from its
    // serial, the time of the answer. `clock` (seconds since the epoch) replaces the system
    // clock when set.
    void SetSigningKey(const CatalogueSignature::TKeyPair& key, qint64 validSeconds,
                       std::function<qint64()> clock = {});
    // Makes the patches the publish folder should offer and the cache lacks, now, and logs
    // what it did.
    TPatchReport MakePatches();
    // The same on a thread of its own, once more after the current run when one is running.
    // A catalogue request that finds patches missing asks for this.
    void MakePatchesInBackground();
    // Waits for the background run to end.
    void WaitForPatches();

    // Body bytes of published files and patches sent so far.
    qint64 FileBytesSent() const { return m_fileBytesSent; }
    // Connections open now.
    int OpenConnections() { return m_gate.OpenConnections(); }
    // Waits until the log has taken every line given to it so far.
    void FlushLog() { m_log.Flush(); }

private:
    void Install();
    void ApplyLimits();
    void Log(const std::string& line);
    void ReportWarnings(const QStringList& warnings);
    // Answers with `file` (empty: 404), one range of it when asked.
    void ServeFile(const QString& file, const httplib::Request& req, httplib::Response& res);

    TPublishFolder& m_folder;
    TUpdateServerLimits m_limits;
    // Outlives the server, which logs until it has stopped.
    TAccessLog m_log;
    // Outlives the server: its connections report to it until they are freed.
    TConnectionGate m_gate;
    std::unique_ptr<httplib::SSLServer> m_server;
    std::mutex m_warningsLock;
    QStringList m_lastWarnings;
    std::atomic<qint64> m_rateLimit{0};
    std::atomic<qint64> m_dropAfter{0};
    std::atomic<qint64> m_fileBytesSent{0};
    std::mutex m_signingLock;
    CatalogueSignature::TKeyPair m_signingKey;
    qint64 m_signingValidity = 0;
    std::function<qint64()> m_signingClock;
    std::mutex m_patchLock;
    std::thread m_patchThread;
    bool m_patchRunning = false;
    bool m_patchAgain = false;
    std::atomic<bool> m_stopping{false};
};
