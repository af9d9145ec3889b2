#include "launcher/DataFolder.h"

#include "catalogue/InstallJournal.h"
#include "catalogue/OrviVersionMgr.h"
#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "core/SettingsSchema.h"
#include "installer/Staging.h"
#include "platform/DataPath.h"

#include <QDebug>
#include <QLockFile>

TDataFolder::TDataFolder() = default;
TDataFolder::~TDataFolder() = default;
TDataFolder::TDataFolder(TDataFolder&&) noexcept = default;
TDataFolder& TDataFolder::operator=(TDataFolder&&) noexcept = default;

std::unique_ptr<TKelSettings> LoadGlobalSettings(const QString& dataPath, QStringList* policyProblems)
{
    auto settings = std::make_unique<TKelSettings>();
    QStringList problems;
    SettingsSchema::OpenGlobalSettings(*settings, dataPath, &problems);
    SettingsSchema::FillDefaults(*settings);
    SettingsSchema::TracePolicyProblems(*settings, problems);
    if (policyProblems) {
        *policyProblems << problems;
    } else {
        for (const QString& problem : std::as_const(problems))
            qWarning().noquote() << problem;
    }
    return settings;
}

namespace {

TDataFolder::Failure TakeLock(TDataFolder& folder, TDataFolderUse::Lock use)
{
    if (use == TDataFolderUse::Lock::None)
        return TDataFolder::Failure::None;
    QLockFile::LockError lockError = QLockFile::NoError;
    folder.lock = LockDataFolder(folder.dataPath, &lockError);
    if (!folder.lock && lockError == QLockFile::LockFailedError)
        return TDataFolder::Failure::Busy;
    // The launcher reads a folder it cannot write (a write-protected stick) and saves nothing.
    if (!folder.lock && use == TDataFolderUse::Lock::Required)
        return TDataFolder::Failure::NotWritable;
    return TDataFolder::Failure::None;
}

} // namespace

TDataFolder OpenDataFolder(TOrviVersionMgr& catalogue, const TDataFolderUse& use)
{
    TDataFolder folder;
    folder.dataPath = GetDataPath(false);
    if (folder.dataPath.isEmpty()) {
        folder.failure = TDataFolder::Failure::NoFolder;
        return folder;
    }
    folder.failure = TakeLock(folder, use.lock);
    if (folder.failure != TDataFolder::Failure::None)
        return folder;
    const bool writable = folder.writable();
    // Read before the catalogue: it says how the catalogue's files are checked.
    folder.settings = LoadGlobalSettings(folder.dataPath, &folder.policyProblems);
    const bool full = use.report || folder.settings->GetBoolParameter(SettingsKeys::GlobalFullIntegrityCheck);
    TIntegrityReport readOnly;
    readOnly.deleteDamaged = false;
    folder.configPath = GetDataPath(true);
    if (!catalogue.initConfig(folder.configPath,
                              use.report ? use.report
                              : writable ? nullptr
                                         : &readOnly,
                              full ? TIntegrityCheck::Full : TIntegrityCheck::Cached)) {
        folder.failure = TDataFolder::Failure::NoCatalogue;
        return folder;
    }
    // A version that moved into place just before an earlier run died is recorded now; only a
    // holder settles the journal and saves.
    if (ReplayInstallJournal(catalogue, folder.dataPath, writable, &folder.journalProblem) && writable)
        folder.replayNotSaved = !catalogue.saveConfig(folder.configPath);
    // What interrupted installs left stays for a week, for the next install to continue.
    if (writable)
        PruneStaging(catalogue.getAppsPath());
    return folder;
}
