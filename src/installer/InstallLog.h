#pragma once

#include <QString>
#include <QStringList>

#include <vector>

// The install log "OrviInstallLogs.txt" in the data folder: one block a sequence, only ever
// appended to.
inline const QString InstallLogName = QStringLiteral("OrviInstallLogs.txt");

// Appends `lines` to the install log of the data folder `dataPath`. The file's bytes stay as
// they are; the new lines follow in its encoding (its byte-order mark, else the system's code
// page, or UTF-8 where that code page cannot hold them) and with its line ends. False, with the
// reason in `error`, when the file cannot be read or written.
bool AppendInstallLog(const QString& dataPath, const QStringList& lines, QString* error = nullptr);

// The lines of the install log, decoded as AppendInstallLog writes them; none without a file.
// `error` gets why it could not be read.
QStringList ReadInstallLogLines(const QString& dataPath, QString* error = nullptr);

// The block of one install or uninstall: a head that names the application by its display name
// and the versions, the sequence's lines, an end line and an empty line.
QStringList InstallLogBlock(bool install, const QString& appName, const QStringList& versions,
                            const QStringList& lines);

// A block of the log as InstallLogBlock writes it: the application its head names, and its lines,
// head and end included. Lines before the first head form a block that names no application.
struct TInstallLogBlock
{
    bool headed = false; // false: the lines before the first head
    QString application;
    QStringList lines;
};
std::vector<TInstallLogBlock> ReadInstallLogBlocks(const QString& dataPath, QString* error = nullptr);
