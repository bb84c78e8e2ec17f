// Simulated message device "/dev/kv_msg": each bound endpoint is a datagram socket
// DR_ROOT/dev/kv_msg.<id>; a frame goes to every endpoint named in its destination mask. A write
// waits at most 300 ms for a receiver whose queue is full, then fails with EAGAIN. A read that finds
// only frames it must drop (malformed, foreign, too long) fails with EAGAIN instead of waiting.
#pragma once

// Registers the device with the board layer.
void sim_kv_msg_register();

// Test side: frames dropped on receipt since start (malformed, foreign sender, too long).
int sim_kv_msg_dropped();
// Logical path of endpoint `id`'s socket (for tests that inject raw datagrams).
const char* sim_kv_msg_endpoint_path(int id, char* buf, int size);
