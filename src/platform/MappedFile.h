#pragma once

#include "platform/Result.h"

#include <QString>
#include <QtGlobal>

#include <initializer_list>
#include <type_traits>

// Mapped bytes. Their pages can vanish under the process: when another process shortens the
// file, touching a page past its new end is a fault (SIGBUS).
struct TMappedRange
{
    const void* data = nullptr;
    qint64 size = 0;
};

// A whole file mapped into memory and shared with it, so that its pages come from (and go to)
// the system's file cache instead of the process's own memory. Unmapped when it goes.
class TMappedFile
{
public:
    TMappedFile() = default;
    ~TMappedFile() { close(); }
    TMappedFile(const TMappedFile&) = delete;
    TMappedFile& operator=(const TMappedFile&) = delete;

    // Maps the regular file `path` for reading; a symbolic link at its name is not followed.
    // An empty file maps to no bytes.
    TSystemResult<void> openRead(const QString& path);
    // Creates `path` (emptied when it exists, never through a symbolic link) with `size` bytes
    // whose disk space is reserved up front, so that a full disk fails here and never while the
    // mapping is written; maps it for writing.
    TSystemResult<void> create(const QString& path, qint64 size);

    const uchar* data() const { return m_data; }
    TMappedRange range() const { return {m_data, m_size}; }
    uchar* writableData() const { return m_writable ? m_data : nullptr; }
    qint64 size() const { return m_size; }
    // Lets the system take the mapped pages out of this process's memory; touched again, they
    // come back from the file or its cache with what was written into them.
    void releasePages(qint64 from = 0, qint64 length = -1) const;
    // Of a file made by create: makes the pages of [from, from + length) writable in one call
    // rather than at a fault for each. Only a saving: nothing happens where it is not supported.
    void prepareWrite(qint64 from, qint64 length) const;
    void close();

private:
    uchar* m_data = nullptr;
    qint64 m_size = 0;
    bool m_writable = false;
};

// Runs `work(context)`. A fault on a page of one of `ranges` (at most four) ends the work at
// once and gives the index of that range instead of killing the process; -1 when the work ran
// to its end. Faults anywhere else go to whatever handled them before. The work is left by a
// long jump: it must hold nothing that needs destroying or unlocking, so keep it to plain
// calls such as a decoder's.
int RunMappedGuarded(std::initializer_list<TMappedRange> ranges, void (*work)(void*), void* context);

template <class Work> int RunMappedGuarded(std::initializer_list<TMappedRange> ranges, Work&& work)
{
    using Callable = std::remove_reference_t<Work>;
    return RunMappedGuarded(
        ranges, [](void* callable) { (*static_cast<Callable*>(callable))(); }, &work);
}
