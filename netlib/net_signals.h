// Signal handling shared by the network programs: a crash handler that writes a backtrace, and a
// stop handler for SIGINT and SIGTERM that ends the published application's loop. Handlers only
// write to standard error and clear the loop's atomic flag; the logging and the stopping of
// threads happen on the main thread once Run has returned.
#pragma once

#include <signal.h>

class CNetApp;

// Ignores SIGPIPE, installs signal_sigsegv for SIGSEGV and SIGUSR1 and signal_handler for SIGINT
// and SIGTERM, keeping the previous SIGINT and SIGTERM dispositions. `program` (kept, not
// copied) names the program in the handlers' lines.
void net_signals_install(const char* program);
// The application whose loop the stop handler ends; null withdraws it.
void net_signals_publish(CNetApp* app);
// Puts back the SIGINT and SIGTERM dispositions kept by net_signals_install.
void net_signals_restore();
// After the loop: a worker left stuck by a bounded stop still holds the application and the
// globals, so the program ends here (status 0, `last_line` logged when given) without
// destroying them under it; returns when no worker was left.
void net_end_if_worker_left(const char* last_line);
// The last stop signal received (SIGINT or SIGTERM), 0 when none.
int net_signals_last();

// Backtrace to standard error; SIGSEGV then ends the process with status 0x80 | SIGSEGV.
void signal_sigsegv(int sig);
// SIGINT: "sig int"; SIGTERM: the kept SIGTERM disposition comes back first (a second SIGTERM
// takes it), then "receive sig term". Either ends the published application's loop.
void signal_handler(int sig);
