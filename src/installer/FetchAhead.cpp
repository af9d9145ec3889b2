#include "installer/FetchAhead.h"

#include "catalogue/OrviVersionMgr.h"
#include "core/SettingsKeys.h"
#include "core/SettingsSchema.h"
#include "installer/Staging.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <algorithm>

int TFetchAhead::AtOnce(int setting, HostProtocols::TProtocol protocol)
{
    // A number set by hand keeps to the range the setting takes.
    const SettingsSchema::TKey* range = SettingsSchema::FindKey(SettingsKeys::UpdatesParallelDownloads);
    const int bound = std::clamp(setting, range->minimum, range->maximum);
    if (bound == 0)
        return HostProtocols::AutomaticAtOnce(protocol);
    // More would only wait inside the engine for a connection, with their stall clocks running.
    return std::min(bound, HostProtocols::MostAtOnce(protocol));
}

void TFetchAhead::begin(const TOrviInstallPackage* package, const std::vector<TFilePlan>* plans, int setting,
                        const QString& server)
{
    stop();
    m_package = package;
    m_plans = plans;
    m_scanned = 0;
    m_setting = setting;
    m_server = server;
    m_limit = 0;
}

void TFetchAhead::updateLimit()
{
    // The server's protocol is learnt from its first answer, so the figure may grow once the
    // first file has begun to arrive.
    const HostProtocols::TProtocol protocol = HostProtocols::Of(m_server);
    const size_t limit = size_t(AtOnce(m_setting, protocol));
    if (limit == m_limit)
        return;
    m_limit = limit;
    const char* over = protocol == HostProtocols::TProtocol::Streams ? "streams of one connection"
                       : protocol == HostProtocols::TProtocol::OneAtATime
                           ? "connections"
                           : "transfers, protocol not known yet";
    m_trace(QStringLiteral("INSTALL - fetching up to %1 files at once as %2")
                .arg(limit)
                .arg(QLatin1String(over)));
}

bool TFetchAhead::fetchable(size_t next, const QString& target, const QStringList& busy) const
{
    const TOrviFile* file = m_package->getFiles()[next];
    const QString staged = TStaging(m_package).stagedPath(file);
    // Only what travels is fetched ahead; copies and links are made in the sequence.
    const TFilePlan::Source kind = (*m_plans)[next].kind;
    const bool travels = kind == TFilePlan::Source::Server || kind == TFilePlan::Source::Patch;
    return travels && !file->getFullLocalPath().isEmpty() && file->getSize() >= 0 && !staged.isEmpty() &&
           !target.isEmpty() && !QFileInfo(staged).isFile() && !busy.contains(target) &&
           QDir().mkpath(QFileInfo(staged).absolutePath()) && QDir().mkpath(QFileInfo(target).absolutePath());
}

void TFetchAhead::fill(size_t current)
{
    if (!m_package || !m_plans)
        return;
    updateLimit();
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
