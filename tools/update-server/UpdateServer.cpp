/*
 * Serves a publish folder over HTTPS: a catalogue scanned anew for each request and signed if a
 * key is set, the published files, and the patches between versions. It also parses the command
 * line for this and reads and writes signing key files. Both constructors register the routes and
 * then the limits; after that Bind must come before Run, which serves until Stop. A request passes
 * the header and body checks, then its route, and the gate is told of each stage. Handlers share
 * the signing key, the last warnings and the patch thread's state, each under its own mutex.
 */
#include "UpdateServer.h"

#include "net/Ps2Encoding.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// An open published file and the buffer its response is read through.
struct OpenFile
{
    // Takes over the descriptor: the destructor closes it, so the caller must not.
    explicit OpenFile(int descriptor) : fd(descriptor), buffer(ChunkSize) {}
    ~OpenFile() { ::close(fd); }
    // A copy would close the same descriptor twice, the second time perhaps after its number had
    // gone to another file. Sharing goes through a shared_ptr instead.
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    static constexpr size_t ChunkSize = 256 * 1024;
    int fd;
    std::vector<char> buffer;
};

// "bytes=N-" or "bytes=N-M": the one range a resuming download asks for. Anything else (suffix
// ranges, several ranges) is answered with the whole file, which the standard allows.
bool ParseSingleRange(const std::string& header, qint64& first, qint64& last)
{
    // "bytes=500-" gives first 500 and last -1, which means up to the end of the file;
    // "bytes=0-99" gives 0 and 99. On false the two outputs may already have been changed, so the
    // caller must not use them then.
    const QString text = QString::fromStdString(header).trimmed();
    if (!text.startsWith(QLatin1String("bytes="), Qt::CaseInsensitive) || text.contains(QLatin1Char(',')))
        return false;
    const QString span = text.mid(6).trimmed();
    const qsizetype dash = span.indexOf(QLatin1Char('-'));
    // A dash at position 0 is a suffix range such as "bytes=-500", and -1 means that there is no
    // dash at all.
    if (dash <= 0)
        return false;
    bool ok = false;
    first = span.left(dash).toLongLong(&ok);
    if (!ok || first < 0)
        return false;
    const QString end = span.mid(dash + 1).trimmed();
    if (end.isEmpty()) {
        last = -1;
        return true;
    }
    // Both ends are inclusive, so "5-5" asks for one byte, while "5-2" is turned down here.
    last = end.toLongLong(&ok);
    return ok && last >= first;
}

// The catalogue's validator: its bytes' digest, so an unchanged catalogue keeps it however often
// it is built and signed anew.
std::string ContentTag(const QByteArray& body)
{
    // The quotes belong to the tag, as HTTP's ETag syntax demands, and NamesTag compares with them
    // included. Half of the 64 hex digits, 128 bits, is kept.
    return '"' + QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex().left(32).toStdString() +
           '"';
}

// "If-None-Match: "a", W/"b"" names `tag` (or is "*"): the client's copy is current.
bool NamesTag(const std::string& ifNoneMatch, const std::string& tag)
{
    for (QByteArray one : QByteArray::fromStdString(ifNoneMatch).split(',')) {
        one = one.trimmed();
        // A weak tag counts as a match here: If-None-Match only asks whether the client's copy is
        // still good enough to keep.
        if (one.startsWith("W/"))
            one = one.mid(2);
        if (one == "*" || one.toStdString() == tag)
            return true;
    }
    return false;
}

