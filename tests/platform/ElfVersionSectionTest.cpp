/*
 * Tests the lookup of a named section in ELF files of both classes and byte orders. buildElf lays
 * out a small valid image, ElfImage patches single header fields in it, and readFromMemory passes
 * it to the reader through a bounds-checked callback. A damaged image must give no value, as must
 * a section over the size limit. The last tests use the overload that takes a path, on files, on
 * things that are no ELF file and on the running test program.
 */
#include "platform/ElfVersionSection.h"

#include "fixtures/QtPrinting.h"
#include "fixtures/TempTree.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace {

struct SectionSpec
{
    // Without a terminator; buildElf appends one when it fills the name table.
    QByteArray name;
    quint32 type = 1; // PROGBITS
    QByteArray data;
};

// A minimal ELF image: header, name table, section data, then the section header table with
// [null, the given sections..., .shstrtab]. Fields can be patched afterwards to make it hostile.
struct ElfImage
{
    bool is64 = false;
    bool bigEndian = false;
    QByteArray bytes;
    // The true position of the section header table. setShoff changes only the field in the
    // header, so the section setters still find the table after that field has been spoiled.
    qint64 shoff = 0;
    // Includes the null section at index 0 and the name table at the end, so it is two more than
    // the sections given.
    int sectionCount = 0;

    int shdrSize() const { return is64 ? 64 : 40; }
    int addrWidth() const { return is64 ? 8 : 4; }
    // The largest value an address-sized field can hold, used to provoke overflow in offset and
    // size sums.
    quint64 maxAddr() const { return is64 ? ~quint64(0) : 0xffffffffu; }
    int strtabIndex() const { return sectionCount - 1; }

    // Writes the low bytes of the value in the image's byte order. For 0x0102 with width 2, the
    // first shift is 8 in big-endian, giving 01 02, and 0 in little-endian, giving 02 01. The
    // range must already lie inside the bytes, so patch before truncating.
    void put(qint64 at, quint64 value, int width)
    {
        for (int i = 0; i < width; ++i) {
            const int shift = 8 * (bigEndian ? width - 1 - i : i);
            bytes[at + i] = char((value >> shift) & 0xff);
        }
    }
    quint64 get(qint64 at, int width) const
    {
        quint64 v = 0;
        for (int i = 0; i < width; ++i) {
            const int shift = 8 * (bigEndian ? width - 1 - i : i);
            // The cast to quint8 matters where char is signed: 0x90 would otherwise widen to a
            // value with all upper bits set and spoil the result.
            v |= quint64(quint8(bytes[at + i])) << shift;
        }
        return v;
    }

    // Header fields.
    void setShoff(quint64 v) { put(is64 ? 40 : 32, v, addrWidth()); }
    // From here on the 64-bit offsets are 12 higher, because three earlier fields, the entry point
    // and the two table offsets, take 8 bytes instead of 4: 46 + 3 * 4 = 58.
    void setShentsize(quint64 v) { put(is64 ? 58 : 46, v, 2); }
    void setShnum(quint64 v) { put(is64 ? 60 : 48, v, 2); }
    void setShstrndx(quint64 v) { put(is64 ? 62 : 50, v, 2); }

    // Section header fields.
    qint64 shdr(int i) const { return shoff + qint64(i) * shdrSize(); }
    void setName(int i, quint64 v) { put(shdr(i), v, 4); }
    void setType(int i, quint64 v) { put(shdr(i) + 4, v, 4); }
    // In the 64-bit form the flags and the address before this field are 8 bytes wide, which moves
    // the offset from 16 to 24; the size after it moves from 20 to 32.
    void setOffset(int i, quint64 v) { put(shdr(i) + (is64 ? 24 : 16), v, addrWidth()); }
    void setSize(int i, quint64 v) { put(shdr(i) + (is64 ? 32 : 20), v, addrWidth()); }
    quint64 size(int i) const { return get(shdr(i) + (is64 ? 32 : 20), addrWidth()); }
    void setLink(int i, quint64 v) { put(shdr(i) + (is64 ? 40 : 24), v, 4); }
};

