/*
 * Builds the argument text for IconRegistrar's tasks and hands program starts to ProgramRunner.
 * Both builders begin with the same shared items, led by the task word; the registration line then
 * adds the file type and the bare flags. Values enter the line through one quoting helper, so a
 * new item belongs there too. The short overloads supply this run's data path and executable.
 */
#include "installer/RegistrationArgs.h"

#include "catalogue/OrviVersionMgr.h"
#include "core/FileVersion.h"
#include "platform/DataPath.h"
#include "platform/ProgramRunner.h"

#include <QCoreApplication>

namespace {

// The command line has no escape for a double quote, and control characters separate
// arguments: either would let catalogue text add arguments of its own to a helper that runs
// with administrator rights. They are left out of every value.
QString Quotable(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (QChar c : value) {
        // Characters are dropped, not replaced: My "App" becomes My App.
        if (c != u'"' && c.unicode() >= 0x20)
            out += c;
    }
    return out;
}

void Item(QString& line, const char* key, const QString& value)
{
    // The trailing blank lets the next item or flag be appended directly; an empty value still
    // gives key="".
    line += QLatin1String(key) + QStringLiteral("=\"") + Quotable(value) + QStringLiteral("\" ");
}

// Items 1 to 6, shared by both lines.
QString CommonItems(const QString& task, const TOrviApp* app, const QString& dataPath,
                    const QString& launcherPath)
{
    QString line;
    Item(line, "task", task);
    Item(line, "code", app->getStartCode());
    Item(line, "fname", app->getDisplayName());
    Item(line, "wdir", dataPath);
    Item(line, "path", launcherPath);
    // Without an icon the item is missing altogether rather than sent empty.
    if (const TOrviFile* icon = app->getAppIcon())
        Item(line, "ipath", icon->getFullLocalPath());
    return line;
}

} // namespace

QString BuildRegistrationArgs(bool create, const TOrviApp* app, bool mainMenu, bool desktop,
                              const QString& dataPath, const QString& launcherPath)
{
    if (!app)
        return QString();
    QString line = CommonItems(create ? QStringLiteral("create") : QStringLiteral("remove"), app, dataPath,
                               launcherPath);
    // The three file type items go together or not at all, for removal as well as creation.
    if (const TOrviFile* docIcon = app->getFileIcon(); docIcon && !app->getFileDescription().isEmpty()) {
        Item(line, "ext", app->getFileExtension());
        Item(line, "fipath", docIcon->getFullLocalPath());
        Item(line, "fdescr", app->getFileDescription());
    }
    // Removal ignores both shortcut choices, so its line never carries these flags.
    if (create && mainMenu)
        line += QStringLiteral("crmainmenu ");
    if (create && desktop)
        line += QStringLiteral("crdesktop ");
    return line;
}

QString BuildRegistrationArgs(bool create, const TOrviApp* app, bool mainMenu, bool desktop)
{
    return BuildRegistrationArgs(create, app, mainMenu, desktop, GetDataPath(false), OwnExecutablePath());
}

QString BuildIconArgs(bool create, const TOrviApp* app, const QString& dataPath, const QString& launcherPath)
{
    if (!app)
        return QString();
    return CommonItems(create ? QStringLiteral("createIcon") : QStringLiteral("removeIcon"), app, dataPath,
                       launcherPath);
}

QString BuildIconArgs(bool create, const TOrviApp* app)
{
    return BuildIconArgs(create, app, GetDataPath(false), OwnExecutablePath());
}

bool RunProgram(const QString& file, const QString& parameters, bool elevate)
{
    return ProgramRunner().run(file, parameters, elevate);
}
