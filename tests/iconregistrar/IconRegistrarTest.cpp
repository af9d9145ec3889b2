/*
 * Drives the icon registrar from its command line up to its exit code. Argument lists, written out
 * or cut from one installer line by SplitCommandLine, go through ParseArguments, and the resulting
 * Values are compared field by field with the table rows. The later tests replace ExecuteTask in
 * subclasses, to watch RunIconRegistrar turn bad arguments and raised errors into exit code 1 and
 * one line of output. Lines reach the tests through a writer callback that appends to a string
 * list.
 */
#include "iconregistrar/IconRegistrar.h"

#include "fixtures/QtPrinting.h"
#include "fixtures/TempTree.h"
#include "platform/CommandLine.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using Values = TIconRegistrar::Values;

struct Parsed
{
    bool ok = false;
    Values values;
    QStringList output;
};

Parsed Parse(const QStringList& arguments)
{
    Parsed result;
    // The writer keeps a reference to result, which is declared first and therefore outlives the
    // registrar.
    TIconRegistrar registrar(arguments, [&](const QString& line) { result.output.append(line); });
    result.ok = registrar.ParseArguments();
    result.values = registrar.values();
    return result;
}

// No check is fatal, so a failing row reports all its wrong fields at once, with the row's name
// behind each.
void ExpectValues(const Values& actual, const Values& expected, const std::string& label)
{
    EXPECT_EQ(actual.task, expected.task) << label;
    EXPECT_EQ(actual.code, expected.code) << label;
    EXPECT_EQ(actual.fname, expected.fname) << label;
    EXPECT_EQ(actual.path, expected.path) << label;
    EXPECT_EQ(actual.wdir, expected.wdir) << label;
    EXPECT_EQ(actual.ipath, expected.ipath) << label;
    EXPECT_EQ(actual.ext, expected.ext) << label;
    EXPECT_EQ(actual.fipath, expected.fipath) << label;
    EXPECT_EQ(actual.fdescr, expected.fdescr) << label;
    EXPECT_EQ(actual.crmainmenu, expected.crmainmenu) << label;
    EXPECT_EQ(actual.crdesktop, expected.crdesktop) << label;
}

// The remove task checks no files, so the matching rules show without a file tree.
TEST(ParseArguments, MatchesKeysExactlyAndLaterOnesWin)
{
    // The expected braces fill Values by position: task, code, fname, path, wdir, ipath, ext,
    // fipath, fdescr and the two flags. An argument is cut at its first equals sign only, so
    // code=a=b c gives the value a=b c, and blanks around a value stay. A flag counts only as the
    // bare word: crmainmenu=1 leaves it false.
    struct Case
    {
        const char* name;
        QStringList arguments;
        Values expected;
    } const cases[] = {
        {"every key",
         {"task=remove", "code=abc", "fname=App", "path=/p/x", "wdir=/w/", "ipath=/i.png", "ext=orv",
          "fipath=/d.png", "fdescr=Doc", "crmainmenu", "crdesktop"},
         {"remove", "abc", "App", "/p/x", "/w/", "/i.png", "orv", "/d.png", "Doc", true, true}},
        {"later replaces earlier",
         {"task=remove", "code=first", "fname=App", "code=second"},
         {"remove", "second", "App", {}, {}, {}, {}, {}, {}, false, false}},
        {"value keeps equals signs and blanks",
         {"task=remove", "code=a=b c", "fname= x "},
         {"remove", "a=b c", " x ", {}, {}, {}, {}, {}, {}, false, false}},
        {"keys are case-sensitive",
         {"task=remove", "code=abc", "fname=App", "Path=/p", "EXT=orv", "CRMAINMENU", "Crdesktop"},
         {"remove", "abc", "App", {}, {}, {}, {}, {}, {}, false, false}},
        {"flags need the whole word",
         {"task=remove", "code=abc", "fname=App", "crmainmenu=1", "crdesktop=", "crdesktopx", "xcrmainmenu"},
         {"remove", "abc", "App", {}, {}, {}, {}, {}, {}, false, false}},
        {"ipath and fipath are not path",
         {"task=remove", "code=abc", "fname=App", "ipath=/i", "fipath=/f"},
         {"remove", "abc", "App", {}, {}, "/i", {}, "/f", {}, false, false}},
        {"unknown arguments ignored",
         {"/usr/bin/whatever", "task=remove", "--code=x", "code=abc", "fname=App", "app=1"},
         {"remove", "abc", "App", {}, {}, {}, {}, {}, {}, false, false}},
    };
    for (const Case& c : cases) {
        const Parsed parsed = Parse(c.arguments);
        EXPECT_TRUE(parsed.ok) << c.name << ": " << parsed.output.join(u'|').toStdString();
        EXPECT_TRUE(parsed.output.isEmpty()) << c.name;
        ExpectValues(parsed.values, c.expected, c.name);
    }
}

