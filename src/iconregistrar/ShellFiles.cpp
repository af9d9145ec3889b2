#include "iconregistrar/ShellFiles.h"

#include "platform/AtomicFile.h"

TShellFiles::TShellFiles(LineWriter writeLine, bool refuseLinks)
    : m_writeLine(std::move(writeLine)), m_refuseLinks(refuseLinks)
{}

bool TShellFiles::write(const QString& base, const QString& path, const QByteArray& bytes, bool launchable)
{
    FileWriteOptions options;
    options.permissions = launchable ? 0755 : 0644;
    options.createFolders = true;
    options.noLinksBelow = linkBase(base);
    const FileWriteResult result = WriteFileAtomically(path, bytes, options);
    if (!result.ok())
        report("write", path, SystemFailure(result.error.value(), path));
    return result.ok();
}

void TShellFiles::remove(const QString& base, const QString& path) const
{
    (void)RemoveFileEntry(path, linkBase(base)); // nothing there is what was wanted
}

bool TShellFiles::isFolder(const QString& base, const QString& folder) const
{
    return CheckFolder(folder, linkBase(base)).ok();
}

TSystemResult<QByteArray> TShellFiles::read(const QString& base, const QString& path, qint64 limit) const
{
    return ReadRegularFile(path, limit, linkBase(base));
}

void TShellFiles::report(const char* action, const QString& path, const TSystemError& error)
{
    const QString reason =
        error.kind == std::errc::invalid_argument ? QStringLiteral("not a regular file") : error.message;
    fail(QStringLiteral("ERROR: cannot %1 \"%2\": %3").arg(QLatin1String(action), path, reason));
}

void TShellFiles::fail(const QString& line)
{
    m_failed = true;
    if (m_writeLine)
        m_writeLine(line);
}
