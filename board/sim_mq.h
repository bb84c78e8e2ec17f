// The simulated device that stands in on the host for the media queue "/dev/multitarget_queue"
// (its request numbers and argument records are the driver's, in bsp_abi.h). The queue carries
// media items (a 256-byte item header and a data buffer in shared memory) from one sender
// process to one receiver process.
//
// After a successful reserve or get the item's data is reached by mapping the device
// descriptor (offset 0, at most the item's length, shared): write access for the sender, read
// access for the receiver; the mapping is removed again before post or release.
//
// Rules of this stand-in:
// - Depth: items reserved or posted by the sender and not yet released by the receiver count
//   against the receiver's depth; a reserve beyond it fails with EAGAIN ("full"). A reserve
//   with no receiver attached fails too (ECONNREFUSED or ENOENT). Nothing ever blocks.
// - A get on an empty queue fails with EAGAIN; the descriptor polls readable while an item (or
//   a new sender) waits. A get while an item is held releases the held one first.
// - A reserve while an item is still reserved drops that item (its sender gave up on it).
// - The two ends meet on a local socket DR_ROOT/dev/multitarget_queue.<stream name>; a
//   restarted receiver starts with an empty queue and the sender reconnects on its next reserve.
#pragma once

#include "bsp_abi.h"

// Registers "/dev/multitarget_queue" with the board layer (listed in board_sim_register_devices).
void sim_mq_register();
