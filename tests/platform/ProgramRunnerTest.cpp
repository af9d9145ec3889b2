/*
 * Checks how programs are started: directly, through an elevation helper, or with a wait for their
 * exit status. The fixture points an environment variable at a FIFO, the recorder program inherits
 * it, and take() returns the arguments and working folder the program saw. Tests set the
 * administrator state and the helper themselves, so the results do not hang on who runs them or on
 * a password prompt. Small shell scripts stand in for the helper. The free function that waits is
 * tested without the fixture.
 */
#include "platform/ProgramRunner.h"

#include "fixtures/ArgvCapture.h"
#include "fixtures/QtPrinting.h"
#include "fixtures/ScopedEnvironment.h"
#include "fixtures/TempTree.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kRecorder = QStringLiteral(ORVI_ARGV_RECORDER);

class ProgramRunnerTest : public ::testing::Test
{
protected:
    // The variable must be set before a program is started, since a child gets a copy of the
    // environment as it is at that moment.
    void SetUp() override
    {
        ASSERT_TRUE(tree.isValid());
        ASSERT_TRUE(capture.isValid());
        env.set("ORVI_ARGV_FIFO", capture.fifoPath().toUtf8());
    }

    // Writes a shell script and adds the owner's execute bit, without which it could not be
    // started as a program.
    QString script(const QString& name, const QByteArray& body)
    {
        const QString path = tree.write(name, "#!/bin/sh\n" + body + "\n");
        QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
        return path;
    }

    TempTree tree;
    ArgvCapture capture;
    ScopedEnvironment env;
};

TEST_F(ProgramRunnerTest, OpenStartsTheFileWithTheSplitParameters)
{
    // Quotes group words and are then removed, even in the middle of one: task="create" becomes
    // task=create. An empty pair of quotes yields no argument, and neither does a trailing space.
    struct Case
    {
        QString parameters;
        QStringList arguments;
    } const cases[] = {
        {QString(), {}},
        {QStringLiteral("app=abc \"open=/tmp/a b.txt\""), {"app=abc", "open=/tmp/a b.txt"}},
        {QStringLiteral("\"\" x \"\""), {"x"}},
        {QStringLiteral("task=\"create\" code=\"Моя\" wdir=\"/d/\" crmainmenu "),
         {"task=create", QStringLiteral("code=Моя"), "wdir=/d/", "crmainmenu"}},
    };
    for (const Case& c : cases) {
        // A FIFO of its own for each case keeps a late record of one program from being read as
        // the next one's.
        ArgvCapture each;
        ASSERT_TRUE(each.isValid());
        env.set("ORVI_ARGV_FIFO", each.fifoPath().toUtf8());
        ASSERT_TRUE(ProgramRunner().run(kRecorder, c.parameters, false)) << c.parameters.toStdString();
        const ArgvCapture::Record record = each.take();
        ASSERT_TRUE(record.received) << c.parameters.toStdString();
        EXPECT_EQ(record.arguments, QStringList{kRecorder} + c.arguments);
        // No working folder is given: the program inherits ours.
        EXPECT_EQ(record.workingFolder, QDir::currentPath());
    }
}

TEST_F(ProgramRunnerTest, FileWithoutSlashIsLookedUpInPath)
{
    ASSERT_TRUE(QDir().mkpath(tree.path("bin")));
    ASSERT_TRUE(QFile::copy(kRecorder, tree.path("bin/orvi-recorder-copy")));
    // The new folder goes in front and the old value stays, so other programs are still found.
    env.set("PATH", (tree.path("bin") + u':' + qEnvironmentVariable("PATH")).toUtf8());
    ASSERT_TRUE(ProgramRunner().run(QStringLiteral("orvi-recorder-copy"), QStringLiteral("a"), false));
    const ArgvCapture::Record record = capture.take();
    ASSERT_TRUE(record.received);
    // The program sees the bare name it was started by as its first argument, not the path where
    // it was found.
    EXPECT_EQ(record.arguments, (QStringList{"orvi-recorder-copy", "a"}));
}

