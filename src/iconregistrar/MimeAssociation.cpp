#include "iconregistrar/MimeAssociation.h"

#include "iconregistrar/DesktopEntry.h"
#include "iconregistrar/ShellFiles.h"
#include "platform/ProgramRunner.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QList>
#include <QPainter>
#include <QXmlStreamWriter>

#include <array>

namespace {

constexpr QByteArrayView kDefaultGroup = "[Default Applications]";

// mimeapps.list holds a line per type; a bigger file is left alone rather than cut.
constexpr qint64 kMaxListFileSize = 4 * 1024 * 1024;

// Sizes of the hicolor theme's fixed-size folders.
constexpr std::array<int, 13> kIconSizes = {16, 22, 24, 32, 36, 48, 64, 72, 96, 128, 192, 256, 512};

bool KeepsInName(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool IsGroupHeader(QByteArrayView line)
{
    return line.trimmed().startsWith('[');
}

// The key of a "key=value" line, trimmed; empty for other lines.
QByteArrayView KeyOf(QByteArrayView line)
{
    const qsizetype equals = line.indexOf('=');
    return equals < 0 ? QByteArrayView() : line.first(equals).trimmed();
}

QList<QByteArray> SplitLines(const QByteArray& text)
{
    QList<QByteArray> lines = text.split('\n');
    // A final line break leaves an empty tail that is no line.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QByteArray JoinLines(const QList<QByteArray>& lines)
{
    QByteArray text;
    for (const QByteArray& line : lines)
        text += line + '\n';
    return text;
}

// The largest picture in `data` (an .ico holds several).
QImage ReadLargestImage(const QString& sourceName, const QByteArray& data)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, QFileInfo(sourceName).suffix().toLatin1());
    QImage best;
    const int count = qBound(1, reader.imageCount(), 64);
    for (int i = 0; i < count; ++i) {
        if (i > 0 && !reader.jumpToImage(i))
            break;
        const QImage image = reader.read();
        if (!image.isNull() && qint64(image.width()) * image.height() > qint64(best.width()) * best.height())
            best = image;
    }
    return best;
}

QImage ToThemeSize(const QImage& image)
{
    const int side = qMax(image.width(), image.height());
    int target = kIconSizes.front();
    for (int size : kIconSizes) {
        if (size <= side)
            target = size;
    }
    if (image.width() == target && image.height() == target)
        return image;
    const QImage scaled = image.scaled(target, target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QImage square(target, target, QImage::Format_ARGB32_Premultiplied);
    square.fill(Qt::transparent);
    QPainter painter(&square);
    painter.drawImage((target - scaled.width()) / 2, (target - scaled.height()) / 2, scaled);
    painter.end();
    return square;
}

} // namespace

FileTypeNames::FileTypeNames(const QString& code)
{
    for (char c : code.toLower().toUtf8()) {
        if (KeepsInName(c))
            encodedCode += QLatin1Char(c);
        else
            encodedCode += u'_' + QString::number(static_cast<unsigned char>(c), 16).rightJustified(2, u'0');
    }
    mimeType = QStringLiteral("application/x-orvi.") + encodedCode + QStringLiteral(".1");
    iconName = QStringLiteral("application-x-orvi.") + encodedCode + QStringLiteral(".1");
    desktopId = QStringLiteral("OrVi.") + encodedCode + QStringLiteral(".1.desktop");
    packageName = QStringLiteral("OrVi.") + encodedCode + QStringLiteral(".1.xml");
}

QByteArray MimePackage(const QString& mimeType, const QString& comment, const QString& iconName,
                       const QString& extension)
{
    QByteArray bytes;
    QXmlStreamWriter xml(&bytes);
    xml.setAutoFormatting(true);
    xml.writeStartDocument();
    xml.writeDefaultNamespace(QStringLiteral("http://www.freedesktop.org/standards/shared-mime-info"));
    xml.writeStartElement(QStringLiteral("mime-info"));
    xml.writeStartElement(QStringLiteral("mime-type"));
    xml.writeAttribute(QStringLiteral("type"), mimeType);
    xml.writeTextElement(QStringLiteral("comment"), comment);
    if (!iconName.isEmpty()) {
        xml.writeEmptyElement(QStringLiteral("icon"));
        xml.writeAttribute(QStringLiteral("name"), iconName);
    }
    xml.writeEmptyElement(QStringLiteral("glob"));
    xml.writeAttribute(QStringLiteral("pattern"), QStringLiteral("*.") + extension);
    xml.writeEndElement();
    xml.writeEndElement();
    xml.writeEndDocument();
    return bytes;
}

QByteArray SetDefaultApplication(const QByteArray& list, const QString& mimeType, const QString& desktopId)
{
    const QByteArray key = mimeType.toUtf8();
    const QByteArray entry = key + '=' + desktopId.toUtf8() + ';';
    QList<QByteArray> lines = SplitLines(list);

    bool inGroup = false;
    bool written = false;
    qsizetype groupEnd = -1; // after the last non-blank line of the last default group
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray line = lines[i]; // a copy: lines[i] may change below
        if (IsGroupHeader(line)) {
            inGroup = line.trimmed() == kDefaultGroup;
            if (inGroup)
                groupEnd = i + 1;
            continue;
        }
        if (!inGroup)
            continue;
        if (KeyOf(line) == key) {
            // A reader takes the last of several lines; keep a single one.
            if (written) {
                lines.removeAt(i--);
                continue;
            }
            lines[i] = entry;
            written = true;
        }
        if (!line.trimmed().isEmpty())
            groupEnd = i + 1;
    }
    if (!written) {
        if (groupEnd < 0) {
            if (!lines.isEmpty() && !lines.last().trimmed().isEmpty())
                lines.append(QByteArray());
            lines.append(kDefaultGroup.toByteArray());
            lines.append(entry);
        } else {
            lines.insert(groupEnd, entry);
        }
    }
    return JoinLines(lines);
}