// Formats a time as HTTP wants it: 0 becomes "Thu, 01 Jan 1970 00:00:00 GMT". ServeFile sends this
// as Last-Modified and compares If-Range with the very same text, so a change of format makes the
// dates that clients kept stop matching.
std::string HttpDate(time_t when)
{
    return QDateTime::fromSecsSinceEpoch(when, Qt::UTC)
        .toString(QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
        .toStdString();
}

// The status that refuses a request's body before any of it is read, or 0. The size must be
// known up front: a chunked body, or one without a length where a body is expected, would
// have to be read to be measured. A compressed body could grow without bound when unpacked.
int RefusedBodyStatus(const httplib::Request& req, size_t maxBody)
{
    const bool expectsBody = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
                             req.method == "DELETE" || req.method == "PRI";
    // Checked ahead of the length, so a request that carries both fields is refused for the
    // encoding and its Content-Length is not relied on.
    if (req.has_header("Transfer-Encoding"))
        return 411;
    if (req.has_header("Content-Encoding") && req.get_header_value("Content-Encoding") != "identity")
        return 415;
    // A GET without a length simply has no body and passes; a POST has to state its length, even
    // if it is 0.
    if (!req.has_header("Content-Length"))
        return expectsBody ? 411 : 0;
    const std::string length = req.get_header_value("Content-Length");
    // Digits only, and at most 19 of them: the largest such number, 9999999999999999999, is still
    // below 2^64, so stoull below cannot throw. A sign, a blank or a list such as "5, 5" gives
    // 400.
    if (length.empty() || length.size() > 19 || length.find_first_not_of("0123456789") != std::string::npos)
        return 400;
    return std::stoull(length) > maxBody ? 413 : 0;
}

// Answers `status` and ends the connection after the answer, so that the unread body is
// neither read nor taken for the next request: a content provider that fails after writing
// everything makes the server close.
void RefuseAndClose(httplib::Response& res, int status)
{
    res.status = status;
    const std::string text = status == 411   ? "Length Required\n"
                             : status == 413 ? "Payload Too Large\n"
                             : status == 415 ? "Unsupported Media Type\n"
                             : status == 431 ? "Request Header Fields Too Large\n"
                                             : "Bad Request\n";
    // The text is captured by value because the library calls the provider after this function has
    // returned.
    res.set_content_provider(text.size(), "text/plain",
                             [text](size_t offset, size_t length, httplib::DataSink& sink) {
                                 sink.write(text.data() + offset, length);
                                 // False although everything has been written: this is what makes
                                 // the library close the connection. Returning true would keep it
                                 // open with the unread body still in it.
                                 return false;
                             });
}

// The header fields the client sent: the library adds the addresses of both ends as fields of
// its own.
int HeaderFields(const httplib::Request& req)
{
    qsizetype fields = qsizetype(req.headers.size());
    // A client that sends a field under one of these names still has one taken off per name, not
    // one per occurrence, so repeating such a name does not hide fields from the count.
    for (const char* own : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"})
        fields -= req.has_header(own) ? 1 : 0;
    return int(std::min<qsizetype>(fields, std::numeric_limits<int>::max()));
}

bool ParseListen(const QString& text, QString& host, int& port)
{
    QString portText = text;
    host = QStringLiteral("127.0.0.1");
    // The last colon, because an IPv6 address has colons of its own; the brackets around such an
    // address are taken off below.
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) {
        host = text.left(colon);
        portText = text.mid(colon + 1);
        if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
            host = host.mid(1, host.size() - 2);
        if (host.isEmpty())
            return false;
    }
    bool ok = false;
    port = portText.toInt(&ok);
    return ok && port >= 0 && port <= 65535;
}

} // namespace

// ParseUpdateServerArguments understands only the first of the three forms; the arguments of
// "export" go to ParseExportArguments. Defaults and limits are repeated here as plain text, so a
// change to them in the code has to be made here too.
QString UpdateServerUsage()
{
    return QStringLiteral(
        "usage: orvi-update-server --root DIR [--listen [HOST:]PORT] (--cert FILE --key FILE | --self-signed "
        "FILE)\n"
        "  --root DIR          the publish folder (see README.md)\n"
        "  --listen HOST:PORT  where to listen; default 127.0.0.1:8443, port 0 picks a free one\n"
        "  --cert, --key       PEM certificate (chain) and private key of the server\n"
        "  --self-signed FILE  make a certificate for 127.0.0.1 and localhost now and write its CA\n"
        "                      certificate to FILE (for the launcher's UPDATES_SERVER_CA_FILE)\n"
        "  --rate-limit BYTES_PER_SECOND  send file bodies no faster than this, per connection\n"
        "  --drop-after BYTES  close the connection after this many body bytes of each file answer\n"
        "  --sign-key FILE     sign every catalogue answer with this ed25519 key (from keygen)\n"
        "  --sign-days DAYS    how long a signed catalogue answer holds; default 7\n"
        "  --patch-cache DIR   where patches between versions are kept; default ROOT/.patches\n"
        "usage: orvi-update-server export --root DIR --out DIR [--sign-key FILE] [--sign-days DAYS]\n"
        "                      [--patch-cache DIR]\n"
        "  writes the publish folder as static files for any web server, CDN or folder: the\n"
        "  catalogue apps.php, its signature file apps.php.sig (with --sign-key), apps/... and\n"
        "  patches/...;\n"
        "  run again to update the tree in place\n"
        "usage: orvi-update-server keygen FILE\n"
        "  writes a new signing key to FILE (mode 0600) and prints its public key, the value\n"
        "  for the launcher's UPDATES_SIGNING_KEYS, and on standard error the key's id\n");
}

