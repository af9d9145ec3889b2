#include "platform/DataPath.h"

#include "fixtures/FakeSysfs.h"
#include "fixtures/QtPrinting.h"
#include "fixtures/ScopedEnvironment.h"
#include "fixtures/TempTree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// Gives the path with links resolved, or an empty string if it does not exist, so call it only
// after the file or folder has been created.
QString canonical(const QString& path)
{
    return QFileInfo(path).canonicalFilePath();
}

// Device folders relative to sys/devices. A partition such as sda/sda2 lies one level below its
// disk, and the removable flag belongs to the disk's folder.
const QString UsbDisk = "pci0000:00/0000:00:14.0/usb2/2-3/2-3:1.0/host7/target7:0:0/7:0:0:0/block/sdc";
const QString SataPartition = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda2";
// Contains the text "usb" but has no bus component such as usb2, so a plain text search would
// wrongly accept it.
const QString NotABus = "platform/usbdisk/host2/target2:0:0/2:0:0:0/block/sdd/sdd1";

} // namespace

TEST(DataPath, NormalModeUsesTheUserDataFolder)
{
    TempTree tree;
    const QString home = tree.path("home");
    tree.write("plain", "a file where a folder is needed");
    tree.write("taken/OrVi", "a file where the data folder belongs");
    QDir().mkpath(tree.path("nosys"));
    // The sysfs folder is empty, and the mount table and launcher do not exist, which makes the
    // answer "not portable" on whatever machine runs the test.
    const EnvironmentScope scope({tree.path("nosys"), tree.path("nomountinfo"), tree.path("launcher")});

    struct Case
    {
        const char* name;
        // No value means the variable is unset, while an empty QString means it is set but empty.
        // Both fall back to the folder below HOME.
        std::optional<QString> xdgDataHome;
        QString expected;
    };
    const Case cases[] = {
        {"XDG_DATA_HOME, created with its parents", tree.path("xdg/data"), tree.path("xdg/data") + "/OrVi/"},
        {"XDG_DATA_HOME with a trailing slash", tree.path("xdg2") + "/", tree.path("xdg2") + "/OrVi/"},
        {"no XDG_DATA_HOME", std::nullopt, home + "/.local/share/OrVi/"},
        {"empty XDG_DATA_HOME", QString(), home + "/.local/share/OrVi/"},
        {"relative XDG_DATA_HOME is ignored", QStringLiteral("relative/data"), home + "/.local/share/OrVi/"},
        {"folder cannot be created", tree.path("plain/data"), QString()},
        {"data folder name taken by a file", tree.path("taken"), QString()},
    };
    const ScopedEnvVar homeVar("HOME", home);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnvVar xdg("XDG_DATA_HOME", c.xdgDataHome);
        EXPECT_EQ(GetDataPath(false), c.expected);
        // The file name is appended directly to the folder, which therefore ends in a slash. When
        // the folder cannot be made, the folder part is empty and only the bare file name is left.
        EXPECT_EQ(GetDataPath(true), c.expected + "starter_config.xml");
        if (!c.expected.isEmpty())
            EXPECT_TRUE(QFileInfo(c.expected).isDir());
    }
    EXPECT_FALSE(QFileInfo::exists(tree.path("relative")));
}

