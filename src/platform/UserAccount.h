#pragma once

#include <QString>

#include <sys/types.h>
#include <vector>

// True when the process runs with administrator rights, that is with effective user id 0.
bool IsAdministrator();

// The user on whose behalf the process runs.
struct InvokingUser
{
    uid_t uid = 0;
    // True when the user came from PKEXEC_UID or SUDO_UID: the process was started elevated
    // for someone else, and its own HOME and XDG_* describe root rather than that user.
    bool delegated = false;
};

// PKEXEC_UID, else SUDO_UID, when set to a valid user id; else the real user of the process.
InvokingUser FindInvokingUser();

// Home folder of a user from the account database; empty when the user is unknown.
QString AccountHomeFolder(uid_t uid);

// Files and folders created from now on are readable by every user, whatever umask the
// caller handed down: machine-wide menus and associations must be visible to all.
void MakeNewFilesReadableByAll();

// While alive, file access runs with the file-system identity (user, group and
// supplementary groups) of `uid`. A root process writing into a folder that another user
// owns uses it so that the files belong to that user and symbolic links planted there lead
// nowhere that user could not write anyway. Without root, only the process's own user can
// be taken, which needs no switch.
class ScopedFileIdentity
{
public:
    explicit ScopedFileIdentity(uid_t uid);
    ~ScopedFileIdentity();
    ScopedFileIdentity(const ScopedFileIdentity&) = delete;
    ScopedFileIdentity& operator=(const ScopedFileIdentity&) = delete;

    // False when the identity could not be taken; the caller must then not touch the files.
    bool isValid() const { return m_valid; }

private:
    void restore();

    bool m_valid = false;
    bool m_switched = false;
    std::vector<gid_t> m_savedGroups;
};
