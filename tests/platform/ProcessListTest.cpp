/*
 * Checks how running processes are counted by name and how a file is found to be mapped or a
 * library in use. The readers take the path of a process folder, so most cases run on a small
 * imitation of /proc with chosen contents, and some on the real one. The last test loads a real
 * library here and in a child process, because the answer depends on what the loader leaves
 * mapped.
 */
#include "platform/ProcessList.h"

#include "fixtures/MappingChild.h"
#include "fixtures/QtPrinting.h"
#include "fixtures/TempTree.h"
#include "platform/SharedLibrary.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <unistd.h>

namespace {

// The match ignores case and needs the name at the start: "OrviLauncher", "orvilauncher" and
// "OrviLauncherX" count, while "Orvi" is too short and "xOrviLauncher" has it further in. A longer
// wanted name is cut to 15 bytes first, so "OrviLauncher-portable" is sought as "OrviLauncher-po".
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
    // Writes the two files as the kernel lays them out, for example "10 (OrviLauncher) S 1 1" in
    // stat, where the state letter follows the name in parentheses.
    auto process = [&](const char* pid, const char* comm, char state) {
        proc.write(QString("%1/comm").arg(pid), QByteArray(comm) + "\n");
        proc.write(QString("%1/stat").arg(pid), QByteArray(pid) + " (" + comm + ") " + state + " 1 1");
    };
    process("10", "OrviLauncher", 'S');
    process("11", "OrviLauncher", 'Z');
    process("12", "bash", 'R');
    proc.write("self/stat", "1 (self) S"); // not a number
    proc.write("13/comm", "gone\n");       // no stat: ended meanwhile
    // The stat line reads "14 (name with ) inside) S 1 1". Stopping at the first closing
    // parenthesis would take "inside)" for the state.
    process("14", "name with ) inside", 'S');
    const QStringList names = RunningProcessNames(proc.path()).value();
    // Processes 10, 12 and 14 remain. 11 is a zombie, 13 has no stat and "self" is no process
    // number.
    EXPECT_EQ(names.size(), 3) << names.join(',').toStdString();
    EXPECT_TRUE(names.contains("name with ) inside")) << "the name runs to the last parenthesis";
    EXPECT_TRUE(names.contains("OrviLauncher"));
    EXPECT_TRUE(names.contains("bash"));

    // The real list holds this test program.
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    EXPECT_GE(CountProcessesNamed(self, RunningProcessNames().value()), 1);
    // An unreadable folder gives no value instead of an empty list, so callers can tell "none
    // running" from "could not look".
    EXPECT_FALSE(RunningProcessNames(proc.path("no such folder")).has_value());
}

// This is a plain text search in the kernel's list, which shows resolved paths, so the caller must
// pass a canonical path.
bool MappedHere(const QString& path)
{
    QFile maps("/proc/self/maps");
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(QFile::encodeName(path));
}

TEST(ProcessList, OnlyAnotherProcessCountsAsHavingAFileMapped)
{
    TempTree proc;
    TempTree files;
    const QString library = QFileInfo(files.write("lib.so", "library")).canonicalFilePath();
    const QByteArray line =
        "7f0000000000-7f0000001000 r--p 00000000 00:00 0 " + QFile::encodeName(library) + "\n";
    // The folder bears this process's own number, so the reader must skip it even though its maps
    // name the library.
    proc.write(QString("%1/maps").arg(::getpid()), line);
    EXPECT_FALSE(IsFileMappedByAnotherProcess(library, proc.path())) << "this process is not another";
    proc.write("1/maps", "7f0000000000-7f0000001000 r--p 00000000 00:00 0 /usr/lib/other.so\n");
    EXPECT_FALSE(IsFileMappedByAnotherProcess(library, proc.path()));
    proc.write("2/maps", line);
    EXPECT_TRUE(IsFileMappedByAnotherProcess(library, proc.path()));
}

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A library is in use while an application runs from it, here or in another process; one whose
// application has ended here is not, though g++'s unique symbols keep it mapped.
TEST(ProcessList, ALibraryIsInUseOnlyWhileItsApplicationRuns)
{
    // Keeps the loaded library or the child alive until the case has been checked. It is declared
    // after the tree in the loop, so it is destroyed before the folder that holds the file.
    struct Use
    {
        TSharedLibrary library;
        std::unique_ptr<MappingChild> child;
    };
    const struct
    {
        const char* name;
        std::function<void(const QString& path, Use& use)> setUp;
        bool inUse;
    } cases[] = {
        // First: only the first library to bring its unique symbols into the process stays.
        {"loaded here and unloaded",
         [](const QString& path, Use& use) {
             ASSERT_TRUE(use.library.load(path));
             use.library.unload();
             ASSERT_TRUE(MappedHere(path)) << "the g++ library stays mapped";
         },
         false},
        {"loaded here", [](const QString& path, Use& use) { ASSERT_TRUE(use.library.load(path)); }, true},
        {"mapped by another process",
         [](const QString& path, Use& use) {
             use.child = std::make_unique<MappingChild>(path);
             ASSERT_TRUE(use.child->mapped());
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        // Each case loads its own copy from a new folder, so a copy that an earlier case left
        // mapped has another path and does not count.
        const QString path =
            QFileInfo(tree.write("app/rec.so", ReadAll(ORVI_RECORDING_APP))).canonicalFilePath();
        ASSERT_FALSE(IsLibraryInUse(path));
        Use use;
        // An ASSERT inside the function leaves only that function, so the check below still runs
        // after a failed set-up.
        c.setUp(path, use);
        EXPECT_EQ(IsLibraryInUse(path), c.inUse);
    }
}

} // namespace
