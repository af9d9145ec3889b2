// Runs the real IconRegistrar with HOME and every XDG folder inside a temporary tree and
// checks its results with the freedesktop tools themselves.
#include "fixtures/ArgvCapture.h"
#include "fixtures/QtPrinting.h"
#include "fixtures/SmallTmpfs.h"
#include "fixtures/TempTree.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The macros must expand to string literals, because QStringLiteral accepts nothing else.
const QString kProgram = QStringLiteral(ICONREGISTRAR_PROGRAM);
const QString kRecorder = QStringLiteral(ORVI_ARGV_RECORDER);
const QString kMenuFolder = QStringLiteral("ОрВи Онлайн");
// Compared with the whole standard output, final newline included, so it has to match the
// program's wording letter for letter.
const QString kAdminRefusal = QStringLiteral("ERROR: Administrator privilegies required!\n");

// Starting at -1 lets tool() return early from any failure with a status that matches neither the
// 0 nor the 1 the tests expect.
struct ToolResult
{
    int exitCode = -1; // -1: did not start, did not end or crashed
    QString out;
    QString err;
};

using Snapshot = QMap<QString, QByteArray>;

class IconRegistrarProgram : public ::testing::Test
{
protected:
    // The desktop folder gets a Cyrillic name with a blank, and only through user-dirs.dirs, so
    // shortcuts land in desktop() only if that setting is honoured. The side of docIcon matters:
    // tests look for the installed icon in a 48x48 folder.
    void SetUp() override
    {
        ASSERT_TRUE(tree.isValid());
        tree.write("home/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n");
        launcher = installLauncher(QStringLiteral("Программы ОрВи"));
        appIcon = picture(QStringLiteral("Программы ОрВи/app.png"), 32);
        docIcon = picture(QStringLiteral("Программы ОрВи/doc.png"), 48);
    }

    // environment() hands this same folder to the program as XDG_DATA_DIRS, so setting dataFolder
    // moves both the program's output and the places where the tests look for it.
    QString data() const { return dataFolder.isEmpty() ? tree.path("share") : dataFolder; }
    QString menu() const { return data() + QStringLiteral("/applications/") + kMenuFolder; }
    QString desktop() const { return tree.path("home/Рабочий стол"); }

    // A copy of the argument recorder stands in for the launcher; its name differs from the
    // launcher's so that a launcher test running meanwhile does not count it as an instance.
    QString installLauncher(const QString& folder)
    {
        const QString path = tree.path(folder + QStringLiteral("/OrviStandIn"));
        EXPECT_TRUE(QDir().mkpath(tree.path(folder)));
        // QFile::copy refuses to overwrite, and several rows of one test install into the same
        // folder, so an earlier copy has to go first. The copy keeps the permissions of the
        // recorder and so stays executable.
        QFile::remove(path);
        EXPECT_TRUE(QFile::copy(kRecorder, path));
        return path;
    }

    // The side in pixels decides which icon size folder the tests expect, as with 48 for docIcon.
    // The parent folder is made here because saving an image creates none.
    QString picture(const QString& relative, int side)
    {
        QImage image(side, side, QImage::Format_ARGB32);
        image.fill(Qt::darkGreen);
        const QString path = tree.path(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        EXPECT_TRUE(image.save(path, "PNG"));
        return path;
    }

    // Starts from the real environment so that PATH and the like still work, then points every
    // per-user and system folder into the tree. A new variable that the program or a freedesktop
    // tool follows to a folder must be redirected here too, or a run could reach the real desktop.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A test started through sudo or pkexec would otherwise look like a run on behalf of that
        // user. PKEXEC_UID comes back below only when a test sets pkexecUid.
        for (const char* name : {"PKEXEC_UID", "SUDO_UID", "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP"})
            env.remove(QString::fromLatin1(name));
        env.insert("HOME", tree.path("home"));
        env.insert("XDG_CONFIG_HOME", tree.path("home/.config"));
        env.insert("XDG_DATA_HOME", tree.path("home/.local/share"));
        env.insert("XDG_CACHE_HOME", tree.path("home/.cache"));
        env.insert("XDG_STATE_HOME", tree.path("home/.local/state"));
        env.insert("XDG_CONFIG_DIRS", tree.path("etc/xdg"));
        env.insert("XDG_DATA_DIRS", data());
        env.insert("GIO_USE_VFS", "local");
        // Fixes the language of messages, since tests compare texts such as "No space left on
        // device" and defaultApplication() looks for an English line.
        env.insert("LC_ALL", "C.UTF-8");
        if (!pkexecUid.isEmpty())
            env.insert("PKEXEC_UID", pkexecUid);
        return env;
    }

    // Runs a program to its end and collects its output. An empty env stands for environment(), so
    // a caller that needs one more variable must start from environment() and pass the whole set,
    // as launch() does. A program that does not start, hangs or crashes comes back with exit code
    // -1.
    ToolResult tool(const QString& program, const QStringList& arguments,
                    const QProcessEnvironment& env = QProcessEnvironment())
    {
        QProcess process;
        process.setProcessEnvironment(env.isEmpty() ? environment() : env);
        process.setWorkingDirectory(workingFolder.isEmpty() ? tree.path() : workingFolder);
        process.start(program, arguments);
        ToolResult result;
        if (!process.waitForStarted(60000))
            return result;
        // The child sees the end of its input at once instead of waiting for text that nobody will
        // send.
        process.closeWriteChannel();
        // Bounds against a hang only.
        if (!process.waitForFinished(180000)) {
            process.kill();
            process.waitForFinished();
            return result;
        }
        // Waiting above already drained both pipes into QProcess buffers, so a talkative child
        // cannot block on a full pipe before it is read here.
        result.out = QString::fromUtf8(process.readAllStandardOutput());
        result.err = QString::fromUtf8(process.readAllStandardError());
        // After a crash the exit code means nothing, so it is replaced by -1 and cannot pass for a
        // success.
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        return result;
    }

    // Runs IconRegistrar; `unprivileged` drops a root test to uid 65534 first.
    ToolResult run(const QStringList& arguments, bool unprivileged = false)
    {
        // Clearing the groups matters as much as the uid, because root's supplementary groups
        // could still open files. The other user runs the copy in unprivilegedProgram, which only
        // UnprivilegedRun prepares. When the tests are not run as root the flag changes nothing
        // and the built program runs directly.
        return unprivileged && geteuid() == 0
                   ? tool(QStringLiteral("setpriv"), QStringList{"--reuid=65534", "--regid=65534",
                                                                 "--clear-groups", unprivilegedProgram} +
                                                         arguments)
                   : tool(kProgram, arguments);
    }

    // Runs IconRegistrar where nothing should fail and returns what it printed.
    QString registrar(const QStringList& arguments, bool unprivileged = false)
    {
        // Success is silent, so most callers compare the returned text with an empty string. The
        // standard error text shows up only in the failure message.
        const ToolResult result = run(arguments, unprivileged);
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        return result.out;
    }

    // Runs IconRegistrar where it must refuse: every "ERROR" line ends it with status 1.
    QString refused(const QStringList& arguments, bool unprivileged = false)
    {
        // Refusals are printed on standard output, not standard error, so that is what callers
        // compare.
        const ToolResult result = run(arguments, unprivileged);
        EXPECT_EQ(result.exitCode, 1) << result.out.toStdString();
        return result.out;
    }

