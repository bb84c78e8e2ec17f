// Signal handlers of the recorder. Handlers only store words (and the two stack dumps write
// straight to standard error without allocating); the log lines of a stop request or of the
// network program's SIGUSR2 are written afterwards by signal_log_pending() on the main thread.
#pragma once

// Installs SIGSEGV, SIGUSR1, SIGUSR2, SIGINT and SIGTERM handlers.
void signal_install();
// Whether the network program's SIGUSR2 sets net_process_complete_sd_access (models with the
// reduced card unmount time); decided once the model is known.
void signal_set_usr2_accept(int on);
// Writes the log lines of signals received since the previous call; a stop request that
// came before the global state existed is applied here.
void signal_log_pending();
// Notes the calling thread's stack for the SIGUSR1 stack dump (every recorder thread at entry).
void signal_note_thread_stack();

// The handlers (exposed for tests).
void signal_term(int sig);
void signal_sigusr2_from(int sender_pid);