TEST(ParseArguments, EveryRunStartsFromEmptyValues)
{
    // The same object is parsed twice: a second pass that added to the first would turn abc into
    // abcabc.
    TIconRegistrar registrar({"task=remove", "code=abc", "fname=App", "crdesktop"}, [](const QString&) {});
    ASSERT_TRUE(registrar.ParseArguments());
    ASSERT_TRUE(registrar.ParseArguments());
    EXPECT_EQ(registrar.values().code, QStringLiteral("abc"));
    EXPECT_TRUE(registrar.values().crdesktop);
}

// Lines as the installer builds them: key="value" items each followed by one blank, the
// working folder ending in a separator right before its closing quote, the bare flags last.
TEST(ParseArguments, ReadsInstallerLinesThroughTheSplitter)
{
    // The create rows name files that exist, with Cyrillic letters and blanks in their paths, so a
    // split at a blank inside quotes would show as a cut path. Nothing is written to the data
    // folder; its trailing slash must come through the splitter unchanged.
    TempTree tree;
    ASSERT_TRUE(tree.isValid());
    const QString launcher = tree.write("Программы ОрВи/OrviLauncher", "x");
    const QString icon = tree.write("Программы ОрВи/apps/Моя программа.png", "x");
    const QString docIcon = tree.write("Программы ОрВи/apps/doc.png", "x");
    const QString data = tree.path("data/OrVi/");

    struct Case
    {
        const char* name;
        // Placeholders follow the arg call, data folder first and launcher second, while Values
        // holds path before wdir. One call with several arguments fills them in a single pass, so
        // a percent sign inside a path is not taken for a placeholder.
        QString line;
        Values expected;
    } const cases[] = {
        {"registration, create with both flags",
         QStringLiteral(
             "task=\"create\" code=\"abc\" fname=\"Моя программа\" wdir=\"%1\" path=\"%2\" ipath=\"%3\" "
             "ext=\"orv\" fipath=\"%4\" fdescr=\"Документ ОрВи\" crmainmenu crdesktop ")
             .arg(data, launcher, icon, docIcon),
         {"create", "abc", QStringLiteral("Моя программа"), launcher, data, icon, "orv", docIcon,
          QStringLiteral("Документ ОрВи"), true, true}},
        {"registration, create menu only, no document type",
         QStringLiteral(
             "task=\"create\" code=\"abc\" fname=\"App\" wdir=\"%1\" path=\"%2\" ipath=\"%3\" crmainmenu ")
             .arg(data, launcher, icon),
         {"create", "abc", "App", launcher, data, icon, {}, {}, {}, true, false}},
        {"registration, remove",
         QStringLiteral(
             "task=\"remove\" code=\"abc\" fname=\"App\" wdir=\"%1\" path=\"%2\" ipath=\"%3\" ext=\"orv\" "
             "fipath=\"%4\" fdescr=\"Doc\" ")
             .arg(data, launcher, icon, docIcon),
         {"remove", "abc", "App", launcher, data, icon, "orv", docIcon, "Doc", false, false}},
        {"icon line, create",
         QStringLiteral(
             "task=\"createIcon\" code=\"abc\" fname=\"App\" wdir=\"%1\" path=\"%2\" ipath=\"%3\" ")
             .arg(data, launcher, icon),
         {"createIcon", "abc", "App", launcher, data, icon, {}, {}, {}, false, false}},
        {"icon line, remove, no icon file",
         QStringLiteral("task=\"removeIcon\" code=\"abc\" fname=\"App\" wdir=\"%1\" path=\"%2\" ")
             .arg(data, launcher),
         {"removeIcon", "abc", "App", launcher, data, {}, {}, {}, {}, false, false}},
        {"windows-style folder ends in a backslash before the quote",
         QStringLiteral("task=\"remove\" code=\"abc\" fname=\"App\" wdir=\"C:\\ProgramData\\OrVi\\\" "
                        "path=\"C:\\Program Files\\OrVi\\OrviLauncher.exe\" "),
         {"remove",
          "abc",
          "App",
          "C:\\Program Files\\OrVi\\OrviLauncher.exe",
          "C:\\ProgramData\\OrVi\\",
          {},
          {},
          {},
          {},
          false,
          false}},
    };
    for (const Case& c : cases) {
        // The last row needs a splitter that takes a backslash before a quote literally: read as
        // an escaped quote, wdir would run on into the path item instead of ending as
        // C:\ProgramData\OrVi\.
        const Parsed parsed = Parse(SplitCommandLine(c.line));
        EXPECT_TRUE(parsed.ok) << c.name << ": " << parsed.output.join(u'|').toStdString();
        ExpectValues(parsed.values, c.expected, c.name);
    }
}

