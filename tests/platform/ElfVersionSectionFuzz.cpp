// Any byte string as an ELF file: the reader must neither crash nor read out of bounds.
#include "platform/ElfVersionSection.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ElfByteReader reader = [data, size](quint64 offset, char* dst, size_t n) {
        if (offset > size || n > size - offset)
            return false;
        std::memcpy(dst, data + offset, n);
        return true;
    };
    for (const char* name : {ElfVersionSectionName, ".text", ".shstrtab"}) {
        const auto section = ReadElfSection(quint64(size), reader, name, 4096);
        if (section && quint64(section->size()) > size)
            __builtin_trap();
    }
    return 0;
}
