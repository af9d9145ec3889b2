#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// The "ANSI code page" of the system: the character set of the user's locale. Files without a
// byte-order mark and the logs use it. Code that decodes takes the code page as a parameter so
// that a Windows-1251 file can be read on a UTF-8 system too.

// Name of the locale's character set (nl_langinfo(CODESET)), e.g. "UTF-8" or "CP1251". Before
// setlocale() has run (QCoreApplication runs it) this is the C locale's "ANSI_X3.4-1968".
QByteArray SystemAnsiCodePage();

// Every byte becomes exactly one character, decoded on its own through `codePage`. A byte that
// the code page cannot decode alone (>= 0x80 in UTF-8, say) becomes U+FFFD. An unknown code page
// decodes as ASCII, with U+FFFD for every byte >= 0x80.
QString DecodeAnsiBytes(QByteArrayView bytes, const QByteArray& codePage);

// `text` in `codePage`; characters the code page cannot hold become '?'. An unknown code page
// encodes as ASCII with the same substitution.
QByteArray EncodeAnsi(const QString& text, const QByteArray& codePage);
