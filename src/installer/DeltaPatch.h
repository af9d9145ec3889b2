#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>

// Binary patches between versions of a file: one zstd frame made with the older file (the
// base) as its prefix. A patch is checked before anything is decompressed, and applied with
// memory bounded whatever the file size.

// The largest window a patch may ask for, for a base and a result of these sizes: twice the
// smallest power of two that holds the larger of them, at least 1 MiB.
qint64 MaxPatchWindow(qint64 baseSize, qint64 fileSize);

// Why the patch frame is refused for a result of `fileSize` bytes from a base of `baseSize`;
// empty when it is exactly one frame of zstd data without dictionary, whose content size is
// `fileSize` and whose window is within MaxPatchWindow.
QString PatchFrameRefusal(const uchar* patch, qint64 patchSize, qint64 baseSize, qint64 fileSize);

struct TAppliedPatch
{
    bool ok = false;
    QString failure;
    // Of the result (16 and 32 bytes) once it is complete.
    QByteArray md5;
    QByteArray sha256;
};

// Decompresses `patch` against `base` into `out`, which must hold exactly the frame's content,
// hashing the result as it grows. `written` is told how far the result has come, now and then,
// so that a caller can let go of the memory behind it. The frame must have passed
// PatchFrameRefusal with the same sizes.
TAppliedPatch ApplyPatch(const uchar* base, qint64 baseSize, const uchar* patch, qint64 patchSize, uchar* out,
                         qint64 outSize, const std::function<void(qint64 written)>& written = {});

// The same on files: the base and the patch mapped, the result written into `output` (created
// or replaced). A refused frame or a failed decompression (a base shortened by another process
// meanwhile among them) leaves no `output` behind. `turn` runs
// now and then while it works (to keep a window responsive).
TAppliedPatch ApplyPatchFile(const QString& basePath, const QString& patchPath, const QString& output,
                             qint64 fileSize, const std::function<void()>& turn = {});
