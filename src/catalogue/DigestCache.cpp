/*
 * Remembers file digests together with the stamp each file had, and stores them in a checksummed
 * binary file. load() passes the bytes to fromBytes(), which yields either the complete cache or
 * an empty one; save() writes what toBytes() lays out. lookup() hands out a digest only for an
 * identical stamp whose times are settled relative to the start of the check. recordLinked()
 * carries entries over a change of hard links, which moves the change time but not the content.
 */
#include "catalogue/DigestCache.h"

#include "platform/AtomicFile.h"

#include <QCryptographicHash>
#include <QFile>
#include <QtEndian>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <ctime>
#include <iterator>
#include <sys/stat.h>

namespace {

// Layout, little-endian: magic, format version, check start, data directory, library folder,
// entry count, entries (path, size, inode, device, mtime, ctime, raw digest, and from version 2
// a byte of flags), then the SHA-256 of everything before it. A flipped bit must not pass for a
// digest: it could condemn a file. Version 1 is still read, so an update costs no full read.
constexpr char Magic[8] = {'O', 'R', 'V', 'I', 'D', 'G', 'S', 'T'};
constexpr quint32 FormatVersion = 2;
constexpr quint8 LinkedFlag = 1;
constexpr qsizetype DigestBytes = 16;
constexpr qsizetype ChecksumBytes = 32;
// An entry with an empty path: 4 bytes of length, five 8-byte numbers and the digest, 60 in all.
// The flags byte is left out because version 1 has none.
constexpr qsizetype MinEntryBytes = 4 + 5 * 8 + DigestBytes;

// Callers name the type explicitly, since it fixes the width in the file; a change of type here
// changes the format.
template <typename T> void Put(QByteArray& out, T value)
{
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    out.append(bytes, sizeof(T));
}

void PutText(QByteArray& out, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    // The length counts UTF-8 bytes, not characters: one Cyrillic letter is written as length 2
    // and two bytes.
    Put<quint32>(out, static_cast<quint32>(utf8.size()));
    out.append(utf8);
}

// Reads numbers and texts in sequence from a view, so the bytes must outlive the reader. The first
// read past the end sets a lasting failure; later reads give zeros or empty values, which lets
// callers read several fields and test ok() once.
class Reader
{
public:
    explicit Reader(QByteArrayView bytes) : m_rest(bytes) {}

    template <typename T> T number()
    {
        const QByteArrayView b = bytes(sizeof(T));
        return m_ok ? qFromLittleEndian<T>(b.data()) : T{};
    }

    QByteArrayView bytes(qsizetype n)
    {
        if (!m_ok || n < 0 || n > m_rest.size()) {
            m_ok = false;
            return {};
        }
        const QByteArrayView taken = m_rest.first(n);
        m_rest = m_rest.sliced(n);
        return taken;
    }

    QString text() { return QString::fromUtf8(bytes(number<quint32>())); }
    qsizetype left() const { return m_rest.size(); }
    bool ok() const { return m_ok; }

private:
    QByteArrayView m_rest;
    bool m_ok = true;
};

qint64 Nanoseconds(const timespec& t)
{
    // The seconds are widened to 64 bits before the multiplication, so it does not depend on the
    // width of time_t.
    return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

} // namespace

std::optional<TFileStamp> FileStampOf(const QString& path)
{
    struct stat st = {};
    // stat() reads only the metadata. A folder, a device or a failed call gives no stamp, just as
    // an empty path does.
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return TFileStamp{qint64(st.st_size), quint64(st.st_ino), quint64(st.st_dev), Nanoseconds(st.st_mtim),
                      Nanoseconds(st.st_ctim)};
}

std::optional<TFileStamp> FolderStampOf(const QString& path)
{
    struct stat st = {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return TFileStamp{qint64(st.st_size), quint64(st.st_ino), quint64(st.st_dev), Nanoseconds(st.st_mtim),
                      Nanoseconds(st.st_ctim)};
}

qint64 WallClockNs()
{
    timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return Nanoseconds(now);
}

namespace {

// The cache is checked at every start: OpenSSL's SHA-256 uses the processor's instructions for it.
QByteArray Sha256(QByteArrayView data)
{
    // Initialised once, without loading an OpenSSL configuration file. If that or the digest call
    // fails, Qt computes the same SHA-256, so files written either way stay readable.
    static const bool initialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!initialised || EVP_Digest(data.data(), static_cast<size_t>(data.size()), digest, &length,
                                   EVP_sha256(), nullptr) != 1)
        return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
    return QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length));
}

} // namespace

