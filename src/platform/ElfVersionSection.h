#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <functional>
#include <optional>

// Executables here carry no Windows version resource; the build embeds the same information
// in an ELF section instead (cmake/VersionInfo.cmake).
inline constexpr char ElfVersionSectionName[] = ".orvi.versioninfo";

// A version section is a few hundred bytes; anything larger is not one of ours.
inline constexpr quint64 ElfSectionSizeLimit = 1024 * 1024;

// Reads exactly `size` bytes at `offset` into `dst`; false when they are not all there.
using ElfByteReader = std::function<bool(quint64 offset, char* dst, size_t size)>;

// The bytes of the section called `name` in the ELF file at `path` (32 or 64 bit, either byte
// order). Only the headers and that section are read. Nothing when the file is not a regular
// file, not ELF, truncated or inconsistent, has no such section, or the section holds no file
// bytes or more than `sizeLimit` bytes.
std::optional<QByteArray> ReadElfSection(const QString& path, const QByteArray& name,
                                         quint64 sizeLimit = ElfSectionSizeLimit);

// The same over any byte source of `fileSize` bytes.
std::optional<QByteArray> ReadElfSection(quint64 fileSize, const ElfByteReader& read, const QByteArray& name,
                                         quint64 sizeLimit = ElfSectionSizeLimit);
