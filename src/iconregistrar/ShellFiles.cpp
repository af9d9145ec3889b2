#include "iconregistrar/ShellFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

bool WriteFileReplacing(const QString& path, const QByteArray& bytes, bool launchable)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QFileDevice::Permissions permissions =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    if (launchable)
        permissions |= QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    file.setPermissions(permissions);
    return file.write(bytes) == bytes.size() && file.commit();
}

void RemoveFileIfPresent(const QString& path)
{
    if (QFileInfo(path).isFile())
        QFile::remove(path);
}

bool ReadSmallFile(const QString& path, qint64 limit, QByteArray& content)
{
    const QFileInfo info(path);
    if (!info.isFile() || info.size() > limit)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    content = file.read(limit + 1);
    return content.size() <= limit;
}
