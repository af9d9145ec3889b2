#include "installer/DeltaPatch.h"

#include "core/StreamDigest.h"
#include "platform/MappedFile.h"

#include <QFile>

#include <algorithm>
#include <memory>
#include <thread>

#define ZSTD_STATIC_LINKING_ONLY // frame header and the stable output buffer
#include <zstd.h>

namespace {

// How much of the result is hashed and let go of at a time.
constexpr qint64 Stride = 8 << 20;
// Input handed to the decoder per call, so that it comes back to us regularly: a block of a
// patch can be a few bytes that make 128 KiB of the result.
constexpr size_t InputStep = 256;

int CeilLog2(qint64 value)
{
    int log = 0;
    while ((qint64(1) << log) < value)
        ++log;
    return log;
}

struct DCtxFree
{
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

QString ZstdText(size_t code)
{
    return QString::fromLatin1(ZSTD_getErrorName(code));
}

// Both digests of the result as it grows. MD5, the slower, takes each stretch on a thread of its
// own while the decoder makes the next one.
class TResultDigests
{
public:
    TResultDigests(const uchar* out, const std::function<void(qint64 written)>& written)
        : m_out(out), m_written(written)
    {}
    ~TResultDigests() { join(); }
    TResultDigests(const TResultDigests&) = delete;
    TResultDigests& operator=(const TResultDigests&) = delete;

    qint64 hashed() const { return m_hashed; }
    void upTo(qint64 end)
    {
        join();
        const QByteArrayView bytes(reinterpret_cast<const char*>(m_out) + m_hashed, end - m_hashed);
        m_lane = std::thread([this, bytes] { m_md5.add(bytes); });
        m_sha256.add(bytes);
        m_hashed = end;
        if (m_written)
            m_written(m_hashed);
    }
    void finish(TAppliedPatch& result)
    {
        join();
        result.md5 = m_md5.value();
        result.sha256 = m_sha256.value();
    }

private:
    void join()
    {
        if (m_lane.joinable())
            m_lane.join();
    }

    const uchar* m_out;
    const std::function<void(qint64 written)>& m_written;
    TStreamDigest m_md5{TStreamDigest::Kind::Md5};
    TStreamDigest m_sha256{TStreamDigest::Kind::Sha256};
    std::thread m_lane;
    qint64 m_hashed = 0;
};

} // namespace

qint64 MaxPatchWindow(qint64 baseSize, qint64 fileSize)
{
    const qint64 larger = std::max<qint64>({baseSize, fileSize, 1});
    const int log = CeilLog2(larger) + 1;
    return std::max<qint64>(qint64(1) << 20, qint64(1) << std::min(log, 62));
}

QString PatchFrameRefusal(const uchar* patch, qint64 patchSize, qint64 baseSize, qint64 fileSize)
{
    if (!patch || patchSize <= 0)
        return QStringLiteral("пустой патч");
    ZSTD_frameHeader header = {};
    const size_t got = ZSTD_getFrameHeader(&header, patch, size_t(patchSize));
    if (ZSTD_isError(got))
        return QStringLiteral("не кадр zstd: ") + ZstdText(got);
    if (got != 0)
        return QStringLiteral("заголовок кадра обрезан");
    if (header.frameType != ZSTD_frame)
        return QStringLiteral("пропускаемый кадр");
    if (header.dictID != 0)
        return QStringLiteral("кадр требует словарь %1").arg(header.dictID);
    if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN)
        return QStringLiteral("размер результата не указан в кадре");
    if (header.frameContentSize != quint64(fileSize))
        return QStringLiteral("размер результата %1, ожидался %2").arg(header.frameContentSize).arg(fileSize);
    const qint64 maxWindow = MaxPatchWindow(baseSize, fileSize);
    if (header.windowSize > quint64(maxWindow))
        return QStringLiteral("окно %1 больше допустимого %2").arg(header.windowSize).arg(maxWindow);
    const size_t frame = ZSTD_findFrameCompressedSize(patch, size_t(patchSize));
    if (ZSTD_isError(frame))
        return QStringLiteral("кадр повреждён или обрезан: ") + ZstdText(frame);
    if (frame != size_t(patchSize))
        return QStringLiteral("после кадра ещё %1 байт").arg(patchSize - qint64(frame));
    return QString();
}

