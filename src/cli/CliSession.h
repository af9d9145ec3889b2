#pragma once

#include "catalogue/OrviVersionMgr.h"
#include "cli/OrviCli.h"
#include "core/KelSettings.h"
#include "net/Download.h"

#include <QLockFile>
#include <QSet>
#include <QStringList>
#include <QTextStream>

#include <csignal>
#include <memory>
#include <optional>
#include <vector>

// The pieces of orvi its command table joins: one run's session and the command handlers.
namespace OrviCommands {

// Ctrl+C came (InterruptOrviCli) since the current writer opened the data folder.
bool Interrupted();
void SetInterrupted(bool interrupted);

// Ctrl+C while a writer works asks it to stop at the next safe point: from the moment it opens
// the data folder (the refresh included) to the end of the command, not only while files move.
class InterruptCatcher
{
public:
    InterruptCatcher()
    {
        SetInterrupted(false);
        struct sigaction action = {};
        action.sa_handler = [](int) { InterruptOrviCli(); };
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &m_previous);
    }
    ~InterruptCatcher() { sigaction(SIGINT, &m_previous, nullptr); }
    InterruptCatcher(const InterruptCatcher&) = delete;
    InterruptCatcher& operator=(const InterruptCatcher&) = delete;

private:
    struct sigaction m_previous = {};
};

// One run of a command: its streams, its parsed line, and the catalogue it works on.
class Session
{
public:
    Session(const TCliIo& io, QStringList positional, QSet<QString> flags)
        : m_io(io), out(*io.out), err(*io.err), args(std::move(positional)), flags(std::move(flags))
    {}

    // Says `message` on standard error, its lines without control characters; returns `code`.
    int fail(int code, const QString& message);
    bool flag(const char* name) const { return flags.contains(QLatin1String(name)); }

    // Reads the catalogue (and for writers takes the data folder's lock first). A reader never
    // deletes a damaged file; a writer does, as the launcher's start does.
    int open(bool write, TIntegrityReport* report = nullptr);
    bool save();
    TNetworkSettings network() const { return TNetworkSettings::Of(*settings); }
    QString server() const { return network().serverAddress; }
    int refresh();
    TOrviApp* app(const QString& code);
    // The install or uninstall sequence with this console as its host.
    int runSequence(bool install, TOrviInstallPackage* package, const TUpdaterChoices& choices);
    int installVersion(TOrviApp* app, TOrviAppVersion* version, bool makeDefault, bool shortcuts,
                       bool desktop);
    void printList(bool installedOnly, bool json);

    const TCliIo& m_io;
    QTextStream& out;
    QTextStream& err;
    QStringList args;
    QSet<QString> flags;
    TOrviVersionMgr catalogue;
    std::unique_ptr<TKelSettings> settings;
    std::unique_ptr<QLockFile> lock;
    std::optional<InterruptCatcher> interrupts;
    // The versions the catalogue file records, as opened.
    QSet<const TOrviAppVersion*> recorded;
};

// One row per command: the help, the usage line, the checks of its line and its handler all
// come from here. A new command is one row beside its handler.
struct CommandInfo
{
    QString name;
    QString usage;
    // Lines of the help: what follows "orvi" in each form of the command, and what it does.
    QList<QPair<QString, QString>> help;
    QSet<QString> flags;
    int minPositional;
    int maxPositional; // -1: any number
    int (*handler)(Session&);
};

// The rows of the commands that work on the catalogue and what is installed, and of the checks
// (files, install log, settings), each in the order the help lists them.
std::vector<CommandInfo> CatalogueCommands();
std::vector<CommandInfo> CheckCommands();

} // namespace OrviCommands