// Errors raised while the task runs.
class ThrowingRegistrar : public TIconRegistrar
{
public:
    // The arguments are a complete remove task, so parsing succeeds and RunIconRegistrar gets as
    // far as ExecuteTask, where the given function throws.
    ThrowingRegistrar(std::function<void()> thrower, LineWriter writeLine)
        : TIconRegistrar({"task=remove", "code=a", "fname=b"}, std::move(writeLine)),
          m_thrower(std::move(thrower))
    {}
    void ExecuteTask() override { m_thrower(); }

private:
    std::function<void()> m_thrower;
};

// Derives from a standard error but has a name of its own, to show that the line carries the type
// actually thrown and not its base.
struct DiskError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

TEST(RunIconRegistrar, RaisedErrorBecomesOneErrorLine)
{
    // The first two rows print type and message; 42 is no std::exception and has no message, so a
    // fixed text takes their place.
    struct Case
    {
        const char* name;
        std::function<void()> thrower;
        QString expected;
    } const cases[] = {
        {"standard error", [] { throw std::runtime_error("Диск недоступен"); },
         QStringLiteral("ERROR: std::runtime_error: Диск недоступен")},
        {"own error type", [] { throw DiskError("no space"); },
         QStringLiteral("ERROR: (anonymous namespace)::DiskError: no space")},
        {"not an exception object", [] { throw 42; },
         QStringLiteral("ERROR: unknown: an error of unknown type was raised")},
    };
    for (const Case& c : cases) {
        QStringList output;
        // The same writer goes to the registrar and to RunIconRegistrar, so a line written by both
        // would show up as a second entry.
        const auto writeLine = [&](const QString& line) { output.append(line); };
        ThrowingRegistrar registrar(c.thrower, writeLine);
        EXPECT_EQ(RunIconRegistrar(registrar, writeLine), 1) << c.name;
        EXPECT_EQ(output, QStringList{c.expected}) << c.name;
    }
}

TEST(RunIconRegistrar, InvalidArgumentsStopBeforeTheTask)
{
    QStringList output;
    bool executed = false;
    const auto writeLine = [&](const QString& line) { output.append(line); };
    // The argument list lacks code altogether, and the expected message shows that a missing key
    // is reported as an empty one. The override only records, through a reference to the local
    // flag, that it was reached.
    class Registrar : public TIconRegistrar
    {
    public:
        Registrar(bool& executed, LineWriter writeLine)
            : TIconRegistrar({"task=remove", "fname=b"}, std::move(writeLine)), m_executed(executed)
        {}
        void ExecuteTask() override { m_executed = true; }

    private:
        bool& m_executed;
    } registrar(executed, writeLine);
    EXPECT_EQ(RunIconRegistrar(registrar, writeLine), 1);
    EXPECT_FALSE(executed);
    EXPECT_EQ(output, QStringList{QStringLiteral("ERROR: parameter \"code\" is empty")});
}

} // namespace