TAppliedPatch ApplyPatch(const uchar* base, qint64 baseSize, const uchar* patch, qint64 patchSize, uchar* out,
                         qint64 outSize, const std::function<void(qint64 written)>& written)
{
    TAppliedPatch result;
    if (const QString refusal = PatchFrameRefusal(patch, patchSize, baseSize, outSize); !refusal.isEmpty()) {
        result.failure = refusal;
        return result;
    }
    const std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
    if (!dctx) {
        result.failure = QStringLiteral("нет памяти для распаковки");
        return result;
    }
    // The result's own buffer is the decoder's window: it allocates none of that size.
    const int windowLog = std::min(CeilLog2(MaxPatchWindow(baseSize, outSize)), int(ZSTD_WINDOWLOG_MAX));
    size_t code = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, windowLog);
    if (!ZSTD_isError(code))
        code = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_stableOutBuffer, 1);
    if (!ZSTD_isError(code) && baseSize > 0)
        code = ZSTD_DCtx_refPrefix(dctx.get(), base, size_t(baseSize));
    if (ZSTD_isError(code)) {
        result.failure = ZstdText(code);
        return result;
    }
    TResultDigests digests(out, written);
    ZSTD_outBuffer output{out, size_t(outSize), 0};
    size_t offset = 0;
    size_t left = 1;
    while (left != 0) {
        const size_t step = std::min(InputStep, size_t(patchSize) - offset);
        ZSTD_inBuffer input{patch + offset, step, 0};
        const size_t before = output.pos;
        // The base, or either file of ApplyPatchFile, may be shortened by another process
        // meanwhile: the pages past its new end fault when the decoder touches them.
        const int shortened = RunMappedGuarded({{base, baseSize}, {patch, patchSize}, {out, outSize}}, [&] {
            left = ZSTD_decompressStream(dctx.get(), &output, &input);
        });
        if (shortened >= 0) {
            static const char* const what[] = {"базовый файл", "патч", "результат"};
            result.failure =
                QString::fromUtf8(what[shortened]) + QStringLiteral(" укорочен другим процессом");
            return result;
        }
        if (ZSTD_isError(left)) {
            result.failure = ZstdText(left);
            return result;
        }
        offset += input.pos;
        if (qint64(output.pos) - digests.hashed() >= Stride)
            digests.upTo(qint64(output.pos));
        // Nothing taken and nothing given: the frame wants more than there is.
        if (left != 0 && input.pos == 0 && output.pos == before) {
            result.failure = QStringLiteral("кадр обрезан");
            return result;
        }
    }
    if (offset != size_t(patchSize) || output.pos != size_t(outSize)) {
        result.failure = QStringLiteral("результат %1 байт, ожидалось %2").arg(output.pos).arg(outSize);
        return result;
    }
    digests.upTo(outSize);
    digests.finish(result);
    result.ok = true;
    return result;
}

TAppliedPatch ApplyPatchFile(const QString& basePath, const QString& patchPath, const QString& output,
                             qint64 fileSize, const std::function<void()>& turn)
{
    TAppliedPatch result;
    TMappedFile base;
    TMappedFile patch;
    TSystemResult<void> opened = base.openRead(basePath);
    if (opened)
        opened = patch.openRead(patchPath);
    if (!opened) {
        result.failure = opened.error().message;
        return result;
    }
    // Refused before the result takes any room on the disk.
    result.failure = PatchFrameRefusal(patch.data(), patch.size(), base.size(), fileSize);
    if (!result.failure.isEmpty())
        return result;
    TMappedFile target;
    if (const TSystemResult<void> created = target.create(output, fileSize); !created) {
        result.failure =
            QStringLiteral("не удалось создать ") + output + QStringLiteral(": ") + created.error().message;
        return result;
    }
    // Pages of all three files are let go of behind the decoder: the memory taken stays bounded
    // whatever the file size. What the decoder still needs comes back from the file cache. The
    // next stretch of the result is made writable in one go: a fault for each page costs more
    // than the decoding does.
    target.prepareWrite(0, Stride);
    result = ApplyPatch(base.data(), base.size(), patch.data(), patch.size(), target.writableData(), fileSize,
                        [&](qint64 written) {
                            target.releasePages();
                            base.releasePages();
                            patch.releasePages();
                            target.prepareWrite(written, Stride);
                            if (turn)
                                turn();
                        });
    target.close();
    if (!result.ok)
        QFile::remove(output);
    return result;
}
