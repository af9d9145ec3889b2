/*
 * Appends data to a file while keeping its MD5 and SHA-256 in step with the bytes written. Both
 * Append overloads go through Write, which stores the bytes and updates SHA-256 on the caller's
 * thread; MD5 is added there too until the file passes 1 MiB, and from then on by an Md5Lane
 * thread fed through a queue. Since that thread works on m_md5, the queue must be drained before
 * the digest is read or reset.
 */
#include "PartialFile.h"

#include "core/StreamDigest.h"
#include "platform/AtomicFile.h"
#include "platform/FileSystem.h"

#include <QFile>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
// Small files are hashed in line: a thread would cost more than it saves.
constexpr qint64 LaneThreshold = 1 << 20;
// Bytes waiting for the MD5 thread at most; the writer waits beyond it.
constexpr qint64 LaneCapacity = 8 << 20;
// Written bytes handed to the disk's writeback in pieces of this size.
constexpr qint64 WritebackStep = 1 << 20;
} // namespace

// A queue with one worker thread that feeds chunks to the hasher in the order they were pushed.
// One condition variable serves both directions, hence notify_all: the writer waits for room or
// for an empty queue, the worker for chunks or the stop flag.
struct TPartialFile::Md5Lane
{
    explicit Md5Lane(TStreamDigest* hasher) : thread([this, hasher] { Run(hasher); }) {}
    ~Md5Lane()
    {
        {
            std::lock_guard<std::mutex> locker(lock);
            stop = true;
        }
        changed.notify_all();
        thread.join();
    }

    void Run(TStreamDigest* hasher);
    void Push(const QByteArray& chunk)
    {
        std::unique_lock<std::mutex> locker(lock);
        // The limit is tested before the chunk is added, so the queue can exceed 8 MiB by one
        // chunk, and a chunk larger than the limit still gets in.
        changed.wait(locker, [&] { return queued < LaneCapacity; });
        chunks.push_back(chunk);
        queued += chunk.size();
        changed.notify_all();
    }
    void Drain()
    {
        std::unique_lock<std::mutex> locker(lock);
        changed.wait(locker, [&] { return queued == 0; });
    }

    std::mutex lock;
    std::condition_variable changed;
    std::deque<QByteArray> chunks;
    // Bytes handed over and not hashed yet, the one being hashed included.
    qint64 queued = 0;
    bool stop = false;
    // Declared last so that the lock, the queue and the flags are initialised before the thread
    // starts using them.
    std::thread thread;
};

void TPartialFile::Md5Lane::Run(TStreamDigest* hasher)
{
    std::unique_lock<std::mutex> locker(lock);
    for (;;) {
        changed.wait(locker, [&] { return stop || !chunks.empty(); });
        // Stop alone does not end the loop: chunks still queued are hashed first, and the thread
        // leaves once none remain.
        if (chunks.empty())
            return;
        const QByteArray chunk = std::move(chunks.front());
        chunks.pop_front();
        // Hashing runs unlocked so that the writer can queue more meanwhile.
        locker.unlock();
        hasher->add(chunk);
        locker.lock();
        // Subtracted only after hashing; if it were done at the pop, Drain could return while the
        // hasher is still busy.
        queued -= chunk.size();
        changed.notify_all();
    }
}

TPartialFile::TPartialFile()
    : m_md5(std::make_unique<TStreamDigest>(TStreamDigest::Kind::Md5)),
      m_sha256(std::make_unique<TStreamDigest>(TStreamDigest::Kind::Sha256))
{}

TPartialFile::~TPartialFile()
{
    Close();
    // The lane uses m_md5: it goes first.
    m_lane.reset();
}

void TPartialFile::Drain() const
{
    if (m_lane)
        m_lane->Drain();
}

bool TPartialFile::Fail(const QString& what, int error)
{
    m_error = what + QStringLiteral(" ") + m_path + QStringLiteral(": ") +
              QString::fromLocal8Bit(std::strerror(error));
    return false;
}