    // The smallest complete "create" command. Callers append flags, ext and the rest with +, and
    // without any of them the program has nothing to write.
    QStringList creation(const QString& code, const QString& fname) const
    {
        return {"task=create", "code=" + code, "fname=" + fname, "path=" + launcher, "ipath=" + appIcon};
    }

    // Maps each file in the tree to a hash of its content, so rewriting a file with the same bytes
    // is no change. Folders are not recorded, and a test that cares about one must check it
    // separately. Linked folders are not entered, so a file is listed under its real place only.
    Snapshot snapshot() const
    {
        Snapshot files;
        QDirIterator it(tree.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            QCryptographicHash hash(QCryptographicHash::Sha1);
            // An unreadable file keeps an entry with a marker, so that it does not look deleted.
            files.insert(path, file.open(QIODevice::ReadOnly) && hash.addData(&file)
                                   ? hash.result()
                                   : QByteArray("<unreadable>"));
        }
        return files;
    }

    // Lists new and altered files in path order, followed by deleted ones in path order. Tests
    // compare the result with exact lists, so the order counts.
    static QStringList changes(const Snapshot& before, const Snapshot& after)
    {
        QStringList changed;
        for (auto it = after.cbegin(); it != after.cend(); ++it) {
            // A file missing from the earlier snapshot yields the marker, which is 8 bytes long
            // and so never equals a 20-byte SHA-1 hash. New files are therefore caught by the same
            // comparison as altered ones.
            if (before.value(it.key(), "<absent>") != it.value())
                changed.append(it.key());
        }
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            if (!after.contains(it.key()))
                changed.append(it.key());
        }
        return changed;
    }

    // The validator can print a warning and still exit with 0, so its output is searched as well.
    // The ASSERT leaves only this helper: the calling test goes on after a missing entry.
    void expectValidEntry(const QString& entry)
    {
        ASSERT_TRUE(QFileInfo(entry).isFile()) << entry.toStdString();
        const ToolResult result = tool(QStringLiteral("desktop-file-validate"), {entry});
        EXPECT_EQ(result.exitCode, 0) << entry.toStdString() << "\n" << result.out.toStdString();
        EXPECT_FALSE(result.out.contains(u"error") || result.out.contains(u"warning"))
            << result.out.toStdString();
    }

    // Starts a desktop entry the way a desktop does and returns what the program received.
    ArgvCapture::Record launch(const QString& entry, const QStringList& documents = {})
    {
        // The FIFO has to exist before gio starts, because its path travels to the recorder in the
        // environment. Callers must check received on the result before they trust the arguments.
        ArgvCapture capture;
        EXPECT_TRUE(capture.isValid());
        QProcessEnvironment env = environment();
        env.insert("ORVI_ARGV_FIFO", capture.fifoPath());
        const ToolResult result = tool(QStringLiteral("gio"), QStringList{"launch", entry} + documents, env);
        if (result.exitCode != 0) {
            ADD_FAILURE() << "gio launch " << entry.toStdString() << ": " << result.err.toStdString();
            return {};
        }
        return capture.take();
    }

    // Picks one value out of the listing of gio, where each attribute stands on an indented line:
    // "  standard::content-type: application/x-other" gives "application/x-other". When gio fails
    // or names no such attribute the result is empty, and the caller's comparison fails instead.
    QString gioInfo(const QString& file, const QString& attribute)
    {
        const ToolResult result = tool(QStringLiteral("gio"), {"info", "-a", attribute, file});
        const QString prefix = QStringLiteral("  ") + attribute + QStringLiteral(": ");
        for (const QString& line : result.out.split(u'\n')) {
            if (line.startsWith(prefix))
                return line.mid(prefix.size());
        }
        return QString();
    }

    QString contentType(const QString& file)
    {
        return gioInfo(file, QStringLiteral("standard::content-type"));
    }

    // The default application gio names for a type; empty when there is none.
    QString defaultApplication(const QString& type)
    {
        // The line ends in ": " and the desktop file id, so the last section is the id. A type
        // without a default prints no line with this beginning and gives an empty string.
        const ToolResult result = tool(QStringLiteral("gio"), {"mime", type});
        for (const QString& line : result.out.split(u'\n')) {
            if (line.startsWith(u"Default application for"))
                return line.section(QStringLiteral(": "), -1).trimmed();
        }
        return QString();
    }

    // Content types are looked up on these files, and an empty file may get a type of its own
    // regardless of its name.
    QString document(const QString& name)
    {
        return tree.write(QStringLiteral("docs/") + name, "not empty, so the name decides the type");
    }

    // Returns the raw text after the first "key=", still escaped as in the file. The markers keep
    // a missing file or key apart from a key with an empty value, which is a valid result for
    // Icon.
    static QString keyValue(const QString& entry, const QString& key)
    {
        QFile file(entry);
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("<no file>");
        for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n')) {
            if (line.startsWith(key + u'='))
                return line.mid(key.size() + 1);
        }
        return QStringLiteral("<no key>");
    }

    // The XML reader undoes the escaping, so callers compare with the description exactly as it
    // was given on the command line.
    static QString packageComment(const QString& package)
    {
        QFile file(package);
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("<no file>");
        QXmlStreamReader xml(&file);
        while (!xml.atEnd()) {
            if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == u"comment")
                return xml.readElementText();
        }
        return QStringLiteral("<no comment>");
    }

    // Lets each row of a table start without results of the row before. Links in the data folder
    // are deleted themselves and not followed. The settings in home/.config stay, so the desktop
    // keeps its name.
    void wipeResults()
    {
        QDir(data()).removeRecursively();
        QDir(desktop()).removeRecursively();
    }

    TempTree tree;
    QString launcher;
    QString appIcon;
    QString docIcon;
    // Empty means the root of the tree.
    QString workingFolder;
    // Stays empty outside UnprivilegedRun, so a test run as root may pass unprivileged = true only
    // in that fixture.
    QString unprivilegedProgram;
    QString dataFolder; // empty: "share" in the tree
    QString pkexecUid;  // set: the run is elevated on behalf of this user
};