// Returns an empty string on success and otherwise the reason for the failure. `publicKey`, in
// base64, is set only once the private key is completely written and synced to disk, so a caller
// never gets the public half of a key that was not saved.
QString GenerateSigningKeyFile(const QString& file, QByteArray& publicKey)
{
    const CatalogueSignature::TKeyPair key = CatalogueSignature::GenerateKey();
    const QByteArray pem = CatalogueSignature::PrivateKeyPem(key.privateKey);
    if (pem.isEmpty())
        return QStringLiteral("cannot make a key");
    // Never over an existing key: whatever it signed would no longer verify.
    const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return QStringLiteral("cannot create %1: %2").arg(file, QString::fromLocal8Bit(strerror(errno)));
    // A short write counts as a failure as well: part of a PEM file is of no use as a key.
    const bool written = ::write(fd, pem.constData(), size_t(pem.size())) == pem.size() && ::fsync(fd) == 0;
    // Saved now, because close and unlink below may overwrite errno before the message is made.
    const int error = errno;
    ::close(fd);
    if (!written) {
        ::unlink(QFile::encodeName(file).constData());
        // The incomplete file is already gone at this point; were it left behind, O_EXCL would
        // make the next attempt fail.
        return QStringLiteral("cannot write %1: %2").arg(file, QString::fromLocal8Bit(strerror(error)));
    }
    publicKey = key.publicKey.toBase64();
    return {};
}

// On failure `error` is set and the key returned has an empty private part; on success `error` is
// cleared. Callers should test `error` or the private part, not whether the file exists.
CatalogueSignature::TKeyPair ReadSigningKeyFile(const QString& file, QString& error)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(file, in.errorString());
        return {};
    }
    // As ssh refuses an identity file: whoever else may read the key can sign as the publisher,
    // whoever may write it can swap it for their own.
    struct stat info = {};
    // Asked of the open descriptor, not of the path, so the permissions checked are those of the
    // very file read below, even if the path is replaced in between.
    if (::fstat(in.handle(), &info) != 0) {
        error = QStringLiteral("cannot read %1: %2").arg(file, QString::fromLocal8Bit(strerror(errno)));
        return {};
    }
    // Tests the bits of group and others: 0600 & 077 is 0 and passes, 0644 & 077 is 044 and is
    // refused with "0644" in the message.
    if ((info.st_mode & 077) != 0) {
        error = QStringLiteral("permissions %1 for %2 are too open: the signing key must be readable and "
                               "writable by its owner only (chmod 600)")
                    .arg(QString::number(info.st_mode & 07777, 8).rightJustified(4, QLatin1Char('0')), file);
        return {};
    }
    // The read is capped at 64 KiB, so naming a huge file by mistake does not load it into memory.
    const CatalogueSignature::TKeyPair key = CatalogueSignature::KeyFromPem(in.read(64 * 1024));
    error = key.privateKey.isEmpty() ? QStringLiteral("not an ed25519 private key: ") + file : QString();
    return key;
}

