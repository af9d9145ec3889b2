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
        report("write", path, result.error);
    return result.ok();
}

void TShellFiles::remove(const QString& base, const QString& path) const
{
    RemoveFileEntry(path, linkBase(base));
}

bool TShellFiles::isFolder(const QString& base, const QString& folder) const
{
    return !CheckFolder(folder, linkBase(base));
}

std::error_code TShellFiles::read(const QString& base, const QString& path, qint64 limit,
                                  QByteArray& content) const
{
    return ReadRegularFile(path, limit, content, linkBase(base));
}

void TShellFiles::report(const char* action, const QString& path, const std::error_code& error)
{
    const QString reason = error == std::errc::invalid_argument ? QStringLiteral("not a regular file")
                                                                : QString::fromLocal8Bit(error.message());
    fail(QStringLiteral("ERROR: cannot %1 \"%2\": %3").arg(QLatin1String(action), path, reason));
}

void TShellFiles::fail(const QString& line)
{
    m_failed = true;
    if (m_writeLine)
        m_writeLine(line);
}