TEST(DataPath, PortableOnlyOnARemovableUsbDisk)
{
    struct Case
    {
        const char* name;
        QString route;
        bool partition;
        // The flag file's text including its newline, as the kernel writes it; no value means
        // there is no such file.
        std::optional<QByteArray> removable;
        bool portable;
    };
    const Case cases[] = {
        {"partition of a removable USB disk", UsbPartition, true, QByteArray("1\n"), true},
        {"whole removable USB disk", UsbDisk, false, QByteArray("1\n"), true},
        {"fixed USB disk", UsbPartition, true, QByteArray("0\n"), false},
        {"removable disk on another bus", SataPartition, true, QByteArray("1\n"), false},
        {"bus-like name that is no USB bus", NotABus, true, QByteArray("1\n"), false},
        {"no removable flag", UsbPartition, true, std::nullopt, false},
        {"unreadable removable flag", UsbPartition, true, QByteArray("yes\n"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tree for each case, so the check below for a missing "xdg" folder is not upset
        // by an earlier case.
        TempTree tree;
        const QString launcher = tree.write("stick/orvi/OrviLauncher", "#!");
        const FakeSysfs sys(tree, launcher, c.route, c.partition, c.removable);
        const ScopedEnvVar xdg("XDG_DATA_HOME", tree.path("xdg"));
        const EnvironmentScope scope({sys.root, tree.path("mountinfo"), launcher});

        EXPECT_EQ(IsPortableDrive(), c.portable);
        // In portable mode the folder comes back with links resolved, hence the canonical form;
        // the user folder is expected exactly as it was set.
        const QString expected =
            c.portable ? canonical(tree.path("stick/orvi")) + "/" : tree.path("xdg") + "/OrVi/";
        EXPECT_EQ(GetDataPath(false), expected);
        EXPECT_EQ(GetDataPath(true), expected + "starter_config.xml");
        // Portable mode creates nothing in the user's data folder.
        EXPECT_EQ(QFileInfo::exists(tree.path("xdg")), !c.portable);
    }
}

TEST(DataPath, NotPortableWithoutADeviceEntryOrLauncher)
{
    // The first launcher exists, but its device has no entry in the empty dev/block folder. The
    // second does not exist, so there is no device to look up.
    TempTree tree;
    const QString launcher = tree.write("stick/OrviLauncher", "#!");
    QDir().mkpath(tree.path("sys/devices"));
    QDir().mkpath(tree.path("sys/dev/block"));
    const QString launchers[] = {launcher, tree.path("stick/missing")};
    for (const QString& l : launchers) {
        const EnvironmentScope scope({tree.path("sys"), tree.path("mountinfo"), l});
        EXPECT_FALSE(IsPortableDrive());
    }
}

TEST(DataPath, PortableAnswerIsComputedOnce)
{
    TempTree tree;
    const QString launcher = tree.write("stick/OrviLauncher", "#!");
    const FakeSysfs sys(tree, launcher, UsbPartition, true, QByteArray("1\n"));
    const DataPathEnvironment env{sys.root, tree.path("mountinfo"), launcher};
    const EnvironmentScope scope(env);
    ASSERT_TRUE(IsPortableDrive());

    // The stick's flag changes; the process keeps its first answer until told to forget it.
    QFile::remove(sys.root + "/devices/" + QFileInfo(UsbPartition).path() + "/removable");
    EXPECT_TRUE(IsPortableDrive());
    // The values are the same as before; it is the call itself that drops the cached answer.
    SetDataPathEnvironment(env);
    EXPECT_FALSE(IsPortableDrive());
}

TEST(DataPath, FixPortableDriveLetterMovesPathsOntoTheLaunchersVolume)
{
    TempTree tree;
    const QString base = canonical(tree.path());
    const QString stick = base + "/media/My Stick";
    const QString launcher = tree.write("media/My Stick/orvi/OrviLauncher", "#!");
    const FakeSysfs sys(tree, launcher, UsbPartition, true, QByteArray("1\n"));
    QByteArray escapedBase = QFile::encodeName(base);
    // The mount table separates its fields by blanks, so a blank within a path is written as the
    // octal escape \040 and has to be decoded by the reader.
    escapedBase.replace(" ", "\\040");
    // The extra lines are near misses. "/" contains every path, while "My" and "My Stick/or" are
    // text prefixes of the launcher's path but not whole components of it. The right entry is the
    // longest one that matches by components, and the malformed line must be skipped.
    tree.write("mountinfo", "22 1 0:21 / / rw,relatime - overlay overlay rw\n"
                            "40 22 8:17 / " +
                                escapedBase + "/media/My\\040Stick rw,nosuid - vfat /dev/sdb1 rw\n" +
                                "41 22 8:18 / " + escapedBase + "/media/My rw - vfat /dev/sdb2 rw\n" +
                                "42 22 8:19 / " + escapedBase +
                                "/media/My\\040Stick/or rw - vfat /dev/sdb3 rw\n" + "malformed line\n");
    const QString existingFile = tree.write("else/a/b/c/orvi.apps", "file");
    QDir().mkpath(tree.path("else/a/b/c/folder"));
    const EnvironmentScope scope({sys.root, tree.path("mountinfo"), launcher});
    ASSERT_TRUE(IsPortableDrive());

    // The stick's mount point has as many components as `base` plus two.
    const int depth = int(stick.split('/', Qt::SkipEmptyParts).size());
    QString other;
    for (int i = 0; i < depth; ++i)
        other += QStringLiteral("/m%1").arg(i);

    struct Case
    {
        const char* name;
        QString path;
        QString expected;
    };
    // An existing file is left alone, but an existing folder is still moved: with a base of two
    // components, the base, "else" and "a" are replaced and b/c/folder remains. A path needs at
    // least one component more than the mount point to be changed.
    const Case cases[] = {
        {"folder on another mount", other + "/orvi/orvi.apps", stick + "/orvi/orvi.apps"},
        {"trailing slash kept", other + "/orvi.apps/", stick + "/orvi.apps/"},
        {"one component more", other + "/x", stick + "/x"},
        {"existing folder still moves", base + "/else/a/b/c/folder", stick + "/b/c/folder"},
        {"existing file stays", existingFile, existingFile},
        {"no more components than the mount point", other, other},
        {"relative path stays", "orvi/orvi.apps", "orvi/orvi.apps"},
        {"empty stays", QString(), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString p = c.path;
        FixPortableDriveLetter(p);
        EXPECT_EQ(p, c.expected);
    }
}

TEST(DataPath, FixPortableDriveLetterLeavesPathsAloneOutsidePortableMode)
{
    TempTree tree;
    const QString launcher = tree.write("media/stick/OrviLauncher", "#!");
    QDir().mkpath(tree.path("nosys"));
    tree.write("mountinfo", "40 22 8:17 / " + QFile::encodeName(canonical(tree.path("media/stick"))) +
                                " rw - vfat /dev/sdb1 rw\n");
    const EnvironmentScope scope({tree.path("nosys"), tree.path("mountinfo"), launcher});
    ASSERT_FALSE(IsPortableDrive());
    // The path is deep on purpose. One with no more components than the mount point would stay
    // unchanged for that reason alone and prove nothing about the mode.
    QString p = "/a/b/c/d/e/f/g/h/i/j/k/l";
    FixPortableDriveLetter(p);
    EXPECT_EQ(p, "/a/b/c/d/e/f/g/h/i/j/k/l");
}

TEST(DataPath, FixPortableDriveLetterWithoutAMountPointChangesNothing)
{
    TempTree tree;
    const QString launcher = tree.write("stick/OrviLauncher", "#!");
    const FakeSysfs sys(tree, launcher, UsbPartition, true, QByteArray("1\n"));
    // Three ways to have no usable mount point: no entry containing the launcher, only the root,
    // which has no components to put in place of others, and no table at all.
    const QString mountinfos[] = {
        tree.write("unrelated", "40 22 8:17 / /media/elsewhere rw - vfat /dev/sdb1 rw\n"),
        tree.write("root-only", "22 1 0:21 / / rw - overlay overlay rw\n"),
        tree.path("missing"),
    };
    for (const QString& m : mountinfos) {
        SCOPED_TRACE(m.toStdString());
        const EnvironmentScope scope({sys.root, m, launcher});
        // Still portable, since this answer rests on the sysfs entries and not on the mount table.
        ASSERT_TRUE(IsPortableDrive());
        QString p = "/a/b/c/d/e/f/g/h/i/j/k/l";
        FixPortableDriveLetter(p);
        EXPECT_EQ(p, "/a/b/c/d/e/f/g/h/i/j/k/l");
    }
}