// Gives either complete options or nothing with `error` set. Only the form of the arguments is
// checked: files and folders are not opened here. An option given twice keeps its last value.
std::optional<TUpdateServerOptions> ParseUpdateServerArguments(const QStringList& args, QString& error)
{
    TUpdateServerOptions options;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        // Takes the argument after the current one and moves `i` on to it, so that the loop does
        // not read the value as an option. An empty value is refused like a missing one, since the
        // checks after the loop take an empty string to mean "not given".
        const auto value = [&](QString& target) {
            if (i + 1 >= args.size() || args[i + 1].isEmpty()) {
                error = arg + QStringLiteral(" needs a value");
                return false;
            }
            target = args[++i];
            return true;
        };
        if (arg == QLatin1String("--root")) {
            if (!value(options.root))
                return std::nullopt;
        } else if (arg == QLatin1String("--listen")) {
            QString listen;
            if (!value(listen))
                return std::nullopt;
            if (!ParseListen(listen, options.host, options.port)) {
                error = QStringLiteral("--listen: not HOST:PORT with a port from 0 to 65535: ") + listen;
                return std::nullopt;
            }
        } else if (arg == QLatin1String("--cert")) {
            if (!value(options.certFile))
                return std::nullopt;
        } else if (arg == QLatin1String("--key")) {
            if (!value(options.keyFile))
                return std::nullopt;
        } else if (arg == QLatin1String("--self-signed")) {
            if (!value(options.selfSignedFile))
                return std::nullopt;
        } else if (arg == QLatin1String("--sign-key")) {
            if (!value(options.signKeyFile))
                return std::nullopt;
        } else if (arg == QLatin1String("--patch-cache")) {
            if (!value(options.patchCache))
                return std::nullopt;
        } else if (arg == QLatin1String("--sign-days")) {
            QString text;
            if (!value(text))
                return std::nullopt;
            bool ok = false;
            options.signDays = text.toInt(&ok);
            if (!ok || options.signDays <= 0 || options.signDays > 3660) {
                error = QStringLiteral("--sign-days: not a number of days from 1 to 3660: ") + text;
                return std::nullopt;
            }
        } else if (arg == QLatin1String("--rate-limit") || arg == QLatin1String("--drop-after")) {
            QString text;
            if (!value(text))
                return std::nullopt;
            bool ok = false;
            const qint64 number = text.toLongLong(&ok);
            if (!ok || number <= 0) {
                error = arg + QStringLiteral(": not a positive number of bytes: ") + text;
                return std::nullopt;
            }
            (arg == QLatin1String("--rate-limit") ? options.rateLimit : options.dropAfter) = number;
        } else {
            error = QStringLiteral("unknown argument: ") + arg;
            return std::nullopt;
        }
    }
    if (options.root.isEmpty()) {
        error = QStringLiteral("--root is required");
        return std::nullopt;
    }
    const bool files = !options.certFile.isEmpty() || !options.keyFile.isEmpty();
    if (files && (options.certFile.isEmpty() || options.keyFile.isEmpty())) {
        error = QStringLiteral("--cert and --key go together");
        return std::nullopt;
    }
    // Equal means both or neither. With --cert, --key and --self-signed it is true == true, with
    // none of them false == false; exactly one source of a certificate gets through.
    if (files == !options.selfSignedFile.isEmpty()) {
        error = QStringLiteral("give either --cert and --key or --self-signed");
        return std::nullopt;
    }
    return options;
}

// For a certificate and key that are already in memory. Apart from the source of the certificate
// it does the same as the other constructor, so a change to one belongs in both.
TUpdateServer::TUpdateServer(TPublishFolder& folder, X509* cert, EVP_PKEY* key, std::ostream* log,
                             const TUpdateServerLimits& limits)
    : m_folder(folder), m_limits(limits), m_log(log, limits.logQueueBytes),
      m_gate({limits.requestTime, std::chrono::seconds(limits.keepAliveSeconds), limits.workers,
              limits.maxConnections, limits.maxConnectionsPerAddress}),
      m_server(std::make_unique<httplib::SSLServer>(cert, key))
{
    Install();
    ApplyLimits();
}

