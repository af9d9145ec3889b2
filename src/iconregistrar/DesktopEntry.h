#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// Desktop entry files: the Linux form of a shortcut and of an open command.

// A value as a desktop entry stores it: backslash, newline, tab and carriage return escaped,
// leading and trailing blanks written as \s so that no reader trims them away.
QString EscapeDesktopValue(const QString& value);

// One argument of an Exec line: put in double quotes when it holds a reserved character
// (or always, with `forceQuotes`), with ", `, $ and \ escaped inside the quotes; every % is
// doubled, since a single one starts a field code.
QString QuoteExecArgument(const QString& argument, bool forceQuotes = false);

// An Exec line: the program, always in quotes, then the arguments, then `fieldCodes`
// unchanged (such as "open=%f"). The result still needs EscapeDesktopValue.
QString ExecCommandLine(const QString& program, const QStringList& arguments,
                        const QString& fieldCodes = QString());

// The text of a desktop entry with the given keys in order; values must be escaped already.
QByteArray DesktopEntryText(const QList<QPair<QString, QString>>& keys);

// A shortcut: the target with its arguments, the working folder and the icon file.
QByteArray ShortcutEntry(const QString& name, const QString& target, const QStringList& arguments,
                         const QString& workingFolder, const QString& icon);
