// The abort flag every network transfer watches, and what its value asks. One rule for the HTTP
// calls of the fleet clients and the notification service's mail: a stop ends a transfer in any
// phase; an ignition off ends only one whose request body has not all gone out. Once it has, the
// server may already have acted on it (a stored upload, a committed mail), and a cut would keep
// the work queued to be sent twice: its answer then comes within the transfer's own bound.
#pragma once

#include <atomic>

// Values of the flag. Any other non-zero value (a signal handler's store of 1 among them) is a
// stop.
constexpr int TRANSFER_RUN = 0;
constexpr int TRANSFER_STOP = 1;
constexpr int TRANSFER_OFF_CUT = 2;

// Asks the ignition-off cut; a stop asked already stays. True when the flag was clear.
bool transfer_ask_off_cut(std::atomic<int>* flag);
// Asks a stop, over an ignition-off cut. True when the flag was clear.
bool transfer_ask_stop(std::atomic<int>* flag);
// Whether a transfer ends now for the value `asked`; `body_sent`: its request body has all been
// handed over (a transfer without a body to send, a download, passes false).
bool transfer_abort_due(int asked, bool body_sent);
// The same for a flag (null: never).
bool transfer_abort_due(const std::atomic<int>* flag, bool body_sent);