// For PEM files. A file that cannot be loaded does not show here: the server is then not valid,
// which the caller learns from IsValid.
TUpdateServer::TUpdateServer(TPublishFolder& folder, const QString& certFile, const QString& keyFile,
                             std::ostream* log, const TUpdateServerLimits& limits)
    : m_folder(folder), m_limits(limits), m_log(log, limits.logQueueBytes),
      m_gate({limits.requestTime, std::chrono::seconds(limits.keepAliveSeconds), limits.workers,
              limits.maxConnections, limits.maxConnectionsPerAddress}),
      m_server(std::make_unique<httplib::SSLServer>(QFile::encodeName(certFile).constData(),
                                                    QFile::encodeName(keyFile).constData()))
{
    Install();
    ApplyLimits();
}

// The patch thread uses this object, so it must have ended before any member goes. m_stopping is
// set before the wait: it keeps a new thread from being started, ends the loop of a running one,
// and is handed to the folder's MakePatches as well.
TUpdateServer::~TUpdateServer()
{
    Stop();
    m_stopping = true;
    WaitForPatches();
}

bool TUpdateServer::IsValid() const
{
    return m_server->is_valid();
}

// Returns the port actually bound, or -1 on failure. With port 0 the system picks one, and the
// return value is how the caller learns which.
int TUpdateServer::Bind(const QString& host, int port)
{
    const std::string h = host.toStdString();
    if (port == 0)
        return m_server->bind_to_any_port(h);
    return m_server->bind_to_port(h, port) ? port : -1;
}

// Blocks the calling thread until Stop is called from another one, or until listening fails.
bool TUpdateServer::Run()
{
    return m_server->listen_after_bind();
}

void TUpdateServer::Stop()
{
    m_server->stop();
}

bool TUpdateServer::IsRunning() const
{
    return m_server->is_running();
}

// May be called while requests are served: the lock lets a catalogue answer see either the old
// key, validity and clock or the new ones, never a mixture. An empty private key turns signing
// off, and an empty clock means the system time. The clock is called with this lock held, so it
// must not call SetSigningKey itself.
void TUpdateServer::SetSigningKey(const CatalogueSignature::TKeyPair& key, qint64 validSeconds,
                                  std::function<qint64()> clock)
{
    std::lock_guard<std::mutex> locker(m_signingLock);
    m_signingKey = key;
    m_signingValidity = validSeconds;
    m_signingClock = std::move(clock);
}

// Works in the calling thread and returns when the patches are done. It scans the folder itself
// instead of taking a catalogue request's scan, so a repeated round sees what was published in the
// meantime.
TPatchReport TUpdateServer::MakePatches()
{
    TPublishedCatalogue scan = m_folder.Scan();
    const TPatchReport report = m_folder.MakePatches(scan, &m_stopping);
    for (const QString& problem : report.problems)
        Log("warning: " + problem.toStdString());
    Log(report.Line().toStdString());
    return report;
}

// Keeps at most one patch thread. Requests that come during a run are merged: three of them set
// the same flag and lead to one more round, not three. That round is needed because the running
// one may have scanned the folder before the latest change.
void TUpdateServer::MakePatchesInBackground()
{
    std::lock_guard<std::mutex> locker(m_patchLock);
    if (m_stopping)
        return;
    if (m_patchRunning) {
        m_patchAgain = true;
        return;
    }
    // This join is short even though the lock is held: the old thread cleared m_patchRunning under
    // the same lock and has nothing left to do but return. It is needed because assigning to a
    // joinable std::thread ends the program.
    if (m_patchThread.joinable())
        m_patchThread.join(); // ended: it cleared m_patchRunning
    m_patchRunning = true;
    m_patchThread = std::thread([this] {
        for (;;) {
            MakePatches();
            // The flag is tested and m_patchRunning cleared under one lock. Otherwise a request
            // arriving between the two steps could set m_patchAgain on a thread that had already
            // decided to end, and its round would be lost.
            std::lock_guard<std::mutex> again(m_patchLock);
            if (!m_patchAgain || m_stopping) {
                m_patchRunning = false;
                return;
            }
            m_patchAgain = false;
        }
    });
}

