#pragma once

#include <QString>

// Names that come from the catalogue files decide paths on disk, so they are checked before
// they are used: nothing a catalogue says may lead outside the library folder.

// A single plain folder name (start code, version number): not empty, no separator, not "."
// or "..", no drive prefix, no control character.
bool IsPlainName(const QString& name);

// A relative file name that may hold subfolders separated by "/" or "\": every component is
// a plain name; no absolute path, no drive prefix.
bool IsSafeRelativePath(const QString& name);

// The relative file name with "/" separators, as used on disk.
QString ToLocalSeparators(const QString& name);

// True when `path` (which need not exist) lies inside `folder` once symbolic links of their
// existing parts are resolved.
bool IsPathInside(const QString& path, const QString& folder);
