#include "platform/ProgramRunner.h"

#include "platform/CommandLine.h"
#include "platform/UserAccount.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

enum class Streams
{
    Inherit,
    Discard,
    // Input from /dev/null, output and errors appended to a file.
    ToFile,
    // Input from /dev/null, output and errors into the write end of a pipe.
    ToPipe,
};

enum class Session
{
    Same,
    // A started program outlives the starter and its terminal, as a shell start does.
    Own,
};

// posix_spawn reports a failed exec (missing file, no permission, bad format) as its result,
// so a returned pid means the program really runs. -1 otherwise.
pid_t Spawn(const QString& file, const QStringList& arguments, Session session, Streams streams,
            const QByteArray& outputFile = QByteArray(), int pipeFd = -1)
{
    std::vector<QByteArray> storage;
    storage.reserve(static_cast<size_t>(arguments.size()) + 1);
    storage.push_back(QFile::encodeName(file));
    for (const QString& argument : arguments)
        storage.push_back(QFile::encodeName(argument));
    if (storage.front().isEmpty())
        return -1;
    std::vector<char*> argv;
    for (QByteArray& item : storage) {
        if (item.contains('\0'))
            return -1; // cannot be passed whole
        argv.push_back(item.data());
    }
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Signals the starter ignores or blocks must not stay so in the program.
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (session == Session::Own)
        flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attributes, flags);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (streams == Streams::Discard) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else if (streams == Streams::ToFile) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1,
                                         outputFile.isEmpty() ? "/dev/null" : outputFile.constData(),
                                         O_WRONLY | O_APPEND | O_CREAT, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else if (streams == Streams::ToPipe) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipeFd, 1);
        posix_spawn_file_actions_adddup2(&actions, pipeFd, 2);
    }

    pid_t pid = -1;
    const char* path = argv.front();
    const int rc = storage.front().contains('/')
                       ? posix_spawn(&pid, path, &actions, &attributes, argv.data(), environ)
                       : posix_spawnp(&pid, path, &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return rc == 0 ? pid : -1;
}

// The exit status, or -1 for a program that ended by a signal.
int WaitFor(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Nobody waits for a started program, yet it must not stay a zombie of a long-running
// launcher.
void ReapWhenDone(pid_t pid)
{
    std::thread([pid] { WaitFor(pid); }).detach();
}

// The elevation helper resolves a relative program name itself (through PATH); it gets an
// absolute path so that it starts the file meant here.
QString ForTheHelper(const QString& file)
{
    return file.contains(u'/') && !file.startsWith(u'/') ? QDir::current().absoluteFilePath(file) : file;
}

} // namespace

bool ProgramRunner::run(const QString& file, const QString& parameters, bool elevate) const
{
    const QStringList arguments = SplitCommandLine(parameters);
    if (!elevate || m_administrator.value_or(IsAdministrator())) {
        const pid_t pid = Spawn(file, arguments, Session::Own, Streams::Inherit);
        if (pid < 0)
            return false;
        ReapWhenDone(pid);
        return true;
    }

    const pid_t pid =
        Spawn(m_elevationHelper, QStringList{ForTheHelper(file)} + arguments, Session::Own, Streams::Inherit);
    if (pid < 0)
        return false;
    const int status = WaitFor(pid);
    return status >= 0 && status != 126 && status != 127;
}

TProgramResult ProgramRunner::runAndWait(const QString& file, const QString& parameters, bool elevate,
                                         int waitMsecs) const
{
    TProgramResult result;
    QStringList arguments = SplitCommandLine(parameters);
    QString program = file;
    const bool throughHelper = elevate && !m_administrator.value_or(IsAdministrator());
    if (throughHelper) {
        arguments.prepend(ForTheHelper(file));
        program = m_elevationHelper;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return result;
    const pid_t pid = Spawn(program, arguments, Session::Own, Streams::ToPipe, QByteArray(), fds[1]);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return result;
    }
    result.started = true;

    // Read while it runs: a full pipe would stall it. A program it leaves behind may keep the
    // pipe open, so its own end, not the pipe's, ends the wait.
    constexpr qsizetype kMaxOutput = 64 * 1024;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMsecs);
    int status = 0;
    bool ended = false;
    const auto drain = [&] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return n == 0;
            if (result.output.size() < kMaxOutput)
                result.output.append(buffer, std::min<qsizetype>(n, kMaxOutput - result.output.size()));
        }
    };
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    while (!ended) {
        pollfd watched{fds[0], POLLIN, 0};
        poll(&watched, 1, 20);
        drain();
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            ended = true;
        } else if (done < 0 && errno != EINTR) {
            break;
        } else if (waitMsecs >= 0 && std::chrono::steady_clock::now() >= deadline) {
            result.timedOut = true;
            ReapWhenDone(pid);
            break;
        }
    }
    drain();
    close(fds[0]);
    if (ended)
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The helper's own codes for a refused or impossible elevation.
    result.refused = throughHelper && ended && (result.status == 126 || result.status == 127);
    return result;
}

bool StartScriptProgram(const QString& file, const QString& parameters, const QString& outputFile,
                        int waitMsecs)
{
    const QByteArray output = QFile::encodeName(outputFile);
    // An output file that cannot be opened fails the start; the script then runs with no output.
    pid_t pid = Spawn(file, SplitCommandLine(parameters), Session::Own, Streams::ToFile, output);
    if (pid < 0 && !output.isEmpty())
        pid = Spawn(file, SplitCommandLine(parameters), Session::Own, Streams::ToFile);
    if (pid < 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMsecs);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ReapWhenDone(pid);
    return true;
}

int RunProgramAndWait(const QString& file, const QStringList& arguments)
{
    const pid_t pid = Spawn(file, arguments, Session::Same, Streams::Discard);
    return pid < 0 ? -1 : WaitFor(pid);
}