// Appends the names and the data first and notes their offsets, then reserves a zeroed table and
// fills it from those notes. Names keep the order of the given sections, so the last section's
// name ends the name table; one of the damaged cases relies on this.
ElfImage buildElf(bool is64, bool bigEndian, const std::vector<SectionSpec>& sections)
{
    ElfImage img;
    img.is64 = is64;
    img.bigEndian = bigEndian;
    const int ehdrSize = is64 ? 64 : 52;

    // The length is given because the literal contains NULs: 1 + 9 + 1 = 11. Offset 0 is thereby
    // the empty name, offset 1 is ".shstrtab", and the first given section's name starts at 11.
    QByteArray strtab("\0.shstrtab\0", 11);
    std::vector<quint64> nameOffsets;
    for (const SectionSpec& s : sections) {
        nameOffsets.push_back(quint64(strtab.size()));
        strtab += s.name + '\0';
    }

    img.bytes = QByteArray(ehdrSize, '\0');
    const quint64 strtabOffset = quint64(img.bytes.size());
    img.bytes += strtab;
    std::vector<quint64> dataOffsets;
    for (const SectionSpec& s : sections) {
        dataOffsets.push_back(quint64(img.bytes.size()));
        img.bytes += s.data;
    }
    // Pads so that the section header table starts at a multiple of 8, the alignment its 64-bit
    // fields call for.
    while (img.bytes.size() % 8)
        img.bytes += '\0';

    img.shoff = img.bytes.size();
    img.sectionCount = int(sections.size()) + 2;
    // Zero-filled, so the null section at index 0 needs no further work.
    img.bytes += QByteArray(img.sectionCount * img.shdrSize(), '\0');

    img.bytes[0] = 0x7f;
    img.bytes[1] = 'E';
    img.bytes[2] = 'L';
    img.bytes[3] = 'F';
    // The class byte is 1 for 32-bit and 2 for 64-bit; the next byte is 1 for little-endian and 2
    // for big-endian. They must agree with the flags that steer put().
    img.bytes[4] = char(is64 ? 2 : 1);
    img.bytes[5] = char(bigEndian ? 2 : 1);
    img.bytes[6] = 1;
    img.put(16, 2, 2); // ET_EXEC
    img.put(20, 1, 4); // EV_CURRENT
    img.setShoff(quint64(img.shoff));
    img.put(is64 ? 52 : 40, quint64(ehdrSize), 2);
    img.setShentsize(quint64(img.shdrSize()));
    img.setShnum(quint64(img.sectionCount));
    img.setShstrndx(quint64(img.strtabIndex()));

    for (size_t i = 0; i < sections.size(); ++i) {
        // Index 0 is the null section, so the given sections start at 1.
        const int idx = int(i) + 1;
        img.setName(idx, nameOffsets[i]);
        img.setType(idx, sections[i].type);
        img.setOffset(idx, dataOffsets[i]);
        img.setSize(idx, quint64(sections[i].data.size()));
    }
    const int s = img.strtabIndex();
    img.setName(s, 1);
    img.setType(s, 3); // STRTAB
    img.setOffset(s, strtabOffset);
    img.setSize(s, quint64(strtab.size()));
    return img;
}

std::optional<QByteArray> readFromMemory(const QByteArray& image, const QByteArray& name,
                                         quint64 limit = ElfSectionSizeLimit)
{
    const ElfByteReader reader = [&image](quint64 offset, char* dst, size_t size) {
        // Compares with the space left rather than adding, since offset + size could wrap around.
        // With 100 bytes, offset 90 and size 20, 20 exceeds the remaining 10 and the read is
        // refused. The first test keeps the subtraction from going below zero.
        if (offset > quint64(image.size()) || size > quint64(image.size()) - offset)
            return false;
        std::memcpy(dst, image.constData() + offset, size);
        return true;
    };
    return ReadElfSection(quint64(image.size()), reader, name, limit);
}

const QByteArray Payload("ORVI-VERSIONINFO 1\n\\VarFileInfo\\Translation=041904E3\n");

struct Format
{
    const char* name;
    bool is64;
    bool bigEndian;
};
const Format Formats[] = {
    {"ELF32 LSB", false, false},
    {"ELF32 MSB", false, true},
    {"ELF64 LSB", true, false},
    {"ELF64 MSB", true, true},
};

// [null, .text, .orvi.versioninfo, .shstrtab]
constexpr int VersionIndex = 2;
// The ".text" section comes first, so the search has to pass over a section that does not match.
ElfImage standardImage(const Format& f)
{
    return buildElf(f.is64, f.bigEndian,
                    {{".text", 1, QByteArray(24, '\x90')}, {ElfVersionSectionName, 1, Payload}});
}

} // namespace

TEST(ElfVersionSection, FindsSectionInEveryClassAndByteOrder)
{
    for (const Format& f : Formats) {
        SCOPED_TRACE(f.name);
        const ElfImage img = standardImage(f);
        EXPECT_EQ(readFromMemory(img.bytes, ElfVersionSectionName), std::optional<QByteArray>(Payload));
        EXPECT_EQ(readFromMemory(img.bytes, ".text"), std::optional<QByteArray>(QByteArray(24, '\x90')));
        EXPECT_EQ(readFromMemory(img.bytes, ".data"), std::nullopt);
    }
}

