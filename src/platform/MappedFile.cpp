#include "platform/MappedFile.h"

#include "platform/UniqueFd.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int MaxGuardedRanges = 4;

// The ranges the current thread guards, and where a fault in them returns to.
struct Guard
{
    sigjmp_buf jump;
    std::uintptr_t begin[MaxGuardedRanges] = {};
    std::uintptr_t end[MaxGuardedRanges] = {};
    int count = 0;
};

// Read in the signal handler: initial-exec needs no allocation on first use.
thread_local Guard* t_guard __attribute__((tls_model("initial-exec"))) = nullptr;
struct sigaction g_previousBusHandler = {};

void OnBusError(int signal, siginfo_t* info, void* context)
{
    if (const Guard* guard = t_guard; guard && info) {
        const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
        for (int i = 0; i < guard->count; ++i) {
            if (address >= guard->begin[i] && address < guard->end[i])
                siglongjmp(const_cast<Guard*>(guard)->jump, i + 1);
        }
    }
    const struct sigaction& previous = g_previousBusHandler;
    if (previous.sa_flags & SA_SIGINFO) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    // Sent by another process: an ignored signal stays ignored.
    const bool sent = !info || info->si_code <= 0;
    if (previous.sa_handler == SIG_IGN && sent)
        return;
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    // The default: the access faults again on return and the process dies of it, as without us.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signal, &fallback, nullptr);
    if (sent)
        ::raise(signal);
}

void InstallBusHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action = {};
        action.sa_sigaction = &OnBusError;
        // Not deferred: the long jump leaves the handler without restoring the signal mask.
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &g_previousBusHandler);
    });
}

} // namespace

int RunMappedGuarded(std::initializer_list<TMappedRange> ranges, void (*work)(void*), void* context)
{
    InstallBusHandler();
    const std::uintptr_t page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    Guard guard;
    for (const TMappedRange& range : ranges) {
        if (guard.count == MaxGuardedRanges)
            std::abort();
        const auto begin = reinterpret_cast<std::uintptr_t>(range.data);
        guard.begin[guard.count] = begin;
        // The mapping reaches to the end of the last page.
        guard.end[guard.count] =
            range.data ? (begin + std::uintptr_t(range.size) + page - 1) / page * page : begin;
        ++guard.count;
    }
    Guard* const outer = t_guard;
    const int fault = sigsetjmp(guard.jump, 0);
    if (fault == 0) {
        t_guard = &guard;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        work(context);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    t_guard = outer;
    return fault - 1;
}

TSystemResult<void> TMappedFile::openRead(const QString& path)
{
    close();
    const UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st = {};
    if (!fd.isValid() || ::fstat(fd.get(), &st) != 0)
        return SystemFailure(errno, path);
    if (!S_ISREG(st.st_mode))
        return SystemFailure(EINVAL, path);
    if (st.st_size == 0)
        return {};
    void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED)
        return SystemFailure(errno, path);
    m_data = static_cast<uchar*>(p);
    m_size = st.st_size;
    return {};
}

TSystemResult<void> TMappedFile::create(const QString& path, qint64 size)
{
    close();
    const QByteArray name = QFile::encodeName(path);
    const UniqueFd fd(::open(name.constData(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.isValid() || size < 0)
        return SystemFailure(size < 0 ? EINVAL : errno, path);
    if (size == 0)
        return {};
    // Without reserved blocks a full disk would only show as a fault on a written page.
    if (const int error = ::posix_fallocate(fd.get(), 0, size)) {
        ::unlink(name.constData());
        return SystemFailure(error, path);
    }
    void* p = ::mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) {
        const int error = errno;
        ::unlink(name.constData());
        return SystemFailure(error, path);
    }
    m_data = static_cast<uchar*>(p);
    m_size = size;
    m_writable = true;
    return {};
}

namespace {

// The page-aligned part of [from, from + length) within a mapping of `size` bytes.
std::pair<qint64, qint64> PageSpan(qint64 from, qint64 length, qint64 size)
{
    const qint64 page = ::sysconf(_SC_PAGESIZE);
    const qint64 begin = std::max<qint64>(0, from) / page * page;
    const qint64 end = length < 0 ? size : std::min(size, from + length);
    return {begin, std::max(begin, end)};
}

} // namespace

void TMappedFile::releasePages(qint64 from, qint64 length) const
{
    if (!m_data)
        return;
    const auto [begin, end] = PageSpan(from, length, m_size);
    if (end > begin)
        ::madvise(m_data + begin, size_t(end - begin), MADV_DONTNEED);
}

void TMappedFile::prepareWrite(qint64 from, qint64 length) const
{
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23; // Linux 5.14; older kernels refuse it
#endif
    const auto [begin, end] = PageSpan(from, length, m_size);
    if (m_data && m_writable && end > begin)
        ::madvise(m_data + begin, size_t(end - begin), MADV_POPULATE_WRITE);
}

void TMappedFile::close()
{
    if (m_data)
        ::munmap(m_data, size_t(m_size));
    m_data = nullptr;
    m_size = 0;
    m_writable = false;
}
