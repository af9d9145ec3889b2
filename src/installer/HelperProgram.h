#pragma once

#include <QString>
#include <QStringList>

class ProgramRunner;

// How a run of a helper program (IconRegistrar) went: whether it did its task, and what it said
// about a failure.
struct THelperRun
{
    THelperRun(bool done = false) : ok(done) {}
    bool ok;
    QStringList errors;
};

// How long a helper program that needs no password prompt is waited for.
constexpr int HelperWaitMsecs = 30000;

// Runs a helper program through `runner` and waits for it (elevated: as long as the password
// prompt and the program take; else HelperWaitMsecs). Done when it ends with status 0; its
// "ERROR" lines, or what else went wrong, in `errors`.
THelperRun RunHelperProgram(const ProgramRunner& runner, const QString& file, const QString& parameters,
                            bool elevate);

// The same with the real program start of this machine.
THelperRun RunHelperProgramHere(const QString& file, const QString& parameters, bool elevate);
