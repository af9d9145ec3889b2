/*
 * Reads administrator policy files and feeds their entries into a TKelSettings. PolicyFiles turns
 * the configuration folders into an ordered list of paths, ApplyFile parses one path, and
 * ReadEntry checks each child element against the settings schema before it is added. Apply runs
 * the whole list against one settings object, so the order of the folders decides precedence.
 * LockingFile walks the same list with a fresh object per file to find which file locks a key.
 * Problems become messages and do not stop the remaining files.
 */
#include "core/SettingsPolicy.h"

#include "core/KelSettings.h"
#include "core/KelXMLParser.h"
#include "core/SettingsSchema.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace SettingsPolicy {

namespace {

quint8 FileType(SettingsSchema::TType type)
{
    switch (type) {
    case SettingsSchema::TType::Flag:
        return TKelSettings::ptBoolean;
    case SettingsSchema::TType::Number:
        return TKelSettings::ptInteger;
    case SettingsSchema::TType::Text:
        break;
    }
    return TKelSettings::ptString;
}

QString TypeName(quint8 type)
{
    switch (type) {
    case TKelSettings::ptString:
        return QStringLiteral("0 (текст)");
    case TKelSettings::ptInteger:
        return QStringLiteral("1 (целое число)");
    case TKelSettings::ptFloat:
        return QStringLiteral("2 (вещественное число)");
    case TKelSettings::ptBoolean:
        return QStringLiteral("3 (флаг: 1 или 0)");
    default:
        break;
    }
    return QString::number(type);
}

// Why the file cannot be read, or empty when it can be opened.
QString OpenProblem(const QString& path)
{
    const QFileInfo info(path);
    // The test follows symbolic links, so a folder and a link whose target is gone both end here.
    if (!info.isFile())
        return QStringLiteral("это не обычный файл");
    if (info.size() > TKelSettings::MaxFileSize)
        return TKelSettings::FileSizeProblem();
    // Opened only to get the system's reason for a failure; the parser opens the file again by its
    // path.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return file.errorString();
    return QString();
}

// One entry of a policy file into `rec`; an empty result means it is taken.
QString ReadEntry(const K_XMLNode& node, TParamRec& rec, bool& locked)
{
    const QString name = node.get_attribute_value(QStringLiteral("name"));
    const SettingsSchema::TKey* key = SettingsSchema::FindKey(name);
    if (!key)
        return QStringLiteral("неизвестный ключ");
    rec.Name = key->name;
    bool ok = false;
    const int type = node.get_attribute_value(QStringLiteral("type")).toInt(&ok, 10);
    const quint8 wanted = FileType(key->type);
    // A missing attribute reads as empty text, which fails toInt and is refused. The number stays
    // an int for the comparison: narrowed to quint8 first, 259 would pass as 3.
    if (!ok || type != wanted)
        return QStringLiteral("type=\"") + node.get_attribute_value(QStringLiteral("type")) +
               QStringLiteral("\", у этого ключа тип ") + TypeName(wanted);
    rec.ParamType = wanted;
    const QString value = node.get_attribute_value(QStringLiteral("value"));
    // `ok` is still true from the type check, so the text branch, which has no conversion to fail,
    // passes the test below.
    switch (wanted) {
    case TKelSettings::ptInteger:
        rec.IntCont = value.toInt(&ok, 10);
        break;
    case TKelSettings::ptBoolean:
        rec.BoolCont = value == QLatin1String("1");
        ok = rec.BoolCont || value == QLatin1String("0");
        break;
    default:
        rec.StrCont = value;
        break;
    }
    if (!ok)
        return QStringLiteral("значение \"") + value + QStringLiteral("\" не подходит к типу ") +
               TypeName(wanted);
    // The administrator's value passes the check a user's does: a locked one could not be mended.
    if (key->type != SettingsSchema::TType::Flag) {
        if (const QString reason = SettingsSchema::RefusalReason(*key, value); !reason.isEmpty())
            return QStringLiteral("значение \"") + value + QStringLiteral("\" не принято: ") + reason;
    }
    const QString lock = node.get_attribute_value(QStringLiteral("locked"));
    // A missing or empty attribute means not locked; other words, such as "true", refuse the
    // entire entry rather than leave the key silently unlocked.
    if (!lock.isEmpty() && lock != QLatin1String("0") && lock != QLatin1String("1"))
        return QStringLiteral("locked=\"") + lock + QStringLiteral("\", ожидается \"1\" или \"0\"");
    locked = lock == QLatin1String("1");
    return QString();
}

} // namespace

QStringList PolicyFiles()
{
    QString dirs = qEnvironmentVariable("XDG_CONFIG_DIRS");
    if (dirs.isEmpty())
        dirs = QStringLiteral("/etc/xdg");
    QStringList files;
    // Order is kept, earlier folders first: "/etc/a:etc/b:/etc/c" gives the files under /etc/a and
    // /etc/c, in that order.
    for (const QString& dir : dirs.split(u':', Qt::SkipEmptyParts)) {
        // Relative folders are invalid in this variable and would depend on the current folder.
        if (QDir::isAbsolutePath(dir))
            files << QDir::cleanPath(dir + QStringLiteral("/OrVi/global.cfg"));
    }
    files.removeDuplicates();
    return files;
}

namespace {

void ApplyFile(TKelSettings& settings, const QString& path, QStringList* problems)
{
    const auto say = [&](const QString& text) {
        if (problems)
            *problems << QStringLiteral("политика администратора ") + path + QStringLiteral(": ") + text;
    };
    // An absent file is normal and passes silently. exists() follows links and is false for a
    // dangling one, so isSymLink() keeps that case going and it gets reported.
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
        return;
    if (const QString problem = OpenProblem(path); !problem.isEmpty()) {
        say(QStringLiteral("файл не прочитан (") + problem + QStringLiteral("), он не учитывается."));
        return;
    }
    K_XMLParser doc;
    if (!doc.load_from_file(path)) {
        say(QStringLiteral("файл повреждён (") + doc.get_last_error() +
            QStringLiteral("), он не учитывается."));
        return;
    }
    for (int i = 0; i < doc.get_child_nodes_count(); ++i) {
        // The index stays below the element count, so the pointer is not null. The element's own
        // name is not checked, only its attributes.
        const K_XMLNode& node = *doc.get_child_node(i);
        TParamRec rec;
        bool locked = false;
        // A refused entry is skipped alone; the rest of the file still applies.
        if (const QString problem = ReadEntry(node, rec, locked); !problem.isEmpty()) {
            say(QStringLiteral("параметр \"") + node.get_attribute_value(QStringLiteral("name")) +
                QStringLiteral("\" не учитывается: ") + problem + u'.');
            continue;
        }
        // An earlier folder of the list, or an earlier entry of the file, has the key already.
        settings.AddPolicyParameter(std::move(rec), locked);
    }
}

} // namespace

void Apply(TKelSettings& settings, QStringList* problems)
{
    for (const QString& path : PolicyFiles())
        ApplyFile(settings, path, problems);
}

// The first file that supplies the key decides. If it leaves the key unlocked the result is empty,
// even when a later file locks it, because that later entry has no effect in Apply either.
QString LockingFile(const QString& name)
{
    for (const QString& path : PolicyFiles()) {
        // A new object for each file keeps entries of earlier files from answering for this one.
        TKelSettings one;
        ApplyFile(one, path, nullptr);
        if (one.FromPolicy(name))
            return one.IsLocked(name) ? path : QString();
    }
    return QString();
}

} // namespace SettingsPolicy
