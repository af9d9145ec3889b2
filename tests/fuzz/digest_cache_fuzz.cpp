// Feeds arbitrary bytes to the digest cache reader, both as they come and with a valid
// checksum appended, so that damage past the checksum reaches the parser too. Any input gives
// a cache or an empty one; a cache read back must survive writing and reading again.
#include "catalogue/DigestCache.h"

#include <QCryptographicHash>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void Check(const QByteArray& bytes)
{
    const QString dataDir = QStringLiteral("/data");
    const QString libsPath = QStringLiteral("/data/lib");
    const TDigestCache cache = TDigestCache::fromBytes(bytes, dataDir, libsPath);
    if (cache.size() == 0)
        return;
    const TDigestCache again = TDigestCache::fromBytes(cache.toBytes(), dataDir, libsPath);
    if (again.size() != cache.size() || again.checkStartNs() != cache.checkStartNs())
        abort();
    (void)cache.lookup(QStringLiteral("/data/lib/orvi.a/1.0.0.0/s"), TFileStamp{100, 7, 3, 0, 0});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    Check(body);
    Check(body + QCryptographicHash::hash(body, QCryptographicHash::Sha256));
    return 0;
}
