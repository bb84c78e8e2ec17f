// The network program keeps its work (outbox, uploads, firmware files) on the primary card named
// in the settings file it read at its start. When the primary card changes while the recorder
// runs (a card given up), the program is stopped and started again on a settings file naming the
// new one.
#pragma once

// Asks for the restart (any thread). Nothing is done where no network service is configured or
// no network program runs.
void net_restart_request();
// One step of an asked restart, from the main loop while no stop is under way; `now_ms` on the
// monotonic clock. The stop is asked (SIGTERM) only with the ignition on, no record-off request
// (Wi-Fi card hand-over, firmware install) and no forced unmount; after kNetRestartStopMs it is
// forced (SIGKILL). Once ended (however long after the SIGKILL), the queued work it left on the
// old primary card (outbox, finished work files) is moved to the new one, a file a step (bounded;
// each copied under a temporary name and renamed, names already there skipped, a file that
// cannot be read left in place; the old file removed once its copy is whole), and the program is
// started again, unless a forced unmount is under way. 1 while a restart is under way (the
// program's end is its own), else 0.
int net_restart_step(long long now_ms);
// The main loop runs no more steps (a stop or a power loss decided; the shutdown follows): a move
// of the queued work under way is abandoned (its file's temporary copy removed from the new card,
// the original kept, one line saying how many files stay on the old card) and the program is not
// started again. Only the new card is written, and only for that removal.
void net_restart_going_down();
// Test side: forgets a restart asked or under way.
void net_restart_reset();

constexpr int kNetRestartStopMs = 10000;
// After the SIGKILL, how long before a program not yet ended (stuck in the kernel) is logged; the
// restart keeps reaping it without blocking and starts it again once it ends.
constexpr int kNetRestartKillMs = 2000;