// The thread is moved out under the lock but joined without it: it takes m_patchLock after every
// round, so joining with the lock held would wait forever.
void TUpdateServer::WaitForPatches()
{
    std::thread running;
    {
        std::lock_guard<std::mutex> locker(m_patchLock);
        running = std::move(m_patchThread);
    }
    if (running.joinable())
        running.join();
}

void TUpdateServer::Log(const std::string& line)
{
    m_log.Write(line);
}

// Logs a list of warnings only when it differs from the last one. An empty list is remembered too,
// so a problem that goes away and comes back is logged again. Writing happens outside the lock, so
// requests don't wait for each other's log lines.
void TUpdateServer::ReportWarnings(const QStringList& warnings)
{
    {
        std::lock_guard<std::mutex> locker(m_warningsLock);
        // The same problems on every request would drown the log.
        if (warnings == m_lastWarnings)
            return;
        m_lastWarnings = warnings;
    }
    for (const QString& w : warnings)
        Log("warning: " + w.toStdString());
}

void TUpdateServer::Install()
{
    const auto catalogue = [this](const httplib::Request& req, httplib::Response& res) {
        // The body has been read; scanning a big folder may take its time.
        m_gate.RequestRead(req.ssl);
        const TPublishedCatalogue scan = m_folder.Scan();
        ReportWarnings(scan.warnings);
        // Made apart from the answer: a patch of a large file takes its time.
        if (scan.patchesPending > 0)
            MakePatchesInBackground();
        // Kept by the client, and asked for again only if it changed.
        res.set_header("Cache-Control", "no-cache");
        const QByteArray body = TPublishFolder::CatalogueXml(scan).toUtf8();
        // The tag covers the body alone, without the signature headers, so it stays the same when
        // only the time of signing changes.
        const std::string tag = ContentTag(body);
        res.set_header("ETag", tag);
        std::unique_lock signing(m_signingLock);
        if (!m_signingKey.privateKey.isEmpty()) {
            const qint64 now = m_signingClock ? m_signingClock() : QDateTime::currentSecsSinceEpoch();
            const auto headers =
                CatalogueSignature::SignCatalogue(m_signingKey, body, now, now + m_signingValidity);
            // From here on only local values are used, so other catalogue requests can go ahead
            // while this one logs or fills in its headers.
            signing.unlock();
            // A client that expects a signature gets a 500 instead of a catalogue without one.
            if (headers.isEmpty()) {
                Log("error: cannot sign the catalogue");
                res.status = 500;
                return;
            }
            for (const auto& [name, value] : headers)
                res.set_header(name.toStdString(), value.toStdString());
        }
        // The POST reads the catalogue as the GET does. "Not modified" carries a fresh signature
        // of the copy the client keeps.
        if (req.has_header("If-None-Match") && NamesTag(req.get_header_value("If-None-Match"), tag)) {
            res.status = 304;
            return;
        }
        res.set_content(body.toStdString(), "text/xml; charset=utf-8");
    };
    m_server->Get(R"(/bin/apps\.php)", catalogue);
    m_server->Post(R"(/bin/apps\.php)", catalogue);

    m_server->Get(R"(/bin/apps/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        const QString path = QString::fromStdString(req.matches[1].str());
        // A refused path gets 403 without the folder being asked for it; a permitted path that
        // leads to no file gets 404 from ServeFile.
        if (TPublishFolder::IsRefusedRequestPath(path)) {
            res.status = 403;
            res.set_content("Forbidden\n", "text/plain");
            return;
        }
        ServeFile(m_folder.ResolveFile(path), req, res);
    });
    m_server->Get(R"(/bin/patches/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        const QString path = QString::fromStdString(req.matches[1].str());
        if (TPublishFolder::IsRefusedPatchPath(path)) {
            res.status = 403;
            res.set_content("Forbidden\n", "text/plain");
            return;
        }
        ServeFile(m_folder.ResolvePatch(path), req, res);
    });

    m_server->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        m_gate.ResponseSent(req.ssl);
        std::string line = QDateTime::currentDateTime().toString(Qt::ISODate).toStdString() + ' ' +
                           req.remote_addr + ' ' + req.method + ' ' + req.target + ' ' +
                           std::to_string(res.status);
        const std::string length = res.get_header_value("Content-Length");
        line += ' ' + (length.empty() ? std::string("-") : length);
        if (req.has_param(Ps2::FieldName)) {
            // Decoded before the control characters are replaced, because the encoding could hide
            // a line break from a check on the raw value.
            QString fields = Ps2::DecodeValue(QString::fromStdString(req.get_param_value(Ps2::FieldName)));
            // One request, one line: a line break sent by a client must not forge another.
            for (QChar& c : fields) {
                if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                    c = QLatin1Char('?');
            }
            line += " ps2: " + fields.toStdString();
        }
        Log(line);
    });
}