TEST(ElfVersionSection, HostileHeadersGiveNoSection)
{
    struct Case
    {
        const char* name;
        // Patches a complete, valid image, so each row differs from the accepted one only in the
        // damage it names.
        std::function<void(ElfImage&)> mutate;
        bool found;
    };
    // Several rows sit right on an edge. The header is cut to 60 of 64 or 48 of 52 bytes.
    // Shortening the name table by one byte removes the terminator of the version section's name,
    // which is the last in the table. Type 8 marks a section that occupies no bytes in the file,
    // so its offset and size describe nothing readable.
    const Case cases[] = {
        {"untouched", [](ElfImage&) {}, true},
        {"bad magic", [](ElfImage& i) { i.bytes[1] = 'X'; }, false},
        {"unknown class", [](ElfImage& i) { i.bytes[4] = 3; }, false},
        {"unknown byte order", [](ElfImage& i) { i.bytes[5] = 0; }, false},
        {"truncated inside the identification", [](ElfImage& i) { i.bytes.truncate(10); }, false},
        {"truncated inside the header", [](ElfImage& i) { i.bytes.truncate(i.is64 ? 60 : 48); }, false},
        {"truncated inside the section table", [](ElfImage& i) { i.bytes.chop(1); }, false},
        {"empty file", [](ElfImage& i) { i.bytes.clear(); }, false},
        {"no section table", [](ElfImage& i) { i.setShoff(0); }, false},
        {"section table past the end", [](ElfImage& i) { i.setShoff(quint64(i.bytes.size())); }, false},
        {"section table offset at the top", [](ElfImage& i) { i.setShoff(i.maxAddr() - 7); }, false},
        {"section count past the end", [](ElfImage& i) { i.setShnum(0xffff); }, false},
        {"entry size zero", [](ElfImage& i) { i.setShentsize(0); }, false},
        {"entry size too small", [](ElfImage& i) { i.setShentsize(4); }, false},
        {"name table index out of range", [](ElfImage& i) { i.setShstrndx(quint64(i.sectionCount)); }, false},
        {"name table index zero", [](ElfImage& i) { i.setShstrndx(0); }, false},
        {"name table past the end",
         [](ElfImage& i) { i.setOffset(i.strtabIndex(), quint64(i.bytes.size())); }, false},
        {"name table size huge", [](ElfImage& i) { i.setSize(i.strtabIndex(), i.maxAddr()); }, false},
        {"name table holds no bytes", [](ElfImage& i) { i.setType(i.strtabIndex(), 8); }, false},
        {"name offset past the name table", [](ElfImage& i) { i.setName(VersionIndex, 0xfffffff0u); }, false},
        {"name cut off before its terminator",
         [](ElfImage& i) { i.setSize(i.strtabIndex(), i.size(i.strtabIndex()) - 1); }, false},
        {"section size huge", [](ElfImage& i) { i.setSize(VersionIndex, i.maxAddr()); }, false},
        {"section size just past the end",
         [](ElfImage& i) {
             // Moves the start so that the section ends exactly one byte past the end of the file,
             // the smallest overrun.
             i.setOffset(VersionIndex, quint64(i.bytes.size()) - quint64(Payload.size()) + 1);
         },
         false},
        {"section offset past the end",
         [](ElfImage& i) { i.setOffset(VersionIndex, quint64(i.bytes.size()) + 1); }, false},
        {"section offset wraps around", [](ElfImage& i) { i.setOffset(VersionIndex, i.maxAddr() - 3); },
         false},
        {"section holds no bytes", [](ElfImage& i) { i.setType(VersionIndex, 8); }, false},
        {"count kept in section 0",
         [](ElfImage& i) {
             // ELF stores a section count too large for the 16-bit header field as 0 and keeps the
             // real one in the size field of section 0. The reader must follow that even for a
             // small count.
             i.setShnum(0);
             i.setSize(0, quint64(i.sectionCount));
         },
         true},
        {"huge count kept in section 0",
         [](ElfImage& i) {
             i.setShnum(0);
             // The count is taken from the file, so multiplying it by the entry size must not wrap
             // into a plausible table size.
             i.setSize(0, i.maxAddr());
         },
         false},
        {"zero count everywhere", [](ElfImage& i) { i.setShnum(0); }, false},
        {"name table index kept in section 0",
         [](ElfImage& i) {
             // 0xffff is ELF's marker that the real index of the name table is in the link field
             // of section 0.
             i.setShstrndx(0xffff);
             i.setLink(0, quint64(i.strtabIndex()));
         },
         true},
        {"bad name table index kept in section 0",
         [](ElfImage& i) {
             i.setShstrndx(0xffff);
             i.setLink(0, 0xffffffffu);
         },
         false},
    };
    for (const Format& f : Formats) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(f.name) + ": " + c.name);
            // A new image for each row, because the mutation changes it in place.
            ElfImage img = standardImage(f);
            c.mutate(img);
            const auto got = readFromMemory(img.bytes, ElfVersionSectionName);
            if (c.found)
                EXPECT_EQ(got, std::optional<QByteArray>(Payload));
            else
                EXPECT_EQ(got, std::nullopt);
        }
    }
}

