#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QLockFile;
class TKelSettings;
class TOrviVersionMgr;
struct TIntegrityReport;

// Settings on "global.cfg" in the data directory, with the administrator's policy and the
// launcher's defaults for missing keys. What is wrong with the policy goes to the trace log and
// to `policyProblems`, or without it to standard error.
std::unique_ptr<TKelSettings> LoadGlobalSettings(const QString& dataPath,
                                                 QStringList* policyProblems = nullptr);

// How a program opens the data folder; the launcher and orvi differ only here.
struct TDataFolderUse
{
    enum class Lock
    {
        None,       // a reader: nothing is held, deleted or saved
        IfWritable, // the launcher: another holder keeps it out, a folder it cannot lock is read
        Required,   // a writer: the folder must be held
    };
    Lock lock = Lock::None;
    // Every file is read and what is wrong is reported here (deleted only as the report says).
    // None: the full-integrity-check setting chooses the check, and only a holder deletes.
    TIntegrityReport* report = nullptr;
};

// The data folder as a run opened it.
struct TDataFolder
{
    enum class Failure
    {
        None,
        NoFolder,    // no data folder can be named
        Busy,        // the launcher or another orvi holds it
        NotWritable, // a writer could not make the lock file
        NoCatalogue, // the catalogue file could not be read
    };
    Failure failure = Failure::None;
    QString dataPath;
    QString configPath;
    std::unique_ptr<QLockFile> lock; // held for the run when writable
    std::unique_ptr<TKelSettings> settings;
    // Said by the caller where it speaks; the run goes on with what could be read.
    QStringList policyProblems;
    QString journalProblem;
    // The journal changed the catalogue, and a holder could not save it.
    bool replayNotSaved = false;

    TDataFolder();
    ~TDataFolder();
    TDataFolder(TDataFolder&&) noexcept;
    TDataFolder& operator=(TDataFolder&&) noexcept;

    bool writable() const { return lock != nullptr; }
};

// The start of every run on the data folder: the lock as `use` says, the settings with the
// administrator's policy, the catalogue into `catalogue` (checked as the settings or the report
// ask), the install journal replayed (a holder settles it and saves), and for a holder the
// leftovers of interrupted installs pruned. Stops at the first failure.
TDataFolder OpenDataFolder(TOrviVersionMgr& catalogue, const TDataFolderUse& use);
