#pragma once

#include "installer/OrviUpdater.h"

#include <QString>
#include <QStringList>
#include <QTextStream>

#include <functional>

// Exit statuses of orvi, as the README lists them.
namespace OrviExit {
constexpr int Ok = 0;
constexpr int Failed = 1;
constexpr int Usage = 2;
constexpr int NoNetwork = 3;
constexpr int Busy = 4;
constexpr int Verification = 5;
// A settings key the administrator's policy locks.
constexpr int Locked = 6;
constexpr int Interrupted = 130;
} // namespace OrviExit

// What a run of orvi talks to. The program passes its own streams; tests pass buffers.
struct TCliIo
{
    QTextStream* out = nullptr;
    QTextStream* err = nullptr;
    // Standard error is a terminal: the download progress is redrawn in place there.
    bool terminal = false;
    // The descriptor of that terminal, measured for the width of the progress line; -1: none.
    int terminalFd = -1;
    // The installer's environment for the server address; empty: this run's, with the launcher
    // beside orvi as the target of the shortcuts.
    std::function<TUpdaterEnvironment(const QString& serverAddress)> environment;
    // Runs on every wait turn of an install (tests cancel from here).
    std::function<void(TOrviUpdater&)> onWait;
};

// Runs one orvi command line (without the program name) and returns the exit status.
int RunOrviCli(const QStringList& arguments, const TCliIo& io);

// The commands, in the order the help lists them.
QStringList OrviCommandNames();
// The forms the help lists, each what follows "orvi" (e.g. "remove ПРИЛ --all"), in its order.
QStringList OrviCommandForms();

// The exit status for how an install (or, without `install`, a removal) went.
int OrviExitStatus(bool install, const TInstallOutcome& outcome);

// Ctrl+C: an install that runs is cancelled as the dialog's cancel button does. Safe to call
// from a signal handler.
void InterruptOrviCli();
