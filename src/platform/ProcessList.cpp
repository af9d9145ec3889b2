#include "platform/ProcessList.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qsizetype KernelNameLength = 15;

QString AsciiLower(QString text)
{
    for (QChar& c : text) {
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + 32);
    }
    return text;
}

} // namespace

QStringList RunningProcessNames(const QString& procRoot)
{
    QStringList names;
    const uid_t me = ::getuid();
    const QStringList entries = QDir(procRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        const QString folder = procRoot + u'/' + entry;
        // The process belongs to whoever owns its /proc folder.
        struct stat st
        {};
        if (::stat(QFile::encodeName(folder).constData(), &st) != 0 || st.st_uid != me)
            continue;
        // A zombie has ended; only its exit status is left for its parent to collect.
        QFile stat(folder + QStringLiteral("/stat"));
        if (stat.open(QIODevice::ReadOnly)) {
            const QByteArray line = stat.readAll();
            const qsizetype close = line.lastIndexOf(')');
            if (close >= 0 && close + 2 < line.size() && line[close + 2] == 'Z')
                continue;
        }
        QFile comm(folder + QStringLiteral("/comm"));
        if (!comm.open(QIODevice::ReadOnly))
            continue; // the process ended meanwhile
        names << QString::fromLocal8Bit(comm.readAll()).trimmed();
    }
    return names;
}

int CountProcessesNamed(const QString& name, const QStringList& running)
{
    const QString wanted = AsciiLower(QString::fromLocal8Bit(name.toLocal8Bit().left(KernelNameLength)));
    int count = 0;
    for (const QString& n : running) {
        if (AsciiLower(n).startsWith(wanted))
            ++count;
    }
    return count;
}
