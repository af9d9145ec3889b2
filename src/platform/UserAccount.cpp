/*
 * Finds the user on whose behalf the process runs and lets a root process reach files with that
 * user's rights. The id comes from the variables pkexec and sudo set, else from the real uid, and
 * the account database gives its name, group and home. ScopedFileIdentity switches the groups,
 * then the file group and user ids, and its destructor puts them back.
 */
#include "platform/UserAccount.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::optional<uid_t> UserIdFromEnvironment(const char* name)
{
    const QByteArray text = qgetenv(name);
    // Ten digits are enough for the largest 32-bit id, and toULongLong cannot overflow on them.
    if (text.isEmpty() || text.size() > 10)
        return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    const qulonglong value = text.toULongLong();
    // The id -1 (4294967295) means "no user" to the system, so 4294967294 is the largest accepted.
    if (value >= static_cast<qulonglong>(static_cast<uid_t>(-1)))
        return std::nullopt;
    return static_cast<uid_t>(value);
}

struct AccountEntry
{
    QByteArray name;
    gid_t gid = 0;
    QString home;
};

std::optional<AccountEntry> LookUpAccount(uid_t uid)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc = 0;
    // ERANGE means the entry did not fit: the buffer doubles, 16384 to 32768 and so on, until it
    // reaches 1 MiB.
    while ((rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || found == nullptr)
        return std::nullopt;
    return AccountEntry{QByteArray(entry.pw_name), entry.pw_gid,
                        entry.pw_dir ? QFile::decodeName(entry.pw_dir) : QString()};
}

bool SetFsUid(uid_t uid)
{
    setfsuid(uid);
    // setfsuid reports no errors; asking with an invalid id returns the current one.
    return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == uid;
}

bool SetFsGid(gid_t gid)
{
    setfsgid(gid);
    return static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == gid;
}

} // namespace

bool IsAdministrator()
{
    return geteuid() == 0;
}

InvokingUser FindInvokingUser()
{
    for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
        if (const auto uid = UserIdFromEnvironment(name))
            return InvokingUser{*uid, true};
    }
    return InvokingUser{getuid(), false};
}

QString AccountHomeFolder(uid_t uid)
{
    const auto entry = LookUpAccount(uid);
    return entry ? entry->home : QString();
}

void MakeNewFilesReadableByAll()
{
    umask(022);
}

ScopedFileIdentity::ScopedFileIdentity(uid_t uid)
{
    if (uid == geteuid()) {
        m_valid = true;
        return;
    }
    if (geteuid() != 0)
        return;
    const auto account = LookUpAccount(uid);
    if (!account)
        return;

    int count = 32;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // When the array is too small, getgrouplist puts the needed number in count; if that is no
    // larger than the array, a retry would loop forever.
    while (getgrouplist(account->name.constData(), account->gid, groups.data(), &count) < 0) {
        if (count <= static_cast<int>(groups.size()))
            return;
        groups.resize(static_cast<size_t>(count));
    }
    groups.resize(static_cast<size_t>(count));

    const int saved = getgroups(0, nullptr);
    if (saved < 0)
        return;
    m_savedGroups.resize(static_cast<size_t>(saved));
    if (getgroups(saved, m_savedGroups.data()) < 0)
        return;

    // Set before the first change, so that restore() also undoes a switch that fails halfway.
    m_switched = true;
    if (setgroups(groups.size(), groups.data()) != 0 || !SetFsGid(account->gid) || !SetFsUid(uid)) {
        restore();
        return;
    }
    m_valid = true;
}

ScopedFileIdentity::~ScopedFileIdentity()
{
    restore();
}

void ScopedFileIdentity::restore()
{
    if (!m_switched)
        return;
    m_switched = false;
    // The switch leaves the effective ids alone, so they still tell what to go back to.
    SetFsUid(geteuid());
    SetFsGid(getegid());
    setgroups(m_savedGroups.size(), m_savedGroups.data());
}
