// Test side of the board layer: power cuts and failing or slow writes on files.
// Every file write (bsp_write, bsp_pwrite, writes of bsp_fopen streams), fsync, truncate,
// rename and unlink made through the layer is counted, so a test can sweep a cut over every
// write point of a run. With nothing armed the write path takes no lock and allocates nothing.
#pragma once

#include <stdint.h>

// Disarms every fault, forgets what was recorded as unsynced and zeroes the count.
void sim_fault_reset();
// File writes made through the layer since the last reset.
uint64_t sim_fault_write_count();
// Power cut at the k-th write (k >= 1): that write and every later write, rename, unlink and
// truncate fail with EIO. `seed` chooses, per file, what the cut does to its unsynced data.
void sim_fault_arm_power_cut(uint64_t k, uint32_t seed);
// Power cut after `bytes` more bytes were written (the write crossing it is cut there).
void sim_fault_arm_power_cut_bytes(uint64_t bytes, uint32_t seed);
bool sim_fault_power_cut_happened();
// Applies what a real cut does to what the kernel had not written back (unsynced data of card
// files kept, dropped or torn at 512-byte sectors, sizes fall back, unsynced renames and unlinks
// undone, /tmp emptied) and resets the layer. Call it once the program's threads have stopped,
// before a fresh start on the same root.
void sim_fault_apply_power_cut();
// Writes to files whose logical path starts with `prefix` fail with `err` (`count` times, or
// until cleared when count < 0), or each take `ms` milliseconds longer (a slow card).
void sim_fault_fail_writes(const char* logical_prefix, int err, int count);
void sim_fault_stall_writes(const char* logical_prefix, int ms);
void sim_fault_clear_path_faults();
