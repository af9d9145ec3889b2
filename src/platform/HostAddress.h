#pragma once

#include <QString>

// The machine's host name (gethostname), at most 255 characters; empty when it cannot be read.
QString LocalHostName();

// The first IPv4 address that `hostName` resolves to, in dotted form; empty when it does not
// resolve (or is empty).
QString FirstIPv4Address(const QString& hostName);
