#include "installer/FetchAhead.h"

#include "catalogue/OrviVersionMgr.h"
#include "core/SettingsKeys.h"
#include "core/SettingsSchema.h"
#include "installer/Staging.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <algorithm>

void TFetchAhead::begin(const TOrviInstallPackage* package, const std::vector<TFilePlan>* plans, int parallel)
{
    stop();
    m_package = package;
    m_plans = plans;
    m_scanned = 0;
    // A number set by hand keeps to the range the setting takes.
    const SettingsSchema::TKey* range = SettingsSchema::FindKey(SettingsKeys::UpdatesParallelDownloads);
    m_limit = size_t(std::clamp(parallel, range->minimum, range->maximum));
}

bool TFetchAhead::fetchable(size_t next, const QString& target, const QStringList& busy) const
{
    const TOrviFile* file = m_package->getFiles()[next];
    const QString staged = TStaging(m_package).stagedPath(file);
    return (*m_plans)[next].kind != TFilePlan::Source::Installed && !file->getFullLocalPath().isEmpty() &&
           file->getSize() >= 0 && !staged.isEmpty() && !target.isEmpty() && !QFileInfo(staged).isFile() &&
           !busy.contains(target) && QDir().mkpath(QFileInfo(staged).absolutePath()) &&
           QDir().mkpath(QFileInfo(target).absolutePath());
}

void TFetchAhead::fill(size_t current)
{
    if (!m_package || !m_plans)
        return;
    const std::vector<TOrviFile*>& files = m_package->getFiles();
    // A finished transfer makes room for the next one at once; files that arrived ahead wait in
    // staging for the sequence, a few rounds of transfers at most.
    const size_t waitingAtMost = 4 * m_limit;
    size_t running = 1;
    for (const auto& [index, ahead] : m_jobs)
        running += ahead.job->Threading ? 1 : 0;
    if (running >= m_limit || m_jobs.size() >= waitingAtMost || m_scanned >= files.size())
        return;
    const TStaging staging(m_package);
    // Two entries of the catalogue may name the same file: one job at a time writes a part.
    QStringList busy{JobTarget(staging, files[current], (*m_plans)[current])};
    for (const auto& [index, ahead] : m_jobs)
        busy << ahead.target;
    for (size_t next = std::max(current + 1, m_scanned);
         next < files.size() && running < m_limit && m_jobs.size() < waitingAtMost; ++next) {
        m_scanned = next + 1;
        const QString target = JobTarget(staging, files[next], (*m_plans)[next]);
        if (!fetchable(next, target, busy))
            continue;
        if (QFileInfo::exists(target))
            m_trace(QStringLiteral("INSTALL - continuing the staged part ") + target);
        busy << target;
        m_jobs[next] = {m_start(next, target), target};
        ++running;
    }
}

std::unique_ptr<TDownloadThread> TFetchAhead::take(size_t index)
{
    const auto it = m_jobs.find(index);
    if (it == m_jobs.end())
        return nullptr;
    std::unique_ptr<TDownloadThread> job = std::move(it->second.job);
    m_jobs.erase(it);
    return job;
}

qint64 TFetchAhead::received() const
{
    qint64 sum = 0;
    for (const auto& [index, ahead] : m_jobs)
        sum += ahead.job->GetDownloadedSize();
    return sum;
}

void TFetchAhead::stop()
{
    // A job that has not begun its transfer yet ignores the abort: asked again until it ends.
    for (;;) {
        bool running = false;
        for (auto& [index, ahead] : m_jobs) {
            if (ahead.job->Threading) {
                ahead.job->TerminateDownload();
                running = true;
            }
        }
        if (!running)
            break;
        QThread::msleep(2);
    }
    // What they left in staging stays for the rollback (or a later run) to deal with.
    m_jobs.clear();
}
