// The network program: which program runs for a service type, its start as the recorder's
// child, and the words the rest of the recorder keeps about it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>

// Process id of the network program; 0 when none runs (a failed fork leaves -1, read as none).
extern std::atomic<pid_t> pid_network;
// Set when the network program signalled (SIGUSR2) that it has finished with the cards.
extern volatile sig_atomic_t net_process_complete_sd_access;

// Logical path and argv[0] of the program for a service type; nullptr for type 0 and unknown.
const char* net_program_path(int service_type, const char** name);
// Forks and executes the program of the service type. The child prints "<name> lunch error!"
// and ends with status 127 when the exec fails (or the type has no program). Returns the
// child's pid, or -1 when fork failed.
pid_t net_process_launch(int service_type);
// Reaps the network program `pid` without waiting: 1 when it has ended (`status` gets the wait
// status), else 0. Each reap logs one line, "network program (pid N) reaped: " and then "exit
// status S", "signal S (NAME)" or "no status, not a child of this program".
int net_process_reap(pid_t pid, int* status);
// Reaps `pid` once it ends, polling without blocking every 10 ms for at most `limit_ms`: a child
// stuck in the kernel (a blocked card write) cannot hold up the caller. 1 when reaped, else 0.
int net_process_reap_within(pid_t pid, int limit_ms, int* status);

// The network program's own reaper (every thread that watches it goes through these): reaps
// pid_network without waiting and clears it only once reaped. 1 when it was reaped now.
int net_process_reap_network(int* status);
// The same, polling every 10 ms for at most `limit_ms`.
int net_process_reap_network_within(int limit_ms, int* status);
// Sends `sig` to the network program while it is unreaped; -1 when none runs.
int net_process_signal_network(int sig);