// The rows fix the order of the checks as well as their wording: task, code, fname, the files,
// fdescr, and only then the form of the names. The row with path missing and fname=a/b, for
// example, must complain about the path. There is no skip for ordinary users, so parameter errors
// must come before the demand for an administrator.
TEST_F(IconRegistrarProgram, ValidationMessagesComeInOrderAndChangeNothing)
{
    const QString folder = QFileInfo(launcher).absolutePath();
    const QStringList base{"code=abc", "fname=App"};
    const QStringList create =
        QStringList{"task=create"} + base + QStringList{"path=" + launcher, "ipath=" + appIcon};
    // 60 Cyrillic letters make 120 bytes in UTF-8. The row that uses it passes ext as well,
    // because the limit in question is that of a type name.
    const QString longCode(60, QChar(u'Я'));
    // A repeated key counts with its last value, which is why "code=abc" followed by "code=" is an
    // empty code.
    struct Case
    {
        const char* name;
        QStringList arguments;
        QString line;
    } const cases[] = {
        {"no arguments", {}, "ERROR: parameter \"task\" is invalid or empty"},
        {"task differs in case", QStringList{"task=Create"} + base,
         "ERROR: parameter \"task\" is invalid or empty"},
        {"unknown task", QStringList{"task=delete"} + base, "ERROR: parameter \"task\" is invalid or empty"},
        {"key differs in case", QStringList{"Task=create"} + base,
         "ERROR: parameter \"task\" is invalid or empty"},
        {"no code", {"task=create"}, "ERROR: parameter \"code\" is empty"},
        {"last code empty",
         {"task=remove", "code=abc", "fname=App", "code="},
         "ERROR: parameter \"code\" is empty"},
        {"no fname", {"task=remove", "code=abc"}, "ERROR: parameter \"fname\" is empty"},
        {"create without path",
         {"task=create", "code=abc", "fname=App", "ipath=" + appIcon},
         "ERROR: parameter \"path\" is empty or file doesn't exist"},
        {"create with missing file",
         {"task=create", "code=abc", "fname=App", "path=" + folder + "/missing"},
         "ERROR: parameter \"path\" is empty or file doesn't exist"},
        {"create with folder as path",
         {"task=create", "code=abc", "fname=App", "path=" + folder},
         "ERROR: parameter \"path\" is empty or file doesn't exist"},
        {"path checked before the fname form",
         {"task=create", "code=abc", "fname=a/b"},
         "ERROR: parameter \"path\" is empty or file doesn't exist"},
        {"create without ipath",
         {"task=create", "code=abc", "fname=App", "path=" + launcher},
         "ERROR: parameter \"ipath\" is empty or file doesn't exist"},
        {"create with folder as ipath",
         {"task=create", "code=abc", "fname=App", "path=" + launcher, "ipath=" + folder},
         "ERROR: parameter \"ipath\" is empty or file doesn't exist"},
        {"create with ext and no fdescr", create + QStringList{"ext=orv", "crmainmenu", "crdesktop"},
         "ERROR: parameter \"fdescr\" is empty"},
        {"remove with ext and no fdescr",
         {"task=remove", "code=abc", "fname=App", "ext=orv"},
         "ERROR: parameter \"fdescr\" is empty"},
        {"fdescr checked before the fname form",
         {"task=remove", "code=abc", "fname=a/b", "ext=orv"},
         "ERROR: parameter \"fdescr\" is empty"},
        {"fname leads elsewhere",
         {"task=remove", "code=abc", "fname=../App"},
         "ERROR: parameter \"fname\" is not a plain name"},
        {"fname only dots",
         {"task=remove", "code=abc", "fname=.."},
         "ERROR: parameter \"fname\" is not a plain name"},
        {"fname with a line break",
         {"task=remove", "code=abc", "fname=a\nb"},
         "ERROR: parameter \"fname\" is not a plain name"},
        {"fname checked before code",
         {"task=remove", "code=a:b", "fname=a\\b"},
         "ERROR: parameter \"fname\" is not a plain name"},
        {"code with a colon",
         {"task=remove", "code=c:d", "fname=App"},
         "ERROR: parameter \"code\" is not a plain name"},
        {"code with a slash",
         {"task=remove", "code=c/d", "fname=App"},
         "ERROR: parameter \"code\" is not a plain name"},
        {"ext with a backslash",
         {"task=remove", "code=abc", "fname=App", "ext=a\\b", "fdescr=D"},
         "ERROR: parameter \"ext\" is not a plain name"},
        {"ext with a wildcard",
         {"task=remove", "code=abc", "fname=App", "ext=o*", "fdescr=D"},
         "ERROR: parameter \"ext\" is not a plain name"},
        {"code too long for a type name",
         {"task=remove", "code=" + longCode, "fname=App", "ext=orv", "fdescr=D"},
         "ERROR: parameter \"code\" is too long"},
        {"control character in fdescr",
         {"task=createIcon", "code=abc", "fname=App", "path=" + launcher, "ext=orv", "fdescr=a\x1b[1m"},
         "ERROR: parameter \"fdescr\" contains a control character"},
        {"control character in path",
         {"task=createIcon", "code=abc", "fname=App", "path=" + folder + "/a\x01"},
         "ERROR: parameter \"path\" contains a control character"},
        {"percent in the program path",
         {"task=createIcon", "code=abc", "fname=App", "path=" + folder + "/50%/x"},
         "ERROR: parameter \"path\" contains a percent sign"},
        {"control character in wdir", create + QStringList{"wdir=/tmp/\x7f"},
         "ERROR: parameter \"wdir\" contains a control character"},
        {"createIcon without a folder",
         {"task=createIcon", "code=abc", "fname=App", "path=OrviLauncher"},
         "ERROR: parameter \"path\" has no folder part"},
        {"removeIcon without path",
         {"task=removeIcon", "code=abc", "fname=App"},
         "ERROR: parameter \"path\" has no folder part"},
    };
    for (const Case& c : cases) {
        const Snapshot before = snapshot();
        // The whole output must equal one line, so the program has to stop at the first bad
        // parameter instead of listing them all.
        EXPECT_EQ(refused(c.arguments), c.line + u'\n') << c.name;
        EXPECT_EQ(changes(before, snapshot()), QStringList()) << c.name;
    }
}

// The last row shows that a flag counts only in its exact form: upper case or an added "=1" is
// ignored without an error, and no shortcut appears.
TEST_F(IconRegistrarProgram, CreateWritesTheShortcutsTheFlagsAskFor)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "\"create\" needs root";
    struct Case
    {
        QStringList flags;
        bool menuShortcut;
        bool desktopShortcut;
    } const cases[] = {
        {{}, false, false},
        {{"crmainmenu"}, true, false},
        {{"crdesktop"}, false, true},
        {{"crdesktop", "crmainmenu"}, true, true},
        {{"CRMAINMENU", "crdesktop=1"}, false, false},
    };
    const QString name = QStringLiteral("Моя программа");
    for (const Case& c : cases) {
        const std::string label = c.flags.join(u' ').toStdString();
        // Without this the shortcuts of an earlier row would still be there, and a row that should
        // write none could not check that the menu folder is absent.
        wipeResults();
        const Snapshot before = snapshot();
        EXPECT_EQ(registrar(creation("abc", name) + c.flags), QString()) << label;

        const QString menuEntry = menu() + u'/' + name + QStringLiteral(".desktop");
        const QString desktopEntry = desktop() + u'/' + name + QStringLiteral(".desktop");
        QStringList expected;
        if (c.menuShortcut)
            expected.append(menuEntry);
        if (c.desktopShortcut)
            expected.append(desktopEntry);
        // Matches the path order of changes(). The menu entry is appended first, but the desktop
        // lies under home/ and the menu under share/, so with both flags the desktop entry has to
        // come first.
        expected.sort();
        EXPECT_EQ(changes(before, snapshot()), expected) << label;
        // Snapshots hold no folders, so an empty menu folder left behind would go unnoticed
        // without this check.
        EXPECT_EQ(QFileInfo::exists(menu()), c.menuShortcut) << label;

        // A valid file is not enough: each entry is also started through gio, and the first
        // recorded argument must be the launcher's own path, followed by the application code.
        for (const QString& entry : std::as_const(expected)) {
            expectValidEntry(entry);
            EXPECT_EQ(keyValue(entry, "Icon"), appIcon);
            const ArgvCapture::Record record = launch(entry);
            ASSERT_TRUE(record.received) << entry.toStdString();
            EXPECT_EQ(record.arguments, (QStringList{launcher, "app=abc"}));
            // Without wdir the program's own folder is the working folder.
            EXPECT_EQ(record.workingFolder, QFileInfo(launcher).absolutePath());
        }
        // Desktops start only executable entries.
        if (c.desktopShortcut)
            EXPECT_TRUE(QFileInfo(desktopEntry).isExecutable());
    }
}