void TUpdateServer::ServeFile(const QString& file, const httplib::Request& req, httplib::Response& res)
{
    // An empty name is how a path that resolved to nothing arrives, and it gets the same 404 as a
    // file that cannot be opened.
    const int fd = file.isEmpty() ? -1 : ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
    struct stat st = {};
    // Checked on the descriptor that is then read, so the size, the validators and the content
    // belong to one file even if the path is replaced meanwhile. A directory can be opened
    // read-only as well, hence the test for a regular file.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        res.status = 404;
        res.set_content("Not Found\n", "text/plain");
        return;
    }
    // Shared, because the content provider below is a copyable function that outlives this call;
    // the file is closed when the last copy of it is gone.
    auto open = std::make_shared<OpenFile>(fd);
    const qint64 size = qint64(st.st_size);
    // Validators from what the file is: a replaced file gets a new one.
    const std::string etag = "\"" + std::to_string(qulonglong(st.st_ino)) + '-' + std::to_string(size) + '-' +
                             std::to_string(qlonglong(st.st_mtim.tv_sec)) + '.' +
                             std::to_string(qlonglong(st.st_mtim.tv_nsec)) + "\"";
    const std::string lastModified = HttpDate(st.st_mtim.tv_sec);
    res.set_header("ETag", etag);
    res.set_header("Last-Modified", lastModified);
    res.set_header("Accept-Ranges", "bytes");

    // The range is served here; the library must not apply it a second time (its own
    // arithmetic breaks on ranges past the end).
    const_cast<httplib::Request&>(req).ranges.clear();
    qint64 first = 0;
    qint64 last = size - 1;
    qint64 rangeFirst = 0, rangeLast = -1;
    const std::string ifRange = req.get_header_value("If-Range");
    // If-Range holds the validator of the part the client already has. If it no longer matches,
    // the range is ignored and the whole file sent, so that a download is not pieced together from
    // two versions.
    const bool rangeStillValid = ifRange.empty() || ifRange == etag || ifRange == lastModified;
    if (req.has_header("Range") && rangeStillValid &&
        ParseSingleRange(req.get_header_value("Range"), rangeFirst, rangeLast)) {
        if (rangeFirst >= size) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            return;
        }
        first = rangeFirst;
        // An end past the file is cut to it. For a file of 1000 bytes, "bytes=200-5000" gives 200
        // to 999, a Content-Length of 800 and "bytes 200-999/1000".
        if (rangeLast >= 0 && rangeLast < last)
            last = rangeLast;
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(first) + '-' + std::to_string(last) + '/' +
                                            std::to_string(size));
    }

    // Both settings are read once, so a change applies to later answers and not to one being sent.
    const qint64 rate = m_rateLimit;
    const qint64 dropAfter = m_dropAfter;
    // A tenth of a second's worth at a time keeps the flow even: 1000000 bytes a second gives
    // chunks of 100000. The lower bound of 1 matters for rates under 10, where the division gives
    // 0 and nothing would ever be sent.
    const size_t chunk =
        rate > 0 ? size_t(std::clamp<qint64>(rate / 10, 1, OpenFile::ChunkSize)) : OpenFile::ChunkSize;
    const auto started = std::chrono::steady_clock::now();
    res.set_content_provider(
        size_t(last - first + 1), "application/octet-stream",
        [this, open, first, chunk, rate, dropAfter, started](size_t offset, size_t length,
                                                             httplib::DataSink& sink) {
            // `offset` counts from the start of this answer, not of the file, so `first` is added
            // when reading. Sending less than `length` is fine: the library calls again for the
            // rest.
            size_t want = std::min(length, chunk);
            if (dropAfter > 0) {
                if (qint64(offset) >= dropAfter)
                    return false; // drop the connection, as a broken network would
                // Cuts the last piece to hit the limit exactly: with a limit of 300000 and chunks
                // of 262144, the second piece is 37856 bytes and the third call drops the
                // connection.
                want = size_t(std::min<qint64>(qint64(want), dropAfter - qint64(offset)));
            }
            if (rate > 0) {
                // Measured from the start of the answer, so a late chunk does not push back all
                // the later ones. At 1000000 bytes a second, the chunk at offset 500000 is due
                // after half a second.
                const auto due = started + std::chrono::microseconds(qint64(offset) * 1000000 / rate);
                std::this_thread::sleep_until(due);
            }
            // Reads at a given position, so no file position has to be kept in step with the
            // library's offset.
            const ssize_t got = ::pread(open->fd, open->buffer.data(), want, off_t(first + qint64(offset)));
            // A file cut short while being sent ends the connection.
            if (got <= 0 || !sink.write(open->buffer.data(), size_t(got)))
                return false;
            m_fileBytesSent += got;
            return true;
        });
}

