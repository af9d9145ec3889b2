#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// What a program that was waited for did.
struct TProgramResult
{
    bool started = false;
    // Its exit status; -1 when it ended by a signal or was not waited for to its end.
    int status = -1;
    // It was still running when the wait ended; it goes on unwatched.
    bool timedOut = false;
    // The elevation helper ended with its codes for a refused or impossible elevation.
    bool refused = false;
    // Its standard output and errors together, the first 64 KiB.
    QByteArray output;
};

// Starts programs the way the shell's "open" and "runas" verbs do.
class ProgramRunner
{
public:
    // Starts `file` with `parameters` split into arguments by SplitCommandLine. A file
    // without a slash is looked up in PATH. True when the program really started (its
    // exec succeeded).
    // Without `elevate` ("open"), or when the process already is an administrator, the
    // program is not waited for. With `elevate` otherwise ("runas"), it is started through
    // the elevation helper (pkexec), and the call returns when the helper has ended, for
    // only then is a refused or impossible elevation known: false when the helper cannot
    // be started or ends with its refusal codes 126 or 127 or by a signal.
    bool run(const QString& file, const QString& parameters, bool elevate) const;

    // As run(), but the program is waited for in every case, up to `waitMsecs` (negative: as
    // long as it runs), with its input on /dev/null and its output and errors collected.
    TProgramResult runAndWait(const QString& file, const QString& parameters, bool elevate,
                              int waitMsecs) const;

    // For tests: the helper program, and whether the process counts as an administrator.
    void setElevationHelper(const QString& program) { m_elevationHelper = program; }
    void setAdministrator(bool administrator) { m_administrator = administrator; }

private:
    QString m_elevationHelper = QStringLiteral("pkexec");
    std::optional<bool> m_administrator;
};

// Starts `file` with `parameters` as run() does without elevation, but with its input on
// /dev/null and its output and errors appended to `outputFile` (created when missing), so it
// never holds the starter's streams. Waits up to `waitMsecs` for it to end; one that runs longer
// goes on unwatched. True when it started.
bool StartScriptProgram(const QString& file, const QString& parameters, const QString& outputFile,
                        int waitMsecs);

// Runs `file` with `arguments`, its standard streams on /dev/null, and waits for it.
// Returns its exit status, or -1 when it could not be started or did not exit normally.
int RunProgramAndWait(const QString& file, const QStringList& arguments);
