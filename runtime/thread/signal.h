// Signal handlers that run as ordinary code on a runtime thread: signals
// with a handler are blocked and read through a signalfd by an event loop on
// the vCPU that started the machinery (init with EVENT_ENGINE_SIGNAL).
#pragma once

#include <signal.h>

namespace corvel {

using sighandler = void (*)(int);

// 0 (also when already started), or -1 with errno.
int sync_signal_init();
// Only on the starting vCPU: stops the loop, closes the descriptor and gives
// the starting OS thread its signal mask of before sync_signal_init.
int sync_signal_fini();

// Installs a simple handler (null removes it); the previous one, or null
// with EINVAL for a signal number above 64.
sighandler sync_signal(int signum, sighandler handler);
// Uses only sa_handler / sa_sigaction and SA_SIGINFO of `action`.
int sync_sigaction(int signum, const struct sigaction* action, struct sigaction* old_action);

// Blocks every signal in the calling OS thread.
int set_signal_mask();

}  // namespace corvel