TEST_F(IconRegistrarProgram, RelativePathsAndWorkingFolderReachTheShortcut)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "\"create\" needs root";
    const QString wdir = tree.path("Данные ОрВи") + u'/';
    ASSERT_TRUE(QDir().mkpath(wdir));
    // The relative path and ipath below are resolved against this folder, since tool() starts the
    // program in it.
    workingFolder = tree.path();
    EXPECT_EQ(registrar({"task=create", "code=abc", "fname=App", "path=Программы ОрВи/OrviStandIn",
                         "ipath=./Программы ОрВи/app.png", "wdir=" + wdir, "crmainmenu"}),
              QString());
    const QString entry = menu() + QStringLiteral("/App.desktop");
    expectValidEntry(entry);
    EXPECT_EQ(keyValue(entry, "Path"), wdir);
    EXPECT_EQ(keyValue(entry, "Icon"), tree.path("./Программы ОрВи/app.png"));
    const ArgvCapture::Record record = launch(entry);
    ASSERT_TRUE(record.received);
    EXPECT_EQ(record.arguments, (QStringList{tree.path("Программы ОрВи/OrviStandIn"), "app=abc"}));
    // The Path key keeps the trailing slash of wdir as given, whereas a process reports its folder
    // without one, so the slash is added for the comparison.
    EXPECT_EQ(record.workingFolder + u'/', wdir);
}

// The file name comes from fname and not from code, so both runs aim at the same two files.
// Starting them shows whether the later code won.
TEST_F(IconRegistrarProgram, SecondCreateReplacesTheShortcut)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "\"create\" needs root";
    ASSERT_EQ(registrar(creation("first", "App") + QStringList{"crmainmenu", "crdesktop"}), QString());
    ASSERT_EQ(registrar(creation("second", "App") + QStringList{"crmainmenu", "crdesktop"}), QString());
    for (const QString& entry :
         {menu() + QStringLiteral("/App.desktop"), desktop() + QStringLiteral("/App.desktop")}) {
        const ArgvCapture::Record record = launch(entry);
        ASSERT_TRUE(record.received);
        EXPECT_EQ(record.arguments, (QStringList{launcher, "app=second"}));
    }
}

// "create" writes only what the flags ask for, but "remove" must clear both places even without
// flags, since its caller may not know what was created.
TEST_F(IconRegistrarProgram, RemoveDeletesBothShortcutsWhateverTheFlags)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "\"create\" and \"remove\" need root";
    const QStringList flagSets[] = {{}, {"crmainmenu"}, {"crdesktop"}};
    for (const QStringList& flags : flagSets) {
        wipeResults();
        ASSERT_EQ(registrar(creation("abc", "App") + QStringList{"crmainmenu", "crdesktop"}), QString());
        // A shortcut of another application in the same menu folder, which must outlive the
        // removal.
        const QString neighbour =
            tree.write("share/applications/ОрВи Онлайн/Other.desktop", "[Desktop Entry]\n");
        // Has the same file name as the shortcut being removed but lies beside the launcher. That
        // place belongs to "removeIcon", so "remove" must leave it alone.
        const QString folderShortcut = tree.write("Программы ОрВи/App.desktop", "[Desktop Entry]\n");

        EXPECT_EQ(registrar(QStringList{"task=remove", "code=abc", "fname=App"} + flags), QString());
        EXPECT_FALSE(QFileInfo::exists(menu() + QStringLiteral("/App.desktop")));
        EXPECT_FALSE(QFileInfo::exists(desktop() + QStringLiteral("/App.desktop")));
        // The folder stays, and so do other applications' shortcuts and the folder shortcut.
        EXPECT_TRUE(QFileInfo(menu()).isDir());
        EXPECT_TRUE(QFileInfo::exists(neighbour));
        EXPECT_TRUE(QFileInfo::exists(folderShortcut));
    }
    // Nothing there to remove is no error either.
    EXPECT_EQ(registrar({"task=remove", "code=abc", "fname=App"}), QString());
}

// The menu and desktop shortcuts are made first under the same name, so that a folder task
// reaching for the wrong one would show up among the changes.
TEST_F(IconRegistrarProgram, IconTasksTouchOnlyTheFolderShortcut)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the menu and desktop shortcuts need root";
    ASSERT_EQ(registrar(creation("abc", "App") + QStringList{"crmainmenu", "crdesktop"}), QString());
    const QString folderEntry = QFileInfo(launcher).absolutePath() + QStringLiteral("/App.desktop");

    Snapshot before = snapshot();
    // The desktop flag means nothing to this task.
    EXPECT_EQ(registrar(QStringList{"task=createIcon", "code=abc", "fname=App", "path=" + launcher,
                                    "ipath=" + appIcon, "crdesktop", "crmainmenu"}),
              QString());
    EXPECT_EQ(changes(before, snapshot()), QStringList{folderEntry});
    expectValidEntry(folderEntry);
    EXPECT_TRUE(QFileInfo(folderEntry).isExecutable());
    const ArgvCapture::Record record = launch(folderEntry);
    ASSERT_TRUE(record.received);
    EXPECT_EQ(record.arguments, (QStringList{launcher, "app=abc"}));

    before = snapshot();
    EXPECT_EQ(registrar({"task=removeIcon", "code=abc", "fname=App", "path=" + launcher}), QString());
    // A deleted file is reported by its path just like a new one, so the expected list is the same
    // as after creation.
    EXPECT_EQ(changes(before, snapshot()), QStringList{folderEntry});
    EXPECT_FALSE(QFileInfo::exists(folderEntry));
}

// Unlike "create", this task accepts a path to a program that does not exist and an absent ipath,
// which leaves Icon empty. The path holds blanks but no backslash or dollar, so the Exec line
// shows it as it is, inside quotes. No root is needed.
TEST_F(IconRegistrarProgram, CreateIconMakesTheMissingFolder)
{
    const QString path = tree.path("Новая папка/глубже/OrviStandIn");
    EXPECT_EQ(registrar({"task=createIcon", "code=abc", "fname=App", "path=" + path}), QString());
    const QString entry = tree.path("Новая папка/глубже/App.desktop");
    expectValidEntry(entry);
    EXPECT_EQ(keyValue(entry, "Exec"), "\"" + path + "\" app=abc");
    EXPECT_EQ(keyValue(entry, "Icon"), QString());
}

