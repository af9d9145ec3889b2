#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Executable names (as the kernel keeps them, at most 15 bytes) of the running processes that
// belong to the current user; processes that have ended but were not yet collected (zombies)
// do not count. `procRoot` is for tests.
// Nothing when the process list cannot be read at all.
std::optional<QStringList> RunningProcessNames(const QString& procRoot = QStringLiteral("/proc"));

// How many of those names begin with `name`, compared in lower case (ASCII letters only). The
// kernel cuts names at 15 bytes, so `name` is cut the same way before comparing.
int CountProcessesNamed(const QString& name, const QStringList& running);

// Whether another running process of the current user (not this one) has `path` mapped (a
// loaded library, say). `procRoot` is for tests.
bool IsFileMappedByAnotherProcess(const QString& path, const QString& procRoot = QStringLiteral("/proc"));
