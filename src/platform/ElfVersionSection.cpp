/*
 * Extracts the bytes of one named section from an ELF file, of 32 or 64 bits and either byte
 * order. The file header gives the layout and the place of the section headers, these lead to the
 * name table, and the headers are then searched in batches for the wanted name. Offsets and sizes
 * come from the file itself, so they are checked against the file size before use. Reading goes
 * through a callback, so the same search serves a file on disk and any other source of bytes. A
 * malformed file and a missing section both give an empty optional.
 */
#include "ElfVersionSection.h"

#include "platform/UniqueFd.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned char ElfMagic[] = {0x7f, 'E', 'L', 'F'};
constexpr unsigned char ElfClass32 = 1;
constexpr unsigned char ElfClass64 = 2;
constexpr unsigned char ElfDataLsb = 1;
constexpr unsigned char ElfDataMsb = 2;
constexpr quint32 ShtNobits = 8;
constexpr quint32 ShnXindex = 0xffff;
// A string table up to this size is read at once; a larger one is read name by name.
constexpr quint64 WholeStringTableLimit = 64 * 1024;
// Section headers are read this many at a time.
constexpr quint64 HeaderBatch = 64;

// The identification bytes determine the layout, and every later field is read by it. The defaults
// hold only until findSection has filled them in.
struct Layout
{
    bool is64 = false;
    bool bigEndian = false;
    size_t ehdrSize = 0;
    size_t shdrSize = 0;
};

// The header fields that the search needs, widened so that both ELF classes share one form.
struct Section
{
    quint32 name = 0;
    quint32 type = 0;
    quint64 offset = 0;
    quint64 size = 0;
    quint32 link = 0;
};

quint64 field(const Layout& l, const unsigned char* p, size_t width)
{
    quint64 v = 0;
    for (size_t i = 0; i < width; ++i) {
        // The most significant byte is taken first whatever the file's order: the little-endian
        // bytes 34 12 are read from index 1 down to 0 and give 0x1234.
        const size_t k = l.bigEndian ? i : width - 1 - i;
        v = (v << 8) | p[k];
    }
    return v;
}

Section parseSection(const Layout& l, const unsigned char* p)
{
    Section s;
    s.name = quint32(field(l, p, 4));
    s.type = quint32(field(l, p + 4, 4));
    // Name and type lie at the same place in both classes. The later fields move because flags,
    // address, offset and size are 8 bytes wide in the 64-bit form.
    if (l.is64) {
        s.offset = field(l, p + 24, 8);
        s.size = field(l, p + 32, 8);
        s.link = quint32(field(l, p + 40, 4));
    } else {
        s.offset = field(l, p + 16, 4);
        s.size = field(l, p + 20, 4);
        s.link = quint32(field(l, p + 24, 4));
    }
    return s;
}

// True when [offset, offset + size) lies inside a file of `fileSize` bytes, without overflow.
bool inside(quint64 offset, quint64 size, quint64 fileSize)
{
    // Subtracting after the first test cannot wrap, whereas a sum could: offset 10 and size 2^64 -
    // 5 would add up to 5 and seem to fit.
    return offset <= fileSize && size <= fileSize - offset;
}

// Puts the bounds check in front of every read of the callback. It keeps a reference to the
// callback, which must outlive it.
class Reader
{
public:
    Reader(quint64 fileSize, const ElfByteReader& read) : m_fileSize(fileSize), m_read(read) {}

    bool readAt(quint64 offset, void* dst, size_t size) const
    {
        if (!inside(offset, size, m_fileSize))
            return false;
        // An empty read succeeds without calling the callback.
        return size == 0 || m_read(offset, static_cast<char*>(dst), size);
    }

    std::optional<Section> sectionAt(const Layout& l, quint64 tableOffset, quint64 index) const
    {
        // Large enough for a header of either class, 40 or 64 bytes.
        unsigned char buf[64];
        if (!readAt(tableOffset + index * l.shdrSize, buf, l.shdrSize))
            return std::nullopt;
        return parseSection(l, buf);
    }

    quint64 fileSize() const { return m_fileSize; }

private:
    quint64 m_fileSize;
    const ElfByteReader& m_read;
};

// Looks names up in the section name table, whole when small, else one name at a time.
class NameTable
{
public:
    NameTable(const Reader& r, const Section& s) : m_reader(r), m_section(s)
    {
        if (s.size <= WholeStringTableLimit) {
            m_whole.resize(size_t(s.size));
            // If this read fails, `m_loaded` stays false and matches() reads each name separately.
            m_loaded = r.readAt(s.offset, m_whole.data(), m_whole.size());
        }
    }

    bool matches(quint32 nameOffset, const QByteArray& name) const
    {
        const quint64 need = quint64(name.size()) + 1; // with the terminating zero
        // The name and its zero must fit in the table: a 5-letter name needs 6 bytes, so at offset
        // 10 of a 15-byte table it is refused. This also bounds the access to `m_whole` below.
        if (!inside(nameOffset, need, m_section.size))
            return false;
        const char* candidate = nullptr;
        std::vector<char> one;
        if (m_loaded) {
            candidate = m_whole.data() + nameOffset;
        } else {
            one.resize(size_t(need));
            if (!m_reader.readAt(m_section.offset + nameOffset, one.data(), one.size()))
                return false;
            candidate = one.data();
        }
        // The zero after the name rules out longer names with the same start, such as ".text.hot"
        // for ".text".
        return std::memcmp(candidate, name.constData(), size_t(name.size())) == 0 &&
               candidate[name.size()] == 0;
    }

private:
    const Reader& m_reader;
    Section m_section;
    std::vector<char> m_whole;
    bool m_loaded = false;
};

