// One file's way into staging during an install: reused, linked to or copied from an installed
// file, patched or fetched whole, and checked against the catalogue.
#include "catalogue/FileDigest.h"
#include "installer/DeltaPatch.h"
#include "installer/OrviUpdater.h"
#include "net/RequestStamp.h"
#include "platform/FileSystem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

using Kind = TInstallOutcome::Kind;

} // namespace

QString TOrviUpdater::FileUrl(const QString& address, const TOrviFile* file) const
{
    QString remote = file->getFullRemotePath();
    remote.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return address + QStringLiteral("apps/") + remote + QStringLiteral("?bla=") + RequestStamp();
}

QString TOrviUpdater::JobTarget(size_t index) const
{
    return ::JobTarget(TStaging(m_installPackage), m_installPackage->getFiles()[index], m_plans[index]);
}

std::unique_ptr<TDownloadThread> TOrviUpdater::NewJob(int jobType) const
{
    if (m_env.network)
        return std::make_unique<TDownloadThread>(jobType, *m_env.network);
    return std::make_unique<TDownloadThread>(jobType);
}

std::unique_ptr<TDownloadThread> TOrviUpdater::StartFileJob(size_t index, const QString& partial)
{
    const TOrviFile* file = m_installPackage->getFiles()[index];
    const TFilePlan& plan = m_plans[index];
    const bool patch = plan.kind == TFilePlan::Source::Patch;
    auto job = NewJob(TDownloadThread::do_get_inet_file);
    const size_t source = m_sources.pick().value_or(0);
    const QString address =
        source < m_sources.sources().size() ? m_sources.sources()[source].address : m_env.serverAddress;
    // With another source to turn to, a failure moves on at once instead of asking again.
    if (m_sources.inUse() > 1)
        job->SetMaxAttempts(1);
    m_sources.started(source, index);
    if (patch) {
        const TOrviApp* app = m_installPackage->getApp();
        QString path = app->getRemoteDir() + u'/' + m_installPackage->getVersions().front()->getVersion() +
                       u'/' + plan.patch.from + u'/' + file->getName() + QStringLiteral(".zst");
        path.replace(QLatin1Char('\\'), QLatin1Char('/'));
        job->SetURL(address + QStringLiteral("patches/") + path + QStringLiteral("?bla=") + RequestStamp());
        // A server without this patch has no reason to have it a moment later.
        job->SetGiveUpWhenNotFound(true);
    } else {
        job->SetURL(FileUrl(address, file));
    }
    TDownloadLimits limits = m_env.limits;
    const qint64 size = patch ? plan.patch.size : file->getSize();
    if (size == 0)
        limits.maxFileSize = 0; // an empty file: a single byte is already too much
    job->SetLimits(limits);
    job->SetMaxFileSize(size);
    // The catalogue's size tells a transfer cut short from a whole file.
    job->SetExpectedFileSize(size);
    // A part left by an earlier, broken run is continued; a foreign one fails the digest.
    job->SetTargetFile(partial);
    // Every staged file is synced before the version moves into place.
    job->SetSyncTargetFile(false);
    job->start();
    return job;
}

TOrviUpdater::FileStep TOrviUpdater::StagingPlaces(const TOrviFile* file, QString& staged, QString& partial)
{
    const QString local = file->getFullLocalPath();
    if (local.isEmpty()) {
        ReportError(Kind::Download, QStringLiteral("Недопустимое имя файла: ") + file->getName());
        return FileStep::StopLoop;
    }
    if (file->getSize() < 0) {
        ReportError(Kind::Download, QStringLiteral("Неверный размер файла в каталоге: ") + file->getName());
        return FileStep::StopLoop;
    }
    // Files wait in the staging folder until the whole version is there; only then does it
    // move into place, so a crash never leaves a half-filled version folder.
    const TStaging staging(m_installPackage);
    staged = staging.stagedPath(file);
    partial = staging.partialPath(file);
    for (const QString& folder : {QFileInfo(staged).absolutePath(), QFileInfo(partial).absolutePath()}) {
        if (staged.isEmpty() || partial.isEmpty() || !QDir().mkpath(folder)) {
            ReportError(Kind::Storage, QStringLiteral("Не удалось сохранить файл ") + local,
                        QStringLiteral("Не удалось создать папку ") + folder);
            return FileStep::StopLoop;
        }
    }
    return FileStep::Good;
}

