#pragma once

#include <QString>

#include <atomic>
#include <functional>

// A binary patch between two versions of a file: one zstd frame that holds the new file,
// compressed with the old file as its raw prefix, so that a client holding the old file fetches
// only what changed. Long-distance matching finds the old file's content wherever it moved;
// level 19 suits publishing, where a patch is made once and served many times.
struct TPatchResult
{
    enum Outcome
    {
        Made,     // written to the destination
        TooLarge, // would not be smaller than the limit; nothing written
        Failed,   // see `error`; nothing written
    };
    Outcome outcome = Failed;
    // Bytes of the patch (Made).
    qint64 size = 0;
    // SHA-256 of the patch, lower-case hex (Made).
    QString sha256;
    QString error;
};

// The window a patch between files of these sizes asks for: room for the whole base and the
// whole new file, so that any part of the base can be referenced from anywhere in the new one.
int PatchWindowLog(qint64 baseSize, qint64 targetSize);

// Makes the patch that turns `base` into `target` and writes it to `destination`, through a
// temporary file beside it that is renamed when complete. The base is mapped, not read into
// memory; the target is streamed. Both must still hold the content of the given SHA-256s
// (a file replaced meanwhile fails, and so does a base shortened while it is mapped). A patch that grows past
// `maxSize` bytes is given up as TooLarge. `cancel`, when set, stops the work (Failed). `progress`, when set,
// is told how many bytes of the target have been read, after each piece and before it is compressed.
TPatchResult MakePatch(const QString& base, const QString& target, const QString& destination,
                       const QString& baseSha256, const QString& targetSha256, qint64 maxSize,
                       const std::atomic<bool>* cancel = nullptr,
                       const std::function<void(qint64 read)>& progress = {});