// Runs the program as an ordinary user even when the tests run as root. Tests pass true for
// unprivileged, and run() then switches to uid 65534. When the tests already run without root, the
// base setup is enough.
class UnprivilegedRun : public IconRegistrarProgram
{
protected:
    void SetUp() override
    {
        IconRegistrarProgram::SetUp();
        if (geteuid() != 0)
            return; // we are unprivileged already
        if (QStandardPaths::findExecutable("setpriv").isEmpty())
            GTEST_SKIP() << "setpriv is missing";
        // The other user needs to reach the program and a folder it may write to.
        ASSERT_EQ(chmod(QFile::encodeName(tree.path()).constData(), 0755), 0);
        // The build folder may be closed to uid 65534, so the program is copied into the tree,
        // which was just opened to everyone.
        unprivilegedProgram = tree.path("bin/IconRegistrar");
        ASSERT_TRUE(QDir().mkpath(tree.path("bin")));
        ASSERT_TRUE(QFile::copy(kProgram, unprivilegedProgram));
        // Mode 0777 lets the other user create files in shared. It is set with chmod because the
        // umask would trim the mode of a newly made folder.
        for (const char* folder : {"bin", "shared"}) {
            ASSERT_TRUE(QDir().mkpath(tree.path(folder)));
            ASSERT_EQ(chmod(QFile::encodeName(tree.path(folder)).constData(), 0777), 0);
        }
    }
};

// As root the shortcuts and the association are created first, so that a removal which went ahead
// by mistake would have something to delete and would show in the snapshot. The refused commands
// are complete and valid, which leaves the missing rights as the only reason to refuse them.
TEST_F(UnprivilegedRun, CreateAndRemoveAreRefused)
{
    if (geteuid() == 0) {
        ASSERT_EQ(
            registrar(creation("abc", "App") + QStringList{"crmainmenu", "crdesktop", "ext=orv", "fdescr=D"}),
            QString());
    }
    const Snapshot before = snapshot();
    EXPECT_EQ(
        refused(creation("xyz", "Other") + QStringList{"crmainmenu", "crdesktop", "ext=xyz", "fdescr=D"},
                true),
        kAdminRefusal);
    EXPECT_EQ(refused({"task=remove", "code=abc", "fname=App", "ext=orv", "fdescr=D"}, true), kAdminRefusal);
    EXPECT_EQ(changes(before, snapshot()), QStringList());
}

TEST_F(UnprivilegedRun, IconTasksNeedNoAdministrator)
{
    // Needed when the tests run without root, because SetUp() then returns before making this
    // folder.
    QDir().mkpath(tree.path("shared"));
    const QString path = tree.path("shared/OrviStandIn");
    const QString entry = tree.path("shared/App.desktop");
    EXPECT_EQ(registrar({"task=createIcon", "code=abc", "fname=App", "path=" + path}, true), QString());
    ASSERT_TRUE(QFileInfo(entry).isFile());
    if (geteuid() == 0) {
        struct stat info
        {};
        ASSERT_EQ(stat(QFile::encodeName(entry).constData(), &info), 0);
        // The owner of the new file proves that the program really ran as the other user and not
        // as root.
        EXPECT_EQ(info.st_uid, 65534u);
    }
    EXPECT_EQ(registrar({"task=removeIcon", "code=abc", "fname=App", "path=" + path}, true), QString());
    EXPECT_FALSE(QFileInfo::exists(entry));
}

// Follows an association through its whole life with the freedesktop tools as judges:
// registration, the type and default program they report, opening a document, and removal beside a
// rival program and a rival type.
TEST_F(IconRegistrarProgram, AssociationIsRegisteredAndRemoved)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "\"create\" and \"remove\" need root";
    // Settings of another program, blank line included. At the end the file must match these bytes
    // exactly, so removal may not even tidy it.
    const QByteArray otherDefaults = "[Default Applications]\ntext/plain=editor.desktop;\n\n"
                                     "[Added Associations]\ntext/plain=editor.desktop;\n";
    tree.write("share/applications/mimeapps.list", otherDefaults);
    const QString type = QStringLiteral("application/x-orvi.abc.1");
    const QString id = QStringLiteral("OrVi.abc.1.desktop");
    // A user's program that also opens the type: without our default it would come first.
    tree.write("home/.local/share/applications/competitor.desktop",
               "[Desktop Entry]\nType=Application\nName=Competitor\nExec=true %f\n"
               "MimeType=application/x-orvi.abc.1;\n");
    // Puts the competitor into the index that gio searches. Without it the last check of this test
    // would find no program at all instead of the competitor.
    ASSERT_EQ(tool(QStringLiteral("update-desktop-database"), {tree.path("home/.local/share/applications")})
                  .exitCode,
              0);

    // The description holds characters that XML must escape. packageComment() reads them back
    // unescaped below.
    EXPECT_EQ(registrar(creation("abc", "App") +
                        QStringList{"ext=orv", "fipath=" + docIcon, "fdescr=Документ <ОрВи> & \"Ко\""}),
              QString());
    // No flag: no shortcut, but the association.
    EXPECT_FALSE(QFileInfo::exists(menu()));
    EXPECT_FALSE(QFileInfo::exists(desktop()));

    // Run again here only for its messages: an empty error output means the tool has no complaint
    // about the package file.
    const ToolResult mime = tool(QStringLiteral("update-mime-database"), {data() + QStringLiteral("/mime")});
    EXPECT_EQ(mime.exitCode, 0);
    EXPECT_EQ(mime.err, QString());
    EXPECT_EQ(packageComment(data() + QStringLiteral("/mime/packages/OrVi.abc.1.xml")),
              QStringLiteral("Документ <ОрВи> & \"Ко\""));
    const QString hidden = data() + QStringLiteral("/applications/") + id;
    expectValidEntry(hidden);

    const QString doc = document(QStringLiteral("мой документ.orv"));
    EXPECT_EQ(contentType(doc), type);
    // The extension was registered in lower case, yet a file name in capitals must get the same
    // type.
    EXPECT_EQ(contentType(document("UPPER.ORV")), type);
    EXPECT_EQ(defaultApplication(type), id);
    EXPECT_TRUE(
        gioInfo(doc, "standard::icon").split(QStringLiteral(", ")).contains("application-x-orvi.abc.1"));
    // The size folder follows the picture: docIcon is 48 pixels wide. Loading the installed file
    // shows that it still decodes as an image of that size.
    EXPECT_TRUE(QImage(data() + QStringLiteral("/icons/hicolor/48x48/mimetypes/application-x-orvi.abc.1.png"))
                    .width() == 48);
    const ArgvCapture::Record record = launch(hidden, {doc});
    ASSERT_TRUE(record.received);
    // The document's name contains a blank and must still arrive as one argument, joined to open=.
    EXPECT_EQ(record.arguments, (QStringList{launcher, "app=abc", "open=" + doc}));

    // Another package claims the extension too; removal leaves its claim.
    const QString other = tree.write(
        "share/mime/packages/other.xml",
        "<?xml version=\"1.0\"?>\n<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">"
        "<mime-type type=\"application/x-other\"><comment>Other</comment><glob pattern=\"*.orv\"/>"
        "</mime-type></mime-info>\n");
    const Snapshot before = snapshot();
    // The description differs from the one used at creation. Removal only demands that fdescr is
    // not empty and finds its files by code.
    EXPECT_EQ(registrar({"task=remove", "code=abc", "fname=App", "ext=orv", "fdescr=x"}), QString());
    const Snapshot after = snapshot();
    for (const QString& ours :
         {data() + QStringLiteral("/mime/packages/OrVi.abc.1.xml"), hidden,
          data() + QStringLiteral("/icons/hicolor/48x48/mimetypes/application-x-orvi.abc.1.png")}) {
        // Checking that the file was there before keeps a misspelt path from passing as a
        // successful removal.
        EXPECT_TRUE(before.contains(ours)) << ours.toStdString();
        EXPECT_FALSE(after.contains(ours)) << ours.toStdString();
    }
    EXPECT_EQ(tree.read("share/applications/mimeapps.list"), otherDefaults);
    EXPECT_TRUE(QFileInfo::exists(other));
    // The rival package was written after the last update-mime-database run of this test, so gio
    // sees its claim only if the removal itself rebuilt the database.
    EXPECT_EQ(contentType(doc), "application/x-other");
    // Our default is gone; the user's own program is what remains.
    EXPECT_EQ(defaultApplication(type), "competitor.desktop");
}