TOrviUpdater::FileStep TOrviUpdater::Done()
{
    AppendOk();
    ++m_filesSuccess;
    return FileStep::Good;
}

TOrviUpdater::FileStep TOrviUpdater::DownloadFile(size_t index)
{
    const TOrviFile* file = m_installPackage->getFiles()[index];
    QString staged;
    QString partial;
    if (const FileStep refused = StagingPlaces(file, staged, partial); refused != FileStep::Good)
        return refused;
    Log(QStringLiteral("Загружаем [%1]").arg(m_filesSuccess + 1) + file->getName() + QStringLiteral("..."));
    // Copies and patches wait for no job: a cancel meanwhile is taken here.
    if (m_installCancelled) {
        m_ahead.stop();
        ReportCancelled();
        return FileStep::Cancelled;
    }
    // The job that fetched this file ahead, if any: it may well be done already.
    std::unique_ptr<TDownloadThread> ahead = m_ahead.take(index);
    TFilePlan& plan = m_plans[index];
    // A file an interrupted install already completed is not fetched again; a link costs less
    // than reading it.
    if (!ahead && plan.kind != TFilePlan::Source::Link && ReuseStaged(index, staged))
        return Done();
    if (plan.kind == TFilePlan::Source::Link) {
        switch (LinkInstalled(index, staged)) {
        case LinkStep::Linked:
            return Done();
        case LinkStep::CopyInstead:
            plan.kind = TFilePlan::Source::Installed;
            break;
        case LinkStep::Changed:
            FallBackToWhole(index, QStringLiteral("the installed copy changed"));
            break;
        }
    }
    if (plan.kind == TFilePlan::Source::Installed) {
        if (CopyInstalled(index, partial, staged))
            return Done();
        FallBackToWhole(index, QStringLiteral("the installed copy changed"));
    }
    if (!ahead && QFileInfo::exists(JobTarget(index)))
        Trace(QStringLiteral("INSTALL - continuing the staged part ") + JobTarget(index));

    Received received;
    const auto cancelled = [&] {
        // What arrived stays in staging: the next install of this version continues it.
        m_ahead.stop();
        return FileStep::Cancelled;
    };
    if (RunFileJob(index, std::move(ahead), received) || RetryElsewhere(index, received))
        return cancelled();
    if (plan.kind == TFilePlan::Source::Patch) {
        const QString why = AcceptPatch(index, received, partial, staged);
        if (why.isEmpty())
            return Done();
        FallBackToWhole(index, why);
        if (RunFileJob(index, nullptr, received) || RetryElsewhere(index, received))
            return cancelled();
    }
    return AcceptDownload(file, received, partial);
}

QString TOrviUpdater::AcceptPatch(size_t index, const Received& received, const QString& partial,
                                  const QString& staged)
{
    const TFilePlan& plan = m_plans[index];
    const QString patchFile = JobTarget(index);
    const QString sha256 = QString::fromLatin1(received.sha256.toHex());
    QString why;
    if (!received.ok)
        why = QStringLiteral("the patch was not fetched: ") + received.outcome.TraceText();
    else if (received.size != plan.patch.size || sha256.compare(plan.patch.sha256, Qt::CaseInsensitive) != 0)
        why = QStringLiteral("the patch differs from the catalogue: %1 bytes, SHA-256 %2")
                  .arg(received.size)
                  .arg(sha256);
    else
        why = ApplyFetchedPatch(index, partial, staged);
    QFile::remove(patchFile);
    if (received.ok)
        m_fetched += received.size;
    m_totalDownloaded += plan.patch.size;
    m_host.ProgressEvent(TDownloadProgress::Changed);
    return why;
}