bool TPartialFile::Open(const QString& path)
{
    Close();
    // A lane from an earlier file outlives Close and may still be hashing, so it has to finish
    // before m_md5 is reset.
    Drain();
    m_path = path;
    m_error.clear();
    m_md5->reset();
    m_sha256->reset();
    m_size = 0;
    m_writebackFrom = 0;
    const QByteArray name = QFile::encodeName(path);
    // There is no O_TRUNC, as existing content is kept, and reading is allowed so that it can be
    // hashed. O_NOFOLLOW refuses a path whose last component is a symbolic link.
    m_fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (m_fd < 0)
        return Fail(QStringLiteral("Не удалось открыть файл"), errno);
    struct stat st = {};
    if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = errno ? errno : EINVAL;
        Close();
        return Fail(QStringLiteral("Не обычный файл:"), error);
    }
    // What an earlier run left counts as received: hash it once so the digest covers it.
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(m_fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // Saved first, as close() may overwrite errno.
            const int error = errno;
            Close();
            return Fail(QStringLiteral("Не удалось прочитать файл"), error);
        }
        // The file offset now stands at the end, which is where Write continues.
        if (got == 0)
            break;
        m_md5->add(QByteArrayView(buffer.data(), got));
        m_sha256->add(QByteArrayView(buffer.data(), got));
        m_size += got;
    }
    return true;
}

bool TPartialFile::Write(const char* data, qint64 size)
{
    if (m_fd < 0)
        return Fail(QStringLiteral("Не удалось записать файл"), EBADF);
    if (const TSystemResult<void> written = WriteAll(m_fd, QByteArrayView(data, size)); !written) {
        const int error = written.kind() == std::errc::io_error ? ENOSPC : int(written.error().kind);
        // Whatever part went out is not in the digest: cut it off so file and digest agree.
        if (::ftruncate(m_fd, off_t(m_size)) == 0)
            ::lseek(m_fd, off_t(m_size), SEEK_SET);
        return Fail(QStringLiteral("Не удалось записать файл"), error);
    }
    // MD5 is left to the calling Append, which decides which thread hashes the bytes.
    m_sha256->add(QByteArrayView(data, size));
    m_size += size;
    // The disk starts on what arrived while more arrives: the sync at the end then waits for
    // the last piece only, not for the whole file.
    if (m_size - m_writebackFrom >= WritebackStep) {
        ::StartWriteback(m_fd, m_writebackFrom, m_size - m_writebackFrom);
        // With pieces of 400 KiB, the third brings 1200 KiB, past the 1024 KiB step: that range is
        // handed over and counting restarts at 1200 KiB.
        m_writebackFrom = m_size;
    }
    return true;
}

bool TPartialFile::Append(const char* data, qint64 size)
{
    // Once a lane exists even small pieces must go through it, or they would be hashed ahead of
    // chunks still queued.
    if (!m_lane && m_size + size <= LaneThreshold) {
        if (!Write(data, size))
            return false;
        m_md5->add(QByteArrayView(data, size));
        return true;
    }
    return Append(QByteArray(data, size));
}

bool TPartialFile::Append(const QByteArray& chunk)
{
    if (!Write(chunk.constData(), chunk.size()))
        return false;
    // Write has already added the chunk to m_size, so this is the same threshold test as in the
    // other overload.
    if (!m_lane && m_size <= LaneThreshold) {
        m_md5->add(chunk);
        return true;
    }
    if (!m_lane)
        m_lane = std::make_unique<Md5Lane>(m_md5.get());
    m_lane->Push(chunk);
    return true;
}

bool TPartialFile::Truncate()
{
    if (m_fd < 0)
        return Fail(QStringLiteral("Не удалось записать файл"), EBADF);
    // ftruncate leaves the offset where it was; without the seek the next write would leave a gap
    // of zeros at the start.
    if (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) != 0)
        return Fail(QStringLiteral("Не удалось очистить файл"), errno);
    // Chunks from before the truncation may still be queued and would otherwise end up in the
    // fresh digest.
    Drain();
    m_size = 0;
    m_writebackFrom = 0;
    m_md5->reset();
    m_sha256->reset();
    return true;
}

bool TPartialFile::Sync()
{
    if (m_fd < 0)
        return Fail(QStringLiteral("Не удалось записать файл"), EBADF);
    if (const TSystemResult<void> synced = SyncOpenFile(m_fd); !synced)
        return Fail(QStringLiteral("Не удалось записать файл"), int(synced.error().kind));
    return true;
}

bool TPartialFile::StartWriteback()
{
    if (m_fd < 0)
        return Fail(QStringLiteral("Не удалось записать файл"), EBADF);
    ::StartWriteback(m_fd, m_writebackFrom, 0);
    m_writebackFrom = m_size;
    return true;
}

void TPartialFile::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // The size, the digests and the lane are kept, so Size() and Digest() still answer for the
    // file after it is closed.
    m_fd = -1;
}

QByteArray TPartialFile::Digest() const
{
    Drain();
    return m_md5->value();
}

QByteArray TPartialFile::Sha256() const
{
    // No drain is needed, as Write updates this digest on the caller's thread.
    return m_sha256->value();
}