// Sends awkward characters through every layer, from key file and Exec line to XML and type name,
// and checks that they come out unchanged at the far end. Input that cannot be carried must be
// refused with nothing written.
TEST_F(IconRegistrarProgram, BadInputIsRefusedOrWrittenExactly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "\"create\" needs root";
    // What is refused depends on the parameter. A line break is fatal in fname and code but must
    // survive in a folder name or a description. A percent sign is fatal in the program path but
    // fine in fname, code and fdescr.
    struct Case
    {
        const char* name;
        QString fname;
        QString folder; // where the launcher lies
        QString code;
        QString fdescr;
        bool refused;
    } const cases[] = {
        {"blanks", "Моя программа", "папка с пробелами", "a b", "Документ с пробелами", false},
        {"double quotes", "Программа \"Кавычки\"", "q\"uote", "c\"d", "\"Док\" & <xml>", false},
        {"dollar and backquotes", "$HOME `id`", "$x`y`", "$PATH", "$(rm -rf /) `x`", false},
        {"percent and semicolon", "100% ; x", "semi;colon", "%f;%u", "%s; %d", false},
        {"apostrophe, tilde, hash, backslash", "it's #1 ~", "back\\slash 'q' ~#", "it's", "a\\b", false},
        {"line break in path and description", "App", "line\nbreak", "abc", "two\nlines", false},
        {"tab in path", "App", "tab\there", "abc", "D", false},
        {"blanks at the edges", " App ", " lead", " c ", " d ", false},
        {"cyrillic only", "Бухгалтерия", "Программы", "бух", "Книга", false},
        {"line break in fname", "a\nb", "Программы", "abc", "D", true},
        {"line break in code", "App", "Программы", "a\nb", "D", true},
        {"carriage return in code", "App", "Программы", "a\rb", "D", true},
        {"percent in the program path", "App", "50%", "abc", "D", true},
    };
    for (const Case& c : cases) {
        wipeResults();
        const QString program = installLauncher(c.folder);
        const QString folder = QFileInfo(program).absolutePath();
        // Taken after the launcher is installed, so that the copy does not count as a change made
        // by the program.
        const Snapshot before = snapshot();
        const QStringList arguments{
            "task=create", "code=" + c.code,    "fname=" + c.fname,   "path=" + program, "ipath=" + appIcon,
            "ext=orv",     "fipath=" + docIcon, "fdescr=" + c.fdescr, "crmainmenu",      "crdesktop"};
        const QString output = c.refused ? refused(arguments) : registrar(arguments);
        const QStringList changed = changes(before, snapshot());
        if (c.refused) {
            // Only the beginning is compared, because the exact messages are covered by the
            // validation test.
            EXPECT_TRUE(output.startsWith(u"ERROR: parameter ")) << c.name << ": " << output.toStdString();
            EXPECT_EQ(changed, QStringList()) << c.name;
            continue;
        }
        ASSERT_EQ(output, QString()) << c.name;
        // Nothing lands outside the menu, MIME and icon folders and the desktop.
        for (const QString& file : changed) {
            // Being root, the program could write anywhere in the tree, so a name with odd
            // characters that led to another folder would be caught here. The slash at the end
            // keeps a sibling such as "applications2" from matching.
            const bool allowed = file.startsWith(data() + QStringLiteral("/applications/")) ||
                                 file.startsWith(data() + QStringLiteral("/mime/")) ||
                                 file.startsWith(data() + QStringLiteral("/icons/")) ||
                                 file.startsWith(desktop() + u'/');
            EXPECT_TRUE(allowed) << c.name << ": " << file.toStdString();
        }

        const QString menuEntry = menu() + u'/' + c.fname + QStringLiteral(".desktop");
        const QString desktopEntry = desktop() + u'/' + c.fname + QStringLiteral(".desktop");
        for (const QString& entry : {menuEntry, desktopEntry}) {
            expectValidEntry(entry);
            const ArgvCapture::Record record = launch(entry);
            ASSERT_TRUE(record.received) << c.name;
            EXPECT_EQ(record.arguments, (QStringList{program, "app=" + c.code})) << c.name;
            EXPECT_EQ(record.workingFolder, folder) << c.name;
        }

        const QString doc = document(QStringLiteral("документ.orv"));
        // The type name is derived from code, and these codes hold characters such as quotes and
        // blanks. The test therefore asks gio for the type and the default program instead of
        // spelling the names out.
        const QString type = contentType(doc);
        EXPECT_TRUE(type.startsWith(u"application/x-orvi.")) << c.name << ": " << type.toStdString();
        const QString id = defaultApplication(type);
        const QString hidden = data() + QStringLiteral("/applications/") + id;
        ASSERT_FALSE(id.isEmpty()) << c.name;
        expectValidEntry(hidden);
        const ArgvCapture::Record record = launch(hidden, {doc});
        ASSERT_TRUE(record.received) << c.name;
        EXPECT_EQ(record.arguments, (QStringList{program, "app=" + c.code, "open=" + doc})) << c.name;
        // The package shares its base name with the hidden entry. chopped(8) drops ".desktop", so
        // OrVi.abc.1.desktop leads to OrVi.abc.1.xml.
        EXPECT_EQ(packageComment(data() + QStringLiteral("/mime/packages/") + id.chopped(8) +
                                 QStringLiteral(".xml")),
                  c.fdescr)
            << c.name;
    }
}

// Every "ERROR:" line of an output; fails the test for any other line.
QStringList ErrorLines(const QString& output)
{
    // Skipping empty parts drops the piece after the final newline. A line of another kind fails
    // the test but stays in the list.
    QStringList lines = output.split(u'\n', Qt::SkipEmptyParts);
    for (const QString& line : std::as_const(lines))
        EXPECT_TRUE(line.startsWith(u"ERROR: ")) << line.toStdString();
    return lines;
}