bool TOrviUpdater::ReuseStaged(size_t index, const QString& staged)
{
    const TOrviFile* file = m_installPackage->getFiles()[index];
    const qint64 size = file->getSize();
    // A name an earlier run linked to an installed file is no file of its own: without sharing
    // the application may write into it.
    const TSystemResult<quint64> names = m_env.shareFiles ? TSystemResult<quint64>(1) : NameCount(staged);
    if (size <= 0 || !names || *names != 1 || !QFileInfo(staged).isFile() ||
        QFileInfo(staged).size() != size ||
        GetFileMD5(staged).compare(file->getHash(), Qt::CaseInsensitive) != 0 ||
        (!file->getSha256().isEmpty() &&
         GetFileSHA256(staged).compare(file->getSha256(), Qt::CaseInsensitive) != 0))
        return false;
    Trace(QStringLiteral("INSTALL - reused the staged file ") + staged);
    m_totalDownloaded += m_plans[index].travel;
    m_host.ProgressEvent(TDownloadProgress::Changed);
    return true;
}

bool TOrviUpdater::RunFileJob(size_t index, std::unique_ptr<TDownloadThread> job, Received& received)
{
    m_host.ProgressEvent(TDownloadProgress::Changed);
    if (!job) {
        const QString target = JobTarget(index);
        QDir().mkpath(QFileInfo(target).absolutePath()); // a failure shows as the job's own
        job = StartFileJob(index, target);
    }
    m_downloadThread = std::move(job);
    TDownloadThread& running = *m_downloadThread;
    // With nothing on its way yet (the first file), the others wait for this file's first bytes:
    // its connection and handshake are made alone and the others reuse what it set up, and the
    // first file gets the room on the disk before the later ones.
    bool aheadStarted = false;
    const auto fetchAhead = [&] {
        if (!aheadStarted && (!m_ahead.empty() || !running.Threading || running.GetDownloadedSize() > 0))
            aheadStarted = true;
        if (aheadStarted)
            m_ahead.fill(index);
    };
    fetchAhead();
    m_host.ProgressEvent(TDownloadProgress::FileBegins);
    const bool cancelled = WaitFor(running, true, fetchAhead);
    if (!cancelled)
        fetchAhead();
    m_host.ProgressEvent(TDownloadProgress::FileEnds);
    received = {running.ThreadResult, running.Outcome,    running.FileSize,
                running.FileDigest,   running.FileSha256, m_sources.hurried(index)};
    m_sources.ended(index, received.ok, received.size);
    m_downloadThread.reset();
    return cancelled;
}

void TOrviUpdater::FallBackToWhole(size_t index, const QString& why)
{
    const TOrviFile* file = m_installPackage->getFiles()[index];
    TFilePlan& plan = m_plans[index];
    Trace(QStringLiteral("INSTALL - ") + file->getName() + QStringLiteral(": ") + why +
          QStringLiteral("; the whole file is fetched"));
    plan = TFilePlan{};
    plan.travel = file->getSize();
    // The total grows rather than the bar moving back.
    m_totalFilesSize += plan.travel;
    m_currentFileSize = plan.travel;
    m_host.ProgressEvent(TDownloadProgress::Changed);
}

bool TOrviUpdater::CopyInstalled(size_t index, const QString& partial, const QString& staged)
{
    const TOrviFile* file = m_installPackage->getFiles()[index];
    const TFilePlan& plan = m_plans[index];
    const TSystemResult<TFileCopy> copy = CopyFileContents(plan.source, partial);
    // Whatever changed the source since it was verified may have changed what was copied.
    const std::optional<TFileStamp> now = FileStampOf(plan.source);
    const bool same = now && *now == plan.stamp;
    TSystemResult<void> renamed;
    if (!copy || !same || QFileInfo(partial).size() != file->getSize() ||
        !(renamed = RenameFile(partial, staged))) {
        const QString reason = !copy ? copy.error().message : !renamed ? renamed.error().message : QString();
        QFile::remove(partial);
        Trace(QStringLiteral("INSTALL - ") + file->getName() + QStringLiteral(" not copied from ") +
              plan.source + QStringLiteral(": ") + (same ? reason : QStringLiteral("changed on disk")));
        return false;
    }
    Trace(QStringLiteral("INSTALL - ") + file->getName() + QStringLiteral(" copied from the installed ") +
          plan.source +
          (*copy == TFileCopy::Cloned ? QStringLiteral(" (reflink)") : QStringLiteral(" (copy)")));
    m_host.ProgressEvent(TDownloadProgress::Changed);
    return true;
}

