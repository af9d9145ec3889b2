#include "platform/MappedFile.h"

#include "platform/UniqueFd.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool Fail(QString* reason, int error)
{
    if (reason)
        *reason = QString::fromLocal8Bit(std::strerror(error));
    return false;
}

} // namespace

bool TMappedFile::openRead(const QString& path, QString* reason)
{
    close();
    const UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st = {};
    if (!fd.isValid() || ::fstat(fd.get(), &st) != 0)
        return Fail(reason, errno);
    if (!S_ISREG(st.st_mode))
        return Fail(reason, EINVAL);
    if (st.st_size == 0)
        return true;
    void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED)
        return Fail(reason, errno);
    m_data = static_cast<uchar*>(p);
    m_size = st.st_size;
    return true;
}

bool TMappedFile::create(const QString& path, qint64 size, QString* reason)
{
    close();
    const QByteArray name = QFile::encodeName(path);
    const UniqueFd fd(::open(name.constData(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.isValid() || size < 0)
        return Fail(reason, size < 0 ? EINVAL : errno);
    if (size == 0)
        return true;
    // Without reserved blocks a full disk would only show as a fault on a written page.
    if (const int error = ::posix_fallocate(fd.get(), 0, size)) {
        ::unlink(name.constData());
        return Fail(reason, error);
    }
    void* p = ::mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) {
        const int error = errno;
        ::unlink(name.constData());
        return Fail(reason, error);
    }
    m_data = static_cast<uchar*>(p);
    m_size = size;
    m_writable = true;
    return true;
}

void TMappedFile::releasePages(qint64 from, qint64 length) const
{
    if (!m_data)
        return;
    const qint64 page = ::sysconf(_SC_PAGESIZE);
    const qint64 begin = from / page * page;
    const qint64 end = length < 0 ? m_size : std::min(m_size, from + length);
    if (end > begin)
        ::madvise(m_data + begin, size_t(end - begin), MADV_DONTNEED);
}

void TMappedFile::close()
{
    if (m_data)
        ::munmap(m_data, size_t(m_size));
    m_data = nullptr;
    m_size = 0;
    m_writable = false;
}