TDigestCache::TDigestCache(QString dataDir, QString libsPath, qint64 checkStartNs)
    : m_dataDir(std::move(dataDir)), m_libsPath(std::move(libsPath)), m_checkStartNs(checkStartNs)
{}

TDigestCache TDigestCache::fromBytes(QByteArrayView bytes, const QString& dataDir, const QString& libsPath)
{
    // At least 8 + 32 = 40 bytes are needed, or the cuts below would reach outside the data.
    if (bytes.size() < qsizetype(sizeof(Magic)) + ChecksumBytes)
        return {};
    const QByteArrayView body = bytes.chopped(ChecksumBytes);
    if (Sha256(body) != bytes.last(ChecksumBytes))
        return {};
    Reader in(body);
    if (in.bytes(sizeof(Magic)) != QByteArrayView(Magic, sizeof(Magic)))
        return {};
    const quint32 version = in.number<quint32>();
    if (version != 1 && version != FormatVersion)
        return {};
    const qint64 checkStart = in.number<qint64>();
    const QString ownDataDir = in.text();
    const QString ownLibsPath = in.text();
    const quint32 count = in.number<quint32>();
    // A start before the epoch is no real one and would only overflow the time arithmetic.
    if (!in.ok() || checkStart <= 0 || ownDataDir != dataDir || ownLibsPath != libsPath ||
        qint64(count) > in.left() / MinEntryBytes)
        return {};

    TDigestCache cache(dataDir, libsPath, checkStart);
    cache.m_entries.reserve(count);
    for (quint32 i = 0; i < count && in.ok(); ++i) {
        const QString path = in.text();
        Entry e;
        e.stamp.size = in.number<qint64>();
        e.stamp.inode = in.number<quint64>();
        e.stamp.device = in.number<quint64>();
        e.stamp.mtimeNs = in.number<qint64>();
        e.stamp.ctimeNs = in.number<qint64>();
        e.digest = in.bytes(DigestBytes).toByteArray();
        // Version 1 has no flags byte; its entries keep linked == false and so face the stricter
        // rule in lookup().
        if (version >= 2) {
            const quint8 flags = in.number<quint8>();
            // An unknown flag could mean a rule this reader does not keep.
            if ((flags & ~LinkedFlag) != 0)
                return {};
            e.linked = (flags & LinkedFlag) != 0;
        }
        cache.m_entries.insert(path, e);
    }
    // Leftover bytes mean the count and the entries disagree, so the whole cache is dropped, as
    // after a short read.
    if (!in.ok() || in.left() != 0)
        return {};
    return cache;
}

QByteArray TDigestCache::toBytes() const
{
    // The order and widths must mirror fromBytes(). A change here needs a new FormatVersion and a
    // reader for it.
    QByteArray out(Magic, sizeof(Magic));
    Put<quint32>(out, FormatVersion);
    Put<qint64>(out, m_checkStartNs);
    PutText(out, m_dataDir);
    PutText(out, m_libsPath);
    Put<quint32>(out, static_cast<quint32>(m_entries.size()));
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
        PutText(out, it.key());
        const TFileStamp& s = it->stamp;
        Put<qint64>(out, s.size);
        Put<quint64>(out, s.inode);
        Put<quint64>(out, s.device);
        Put<qint64>(out, s.mtimeNs);
        Put<qint64>(out, s.ctimeNs);
        // Written without a length: insert() and fromBytes() admit only digests of exactly
        // DigestBytes.
        out.append(it->digest);
        Put<quint8>(out, it->linked ? LinkedFlag : 0);
    }
    // The checksum is computed before append() alters the array, so it covers everything except
    // itself.
    out.append(Sha256(out));
    return out;
}

