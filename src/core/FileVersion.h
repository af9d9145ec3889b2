#pragma once

#include <QByteArray>
#include <QDate>
#include <QString>

#include <optional>

// The "FileVersion" text of the version information of the file at `path` (the version section
// its build embedded), or empty text. Never throws.
QString GetExeFileVersion(const QString& path);

// The same text, looked up the other way: lower-case hexadecimal language and code page and
// paths without the leading backslash. Empty text when the file has no version information;
// throws std::system_error (generic category) when the information has no translation table.
QString GetFileVersionString(const QString& path);

// "1999-" followed by the year of `today` in four digits; without an argument, the current local
// date.
QString GetYearsLabel();
QString GetYearsLabel(const QDate& today);

// The value at `subBlock` in a version section's text: path components are separated by
// backslashes and compared ignoring ASCII case; leading and trailing backslashes do not matter.
// Nothing when the text is not version information or holds no such value.
std::optional<QString> QueryVersionValue(const QByteArray& versionInfo, const QString& subBlock);

// The launcher's own executable: this program's file, unless a test names another.
QString OwnExecutablePath();
void SetOwnExecutablePath(const QString& path);
// GetFileVersionString of it; empty when its version information cannot be read.
QString OwnFileVersion();
