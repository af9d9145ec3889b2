/*
 * Writes a publish folder out as a tree of plain files: the catalogue, its signature if there is a
 * key, and the files and patches the catalogue names. A run scans the folder, makes the missing
 * patches, copies what differs, then replaces the signature and the catalogue, and only then
 * deletes what is no longer named. That order keeps the old catalogue in place until the new files
 * are there. Each step that fails ends the run with an error text.
 */
#include "StaticExport.h"

#include "platform/AtomicFile.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString CatalogueName = QStringLiteral("apps.php");
const QString MarkerName = QStringLiteral(".orvi-export");
const QString TempInfix = QStringLiteral(".export-");
const QString AppsFolder = QStringLiteral("apps/");
const QString PatchesFolder = QStringLiteral("patches/");

QString SystemError(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

// One file of the tree: where it goes below "<out>/" and where it comes from.
struct Planned
{
    // Begins with "apps/" or "patches/".
    QString relative;
    // Empty when the publish folder could not resolve the file; the copy loop then reports it as
    // gone.
    QString source;
    qint64 size = 0;
    QString sha256;
};

// Tells whether the export already holds the file, cheapest test first: type and size, then
// modification time, then the digest. A symbolic link does not count, as lstat does not follow it.
bool SameContent(const QString& path, const Planned& file, const struct stat& source)
{
    struct stat st = {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
        qint64(st.st_size) != file.size)
        return false;
    // Written by an earlier export, which gives each file its source's time.
    if (st.st_mtim.tv_sec == source.st_mtim.tv_sec && st.st_mtim.tv_nsec == source.st_mtim.tv_nsec)
        return true;
    QFile in(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // A file with equal bytes but another time counts as unchanged and keeps its time, so the next
    // run hashes it again.
    return in.open(QIODevice::ReadOnly) && hash.addData(&in) &&
           QString::fromLatin1(hash.result().toHex()) == file.sha256;
}

// Copies `file` to `target` through a temporary file beside it, renamed over the target when
// complete and synced. The copy must have the content the catalogue names.
QString CopyInto(const Planned& file, const struct stat& source, const QString& target)
{
    const QFileInfo info(target);
    if (!QDir().mkpath(info.absolutePath()))
        return QStringLiteral("cannot create the folder %1").arg(info.absolutePath());
    // Whatever stands in the way (a folder of an older export, a link) goes.
    struct stat st = {};
    // Only a real folder has to be removed beforehand, because rename cannot put a file over one.
    // A file or a link is replaced by the rename itself.
    if (::lstat(QFile::encodeName(target).constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
        !QDir(target).removeRecursively())
        return QStringLiteral("cannot remove the folder %1").arg(target);

    const int in = ::open(QFile::encodeName(file.source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return QStringLiteral("cannot read %1: %2").arg(file.source, SystemError(errno));
    // For the target "x.so" and process 4711 this is ".x.so.export-4711". It lies in the target's
    // folder because rename works only within one file system. One left by an interrupted run is
    // not an expected path, so the clean-up of a later export deletes it.
    const QString temp = info.absolutePath() + QStringLiteral("/.") + info.fileName() + TempInfix +
                         QString::number(::getpid());
    const QByteArray tempName = QFile::encodeName(temp);
    // O_NOFOLLOW makes the open fail if a link has the temporary name, instead of writing to where
    // it points.
    const int out = ::open(tempName.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0) {
        // Kept because close may change errno before the message is built.
        const int error = errno;
        ::close(in);
        return QStringLiteral("cannot create %1: %2").arg(temp, SystemError(error));
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray buffer(256 * 1024, Qt::Uninitialized);
    QString failure;
    qint64 copied = 0;
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), size_t(buffer.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            failure = QStringLiteral("cannot read %1: %2").arg(file.source, SystemError(errno));
            break;
        }
        if (got == 0)
            break;
        const QByteArrayView piece(buffer.constData(), got);
        if (const TSystemResult<void> written = WriteAll(out, piece); !written) {
            failure = QStringLiteral("cannot write %1: %2").arg(temp, written.error().message);
            break;
        }
        // The digest covers the very bytes that were copied, so the source needs no second read.
        hash.addData(piece);
        copied += got;
    }
    // The catalogue was made from what the scan read: a file changed since must not go out
    // under its old digest.
    if (failure.isEmpty() &&
        (copied != file.size || QString::fromLatin1(hash.result().toHex()) != file.sha256))
        failure = QStringLiteral("%1 changed while it was exported; export again").arg(file.source);
    // The times are set after the last write, which would change them again, and before the sync,
    // so that it covers them too. The modification time is what lets the next run skip the file
    // without hashing it.
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (failure.isEmpty() && (::futimens(out, times) != 0 || ::fsync(out) != 0))
        failure = QStringLiteral("cannot write %1: %2").arg(temp, SystemError(errno));
    ::close(in);
    // A write error may show up only at close. An earlier failure keeps its own message.
    if (::close(out) != 0 && failure.isEmpty())
        failure = QStringLiteral("cannot write %1: %2").arg(temp, SystemError(errno));
    if (failure.isEmpty() && ::rename(tempName.constData(), QFile::encodeName(target).constData()) != 0)
        failure = QStringLiteral("cannot write %1: %2").arg(target, SystemError(errno));
    if (!failure.isEmpty())
        ::unlink(tempName.constData());
    return failure;
}

// The added slash keeps siblings apart: "/srv/out2" is not inside "/srv/out". Both paths must be
// canonical, or a link could hide that one contains the other.
bool Inside(const QString& inner, const QString& outer)
{
    return inner == outer || inner.startsWith(outer + QLatin1Char('/'));
}

// The serial of the signature file an earlier export left; 0 when there is none.
qint64 PreviousSerial(const QString& signatureFile)
{
    // A file that cannot be read counts as no earlier signature, and a serial that is not a number
    // gives 0 as well.
    const TSystemResult<QByteArray> text = ReadRegularFile(signatureFile, 4096);
    if (!text)
        return 0;
    for (const QByteArray& line : CatalogueSignature::SignatureFileLines(*text).valueOr({})) {
        const QByteArray prefix = QByteArray(CatalogueSignature::SerialHeader).toLower() + ':';
        if (line.toLower().startsWith(prefix))
            return line.mid(prefix.size()).trimmed().toLongLong();
    }
    return 0;
}

} // namespace

// Each option takes the argument after it as its value, and the last one wins when an option is
// repeated. The number of days goes through a local text first, since it has to be converted and
// checked.
std::optional<TExportOptions> ParseExportArguments(const QStringList& args, QString& error)
{
    TExportOptions options;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        QString* target = arg == QLatin1String("--root")          ? &options.root
                          : arg == QLatin1String("--out")         ? &options.out
                          : arg == QLatin1String("--sign-key")    ? &options.signKeyFile
                          : arg == QLatin1String("--patch-cache") ? &options.patchCache
                                                                  : nullptr;
        QString days;
        if (arg == QLatin1String("--sign-days"))
            target = &days;
        if (!target) {
            error = QStringLiteral("unknown argument: ") + arg;
            return std::nullopt;
        }
        if (i + 1 >= args.size() || args[i + 1].isEmpty()) {
            error = arg + QStringLiteral(" needs a value");
            return std::nullopt;
        }
        *target = args[++i];
        if (target == &days) {
            bool ok = false;
            options.signDays = days.toInt(&ok);
            // Refuses "abc", "0" and "4000" alike.
            if (!ok || options.signDays <= 0 || options.signDays > 3660) {
                error = QStringLiteral("--sign-days: not a number of days from 1 to 3660: ") + days;
                return std::nullopt;
            }
        }
    }
    if (options.root.isEmpty() || options.out.isEmpty()) {
        error = QStringLiteral("export needs --root and --out");
        return std::nullopt;
    }
    return options;
}

TExportResult ExportStaticTree(TPublishFolder& folder, const QString& out,
                               const CatalogueSignature::TKeyPair* key, qint64 validSeconds, qint64 now)
{
    TExportResult result;
    const QString root = QFileInfo(folder.Root()).canonicalFilePath();
    if (root.isEmpty()) {
        result.error = QStringLiteral("the publish folder does not exist: ") + folder.Root();
        return result;
    }
    const QString outPath = QDir(out).absolutePath();
    const QFileInfo outInfo(outPath);
    if (outInfo.exists() && !outInfo.isDir()) {
        result.error = QStringLiteral("%1 is not a folder").arg(outPath);
        return result;
    }
    // Deleting what the catalogue does not name is only safe in a folder this command made.
    if (outInfo.exists() && !QDir(outPath).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden) &&
        !QFileInfo::exists(outPath + QLatin1Char('/') + MarkerName)) {
        result.error =
            QStringLiteral("%1 holds files but no earlier export; give a new or empty folder").arg(outPath);
        return result;
    }
    // Links are resolved even if the folder does not exist yet, so the two checks below compare
    // real places.
    const QString outCanonical = PlannedCanonicalPath(outPath);
    // Both directions matter: an export inside the publish folder would add files to what is
    // published, and a publish folder inside the export could be emptied by the clean-up.
    if (Inside(outCanonical, root) || Inside(root, outCanonical)) {
        result.error = QStringLiteral("the export folder and the publish folder must not contain each other");
        return result;
    }

    // A cache inside the exported tree could lose its entries to the clean-up, which deletes what
    // the catalogue does not name.
    const QString cacheCanonical = PlannedCanonicalPath(folder.PatchCacheDir());
    if (Inside(cacheCanonical, outCanonical) || Inside(outCanonical, cacheCanonical)) {
        result.error = QStringLiteral("the export folder and the patch cache must not contain each other");
        return result;
    }

    TPublishedCatalogue scan = folder.Scan();
    // One warning is enough to stop: whatever the scan left out would be missing from the plan,
    // and the clean-up would delete its earlier copy.
    if (!scan.warnings.isEmpty()) {
        result.error = QStringLiteral("the publish folder has problems; nothing was exported");
        result.problems = scan.warnings;
        return result;
    }
    // Adds the new patches to the scan, so both the plan and the catalogue text have to be made
    // after this. Patches that could not be made are reported in the result and do not stop the
    // export.
    result.patches = folder.MakePatches(scan);
    QList<Planned> planned;
    for (const TPublishedApp& app : scan.apps) {
        const auto plan = [&](const QString& relative, const TPublishedFile& f) {
            planned.append({AppsFolder + relative, folder.ResolveFile(relative), f.size, f.sha256});
        };
        for (const TPublishedFile& f : app.files)
            plan(app.remoteDir + QLatin1Char('/') + f.name, f);
        for (const TPublishedVersion& v : app.versions) {
            for (const TPublishedFile& f : v.files) {
                plan(app.remoteDir + QLatin1Char('/') + v.value + QLatin1Char('/') + f.name, f);
                for (const TPublishedPatch& p : f.patches)
                    planned.append({PatchesFolder + app.remoteDir + u'/' + v.value + u'/' + p.from + u'/' +
                                        f.name + QStringLiteral(".zst"),
                                    folder.PatchFile(p), p.size, p.sha256});
            }
        }
    }
    // Made once, so that the bytes signed are exactly the bytes written.
    const QByteArray catalogue = TPublishFolder::CatalogueXml(scan).toUtf8();
    QByteArray signature;
    const QString signaturePath =
        outPath + QLatin1Char('/') + CatalogueName + CatalogueSignature::SignatureFileSuffix;
    if (key) {
        // The serial never falls below the previous one, even if the clock was set back. With now
        // 1000, a previous serial of 1200 and 100 valid seconds, the catalogue is signed with 1200
        // and 1300.
        const qint64 serial = std::max(now, PreviousSerial(signaturePath));
        signature = CatalogueSignature::SignatureFileText(
            CatalogueSignature::SignCatalogue(*key, catalogue, serial, serial + validSeconds));
        // Checked before anything is written, so a failed signing leaves the export folder as it
        // was.
        if (signature.isEmpty()) {
            result.error = QStringLiteral("cannot sign the catalogue");
            return result;
        }
    }

    if (!QDir().mkpath(outPath)) {
        result.error = QStringLiteral("cannot create the folder %1").arg(outPath);
        return result;
    }
    // Written before any other file: if the run is interrupted later, the next one still accepts
    // the folder as an export.
    if (!QFileInfo::exists(outPath + QLatin1Char('/') + MarkerName)) {
        const FileWriteResult marked = WriteFileAtomically(outPath + QLatin1Char('/') + MarkerName,
                                                           "written by orvi-update-server export\n");
        if (!marked.ok()) {
            result.error = QStringLiteral("cannot write in %1: %2")
                               .arg(outPath, QString::fromLocal8Bit(marked.error.message()));
            return result;
        }
    }
    QSet<QString> expected;
    for (const Planned& file : planned) {
        const QString target = outPath + u'/' + file.relative;
        // Entered before the file is compared, since unchanged files must survive the clean-up
        // too. The path is built from outPath, just as the clean-up builds its own, because the
        // two are compared as text.
        expected.insert(target);
        struct stat source = {};
        // Taken before the copy reads the source, so the copy gets the time the source had then.
        if (file.source.isEmpty() || ::stat(QFile::encodeName(file.source).constData(), &source) != 0) {
            result.error = QStringLiteral("%1 is gone since it was read; export again").arg(file.relative);
            return result;
        }
        if (SameContent(target, file, source)) {
            ++result.unchanged;
            continue;
        }
        result.error = CopyInto(file, source, target);
        if (!result.ok())
            return result;
        ++result.written;
    }

    // The signature first: a client that reads the new catalogue must find its signature.
    const QString cataloguePath = outPath + QLatin1Char('/') + CatalogueName;
    FileWriteResult written;
    // Without a key, a signature from an earlier run has to go, as it would not belong to the new
    // catalogue. That there is none is no error.
    if (key)
        written = WriteFileAtomically(signaturePath, signature);
    else if (const TSystemResult<void> removed = RemoveFileEntry(signaturePath);
             !removed && removed.kind() != std::errc::no_such_file_or_directory)
        written.error = std::make_error_code(removed.error().kind);
    if (written.ok()) {
        // The limit is one byte above the expected size, so a longer file cannot pass as equal. An
        // identical catalogue is not written again.
        const TSystemResult<QByteArray> current = ReadRegularFile(cataloguePath, catalogue.size() + 1);
        if (!current || *current != catalogue)
            written = WriteFileAtomically(cataloguePath, catalogue);
    }
    if (!written.ok()) {
        result.error = QStringLiteral("cannot write the catalogue in %1: %2")
                           .arg(outPath, QString::fromLocal8Bit(written.error.message()));
        return result;
    }

    // Now nothing names them any more.
    QStringList folders;
    // Only these two trees are cleaned; the marker, the catalogue and other entries directly in
    // the export folder are not looked at.
    for (const QString& tree : {AppsFolder, PatchesFolder}) {
        QDirIterator it(outPath + u'/' + tree.chopped(1),
                        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QFileInfo info = it.fileInfo();
            // A link to a folder is handled like a file: the link is removed and what it points to
            // is left alone.
            if (info.isDir() && !info.isSymLink()) {
                folders << path;
                continue;
            }
            if (expected.contains(path))
                continue;
            if (const TSystemResult<void> removed = RemoveFileEntry(path); !removed) {
                result.error = QStringLiteral("cannot remove %1: %2").arg(path, removed.error().message);
                return result;
            }
            ++result.removed;
        }
    }
    // Deepest first, so that a folder emptied by its subfolders goes too.
    std::sort(folders.begin(), folders.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& path : folders)
        QDir().rmdir(path);
    return result;
}
