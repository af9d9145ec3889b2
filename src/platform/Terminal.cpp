/*
 * Measures a terminal's width on request and counts SIGWINCH signals in one process-wide atomic,
 * which the handler raises and callers poll.
 */
#include "platform/Terminal.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <sys/ioctl.h>

namespace {

std::atomic<int> g_resizes{0};

void OnResize(int)
{
    // A signal handler must not take a lock; the count guards no other data, so relaxed order is
    // enough.
    g_resizes.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

int TerminalColumns(int fd)
{
    winsize size{};
    if (fd < 0 || ioctl(fd, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

int TerminalResizes()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action
        {};
        action.sa_handler = OnResize;
        sigemptyset(&action.sa_mask);
        // Reads and writes in progress go on instead of failing with EINTR.
        action.sa_flags = SA_RESTART;
        sigaction(SIGWINCH, &action, nullptr);
    });
    return g_resizes.load(std::memory_order_relaxed);
}
