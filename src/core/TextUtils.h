#pragma once

#include <QLocale>
#include <QString>
#include <QStringView>

// Text helpers shared by the XML library, the settings file and the catalogue.
//
// "Trimmed" removes leading and trailing characters up to U+0020 (space and every control
// character, NUL included). "Ignoring case" upper-cases both sides and compares exactly.
// Pure-ASCII text is upper-cased by the ASCII mapping in every locale (so "file" and "FILE"
// stay equal under a Turkish locale too); other text goes through the locale's mapping.

// The view without its leading and trailing characters <= U+0020.
QStringView TrimmedView(QStringView text);
QString Trimmed(QStringView text);
// Shares the data of `text` when there is nothing to trim.
QString Trimmed(const QString& text);

// Upper-case form used for every comparison that ignores case.
QString UpperCase(QStringView text, const QLocale& locale);
QString UpperCase(QStringView text);

// True when UpperCase(a) == UpperCase(b); no allocation when both are ASCII.
bool SameTextIgnoringCase(QStringView a, QStringView b, const QLocale& locale);
bool SameTextIgnoringCase(QStringView a, QStringView b);

// `text` with every control character (C0, DEL, C1), line and paragraph separator and
// bidirectional override replaced by "?": names from a catalogue can then neither start a new
// line in a log nor send escape sequences to a terminal.
QString WithoutControls(const QString& text);
