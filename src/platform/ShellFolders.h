#pragma once

#include "platform/UserAccount.h"

#include <QByteArray>
#include <QString>

// Folder that holds machine-wide menus, MIME types and icons: the first absolute entry of
// $XDG_DATA_DIRS, or /usr/local/share when there is none. No trailing slash.
QString CommonDataFolder();

// The all-users Programs menu: the "applications" folder of CommonDataFolder().
QString CommonProgramsFolder();

// The desktop folder named by the XDG_DESKTOP_DIR line of a user-dirs.dirs file, with
// "$HOME" replaced by `home`; empty when the content names none. No trailing slash.
QString DesktopFolderFromUserDirs(const QByteArray& userDirs, const QString& home);

// The XDG desktop folder of `user` (user-dirs.dirs, else ~/Desktop); empty when the user
// has no known home. For the process's own user HOME and XDG_CONFIG_HOME are honoured; for
// a delegated user the account database's home is used, since the environment is root's.
QString UserDesktopFolder(const InvokingUser& user);