TOrviUpdater::LinkStep TOrviUpdater::LinkInstalled(size_t index, const QString& staged)
{
    const TOrviFile* file = m_installPackage->getFiles()[index];
    const TFilePlan& plan = m_plans[index];
    const QString name = QStringLiteral("INSTALL - ") + file->getName();
    const auto changed = [&] {
        Trace(name + QStringLiteral(" not linked to ") + plan.source + QStringLiteral(": changed on disk"));
        return LinkStep::Changed;
    };
    const std::optional<TFileStamp> before = FileStampOf(plan.source);
    if (!before || *before != plan.stamp)
        return changed();
    // What an earlier run left there was not reused: the name is this run's now.
    QFile::remove(staged);
    if (const TSystemResult<void> linked = HardLink(plan.source, staged); !linked) {
        Trace(name + QStringLiteral(" not linked to ") + plan.source + QStringLiteral(": ") +
              linked.error().message + QStringLiteral("; copied instead"));
        return LinkStep::CopyInstead;
    }
    // The link moves the change time; anything else moving means a write since the check.
    const std::optional<TFileStamp> now = FileStampOf(staged);
    if (!now || !SameContentStamp(*now, plan.stamp)) {
        QFile::remove(staged);
        return changed();
    }
    const TFileStamp verified = plan.stamp;
    auto known = std::find_if(m_linked.begin(), m_linked.end(), [&](const TLinkedFile& l) {
        return l.verified.inode == verified.inode && l.verified.device == verified.device;
    });
    if (known == m_linked.end())
        known = m_linked.insert(m_linked.end(), {verified, file->getHash(), {plan.source}});
    known->names << file->getFullLocalPath();
    // Later copies, links and patches from this file check it against its new stamp.
    for (TFilePlan& other : m_plans) {
        if (other.kind != TFilePlan::Source::Server && other.stamp == verified)
            other.stamp = *now;
    }
    Trace(name + QStringLiteral(" linked to the installed ") + plan.source);
    m_host.ProgressEvent(TDownloadProgress::Changed);
    return LinkStep::Linked;
}

void TOrviUpdater::RecordLinkedNames() const
{
    if (const int names = ::RecordLinkedNames(m_installPackage->getApp()->getParentMgr(), m_linked))
        Trace(QStringLiteral("INSTALL - the remembered digests follow %1 names of linked files").arg(names));
}

QString TOrviUpdater::ApplyFetchedPatch(size_t index, const QString& partial, const QString& staged)
{
    const TOrviFile* file = m_installPackage->getFiles()[index];
    const TFilePlan& plan = m_plans[index];
    const std::optional<TFileStamp> now = FileStampOf(plan.source);
    if (!now || *now != plan.stamp)
        return QStringLiteral("the base ") + plan.source + QStringLiteral(" changed on disk");
    const TAppliedPatch result =
        ApplyPatchFile(plan.source, JobTarget(index), partial, file->getSize(), [this] { KeepResponsive(); });
    if (!result.ok)
        return QStringLiteral("the patch from ") + plan.patch.from + QStringLiteral(" is refused: ") +
               result.failure;
    const QString md5 = QString::fromLatin1(result.md5.toHex());
    const QString sha256 = QString::fromLatin1(result.sha256.toHex());
    if (md5.compare(file->getHash(), Qt::CaseInsensitive) != 0 ||
        sha256.compare(file->getSha256(), Qt::CaseInsensitive) != 0) {
        QFile::remove(partial);
        return QStringLiteral("the patched file differs from the catalogue: MD5 %1, SHA-256 %2")
            .arg(md5, sha256);
    }
    if (const TSystemResult<void> renamed = RenameFile(partial, staged); !renamed) {
        QFile::remove(partial);
        return QStringLiteral("the patched file was not staged: ") + renamed.error().message;
    }
    Trace(QStringLiteral("INSTALL - ") + file->getName() + QStringLiteral(" patched from version ") +
          plan.patch.from + QStringLiteral(" (%1 bytes fetched)").arg(plan.patch.size));
    return QString();
}