QByteArray RemoveDefaultApplication(const QByteArray& list, const QString& mimeType, const QString& desktopId)
{
    const QByteArray key = mimeType.toUtf8();
    const QByteArray id = desktopId.toUtf8();
    QList<QByteArray> lines = SplitLines(list);
    bool inGroup = false;
    bool changed = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray line = lines[i]; // a copy: lines[i] may change below
        if (IsGroupHeader(line)) {
            inGroup = line.trimmed() == kDefaultGroup;
            continue;
        }
        if (!inGroup || KeyOf(line) != key)
            continue;
        const QByteArray value = line.sliced(line.indexOf('=') + 1).trimmed();
        QList<QByteArray> kept;
        bool ours = false;
        for (const QByteArray& item : value.split(';')) {
            const QByteArray name = item.trimmed();
            if (name == id)
                ours = true;
            else if (!name.isEmpty())
                kept.append(name);
        }
        if (!ours)
            continue; // another program's choice
        changed = true;
        if (kept.isEmpty())
            lines.removeAt(i--);
        else
            lines[i] = key + '=' + kept.join(';') + ';';
    }
    return changed ? JoinLines(lines) : list;
}

bool InstallDocumentIcon(TShellFiles& files, const QString& base, const QString& sourceName,
                         const QByteArray& data, const QString& themeFolder, const QString& iconName)
{
    QString target;
    QByteArray bytes;
    if (QFileInfo(sourceName).suffix().compare(u"svg", Qt::CaseInsensitive) == 0) {
        target = QStringLiteral("scalable/mimetypes/") + iconName + QStringLiteral(".svg");
        bytes = data;
    } else {
        const QImage image = data.isEmpty() ? QImage() : ReadLargestImage(sourceName, data);
        if (!image.isNull()) {
            const QImage icon = ToThemeSize(image);
            const QString size = QString::number(icon.width());
            target = size + u'x' + size + QStringLiteral("/mimetypes/") + iconName + QStringLiteral(".png");
            QBuffer buffer(&bytes);
            if (!buffer.open(QIODevice::WriteOnly) || !icon.save(&buffer, "PNG"))
                bytes.clear();
        }
    }
    if (bytes.isEmpty() || bytes.size() > kMaxIconFileSize) {
        RemoveDocumentIcons(files, base, themeFolder, iconName);
        return false;
    }
    // The old copies go only once the new one is in place.
    if (!files.write(base, themeFolder + u'/' + target, bytes))
        return false;
    RemoveDocumentIcons(files, base, themeFolder, iconName, target);
    return true;
}

