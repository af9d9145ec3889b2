#include "iconregistrar/IconRegistrar.h"

#include "iconregistrar/DesktopEntry.h"
#include "iconregistrar/MimeAssociation.h"
#include "iconregistrar/ShellFiles.h"
#include "platform/AtomicFile.h"
#include "platform/ShellFolders.h"
#include "platform/UserAccount.h"

#include <QDir>
#include <QFileInfo>

#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <typeinfo>
#include <unistd.h>

namespace {

const QString kCreate = QStringLiteral("create");
const QString kRemove = QStringLiteral("remove");
const QString kCreateIcon = QStringLiteral("createIcon");
const QString kRemoveIcon = QStringLiteral("removeIcon");

// The subfolder of the Programs menu that holds the applications' shortcuts.
const QString kMenuFolder = QStringLiteral("ОрВи Онлайн");

QString Message(const char* parameter, const char* problem)
{
    return QStringLiteral("ERROR: parameter \"%1\" %2").arg(QLatin1String(parameter), QLatin1String(problem));
}

bool IsExistingFile(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

bool IsControl(QChar c)
{
    return c.unicode() < 0x20 || c.unicode() == 0x7F;
}

// A name that can stand for one file: no folder separators or drive colon, no control
// characters, and for the shortcut name not just dots.
bool IsPlainName(const QString& value, bool dotsOnlyRefused)
{
    for (QChar c : value) {
        if (c == u'\\' || c == u'/' || c == u':' || IsControl(c))
            return false;
    }
    return !(dotsOnlyRefused && !value.isEmpty() && value.count(u'.') == value.size());
}

// The extension becomes a glob "*.<ext>"; wildcard characters would widen it to other files.
bool HasWildcard(const QString& value)
{
    for (QChar c : QStringLiteral("*?[]")) {
        if (value.contains(c))
            return true;
    }
    return false;
}

// Desktop entries can hold tab, line feed and carriage return as escapes, but no other
// control character.
bool HasUnwritableControl(const QString& value)
{
    for (QChar c : value) {
        if (IsControl(c) && c != u'\t' && c != u'\n' && c != u'\r')
            return true;
    }
    return false;
}

// Desktop entries need absolute paths: a relative one would be looked up in PATH (Exec) or
// taken as a theme name (Icon). It is meant relative to our working folder.
QString Absolute(const QString& path)
{
    if (path.isEmpty() || path.startsWith(u'/'))
        return path;
    const QString current = QDir::currentPath();
    return (current == u"/" ? QString() : current) + u'/' + path;
}

// Everything up to and including the last slash.
QString FolderPart(const QString& path)
{
    return path.left(path.lastIndexOf(u'/') + 1);
}

// Runs `action` on the desktop folder of the user we work for, with that user's file
// identity. False when the identity or the folder cannot be had; nothing happens then.
template <typename Action> bool OnUserDesktop(Action action)
{
    const InvokingUser user = FindInvokingUser();
    const ScopedFileIdentity identity(user.uid);
    if (!identity.isValid())
        return false;
    const QString folder = UserDesktopFolder(user);
    if (folder.isEmpty())
        return false;
    action(folder == u"/" ? QString() : folder);
    return true;
}

// The document icon. A helper started on behalf of a user reads it with that user's rights,
// so that it cannot copy a file only root may read into the world-readable theme.
void ReadDocumentIcon(TShellFiles& files, const QString& path, QByteArray& data)
{
    const InvokingUser user = FindInvokingUser();
    TSystemResult<QByteArray> read = SystemFailure(EACCES, path);
    {
        const ScopedFileIdentity identity(user.delegated ? user.uid : geteuid());
        if (identity.isValid())
            read = ReadRegularFile(path, kMaxIconFileSize);
    }
    data = read.valueOr({});
    if (!read)
        files.report("read", path, read.error());
}

QString TypeName(const std::type_info& type)
{
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return QString::fromUtf8(status == 0 && demangled ? demangled.get() : type.name());
}

} // namespace

TIconRegistrar::TIconRegistrar(QStringList arguments, LineWriter writeLine)
    : m_arguments(std::move(arguments)), m_writeLine(std::move(writeLine))
{}

TIconRegistrar::~TIconRegistrar() = default;

bool TIconRegistrar::fail(const QString& line) const
{
    writeLine(line);
    return false;
}

bool TIconRegistrar::ParseArguments()
{
    m_values = Values();
    Values& v = m_values;
    const std::pair<QString, QString*> keys[] = {
        {QStringLiteral("task="), &v.task},     {QStringLiteral("code="), &v.code},
        {QStringLiteral("fname="), &v.fname},   {QStringLiteral("path="), &v.path},
        {QStringLiteral("wdir="), &v.wdir},     {QStringLiteral("ipath="), &v.ipath},
        {QStringLiteral("ext="), &v.ext},       {QStringLiteral("fipath="), &v.fipath},
        {QStringLiteral("fdescr="), &v.fdescr},
    };
    for (const QString& argument : std::as_const(m_arguments)) {
        bool matched = false;
        for (const auto& [key, value] : keys) {
            if (argument.startsWith(key)) {
                *value = argument.mid(key.size());
                matched = true;
                break;
            }
        }
        if (matched)
            continue;
        if (argument == u"crmainmenu")
            v.crmainmenu = true;
        else if (argument == u"crdesktop")
            v.crdesktop = true;
    }

    if (v.task != kCreate && v.task != kRemove && v.task != kCreateIcon && v.task != kRemoveIcon)
        return fail(Message("task", "is invalid or empty"));
    if (v.code.isEmpty())
        return fail(Message("code", "is empty"));
    if (v.fname.isEmpty())
        return fail(Message("fname", "is empty"));
    if (v.task == kCreate && !IsExistingFile(v.path))
        return fail(Message("path", "is empty or file doesn't exist"));
    if (v.task == kCreate && !IsExistingFile(v.ipath))
        return fail(Message("ipath", "is empty or file doesn't exist"));
    if (!v.ext.isEmpty() && v.fdescr.isEmpty())
        return fail(Message("fdescr", "is empty"));
    if (!IsPlainName(v.fname, true))
        return fail(Message("fname", "is not a plain name"));
    if (!IsPlainName(v.code, false))
        return fail(Message("code", "is not a plain name"));
    if (!IsPlainName(v.ext, false) || HasWildcard(v.ext))
        return fail(Message("ext", "is not a plain name"));
    if (!v.ext.isEmpty() && FileTypeNames(v.code).mimeType.section(u'/', 1).size() > kMaxMimeSubtypeLength)
        return fail(Message("code", "is too long"));
    if (v.task == kCreate || v.task == kCreateIcon) {
        const std::pair<const char*, const QString*> written[] = {
            {"path", &v.path}, {"wdir", &v.wdir}, {"ipath", &v.ipath}, {"fdescr", &v.fdescr}};
        for (const auto& [name, value] : written) {
            if (HasUnwritableControl(*value))
                return fail(Message(name, "contains a control character"));
        }
        // GLib looks the Exec program up before it turns "%%" back into "%", so a desktop
        // entry whose program path holds a percent sign can never be started there.
        if (v.path.contains(u'%'))
            return fail(Message("path", "contains a percent sign"));
    }
    // The install-folder shortcut lies beside the program; without a folder it would land
    // wherever we happen to run.
    if ((v.task == kCreateIcon || v.task == kRemoveIcon) && !v.path.contains(u'/'))
        return fail(Message("path", "has no folder part"));
    return true;
}

bool TIconRegistrar::IsUserAdmin() const
{
    return IsAdministrator();
}

void TIconRegistrar::ExecuteTask()
{
    const Values& v = m_values;
    const bool machineWide = v.task == kCreate || v.task == kRemove;
    if (machineWide && !IsUserAdmin()) {
        writeLine(QStringLiteral("ERROR: Administrator privilegies required!"));
        m_taskFailed = true;
        return;
    }

    // With root's rights no link below the folders we write to is followed.
    TShellFiles files(m_writeLine, IsAdministrator());
    const QString dataFolder = CommonDataFolder();
    const QString program = Absolute(v.path);
    const QString shortcutName = v.fname + QStringLiteral(".desktop");
    const QString shortcutBase = machineWide ? dataFolder : FolderPart(program);
    const QString shortcut = machineWide ? CommonProgramsFolder() + u'/' + kMenuFolder + u'/' + shortcutName
                                         : FolderPart(program) + shortcutName;
    const FileTypeNames names(v.code);

    if (v.task == kRemove || v.task == kRemoveIcon) {
        files.remove(shortcutBase, shortcut);
        if (machineWide)
            OnUserDesktop(
                [&](const QString& desktop) { files.remove(desktop, desktop + u'/' + shortcutName); });
        if (!v.ext.isEmpty()) {
            UnregisterFileType(files, dataFolder, names);
            NotifyAssociationsChanged(files, dataFolder);
        }
        m_taskFailed = files.failed();
        return;
    }

    const QStringList arguments{QStringLiteral("app=") + v.code};
    const QString workingFolder = v.wdir.isEmpty() ? FolderPart(program) : Absolute(v.wdir);
    const QByteArray entry = ShortcutEntry(v.fname, program, arguments, workingFolder, Absolute(v.ipath));
    if (v.task == kCreateIcon) {
        // A desktop flag means nothing here: this task has no desktop shortcut.
        files.write(shortcutBase, shortcut, entry, true);
    } else {
        if (v.crmainmenu)
            files.write(shortcutBase, shortcut, entry);
        if (v.crdesktop && !OnUserDesktop([&](const QString& desktop) {
                files.write(desktop, desktop + u'/' + shortcutName, entry, true);
            }))
            files.fail(QStringLiteral("ERROR: cannot write \"%1\": the user's desktop folder is unknown")
                           .arg(shortcutName));
    }
    if (!v.ext.isEmpty()) {
        FileTypeInfo type{v.ext, v.fdescr, Absolute(v.fipath), {}, v.fname, program, arguments};
        if (!type.iconFile.isEmpty())
            ReadDocumentIcon(files, type.iconFile, type.iconData);
        RegisterFileType(files, dataFolder, names, type);
        NotifyAssociationsChanged(files, dataFolder);
    }
    m_taskFailed = files.failed();
}

int RunIconRegistrar(TIconRegistrar& registrar, const TIconRegistrar::LineWriter& writeLine)
{
    // Every "ERROR" line means the task was not done; a caller that waits learns it from the status.
    try {
        if (!registrar.ParseArguments())
            return 1;
        registrar.ExecuteTask();
    } catch (const std::exception& error) {
        writeLine(QStringLiteral("ERROR: ") + TypeName(typeid(error)) + QStringLiteral(": ") +
                  QString::fromLocal8Bit(error.what()));
        return 1;
    } catch (...) {
        writeLine(QStringLiteral("ERROR: unknown: an error of unknown type was raised"));
        return 1;
    }
    return registrar.taskFailed() ? 1 : 0;
}