TOrviUpdater::FileStep TOrviUpdater::AcceptDownload(const TOrviFile* file, const Received& received,
                                                    const QString& partial)
{
    const QString local = file->getFullLocalPath();
    const qint64 size = file->getSize();
    const QString staged = TStaging(m_installPackage).stagedPath(file);
    const TDownloadOutcome& outcome = received.outcome;
    if (!received.ok) {
        QFile::remove(partial);
        if (outcome.kind() == TDownloadOutcome::Kind::TooLarge) {
            // Larger than the catalogue says: a size mismatch, like a shorter file.
            m_totalDownloaded += size;
            m_host.ProgressEvent(TDownloadProgress::Changed);
            ReportError(Kind::Verification, QStringLiteral("Несовпадение контрольной суммы"),
                        outcome.Details() + QStringLiteral("\nФайл: ") + local +
                            QStringLiteral("\nРазмер больше ожидаемого: %1").arg(size));
            return FileStep::StopLoop;
        }
        if (outcome.kind() == TDownloadOutcome::Kind::LocalStorage) {
            // Nothing more can be stored either: stop here and roll back.
            ReportError(Kind::Storage, QStringLiteral("Не удалось сохранить файл ") + local,
                        outcome.Details());
            return FileStep::StopLoop;
        }
        ReportError(Kind::Download, QStringLiteral("Не получилось загрузить файл"),
                    outcome.Details() + QStringLiteral("\nФайл: ") + local);
        return FileStep::Failed;
    }
    m_fetched += received.size;
    bool saved = false;
    QString saveError;
    if (received.size == size) {
        // An empty answer may leave no file behind at all.
        if (size == 0 && !QFileInfo::exists(partial))
            QFile(partial).open(QIODevice::WriteOnly);
        const TSystemResult<void> renamed = RenameFile(partial, staged);
        saved = renamed.ok();
        if (!renamed)
            saveError = renamed.error().message;
    }
    if (!saved)
        QFile::remove(partial);
    m_totalDownloaded += size;
    m_host.ProgressEvent(TDownloadProgress::Changed);
    if (!saveError.isEmpty()) {
        ReportError(Kind::Storage, QStringLiteral("Не удалось сохранить файл ") + local, saveError);
        return FileStep::StopLoop;
    }
    // The digest was taken on the way in; the file is not read a second time. An empty file
    // has the empty text for its MD5, as the catalogue gives it.
    const QString hex = received.size == 0 ? QString() : QString::fromLatin1(received.md5.toHex());
    const QString sha256Hex = QString::fromLatin1(received.sha256.toHex());
    // MD5 alone can be matched by a forged file; SHA-256 is checked too whenever it is given.
    const bool sha256Differs =
        !file->getSha256().isEmpty() && sha256Hex.compare(file->getSha256(), Qt::CaseInsensitive) != 0;
    if (!saved || hex.compare(file->getHash(), Qt::CaseInsensitive) != 0 || sha256Differs) {
        if (saved)
            QFile::remove(staged);
        QString details = outcome.Details() + QStringLiteral("\nФайл: ") + local;
        details += QStringLiteral("\nРазмер: %1, ожидался %2").arg(received.size).arg(size);
        details += QStringLiteral("\nMD5: %1, ожидался %2").arg(hex.toUpper(), file->getHash().toUpper());
        if (!file->getSha256().isEmpty())
            details +=
                QStringLiteral("\nSHA-256: %1, ожидался %2").arg(sha256Hex, file->getSha256().toLower());
        ReportError(Kind::Verification, QStringLiteral("Несовпадение контрольной суммы"), details);
        return FileStep::StopLoop;
    }
    return Done();
}