std::optional<QByteArray> findSection(const Reader& r, const QByteArray& name, quint64 sizeLimit)
{
    unsigned char ehdr[64];
    // The first 16 bytes are the same in both classes and tell how long the full header is, so
    // they are read on their own.
    if (!r.readAt(0, ehdr, 16) || std::memcmp(ehdr, ElfMagic, sizeof ElfMagic) != 0)
        return std::nullopt;
    Layout l;
    if (ehdr[4] == ElfClass32)
        l.is64 = false;
    else if (ehdr[4] == ElfClass64)
        l.is64 = true;
    else
        return std::nullopt;
    if (ehdr[5] == ElfDataLsb)
        l.bigEndian = false;
    else if (ehdr[5] == ElfDataMsb)
        l.bigEndian = true;
    else
        return std::nullopt;
    l.ehdrSize = l.is64 ? 64 : 52;
    l.shdrSize = l.is64 ? 64 : 40;
    if (!r.readAt(0, ehdr, l.ehdrSize))
        return std::nullopt;

    const quint64 shoff = l.is64 ? field(l, ehdr + 40, 8) : field(l, ehdr + 32, 4);
    // Three 2-byte fields follow each other here in both classes: the header size, the section
    // count and the index of the name table.
    const unsigned char* tail = ehdr + (l.is64 ? 58 : 46);
    const quint64 shentsize = field(l, tail, 2);
    quint64 shnum = field(l, tail + 2, 2);
    quint64 shstrndx = field(l, tail + 4, 2);
    // Table positions are computed from `shdrSize`, so a file that states another entry size is
    // refused.
    if (shoff == 0 || shentsize != l.shdrSize)
        return std::nullopt;

    // Files with very many sections keep the real count and name-table index in section 0.
    if (shnum == 0 || shstrndx == ShnXindex) {
        const auto first = r.sectionAt(l, shoff, 0);
        if (!first)
            return std::nullopt;
        if (shnum == 0)
            shnum = first->size;
        if (shstrndx == ShnXindex)
            shstrndx = first->link;
    }
    // Dividing avoids an overflow with a huge count. In a file of 10000 bytes with the table at
    // 8000, at most 2000 / 64 = 31 headers of 64 bytes fit. After this test the positions computed
    // below stay inside the file.
    if (shnum == 0 || !inside(shoff, 0, r.fileSize()) || shnum > (r.fileSize() - shoff) / l.shdrSize)
        return std::nullopt;
    // Index 0 means that the file has no name table.
    if (shstrndx == 0 || shstrndx >= shnum)
        return std::nullopt;

    const auto strtab = r.sectionAt(l, shoff, shstrndx);
    // A section of type ShtNobits takes up no bytes in the file, so it cannot hold names.
    if (!strtab || strtab->type == ShtNobits || !inside(strtab->offset, strtab->size, r.fileSize()))
        return std::nullopt;
    const NameTable names(r, *strtab);

    std::vector<unsigned char> batch;
    // Section 0 is reserved and never a match. With 130 sections the batches start at 1, 65 and
    // 129 and hold 64, 64 and 1 headers.
    for (quint64 first = 1; first < shnum; first += HeaderBatch) {
        const quint64 count = std::min(HeaderBatch, shnum - first);
        batch.resize(size_t(count * l.shdrSize));
        if (!r.readAt(shoff + first * l.shdrSize, batch.data(), batch.size()))
            return std::nullopt;
        for (quint64 i = 0; i < count; ++i) {
            const Section s = parseSection(l, batch.data() + i * l.shdrSize);
            if (!names.matches(s.name, name))
                continue;
            // The first section of that name decides. If it has no bytes in the file, is too large
            // or lies outside, the search ends without trying a later one.
            if (s.type == ShtNobits || s.size > sizeLimit || !inside(s.offset, s.size, r.fileSize()))
                return std::nullopt;
            QByteArray bytes(qsizetype(s.size), Qt::Uninitialized);
            if (!r.readAt(s.offset, bytes.data(), size_t(s.size)))
                return std::nullopt;
            // A section of size 0 gives an empty array, which differs from the empty optional for
            // no result.
            return bytes;
        }
    }
    return std::nullopt;
}

bool preadAll(int fd, quint64 offset, char* dst, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::pread(fd, dst, size, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 means that the file ends earlier than the size taken before, so the read
        // fails instead of returning partial data.
        if (n <= 0)
            return false;
        dst += n;
        offset += quint64(n);
        size -= size_t(n);
    }
    return true;
}

} // namespace

std::optional<QByteArray> ReadElfSection(quint64 fileSize, const ElfByteReader& read, const QByteArray& name,
                                         quint64 sizeLimit)
{
    if (name.isEmpty() || !read)
        return std::nullopt;
    // The temporary Reader lives until findSection returns, and the result holds its own bytes.
    return findSection(Reader(fileSize, read), name, sizeLimit);
}

std::optional<QByteArray> ReadElfSection(const QString& path, const QByteArray& name, quint64 sizeLimit)
{
    if (path.isEmpty())
        return std::nullopt;
    // Non-blocking so that a FIFO in place of the file cannot stall the open.
    const UniqueFd fd(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0)
        return std::nullopt;
    struct stat st;
    // Anything but a regular file is refused, since the checks rely on a known size.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return std::nullopt;
    // The callback refers to the local descriptor, so it is valid only during this call.
    const ElfByteReader reader = [&fd](quint64 offset, char* dst, size_t size) {
        return preadAll(fd.get(), offset, dst, size);
    };
    return ReadElfSection(quint64(st.st_size), reader, name, sizeLimit);
}
