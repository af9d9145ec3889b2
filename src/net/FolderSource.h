#pragma once

#include <QString>

// An update server address may be a folder on this machine ("file:///media/usb/orvi/"): an
// exported tree read from a stick or a mounted share. Its catalogue and files are read from
// there; the query of a request names no file and is left out.

// True for a "file:" URL.
bool IsFolderAddress(const QString& url);

// The local path a "file:" URL names; empty with `error` set when it names none (another
// machine's host, no absolute path).
QString FolderAddressPath(const QString& url, QString* error = nullptr);