QString TOrviUpdater::SourceFault(size_t index, const Received& received) const
{
    if (m_installCancelled)
        return QString();
    const TOrviFile* file = m_installPackage->getFiles()[index];
    const TFilePlan& plan = m_plans[index];
    const bool patch = plan.kind == TFilePlan::Source::Patch;
    const TDownloadOutcome& outcome = received.outcome;
    if (!received.ok) {
        switch (outcome.kind()) {
        case TDownloadOutcome::Kind::None:
        case TDownloadOutcome::Kind::LocalStorage:
            return QString();
        case TDownloadOutcome::Kind::HttpStatus:
            // A missing patch is fetched whole instead, wherever it was asked for.
            if (patch && outcome.notFound())
                return QString();
            return outcome.TraceText();
        case TDownloadOutcome::Kind::Transfer:
        case TDownloadOutcome::Kind::UntrustedPeer:
        case TDownloadOutcome::Kind::TooLarge:
        case TDownloadOutcome::Kind::Refused:
            return outcome.TraceText();
        }
        return outcome.TraceText();
    }
    const qint64 size = patch ? plan.patch.size : file->getSize();
    if (received.size != size)
        return QStringLiteral("delivered %1 bytes, the catalogue says %2").arg(received.size).arg(size);
    const QString sha256 = QString::fromLatin1(received.sha256.toHex());
    const QString wantedSha256 = patch ? plan.patch.sha256 : file->getSha256();
    const QString md5 = size == 0 ? QString() : QString::fromLatin1(received.md5.toHex());
    if ((!wantedSha256.isEmpty() && sha256.compare(wantedSha256, Qt::CaseInsensitive) != 0) ||
        (!patch && md5.compare(file->getHash(), Qt::CaseInsensitive) != 0))
        return QStringLiteral("delivered bytes that differ from the catalogue's digests");
    return QString();
}

bool TOrviUpdater::RetryElsewhere(size_t index, Received& received)
{
    const TOrviFile* file = m_installPackage->getFiles()[index];
    bool lastAgain = false;
    // Each round skips a source or gives the last one all its attempts: never more rounds than
    // sources and one, whatever the sources answer.
    for (size_t round = 0; round <= m_sources.sources().size(); ++round) {
        const QString why = SourceFault(index, received);
        const std::optional<size_t> source = m_sources.of(received.outcome.url);
        if (why.isEmpty() || !source)
            return false;
        const TSourceSet::Source& from = m_sources.sources()[*source];
        const bool wrongBytes = received.ok || received.outcome.kind() == TDownloadOutcome::Kind::TooLarge;
        const bool wasSkipped = from.state == TSourceSet::State::Skipped;
        if (m_sources.skip(*source, why)) {
            if (!wasSkipped) {
                Trace(QStringLiteral("INSTALL - source ") + from.address +
                      QStringLiteral(" skipped for the rest of the run: ") + file->getName() +
                      QStringLiteral(" ") + why);
                m_host.SourceSkipped(from.address, file->getName() + QStringLiteral(": ") + why);
            }
        } else if (wrongBytes || !received.hurried || lastAgain) {
            // The last source's failure is the run's error, as with a single address.
            return false;
        } else {
            // It was given fewer attempts while others were in use: now it gets them all.
            lastAgain = true;
        }
        // A part that broke off is continued elsewhere; wrong bytes are not.
        if (wrongBytes)
            QFile::remove(JobTarget(index));
        const std::optional<size_t> next = m_sources.pick();
        Trace(QStringLiteral("INSTALL - ") + file->getName() + QStringLiteral(" goes on from ") +
              (next ? m_sources.sources()[*next].address : QString()));
        m_host.ProgressEvent(TDownloadProgress::Changed);
        if (RunFileJob(index, nullptr, received))
            return true;
    }
    return false;
}

void TOrviUpdater::TraceSources() const
{
    if (m_sources.sources().size() < 2)
        return;
    for (const TSourceSet::Source& s : m_sources.sources()) {
        QString line = QStringLiteral("INSTALL - source %1: %2 files, %3 bytes in %4 ms")
                           .arg(s.address)
                           .arg(s.files)
                           .arg(s.bytes)
                           .arg(s.msecs);
        if (s.state == TSourceSet::State::Skipped)
            line += QStringLiteral(", skipped: ") + s.reason;
        Trace(line);
    }
}