// A file that update-mime-database or update-desktop-database writes.
bool IsToolCache(const QString& file)
{
    // Expects paths relative to the root of the small disk, such as "share/mime/types": an
    // absolute path would never match the prefix. The packages folder is left out because its
    // files are written by programs and not by the tool. The name with a leading dot covers a
    // temporary copy of the cache.
    return (file.startsWith(u"share/mime/") && !file.startsWith(u"share/mime/packages/")) ||
           QFileInfo(file).fileName().startsWith(u"mimeinfo.cache") ||
           QFileInfo(file).fileName().startsWith(u".mimeinfo.cache");
}

// Fills a small disk and runs "create" on it, once with nothing registered and once over an
// earlier registration. The first round shows that no partial file appears, the second that a
// failed overwrite keeps the old content.
TEST_F(IconRegistrarProgram, FullDiskKeepsEveryFileAndOtherProgramsDefaults)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "\"create\" needs root";
    const QByteArray othersDefaults = "[Default Applications]\ntext/plain=editor.desktop;\n"
                                      "image/png=viewer.desktop;\napplication/pdf=reader.desktop;\n";
    // The desktop flag is left out on purpose of the data: desktop() lies in the temporary tree
    // and not on the small disk, so that shortcut would not run out of space.
    const QStringList arguments =
        creation("abc", "App") + QStringList{"crmainmenu", "ext=orv", "fipath=" + docIcon, "fdescr=Документ"};
    // The five files this command writes, relative to the disk. Each must get its own error line,
    // so the program has to go on after a failed write. The order of the lines is not checked.
    const QStringList ours = {"share/applications/ОрВи Онлайн/App.desktop",
                              "share/applications/OrVi.abc.1.desktop", "share/mime/packages/OrVi.abc.1.xml",
                              "share/icons/hicolor/48x48/mimetypes/application-x-orvi.abc.1.png",
                              "share/applications/mimeapps.list"};

    for (const bool registeredBefore : {false, true}) {
        SmallTmpfs disk;
        ORVI_SKIP_UNLESS_MOUNTED(disk);
        // From here on the program, data() and menu() all work on the small disk.
        dataFolder = disk.path("share");
        ASSERT_FALSE(disk.write("share/applications/mimeapps.list", othersDefaults).isEmpty());
        if (registeredBefore)
            ASSERT_EQ(registrar(arguments), QString());
        // Contents are read from the disk through its own listing, after the optional first
        // registration and before the disk is filled.
        QMap<QString, QByteArray> before;
        for (const QString& file : disk.files())
            before.insert(file, disk.read(file));
        ASSERT_TRUE(disk.fill());

        // With the old description a successful overwrite would leave the same bytes and go
        // unnoticed. The list is copied first because replaceInStrings changes it in place, and
        // the next round needs the original.
        const ToolResult result =
            run(QStringList(arguments).replaceInStrings("fdescr=Документ", "fdescr=Новый"));
        EXPECT_EQ(result.exitCode, 1) << registeredBefore;
        const QStringList errors = ErrorLines(result.out);
        for (const QString& file : ours) {
            const QString line = QStringLiteral("ERROR: cannot write \"") + disk.path(file) +
                                 QStringLiteral("\": No space left on device");
            EXPECT_TRUE(errors.contains(line)) << line.toStdString() << "\n" << result.out.toStdString();
        }

        // Every file keeps its content, other programs' defaults above all. (The caches belong
        // to the freedesktop tools, which rebuild them.)
        EXPECT_TRUE(disk.read("share/applications/mimeapps.list").startsWith(othersDefaults))
            << registeredBefore;
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            if (IsToolCache(it.key()))
                continue;
            EXPECT_EQ(disk.read(it.key()), it.value()) << it.key().toStdString();
        }
        // No file of ours appeared, not even an empty or a temporary one.
        for (const QString& file : disk.files()) {
            if (before.contains(file) || IsToolCache(file))
                continue;
            const QString name = QFileInfo(file).fileName();
            // Temporary files would carry the target's name behind a dot, for example .App.desktop
            // with some ending, so these beginnings are searched for besides the final names.
            EXPECT_FALSE(ours.contains(file) || name.startsWith(u".App.desktop") ||
                         name.startsWith(u".OrVi.") || name.startsWith(u".mimeapps.list") ||
                         name.startsWith(u".application-x-orvi"))
                << file.toStdString();
            EXPECT_GT(QFileInfo(disk.path(file)).size(), 0) << file.toStdString();
        }
    }
}

TEST_F(IconRegistrarProgram, EveryFailedWriteIsReported)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "\"create\" needs root";
    // 248 letters and the 8 characters of ".desktop" make 256 bytes, one more than the 255 that
    // common Linux file systems allow for a name.
    const QString longName(248, u'a');
    // Creates a regular file called "not a folder", so that a path leading through it fails with
    // "Not a directory" even for root.
    tree.write("a file/not a folder", "x");
    struct Case
    {
        const char* name;
        QStringList arguments;
        QString line;
    } const cases[] = {
        {"name too long for a file", creation("abc", longName) + QStringList{"crmainmenu"},
         QStringLiteral("ERROR: cannot write \"") + menu() + u'/' + longName +
             QStringLiteral(".desktop\": File name too long")},
        {"folder that cannot be made",
         {"task=createIcon", "code=abc", "fname=App", "path=" + tree.path("a file/not a folder/OrviStandIn")},
         QStringLiteral("ERROR: cannot write \"") + tree.path("a file/not a folder/App.desktop") +
             QStringLiteral("\": Not a directory")},
    };
    for (const Case& c : cases) {
        const Snapshot before = snapshot();
        const ToolResult result = run(c.arguments);
        EXPECT_EQ(result.exitCode, 1) << c.name;
        EXPECT_EQ(result.out, c.line + u'\n') << c.name;
        // Shows that no temporary file stays behind after the failure.
        EXPECT_EQ(changes(before, snapshot()), QStringList()) << c.name;
    }
}

TEST_F(UnprivilegedRun, FolderItCannotWriteIsReported)
{
    QDir().mkpath(tree.path("rootonly"));
    const ToolResult result =
        run({"task=createIcon", "code=abc", "fname=App", "path=" + tree.path("rootonly/OrviStandIn")}, true);
    EXPECT_EQ(result.exitCode, 1);
    // The message names the entry that could not be written and not the path argument, although
    // both lie in the same folder.
    EXPECT_EQ(result.out, QStringLiteral("ERROR: cannot write \"") + tree.path("rootonly/App.desktop") +
                              QStringLiteral("\": Permission denied\n"));
    EXPECT_FALSE(QFileInfo::exists(tree.path("rootonly/App.desktop")));
}

// Run as root on behalf of uid 65534, as pkexec starts it.
class DelegatedRun : public IconRegistrarProgram
{
protected:
    // Prepares a root run that names uid 65534 as the real user. The tree is opened to that user,
    // while one picture sits behind a folder with mode 0700 and has mode 0600 itself, so only root
    // can read it.
    void SetUp() override
    {
        IconRegistrarProgram::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "the elevated helper needs root";
        // environment() passes this on as PKEXEC_UID.
        pkexecUid = QStringLiteral("65534");
        // The user can reach the tree and its pictures, but not the secret folder.
        for (const QString& folder : {tree.path(), tree.path("Программы ОрВи"), tree.path("outside")}) {
            QDir().mkpath(folder);
            ASSERT_EQ(chmod(QFile::encodeName(folder).constData(), 0755), 0);
        }
        QDir().mkpath(tree.path("secret"));
        ASSERT_EQ(chmod(QFile::encodeName(tree.path("secret")).constData(), 0700), 0);
        // Unlike the user's pictures, red.
        QImage red(48, 48, QImage::Format_ARGB32);
        red.fill(Qt::red);
        secret = tree.path("secret/shadow.png");
        ASSERT_TRUE(red.save(secret, "PNG"));
        ASSERT_EQ(chmod(QFile::encodeName(secret).constData(), 0600), 0);
        secretBytes = tree.read("secret/shadow.png");
    }

