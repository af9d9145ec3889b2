#pragma once

#include <QString>

class TOrviAppVersion;
class TOrviVersionMgr;

// A version moves into place before the catalogue file that records it is saved, and the two
// cannot change in one step. The journal in the data folder names each version from just before
// its move until a saved catalogue records it, so a run that dies in between (a kill, a closed
// pipe, a full disk at the save) leaves a version that the next run records or forgets, never
// one that is on disk but unknown.
inline const QString InstallJournalFileName = QStringLiteral("install-journal.xml");

// Adds the entry for `version` (with its application's own files). False, with the reason in
// `error`, when the journal cannot be written: the version must not move then.
bool WriteInstallJournal(const QString& dataPath, const TOrviAppVersion* version, bool makeDefault,
                         QString* error = nullptr);

// Drops the entry for `version` (its install was rolled back).
void ForgetInstallJournalEntry(const QString& dataPath, const TOrviAppVersion* version);

// A journal names the few versions between their move and the next save; one larger than this
// is not read.
inline constexpr qint64 MaxInstallJournalSize = 16 * 1024 * 1024;

// Records in `catalogue` every version the journal names whose files are all in place and
// intact. With `settle` (only a writer that holds the data folder's lock), entries for versions
// that are not in place are dropped too, and a journal over the size limit is set aside; what
// to tell the user of it goes to `problem`. True when the catalogue changed; it still needs saving.
bool ReplayInstallJournal(TOrviVersionMgr& catalogue, const QString& dataPath, bool settle,
                          QString* problem = nullptr);

// Drops the entries that `catalogue` records: called once it has been saved.
void SettleInstallJournal(const TOrviVersionMgr& catalogue, const QString& dataPath);
