#include "catalogue/FileDigest.h"

#include "core/OpenSslHandles.h"

#include <QFile>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t BlockSize = 1 << 20;

struct FdCloser
{
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Non-blocking open so that a FIFO or device planted in the library folder cannot hang us;
// only regular files are read.
// MD5 leaves an empty file without a digest, as the catalogue has it; SHA-256 gives every
// regular file one.
QString DigestOf(const QString& fileName, std::vector<unsigned char>& buffer, const EVP_MD* md = EVP_md5())
{
    // MD5 needs no configuration file; skipping it keeps start-up short.
    static const bool initialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    (void)initialised;
    const QByteArray path = QFile::encodeName(fileName);
    FdCloser f{::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (f.fd < 0)
        return QString();
    struct stat st
    {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_size == 0 && md == EVP_md5()))
        return QString();
    ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    MdContextPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        return QString();
    // No larger than the file: a start file of a few kilobytes must not cost a megabyte of
    // fresh pages at every start.
    buffer.resize(std::max(buffer.size(), std::min<size_t>(BlockSize, static_cast<size_t>(st.st_size) + 1)));
    for (;;) {
        const ssize_t n = ::read(f.fd, buffer.data(), buffer.size());
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return QString();
        }
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) != 1)
            return QString();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        return QString();
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length)).toHex().toUpper());
}

} // namespace

QString GetFileMD5(const QString& fileName)
{
    std::vector<unsigned char> buffer;
    return DigestOf(fileName, buffer);
}

QString GetFileSHA256(const QString& fileName)
{
    std::vector<unsigned char> buffer;
    return DigestOf(fileName, buffer, EVP_sha256()).toLower();
}

qint32 GetFileSizeBytes(const QString& fileName)
{
    if (fileName.isEmpty())
        return 0;
    struct stat st
    {};
    if (::stat(QFile::encodeName(fileName).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    if (st.st_size > 0x7FFFFFFF)
        return 0;
    return static_cast<qint32>(st.st_size);
}

QHash<QString, QString> GetFilesMD5(const QStringList& fileNames, int threads)
{
    if (threads <= 0)
        threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    threads = std::min<int>(threads, static_cast<int>(fileNames.size()));

    std::vector<QString> digests(static_cast<size_t>(fileNames.size()));
    std::atomic<qsizetype> next{0};
    auto worker = [&] {
        std::vector<unsigned char> buffer;
        for (qsizetype i = next++; i < fileNames.size(); i = next++)
            digests[static_cast<size_t>(i)] = DigestOf(fileNames[i], buffer);
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(worker);
        } catch (const std::system_error&) {
            break; // fewer threads: the calling thread still does all the remaining work
        }
    }
    worker();
    for (auto& t : pool)
        t.join();

    QHash<QString, QString> result;
    result.reserve(fileNames.size());
    for (qsizetype i = 0; i < fileNames.size(); ++i) {
        if (!digests[static_cast<size_t>(i)].isEmpty())
            result.insert(fileNames[i], digests[static_cast<size_t>(i)]);
    }
    return result;
}
