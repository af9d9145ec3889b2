#pragma once

#include <QLocale>
#include <QString>
#include <QStringView>

#include <array>

// One row of the entity table: the entity name ("&amp;"), its numeric form ("&#38;") and the
// character it stands for.
struct TEntityRow
{
    const char* name;
    const char* numeric;
    char16_t code;
};

// The HTML 4 entities (a few unused ones left out), then Cyrillic rows that reuse the Latin-1
// names by their code page 1251 byte values. No two rows share a code or a numeric form; the
// names that occur twice decode to the later (Cyrillic) row. "&nbsp;" stands for a plain space.
extern const std::array<TEntityRow, 310> EntityTable;

// "&" -> "&amp;", '"' -> "&quot;", "<" -> "&lt;", ">" -> "&gt;"; everything else unchanged.
QString EncodeBasicEntities(QStringView text);
// Every character with a table row becomes the row's name, except U+00A8, U+00B8 and
// U+00C0..U+00FF, whose names decode to Cyrillic letters and so are copied unchanged.
QString EncodeEntities(QStringView text);
// The same, appending to `out` (the XML writer uses these to avoid temporaries).
void AppendBasicEntities(QString& out, QStringView text);
void AppendEntities(QString& out, QStringView text);

// Replaces each "&...;" that equals a row's name or numeric form (exactly, case-sensitive) by
// the row's character. A "&" followed by another "&" before the next ";" passes through.
QString DecodeEntities(QStringView text);
// Shares the data of `text` when it holds no "&".
QString DecodeEntities(const QString& text);

// A byte count as short text: "0 b", "800 b", "0.782 k", "1.50 M", with the decimal
// separator of `locale`.
QString FormatFileSize(qint32 size, const QLocale& locale = QLocale());
