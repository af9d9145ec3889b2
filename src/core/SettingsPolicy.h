#pragma once

#include <QString>
#include <QStringList>

class TKelSettings;

// Settings an administrator sets for every user of the machine: "global.cfg" in the sub-folder
// "OrVi" of each folder of $XDG_CONFIG_DIRS (/etc/xdg when the variable is unset or empty), in
// the format of the user's own "global.cfg". A "param" with the attribute locked="1" wins over
// the user's value; any other one is the default for a user who has none. The files are only
// ever read.
namespace SettingsPolicy {

// The policy files, the one that wins first, whether they exist or not.
QStringList PolicyFiles();

// Lays the policy over `settings` (TKelSettings::AddPolicyParameter). A file that cannot be read
// is left out whole, an entry that is no key of the schema or not of its type alone; each
// appends a sentence to `problems` (may be null).
void Apply(TKelSettings& settings, QStringList* problems);

// The policy file that locks the key `name`, or empty when none does.
QString LockingFile(const QString& name);

} // namespace SettingsPolicy
