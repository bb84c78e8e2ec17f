// The bound of a network program's stop. The recorder stops its network program with SIGTERM
// to restart it on another card, or before it unmounts the cards, and kills it a few seconds
// later; the card writes the stop still makes (the last drive batch, an open clip, an event mail)
// must therefore end within NET_STOP_BOUND_MS of the stop however slow the card is. They run on
// a worker of their own: past the bound the stop goes on without them, and the worker is left
// running with what it holds (never destroyed under it), so the program ends through
// net_end_if_worker_left. A file such a worker leaves half-written keeps its temporary name,
// which the program's next start removes.
#pragma once

#include <functional>

// Milliseconds a stop may take for its own card writes, from the stop's request.
constexpr int NET_STOP_BOUND_MS = 3000;

// Runs `job` on a worker named `name` and waits for it until `deadline_ms` (monotonic, as
// thread_monotonic_ms()). Returns 0 with the job's result in `*result` (optional) when it ended
// in time; -1 when the deadline came first (logged): the worker goes on with what the job
// captured (it must hold nothing of the caller's stack) and is counted as left. While a job left
// earlier still runs, none is started beside it (-1 at once).
int net_run_bounded(const char* name, std::function<int()> job, long long deadline_ms, int* result = nullptr);
// Takes back the left jobs that have ended since (they no longer count as left); the number of
// those still running.
int net_bounded_reclaim();
