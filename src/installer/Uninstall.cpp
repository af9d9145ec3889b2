// The uninstall sequence: scripts, the shortcuts and the document type, then the files.
#include "installer/OrviUpdater.h"
#include "installer/RegistrationArgs.h"

namespace {

using Kind = TInstallOutcome::Kind;

} // namespace

// Runs the whole removal in one call, in a fixed order: scripts, registration and icon, then
// files, because the earlier steps may still need what the later ones delete. A missing package,
// one without versions or a run already under way makes it return without doing anything.
void TOrviUpdater::RunUninstall()
{
    if (!m_installPackage || m_installPackage->getVersions().empty() || m_running)
        return;
    m_running = true;
    TOrviApp* app = m_installPackage->getApp();
    const std::vector<TOrviAppVersion*>& versions = m_installPackage->getVersions();
    // Every version is checked before the first script runs, so a refusal leaves nothing half
    // removed.
    for (const TOrviAppVersion* version : versions) {
        if (RefuseRunningVersion(version, false)) {
            Finish();
            return;
        }
    }

    Log(QStringLiteral("Выполнение скриптов удаления..."));
    for (const TOrviAppVersion* version : versions) {
        const TOrviFile* script = version->getUninstallScript();
        if (!script)
            continue;
        Log(QStringLiteral("Вер. ") + version->getVersion() +
            QStringLiteral(". Выполнение скрипта удаления..."));
        // Waited for (a while): the files it may still need go right after it.
        m_scriptResult = Outcome(RunScript(script, true), Kind::Script, QStringLiteral("Скрипт не выполнен"),
                                 QStringLiteral("Скрипт: ") + script->getFullLocalPath());
    }
    Log(QStringLiteral("Скрипты выполнены"));
    Log(QString());
    // The document type and the icon belong to the application, not to one version. With three
    // versions counted and one in the package they stay; with one and one they go.
    const bool wholeApp = app->getVersionsCount(true) == int(versions.size());
    if (!app->getFileExtension().isEmpty() && wholeApp) {
        Log(QStringLiteral("Отмена регистрации компонентов..."));
        m_registerResult =
            m_env
                .runProgram(
                    m_env.iconRegistrar,
                    BuildRegistrationArgs(false, app, false, false, m_env.dataPath, m_env.launcherPath), true)
                .ok;
        AppendOk();
    }
    if (m_env.portable && wholeApp) {
        Log(QStringLiteral("Удаление иконки..."));
        m_env.runProgram(m_env.iconRegistrar, BuildIconArgs(false, app, m_env.dataPath, m_env.launcherPath),
                         false);
        AppendOk();
    }
    const std::vector<TOrviFile*>& files = m_installPackage->getFiles();
    // A file another version shares keeps its other names; each removed name moves their change
    // time, which the remembered digests follow.
    QStringList paths;
    for (const TOrviFile* file : files)
        paths << file->getFullLocalPath();
    // Taken before the loop deletes anything: afterwards the removed path has neither a name count
    // nor a stamp to read, and the old stamp is what finds the remaining names in the cache.
    const std::vector<std::pair<QString, TFileStamp>> shared = StampsOfSharedFiles(paths);
    if (!files.empty()) {
        Log(QStringLiteral("Удаляем файлы..."));
        int number = 1;
        for (const TOrviFile* file : files) {
            Log(QStringLiteral("Удален [%1]").arg(number++) + file->getName());
            QString reason;
            // A file that cannot be removed is reported and the loop goes on to the next.
            if (!file->removeLocalFile(&reason))
                ReportError(Kind::Storage,
                            QStringLiteral("Не удалось удалить файл ") + file->getFullLocalPath(), reason);
        }
    }
    // Has to follow the deletions, as it reads the new stamps from the names that are left. Zero,
    // when nothing was recorded or saved, skips the trace.
    if (const int names = RecordRemainingNames(app->getParentMgr(), shared))
        Trace(
            QStringLiteral("UNINSTALL - the remembered digests follow %1 names of shared files").arg(names));
    Log(QString());
    Log(QStringLiteral("Удаление успешно завершено"));
    Finish();
}