TEST_F(ProgramRunnerTest, DoesNotWaitForTheProgram)
{
    // The program blocks until we open its FIFO for writing, which we do only after run()
    // has returned; a run() that waited would never return.
    const QString gate = tree.path("gate");
    ASSERT_EQ(mkfifo(QFile::encodeName(gate).constData(), 0600), 0);
    // run() is called on another thread so that a call that blocks cannot hang the test itself,
    // which waits at most 60 seconds.
    auto started = std::async(std::launch::async, [&] {
        // Splitting leaves two arguments, -c and the whole read command. The single quotes inside
        // reach the shell and keep the path in one piece.
        return ProgramRunner().run(QStringLiteral("/bin/sh"),
                                   QStringLiteral("-c \"read x < '") + gate + "'\"", false);
    });
    const bool returned = started.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const bool ok = returned && started.get();
    // Release the program whenever it runs.
    if (!returned || ok) {
        // Opening for writing blocks until the shell has opened the FIFO for reading, so it is
        // skipped when run() reported a failed start and no reader will come. Closing at once
        // gives the shell end of file and lets it exit. This must come before the assertion below:
        // the future from std::async waits for its thread when destroyed, and a run() still
        // waiting for the program would hold it forever.
        const int fd = open(QFile::encodeName(gate).constData(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0)
            close(fd);
    }
    ASSERT_TRUE(returned) << "run() waited for the program";
    EXPECT_TRUE(ok);
}

TEST_F(ProgramRunnerTest, FalseWhenTheProgramCannotStart)
{
    const QString plain = tree.write("plain.txt", "text");
    // The literal is split because a hex escape takes every hex digit that follows: "\x7fELF"
    // would read the E as part of the number. The file is made executable below, so it fails for
    // its contents and not, like plain.txt, for its mode.
    const QString garbage = tree.write("garbage", "\x7f"
                                                  "ELF but not really");
    QFile::setPermissions(garbage, QFile::permissions(garbage) | QFileDevice::ExeOwner);
    QDir().mkpath(tree.path("folder"));
    const QString cases[] = {
        tree.path("missing"), plain,     garbage,
        tree.path("folder"),  QString(), QStringLiteral("orvi-no-such-program"),
    };
    for (const QString& file : cases) {
        EXPECT_FALSE(ProgramRunner().run(file, QStringLiteral("x"), false)) << file.toStdString();
        // The same files must fail on the elevated path as well. As administrator no helper is
        // involved, so the failure is that of the start itself.
        ProgramRunner admin;
        admin.setAdministrator(true);
        EXPECT_FALSE(admin.run(file, QStringLiteral("x"), true)) << file.toStdString();
    }
}

TEST_F(ProgramRunnerTest, RunasGoesThroughTheElevationHelper)
{
    // A helper that grants at once: it becomes the program, as pkexec does.
    ProgramRunner runner;
    // Set explicitly so that the helper is used even when the tests run as root.
    runner.setAdministrator(false);
    runner.setElevationHelper(script("helper", "exec \"$@\""));
    ASSERT_TRUE(QDir().mkpath(tree.path("sub")));
    ASSERT_TRUE(QFile::copy(kRecorder, tree.path("sub/recorder")));
    const QString saved = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(tree.path()));
    const bool started = runner.run(QStringLiteral("sub/recorder"), QStringLiteral("a \"b c\""), true);
    // The current folder belongs to the whole process, so it is put back before an assertion can
    // leave the test and affect the ones after it.
    QDir::setCurrent(saved);
    ASSERT_TRUE(started);
    const ArgvCapture::Record record = capture.take();
    ASSERT_TRUE(record.received);
    // The helper is handed an absolute path.
    EXPECT_EQ(record.arguments, (QStringList{tree.path("sub/recorder"), "a", "b c"}));
}

TEST_F(ProgramRunnerTest, RefusedOrImpossibleElevationIsFalse)
{
    // The result tells whether the program was allowed to start, not whether it succeeded. Exit
    // codes 126 and 127 and a helper killed by a signal mean it did not run, while exit code 1 is
    // taken as the program's own and gives true.
    struct Case
    {
        const char* name;
        QByteArray helperBody; // empty: no helper at all
        bool expected;
    } const cases[] = {
        {"dismissed", "exit 126", false},   {"not authorised", "exit 127", false},
        {"killed", "kill -9 $$", false},    {"program ran and failed", "exit 1", true},
        {"no helper", QByteArray(), false},
    };
    for (const Case& c : cases) {
        ProgramRunner runner;
        runner.setAdministrator(false);
        runner.setElevationHelper(c.helperBody.isEmpty() ? tree.path("no-helper")
                                                         : script(QString::fromLatin1(c.name), c.helperBody));
        EXPECT_EQ(runner.run(kRecorder, QString(), true), c.expected) << c.name;
    }
}

TEST_F(ProgramRunnerTest, AdministratorRunsElevatedProgramDirectly)
{
    ProgramRunner runner;
    runner.setAdministrator(true);
    // The helper's path does not exist, so a successful start shows that it was not used.
    runner.setElevationHelper(tree.path("no-helper"));
    ASSERT_TRUE(runner.run(kRecorder, QStringLiteral("x"), true));
    const ArgvCapture::Record record = capture.take();
    ASSERT_TRUE(record.received);
    EXPECT_EQ(record.arguments, (QStringList{kRecorder, "x"}));
}

// -1 covers every case without an exit status: a program killed by a signal, one that cannot be
// started, and an argument with a zero character, which would end the argument early for the
// program. A name without a slash is looked up in PATH.
TEST(RunProgramAndWait, ReturnsTheExitStatus)
{
    EXPECT_EQ(RunProgramAndWait(QStringLiteral("/bin/sh"), {"-c", "exit 7"}), 7);
    EXPECT_EQ(RunProgramAndWait(QStringLiteral("sh"), {"-c", "exit 0"}), 0);
    EXPECT_EQ(RunProgramAndWait(QStringLiteral("/bin/sh"), {"-c", "kill -9 $$"}), -1);
    EXPECT_EQ(RunProgramAndWait(QStringLiteral("/nonexistent/program"), {}), -1);
    EXPECT_EQ(RunProgramAndWait(QStringLiteral("/bin/sh"), {QStringLiteral("a") + QChar(0) + "b"}), -1);
}

// The shell does the checking and reports through its exit status, 0 only if every test in the
// chain holds. $$ remains the main shell's process number inside $(...), so readlink looks at that
// shell's streams and not at the pipe of the substitution.
TEST(RunProgramAndWait, ProgramHasNoInputAndNoOutput)
{
    // stdin is /dev/null, so reading ends at once; writing to stdout and stderr succeeds
    // without reaching our streams.
    EXPECT_EQ(RunProgramAndWait(QStringLiteral("/bin/sh"),
                                {"-c", "read x; test $? -ne 0 && test -c /dev/stdout && "
                                       "test \"$(readlink /proc/$$/fd/1)\" = /dev/null && "
                                       "test \"$(readlink /proc/$$/fd/2)\" = /dev/null"}),
              0);
}

} // namespace