TDigestCache TDigestCache::load(const QString& file, const QString& dataDir, const QString& libsPath)
{
    const TSystemResult<QByteArray> bytes = ReadRegularFile(file, MaxFileBytes);
    if (!bytes)
        return {};
    return fromBytes(*bytes, dataDir, libsPath);
}

bool TDigestCache::save(const QString& file) const
{
    return WriteFileAtomically(file, toBytes()).ok();
}

QString TDigestCache::lookup(const QString& path, const TFileStamp& stamp) const
{
    const auto it = m_entries.constFind(path);
    if (it == m_entries.cend() || !(it->stamp == stamp))
        return QString();
    // With a check started at second 100 the limit is 98: a modification time of 97.9 s is
    // accepted, one of 98 s is not. A linked entry may have a change time of 150 s and still be
    // accepted.
    const qint64 settled = m_checkStartNs - TimestampGranularityNs;
    // Content changes move the modification time; a link moves only the change time. A write
    // after the link gives another modification time than the settled one the entry has.
    if (stamp.mtimeNs >= settled || (stamp.ctimeNs >= settled && !it->linked))
        return QString();
    return QString::fromLatin1(it->digest.toHex().toUpper());
}

void TDigestCache::insert(const QString& path, const TFileStamp& stamp, const QString& digest, bool linked)
{
    const QByteArray raw = QByteArray::fromHex(digest.toLatin1());
    // fromHex() skips characters that are not hexadecimal, and 31 digits with one stray character
    // still decode to 16 bytes. Only the comparison with the re-encoded text catches that.
    if (digest.size() != 2 * DigestBytes || raw.size() != DigestBytes ||
        raw.toHex() != digest.toLatin1().toLower())
        return;
    m_entries.insert(path, Entry{stamp, raw, linked});
}

bool TDigestCache::linked(const QString& path, const TFileStamp& stamp) const
{
    const auto it = m_entries.constFind(path);
    return it != m_entries.cend() && it->linked && it->stamp == stamp;
}

int TDigestCache::recordLinked(const TFileStamp& before, const TFileStamp& after, const QStringList& names,
                               const QString& digest)
{
    // A default-constructed cache has check start 0 and records nothing. A change time that went
    // backwards is refused too, as it does not fit a link made after `before` was taken.
    if (m_checkStartNs <= 0 || !SameContentStamp(before, after) || after.ctimeNs < before.ctimeNs ||
        before.mtimeNs >= m_checkStartNs - TimestampGranularityNs)
        return 0;
    QSet<QString> recorded;
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        // Entries found by stamp keep the digest they have; only the stamp and the flag change.
        // New names wait for the second loop, because inserting here could invalidate the
        // iterator.
        if (it->stamp == before) {
            it->stamp = after;
            it->linked = true;
            recorded.insert(it.key());
        }
    }
    for (const QString& name : names) {
        if (recorded.contains(name))
            continue;
        insert(name, after, digest, true);
        // insert() silently refuses a malformed digest, so a name counts only once its entry is
        // really there. The set also keeps a name listed twice from counting twice.
        if (linked(name, after))
            recorded.insert(name);
    }
    return int(recorded.size());
}

QStringList TDigestCache::namesWith(const TFileStamp& stamp) const
{
    QStringList names;
    // Walks all entries, as the hash is keyed by path and not by stamp; the order of the names is
    // unspecified.
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
        if (it->stamp == stamp)
            names << it.key();
    }
    return names;
}

void TDigestCache::retainOnly(const QSet<QString>& paths)
{
    // erase() returns the following entry, so the iterator advances in exactly one of the two
    // branches.
    for (auto it = m_entries.begin(); it != m_entries.end();)
        it = paths.contains(it.key()) ? std::next(it) : m_entries.erase(it);
}