    // Whether any file under `folder` holds the secret picture.
    bool holdsSecret(const QString& folder) const
    {
        QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            // Compares decoded pixels and not bytes, so a copy saved again with other PNG settings
            // is still found. Files that are no picture decode to a null image, which never equals
            // the red one.
            if (file.open(QIODevice::ReadOnly) &&
                QImage::fromData(file.readAll()) == QImage::fromData(secretBytes))
                return true;
        }
        return false;
    }

    QString secret;
    QByteArray secretBytes;
};

// Root could read any file named as fipath and place a readable copy in the public icon folder.
// The rows demand that icons are opened with the rights of the user who asked, and that anything
// but a regular file is turned down.
TEST_F(DelegatedRun, IconsAreReadWithTheUsersRights)
{
    ASSERT_TRUE(QFile::link(secret, tree.path("Программы ОрВи/innocent.png")));
    // Opening a FIFO without a writer normally blocks, so a program that did not guard against it
    // would hang here until tool() gives up.
    ASSERT_EQ(mkfifo(QFile::encodeName(tree.path("Программы ОрВи/fifo.png")).constData(), 0644), 0);
    struct Case
    {
        const char* name;
        QString fipath;
        QString reason; // empty: the icon is installed
    } const cases[] = {
        {"user's own picture", docIcon, QString()},
        {"link to a file only root may read", tree.path("Программы ОрВи/innocent.png"), "Permission denied"},
        {"file only root may read", secret, "Permission denied"},
        {"FIFO", tree.path("Программы ОрВи/fifo.png"), "not a regular file"},
        {"device", "/dev/zero", "not a regular file"},
    };
    for (const Case& c : cases) {
        wipeResults();
        // A strict umask could have saved the picture unreadable for uid 65534, and the row that
        // should succeed would then be refused.
        ASSERT_EQ(chmod(QFile::encodeName(docIcon).constData(), 0644), 0);
        // The secret picture is passed as ipath in every row. That alone must cause no error,
        // since the path is only written down as text.
        const ToolResult result =
            run(QStringList{"task=create", "code=abc", "fname=App", "path=" + launcher, "ipath=" + secret,
                            "ext=orv", "fipath=" + c.fipath, "fdescr=D"});
        const QString icon =
            data() + QStringLiteral("/icons/hicolor/48x48/mimetypes/application-x-orvi.abc.1.png");
        if (c.reason.isEmpty()) {
            EXPECT_EQ(result.out, QString()) << c.name;
            EXPECT_EQ(result.exitCode, 0) << c.name;
            EXPECT_TRUE(QFileInfo(icon).isFile()) << c.name;
        } else {
            // The message names the path as given, so for the link it is the link's own name and
            // not the file behind it.
            EXPECT_EQ(result.out, QStringLiteral("ERROR: cannot read \"%1\": %2\n").arg(c.fipath, c.reason))
                << c.name;
            EXPECT_EQ(result.exitCode, 1) << c.name;
            EXPECT_FALSE(QFileInfo::exists(icon)) << c.name;
            // The rest of the association is still made.
            EXPECT_TRUE(QFileInfo(data() + QStringLiteral("/mime/packages/OrVi.abc.1.xml")).isFile())
                << c.name;
        }
        // The shortcut's icon is only named, never copied.
        EXPECT_FALSE(holdsSecret(data())) << c.name;
    }
}

// Each row puts a link where the program expects one of its own folders or files, leading to a
// place it must not touch. A run as root that followed it would write or delete there with full
// rights.
TEST_F(IconRegistrarProgram, RunAsRootItFollowsNoLinkInTheFoldersItWrites)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "\"create\" and \"remove\" need root";
    const QByteArray outsideList = "[Default Applications]\ntext/plain=editor.desktop;\n";
    const QStringList registration =
        creation("abc", "App") + QStringList{"crmainmenu", "ext=orv", "fipath=" + docIcon, "fdescr=D"};
    struct Case
    {
        const char* name;
        QString link; // in the data folder, leading to "outside"
        QString target;
        QStringList arguments;
    } const cases[] = {
        {"menu folder", "applications/ОрВи Онлайн", "outside", registration},
        {"mimeapps.list", "applications/mimeapps.list", "outside/mimeapps.list", registration},
        {"applications folder", "applications", "outside", registration},
        {"MIME packages folder", "mime/packages", "outside", registration},
        {"icon size folder", "icons/hicolor/48x48", "outside", registration},
        {"menu folder on removal",
         "applications/ОрВи Онлайн",
         "outside",
         {"task=remove", "code=abc", "fname=App", "ext=orv", "fdescr=D"}},
    };
    // Every row rebuilds both sides, because a part of the registration that does not pass the
    // link may still succeed and leave files in the data folder.
    for (const Case& c : cases) {
        wipeResults();
        QDir(tree.path("outside")).removeRecursively();
        // The planted files carry the names the program would use once it followed a link. Behind
        // icons/hicolor/48x48, for instance, its icon would be
        // outside/mimetypes/application-x-orvi.abc.1.png. An overwrite or a deletion then shows up
        // as a change.
        tree.write("outside/mimeapps.list", outsideList);
        tree.write("outside/App.desktop", "[Desktop Entry]\nName=someone else's\n");
        tree.write("outside/mimetypes/application-x-orvi.abc.1.png", "someone else's");
        tree.write("outside/OrVi.abc.1.desktop", "someone else's");
        const QString link = data() + u'/' + c.link;
        // Makes only the parent, because the link itself needs a free name.
        QDir().mkpath(QFileInfo(link).absolutePath());
        ASSERT_TRUE(QFile::link(tree.path(c.target), link)) << c.name;
        const Snapshot before = snapshot();

        // Removal says nothing of what it could not delete.
        const bool creating = c.arguments.first() == u"task=create";
        const ToolResult result = run(c.arguments);
        // Creation must report at least one failure, though the parts that do not pass the link
        // may be written normally.
        EXPECT_EQ(ErrorLines(result.out).isEmpty(), !creating) << c.name << ": " << result.out.toStdString();
        EXPECT_EQ(result.exitCode, creating ? 1 : 0) << c.name;
        // The outside folder is part of the tree, so the snapshot sees its files directly and
        // needs no link to reach them.
        for (const QString& file : changes(before, snapshot()))
            EXPECT_FALSE(file.startsWith(tree.path("outside"))) << c.name << ": " << file.toStdString();
        // The link must also survive: replacing it with a real folder or file is not an accepted
        // way out.
        EXPECT_TRUE(QFileInfo(link).isSymLink()) << c.name;
    }
}

} // namespace