TEST(ElfVersionSection, MatchesTheWholeNameOnly)
{
    const QByteArray name(ElfVersionSectionName);
    for (const Format& f : Formats) {
        SCOPED_TRACE(f.name);
        // The wanted section comes last, so the near misses are all met first: a longer name, one
        // that lacks the last letter and one in upper case.
        const ElfImage img = buildElf(f.is64, f.bigEndian,
                                      {{name + ".old", 1, "longer"},
                                       {name.left(name.size() - 1), 1, "shorter"},
                                       {name.toUpper(), 1, "upper"},
                                       {name, 1, "this one"}});
        EXPECT_EQ(readFromMemory(img.bytes, name), std::optional<QByteArray>("this one"));
    }
}

TEST(ElfVersionSection, SizeLimitAndEmptySection)
{
    const ElfImage img = standardImage(Formats[2]);
    // The limit is inclusive: one byte less than the payload refuses the section, and its exact
    // size accepts it.
    EXPECT_EQ(readFromMemory(img.bytes, ElfVersionSectionName, quint64(Payload.size()) - 1), std::nullopt);
    EXPECT_EQ(readFromMemory(img.bytes, ElfVersionSectionName, quint64(Payload.size())),
              std::optional<QByteArray>(Payload));

    const ElfImage empty = buildElf(true, false, {{ElfVersionSectionName, 1, QByteArray()}});
    const auto got = readFromMemory(empty.bytes, ElfVersionSectionName);
    // An empty section counts as found and gives an empty array, which is different from no value
    // for a missing one.
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->isEmpty());
}

TEST(ElfVersionSection, LargeNameTableIsReadNameByName)
{
    for (const Format& f : Formats) {
        SCOPED_TRACE(f.name);
        // The long name pushes the version section's name to offset 11 + 70000 + 1 = 70012, beyond
        // what 16 bits or a 64 KiB buffer can reach.
        const ElfImage img =
            buildElf(f.is64, f.bigEndian,
                     {{QByteArray(70000, 'n'), 1, "filler"}, {ElfVersionSectionName, 1, Payload}});
        EXPECT_EQ(readFromMemory(img.bytes, ElfVersionSectionName), std::optional<QByteArray>(Payload));
    }
}

TEST(ElfVersionSection, ReadsFilesAndRefusesWhatIsNoElfFile)
{
    TempTree tree;
    for (const Format& f : Formats) {
        SCOPED_TRACE(f.name);
        const QString path = tree.write("image.elf", standardImage(f).bytes);
        EXPECT_EQ(ReadElfSection(path, ElfVersionSectionName), std::optional<QByteArray>(Payload));
    }

    QDir().mkpath(tree.path("folder"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(tree.path("fifo")).constData(), 0600), 0);
    // Each of these must give no value rather than an error or a wait. The text file starts like
    // the payload but lacks the ELF magic, so content alone must not be enough.
    const QString notElf[] = {
        tree.path("missing"),
        tree.write("empty", QByteArray()),
        tree.write("text", "ORVI-VERSIONINFO 1\n"),
        tree.path("folder"),
        tree.path("fifo"), // must not wait for a writer
        QString(),
    };
    for (const QString& p : notElf) {
        SCOPED_TRACE(p.toStdString());
        EXPECT_EQ(ReadElfSection(p, ElfVersionSectionName), std::nullopt);
    }
}

TEST(ElfVersionSection, ReadsARealExecutable)
{
    // This test program is a real ELF file: its interpreter path is a known section, and it was
    // built without a version section.
    const auto interp = ReadElfSection(QStringLiteral("/proc/self/exe"), ".interp");
    // Stops the test here if the section is missing, since the next lines dereference the result.
    ASSERT_TRUE(interp.has_value());
    EXPECT_TRUE(interp->startsWith('/')) << interp->constData();
    // The stored path includes its terminating NUL, so this shows that the section's bytes come
    // back whole and not cut as a C string.
    EXPECT_TRUE(interp->endsWith('\0'));
    EXPECT_EQ(ReadElfSection(QStringLiteral("/proc/self/exe"), ElfVersionSectionName), std::nullopt);
}