void RemoveDocumentIcons(const TShellFiles& files, const QString& base, const QString& themeFolder,
                         const QString& iconName, const QString& keep)
{
    const QDir theme(themeFolder);
    for (const QString& sizeFolder : theme.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        for (const char* suffix : {".png", ".svg"}) {
            const QString relative =
                sizeFolder + QStringLiteral("/mimetypes/") + iconName + QLatin1String(suffix);
            if (relative != keep)
                files.remove(base, theme.filePath(relative));
        }
    }
}

void RegisterFileType(TShellFiles& files, const QString& dataFolder, const FileTypeNames& names,
                      const FileTypeInfo& type)
{
    QString iconName;
    if (!type.iconData.isEmpty() &&
        InstallDocumentIcon(files, dataFolder, type.iconFile, type.iconData,
                            dataFolder + QStringLiteral("/icons/hicolor"), names.iconName))
        iconName = names.iconName;
    files.write(dataFolder, dataFolder + QStringLiteral("/mime/packages/") + names.packageName,
                MimePackage(names.mimeType, type.description, iconName, type.extension));

    const QString exec = ExecCommandLine(type.program, type.arguments, QStringLiteral("open=%f"));
    files.write(dataFolder, dataFolder + QStringLiteral("/applications/") + names.desktopId,
                DesktopEntryText({
                    {QStringLiteral("Type"), QStringLiteral("Application")},
                    {QStringLiteral("Name"), EscapeDesktopValue(type.applicationName)},
                    {QStringLiteral("NoDisplay"), QStringLiteral("true")},
                    {QStringLiteral("MimeType"), names.mimeType + u';'},
                    {QStringLiteral("Exec"), EscapeDesktopValue(exec)},
                }));

    const QString listPath = dataFolder + QStringLiteral("/applications/mimeapps.list");
    const TSystemResult<QByteArray> list = files.read(dataFolder, listPath, kMaxListFileSize);
    if (!list && list.kind() != std::errc::no_such_file_or_directory) {
        // Unreadable, huge or not a plain file: rewriting it would lose what others wrote.
        files.report("read", listPath, list.error());
        return;
    }
    files.write(dataFolder, listPath,
                SetDefaultApplication(list.valueOr({}), names.mimeType, names.desktopId));
}

void UnregisterFileType(TShellFiles& files, const QString& dataFolder, const FileTypeNames& names)
{
    files.remove(dataFolder, dataFolder + QStringLiteral("/mime/packages/") + names.packageName);
    files.remove(dataFolder, dataFolder + QStringLiteral("/applications/") + names.desktopId);
    RemoveDocumentIcons(files, dataFolder, dataFolder + QStringLiteral("/icons/hicolor"), names.iconName);

    const QString listPath = dataFolder + QStringLiteral("/applications/mimeapps.list");
    const TSystemResult<QByteArray> list = files.read(dataFolder, listPath, kMaxListFileSize);
    if (!list)
        return;
    const QByteArray edited = RemoveDefaultApplication(*list, names.mimeType, names.desktopId);
    if (edited != *list)
        files.write(dataFolder, listPath, edited);
}

void NotifyAssociationsChanged(const TShellFiles& files, const QString& dataFolder)
{
    // Each tool is run only when it is installed (otherwise the start simply fails) and only
    // on folders that exist, not through a link when we refuse those: a tool writes its cache
    // into the folder it is given. Its messages are not ours to print.
    const QString mime = dataFolder + QStringLiteral("/mime");
    if (files.isFolder(dataFolder, mime))
        RunProgramAndWait(QStringLiteral("update-mime-database"), {mime});
    const QString applications = dataFolder + QStringLiteral("/applications");
    if (files.isFolder(dataFolder, applications))
        RunProgramAndWait(QStringLiteral("update-desktop-database"), {QStringLiteral("-q"), applications});
    // A theme cache hides icons added after it was built.
    const QString hicolor = dataFolder + QStringLiteral("/icons/hicolor");
    if (files.isFolder(dataFolder, hicolor) &&
        QFileInfo(hicolor + QStringLiteral("/icon-theme.cache")).isFile())
        RunProgramAndWait(QStringLiteral("gtk-update-icon-cache"),
                          {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("-f"), hicolor});
}
