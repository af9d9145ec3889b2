/*
 * Compresses a target file with zstd against a base file as prefix, and gives the result its final
 * name only once it is complete. MakePatch maps the base and checks its digest, then streams the
 * target in pieces through one compression context into a temporary file, hashing both the target
 * read and the patch written on the way. The target's digest can only be compared at the end, so
 * that check comes just before the sync and the rename. Early returns need no cleanup of their
 * own: the small owner structs close, unmap and delete in their destructors.
 */
#include "PatchMaker.h"

#include "platform/AtomicFile.h"
#include "platform/MappedFile.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zstd.h>

namespace {

constexpr int Level = 19;
constexpr size_t ReadChunk = 1024 * 1024;

QString SystemError(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

// Closes the file on every way out of MakePatch; a failed open leaves -1, which is skipped.
struct Descriptor
{
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The pointer stays null for an empty base, and then nothing is unmapped.
struct Mapping
{
    void* data = nullptr;
    size_t size = 0;
    ~Mapping()
    {
        if (data)
            ::munmap(data, size);
    }
};

struct CCtxFree
{
    void operator()(ZSTD_CCtx* cctx) const { ZSTD_freeCCtx(cctx); }
};

// The temporary file, removed unless it was renamed into place.
struct TempFile
{
    QByteArray path;
    int fd = -1;
    bool keep = false;
    ~TempFile()
    {
        if (fd >= 0)
            ::close(fd);
        if (!keep && !path.isEmpty())
            ::unlink(path.constData());
    }
};

// zstd returns errors inside its size_t result, so the value means nothing until ZSTD_isError has
// looked at it.
bool Set(ZSTD_CCtx* cctx, ZSTD_cParameter parameter, int value, QString& error)
{
    const size_t code = ZSTD_CCtx_setParameter(cctx, parameter, value);
    if (ZSTD_isError(code)) {
        error = QStringLiteral("zstd: ") + QString::fromLatin1(ZSTD_getErrorName(code));
        return false;
    }
    return true;
}

} // namespace

// Each file fits in 2^log bytes, so both together fit in 2^(log + 1). With a largest size of
// 3000000 the loop stops at 22 (4194304), and the result is 23, a window of 8 MiB for at most
// 6000000 bytes. Small files get 20, and the upper end is what the zstd library in use accepts.
int PatchWindowLog(qint64 baseSize, qint64 targetSize)
{
    const qint64 largest = std::max(baseSize, targetSize);
    int log = 0;
    // The bound of 62 keeps the shift within a signed 64-bit number.
    while (log < 62 && (qint64(1) << log) < largest)
        ++log;
    return std::min(std::max(20, log + 1), ZSTD_cParam_getBounds(ZSTD_c_windowLog).upperBound);
}

TPatchResult MakePatch(const QString& base, const QString& target, const QString& destination,
                       const QString& baseSha256, const QString& targetSha256, qint64 maxSize,
                       const std::atomic<bool>* cancel, const std::function<void(qint64 read)>& progress)
{
    TPatchResult result;
    const auto fail = [&result](const QString& error) {
        result.outcome = TPatchResult::Failed;
        result.error = error;
        return result;
    };

    Descriptor baseFd{::open(QFile::encodeName(base).constData(), O_RDONLY | O_CLOEXEC)};
    struct stat baseStat = {};
    if (baseFd.fd < 0 || ::fstat(baseFd.fd, &baseStat) != 0)
        return fail(QStringLiteral("cannot read %1: %2").arg(base, SystemError(errno)));
    // A folder can be opened read-only without an error, so the type has to be asked for.
    if (!S_ISREG(baseStat.st_mode))
        return fail(QStringLiteral("%1 is not a regular file").arg(base));
    Mapping prefix;
    // mmap refuses a length of zero. An empty base therefore stays unmapped, and the target is
    // compressed without a prefix.
    if (baseStat.st_size > 0) {
        void* data = ::mmap(nullptr, size_t(baseStat.st_size), PROT_READ, MAP_PRIVATE, baseFd.fd, 0);
        if (data == MAP_FAILED)
            return fail(QStringLiteral("cannot map %1: %2").arg(base, SystemError(errno)));
        prefix.data = data;
        prefix.size = size_t(baseStat.st_size);
    }
    // The patch is keyed by the base's digest: made from other bytes it would rebuild garbage.
    // Read, not taken from the mapping: a base shortened meanwhile comes out short here.
    std::vector<char> in(ReadChunk);
    QCryptographicHash baseHash(QCryptographicHash::Sha256);
    qint64 baseRead = 0;
    for (;;) {
        const ssize_t got = ::pread(baseFd.fd, in.data(), in.size(), off_t(baseRead));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(QStringLiteral("cannot read %1: %2").arg(base, SystemError(errno)));
        if (got == 0)
            break;
        baseHash.addData(QByteArrayView(in.data(), got));
        baseRead += got;
    }
    const QString baseChanged = QStringLiteral("%1 changed since it was read").arg(base);
    // The length is compared with the mapped one as well, so a base that grew or shrank between
    // fstat and this read is refused.
    if (baseRead != qint64(prefix.size) || QString::fromLatin1(baseHash.result().toHex()) != baseSha256)
        return fail(baseChanged);

    Descriptor targetFd{::open(QFile::encodeName(target).constData(), O_RDONLY | O_CLOEXEC)};
    struct stat targetStat = {};
    if (targetFd.fd < 0 || ::fstat(targetFd.fd, &targetStat) != 0)
        return fail(QStringLiteral("cannot read %1: %2").arg(target, SystemError(errno)));
    if (!S_ISREG(targetStat.st_mode))
        return fail(QStringLiteral("%1 is not a regular file").arg(target));

    // Declared after the mapping, so the context is freed before the prefix it refers to is
    // unmapped.
    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
    if (!cctx)
        return fail(QStringLiteral("zstd: out of memory"));
    QString error;
    if (!Set(cctx.get(), ZSTD_c_compressionLevel, Level, error) ||
        !Set(cctx.get(), ZSTD_c_enableLongDistanceMatching, 1, error) ||
        !Set(cctx.get(), ZSTD_c_windowLog, PatchWindowLog(baseStat.st_size, targetStat.st_size), error) ||
        !Set(cctx.get(), ZSTD_c_checksumFlag, 1, error) || !Set(cctx.get(), ZSTD_c_contentSizeFlag, 1, error))
        return fail(error);
    // The size goes into the frame header, and zstd reports an error when the bytes fed in do not
    // add up to it.
    size_t code = ZSTD_CCtx_setPledgedSrcSize(cctx.get(), qulonglong(targetStat.st_size));
    // The prefix is referenced, not copied, and counts for the next frame only. The mapping must
    // stay until that frame is finished.
    if (!ZSTD_isError(code))
        code = ZSTD_CCtx_refPrefix(cctx.get(), prefix.data, prefix.size);
    if (ZSTD_isError(code))
        return fail(QStringLiteral("zstd: ") + QString::fromLatin1(ZSTD_getErrorName(code)));

    // Process id and counter together keep apart the temporary names of several processes and of
    // several calls in one process. The ".tmp-" start is what TPatchCache::Prune looks for.
    static std::atomic<unsigned> counter{0};
    const QFileInfo info(destination);
    TempFile temp;
    temp.path = QFile::encodeName(info.absolutePath() + QStringLiteral("/.tmp-") + info.fileName() + u'-' +
                                  QString::number(::getpid()) + u'-' + QString::number(++counter));
    // The temporary file sits in the destination's folder, so that the rename stays within one
    // file system.
    temp.fd = ::open(temp.path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (temp.fd < 0)
        return fail(
            QStringLiteral("cannot create %1: %2").arg(QFile::decodeName(temp.path), SystemError(errno)));

    std::vector<char> out(ZSTD_CStreamOutSize());
    QCryptographicHash targetHash(QCryptographicHash::Sha256);
    QCryptographicHash patchHash(QCryptographicHash::Sha256);
    qint64 written = 0;
    qint64 targetRead = 0;
    bool done = false;
    while (!done) {
        // Tested once per piece, so a stop takes effect after at most one buffer of the target has
        // been compressed.
        if (cancel && cancel->load())
            return fail(QStringLiteral("stopped"));
        const ssize_t got = ::read(targetFd.fd, in.data(), in.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(QStringLiteral("cannot read %1: %2").arg(target, SystemError(errno)));
        targetHash.addData(QByteArrayView(in.data(), got));
        targetRead += got;
        if (progress)
            progress(targetRead);
        // Only a read of zero bytes ends the frame. When reads fill the buffer, a target of 2.5
        // MiB takes four rounds: three with data and an empty one to finish.
        const ZSTD_EndDirective mode = got == 0 ? ZSTD_e_end : ZSTD_e_continue;
        ZSTD_inBuffer input{in.data(), size_t(got), 0};
        // One piece of input can need several output buffers. While data comes in, the loop runs
        // until the input is used up; at the end it runs until zstd has nothing left to flush.
        for (;;) {
            ZSTD_outBuffer output{out.data(), out.size(), 0};
            size_t remaining = 0;
            // The encoder reads the mapped base: shortened by another process, it faults.
            if (RunMappedGuarded({{prefix.data, qint64(prefix.size)}}, [&] {
                    remaining = ZSTD_compressStream2(cctx.get(), &output, &input, mode);
                }) >= 0)
                return fail(baseChanged);
            // A target that grew or shrank after it was measured fails here.
            if (ZSTD_isError(remaining))
                return fail(QStringLiteral("zstd: %1 (%2)")
                                .arg(QString::fromLatin1(ZSTD_getErrorName(remaining)), target));
            const QByteArrayView piece(out.data(), qsizetype(output.pos));
            written += piece.size();
            // Checked before the write, so the bytes that pass the limit never reach the disk.
            if (written > maxSize) {
                result.outcome = TPatchResult::TooLarge;
                result.size = written;
                return result;
            }
            if (!piece.isEmpty()) {
                if (const TSystemResult<void> written = WriteAll(temp.fd, piece); !written)
                    return fail(QStringLiteral("cannot write %1: %2")
                                    .arg(QFile::decodeName(temp.path), written.error().message));
                patchHash.addData(piece);
            }
            if (mode == ZSTD_e_end ? remaining == 0 : input.pos == input.size) {
                done = mode == ZSTD_e_end;
                break;
            }
        }
    }
    // The digest covers exactly the bytes that were compressed, so a target replaced or edited
    // during the run is caught here, and the temporary file goes.
    if (QString::fromLatin1(targetHash.result().toHex()) != targetSha256)
        return fail(QStringLiteral("%1 changed since it was read").arg(target));
    // Synced before the rename, so that the final name does not come to stand for data not yet on
    // disk. The descriptor is set to -1 before the result of close is known, so the destructor
    // cannot close it a second time.
    if (::fsync(temp.fd) != 0 || ::close(std::exchange(temp.fd, -1)) != 0)
        return fail(
            QStringLiteral("cannot write %1: %2").arg(QFile::decodeName(temp.path), SystemError(errno)));
    if (::rename(temp.path.constData(), QFile::encodeName(destination).constData()) != 0)
        return fail(QStringLiteral("cannot write %1: %2").arg(destination, SystemError(errno)));
    temp.keep = true;
    result.outcome = TPatchResult::Made;
    result.size = written;
    result.sha256 = QString::fromLatin1(patchHash.result().toHex());
    return result;
}
