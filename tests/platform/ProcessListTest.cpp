#include "platform/ProcessList.h"

#include "fixtures/QtPrinting.h"
#include "fixtures/TempTree.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

TEST(ProcessList, CountsNamesThatBeginWithTheLauncherName)
{
    const QStringList running = {"OrviLauncher",  "orvilauncher", "bash",
                                 "OrviLauncherX", "Orvi",         "xOrviLauncher"};
    EXPECT_EQ(CountProcessesNamed("OrviLauncher", running), 3);
    EXPECT_EQ(CountProcessesNamed("ORVILAUNCHER", running), 3);
    EXPECT_EQ(CountProcessesNamed("nothing", running), 0);
    // The kernel keeps 15 bytes of a name.
    EXPECT_EQ(CountProcessesNamed("OrviLauncher-portable", {"OrviLauncher-po", "OrviLauncher-po"}), 2);
}

TEST(ProcessList, ReadsProcessesOfThisUserAndSkipsZombies)
{
    TempTree proc;
    auto process = [&](const char* pid, const char* comm, char state) {
        proc.write(QString("%1/comm").arg(pid), QByteArray(comm) + "\n");
        proc.write(QString("%1/stat").arg(pid), QByteArray(pid) + " (" + comm + ") " + state + " 1 1");
    };
    process("10", "OrviLauncher", 'S');
    process("11", "OrviLauncher", 'Z');
    process("12", "bash", 'R');
    proc.write("self/stat", "1 (self) S"); // not a number
    proc.write("13/comm", "gone\n");       // no stat: ended meanwhile
    process("14", "name with ) inside", 'S');
    const QStringList names = RunningProcessNames(proc.path()).value();
    EXPECT_EQ(names.size(), 3) << names.join(',').toStdString();
    EXPECT_TRUE(names.contains("name with ) inside")) << "the name runs to the last parenthesis";
    EXPECT_TRUE(names.contains("OrviLauncher"));
    EXPECT_TRUE(names.contains("bash"));

    // The real list holds this test program.
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    EXPECT_GE(CountProcessesNamed(self, RunningProcessNames().value()), 1);
    EXPECT_FALSE(RunningProcessNames(proc.path("no such folder")).has_value());
}

} // namespace