void TUpdateServer::ApplyLimits()
{
    // Without a usable certificate there is no TLS context to attach the gate to; IsValid tells
    // the caller.
    if (!m_server->is_valid())
        return;
    m_server->new_task_queue = [this] { return m_gate.NewTaskQueue(); };
    m_server->set_keep_alive_timeout(m_limits.keepAliveSeconds);
    m_server->set_keep_alive_max_count(size_t(std::max(1, m_limits.requestsPerConnection)));
    // An answer goes out at once: with Nagle's algorithm the last small piece of every answer
    // waits for the client's delayed acknowledgement, some 40 ms a request on a kept-open
    // connection.
    m_server->set_tcp_nodelay(true);
    m_server->set_payload_max_length(m_limits.maxBodyBytes);
    m_gate.Attach(m_server->ssl_context());

    // Checked before the body is read, and before "100 Continue" invites it.
    const size_t maxBody = m_limits.maxBodyBytes;
    // Used by both handlers below, as a client that sends "Expect: 100-continue" must be refused
    // before it is invited to send its body, and other clients are first met in the pre-routing
    // handler.
    const auto refusal = [maxBody](const httplib::Request& req, httplib::Response& res) {
        const int status = RefusedBodyStatus(req, maxBody);
        if (status != 0)
            RefuseAndClose(res, status);
        return status;
    };
    m_server->set_expect_100_continue_handler([refusal](const httplib::Request& req, httplib::Response& res) {
        const int status = refusal(req, res);
        return status != 0 ? status : 100;
    });
    const int maxFields = m_limits.maxHeaderFields;
    m_server->set_pre_routing_handler(
        [this, refusal, maxFields](const httplib::Request& req, httplib::Response& res) {
            if (HeaderFields(req) > maxFields) {
                RefuseAndClose(res, 431);
                return httplib::Server::HandlerResponse::Handled;
            }
            if (refusal(req, res) != 0)
                return httplib::Server::HandlerResponse::Handled;
            // The refusal check has passed, so the field is either absent, which reads as 0, or a
            // number within the limit.
            const bool bodyFollows = req.get_header_value<uint64_t>("Content-Length") != 0;
            m_gate.RequestStarted(req.ssl, bodyFollows);
            // With no body to wait for, the request is complete as soon as its headers are.
            // RequestRead is called again by the catalogue route and after routing, so it has to
            // put up with repeated calls for one request.
            if (!bodyFollows)
                m_gate.RequestRead(req.ssl);
            return httplib::Server::HandlerResponse::Unhandled;
        });
    // Whatever the route, the answer starts now and is not timed.
    m_server->set_post_routing_handler(
        [this](const httplib::Request& req, httplib::Response&) { m_gate.RequestRead(req.ssl); });
}
