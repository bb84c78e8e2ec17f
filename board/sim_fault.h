// Test side of the board layer: power cuts and failing or slow writes on files.
// Every file write (bsp_write, bsp_pwrite, writes of bsp_fopen streams), fsync (of a file or a
// folder), truncate, rename and unlink made through the layer is counted, so a test can sweep a
// cut over every write point of a run. With nothing armed the write path takes no lock and allocates nothing.
//
// The layer is idle until a test calls sim_fault_reset() (or arms a fault): from then on it
// counts the writes and, once reset or with a cut armed, remembers for files on a card slot
// (/mnt/mmcN) what was not yet synced, until sim_fault_disable(). Path faults alone (failing,
// slow or lost writes) keep no such record. A file is a card's, and a prefix names it, by where
// a call lands once links are followed: a file written through a link to a card folder (the
// network programs' /tmp/network) is that card's, for the cut and for every path fault.
#pragma once

#include <stdint.h>

// Disarms every fault, forgets what was recorded as unsynced and zeroes the count; the layer
// counts and records from here on.
void sim_fault_reset();
// Back to a plain pass-through layer: nothing counted, nothing recorded, nothing armed.
void sim_fault_disable();
// File writes made through the layer since the last reset (writes, fsyncs, truncates, renames,
// unlinks, the erases and page writes of the NAND device, and the programs run by bsp_run).
// A cut on a program run starts the program with DR_SIM_CUT_DURING=1 in its environment, so a
// stand-in leaves what a cut in the middle of its work would (a half-made file system), and the
// run fails as a killed program's does; once the power is gone no program runs.
uint64_t sim_fault_write_count();
// What a cut may take back of a card's names: a create, rename or unlink that no fsync put on the
// card (a folder's fsync puts its own entries there; a file's fsync its own create or new name,
// as vfat does; an unmount everything). A slot whose card is pulled, unmounted or held by the
// phone refuses every change (sim_fault_hooks.h, sim_card.h); a pull settles what its card had
// not written back as a cut does.
// Power cut at the k-th write from now (k >= 1; after a reset, the k-th of the run): that write
// and every later write, rename, unlink and truncate fail with EIO, and so do opens for writing,
// mkdir, rmdir, chmod and symlink. `seed` chooses, per file, what the cut does to its unsynced
// data, and how much of each card's unsynced renames, unlinks and creations stays.
void sim_fault_arm_power_cut(uint64_t k, uint32_t seed);
// Power cut after `bytes` more bytes were written (the write crossing it is cut there). A run of
// a program that writes a card's tables (a format) counts as kCardProgramRunBytes written: a
// point within them falls in the run, as a cut on that run does.
void sim_fault_arm_power_cut_bytes(uint64_t bytes, uint32_t seed);
// What a format writes to a card, as a cut counted in bytes sees it: the boot sector, the FAT
// copies and the root folder of a card's new file system, taken at a fixed 256 KiB.
enum { kCardProgramRunBytes = 256 * 1024 };
bool sim_fault_power_cut_happened();
// Applies what a real cut does to what the kernel had not written back (unsynced data of card
// files kept, dropped or torn at 512-byte sectors, sizes fall back, unsynced renames and unlinks
// undone, /tmp emptied) and resets the layer (it goes on recording, as after sim_fault_reset).
// Call it once the program's threads have stopped, before a fresh start on the same root.
void sim_fault_apply_power_cut();
// Writes to files whose logical path starts with `prefix` fail with `err` (`count` times, or
// until cleared when count < 0), or each take `ms` milliseconds longer (a slow card; a write
// under way ends its stall when the faults are cleared).
void sim_fault_fail_writes(const char* logical_prefix, int err, int count);
// As sim_fault_fail_writes, after the first `skip` writes and fsyncs under `prefix` went through:
// a fault at one chosen point (the last flush of a buffered stream, its fsync).
void sim_fault_fail_writes_after(const char* logical_prefix, int err, int skip, int count);
void sim_fault_stall_writes(const char* logical_prefix, int ms);
// Reads of files whose logical path starts with `prefix` (through a descriptor or a stream) each
// take `ms` milliseconds longer: a card that reads slowly. A read under way ends its stall when
// the faults are cleared; cleared with the other path faults.
void sim_fault_stall_reads(const char* logical_prefix, int ms);
// A card that does not keep data: writes under `prefix` report success and change nothing (they
// still count toward a cut).
void sim_fault_lose_writes(const char* logical_prefix);
void sim_fault_clear_path_faults();
// Opens of files whose logical path starts with `prefix`, for reading or writing, fail with `err`
// (`count` times, or until cleared when count < 0): a full descriptor table, a card read error.
// Cleared with the other path faults.
void sim_fault_fail_opens(const char* logical_prefix, int err, int count);
// Reads of files opened for reading (bsp_fopen) whose logical path starts with `prefix` fail with
// `err` after the first `skip` reads of the layer went through (`count` times, or until cleared
// when count < 0): a card read error after a good open. Cleared with the other path faults.
void sim_fault_fail_reads(const char* logical_prefix, int err, int skip, int count);
// Clears only the path faults whose prefix starts with `logical_prefix` (one card's).
void sim_fault_clear_path_faults_under(const char* logical_prefix);
// A dying card: as sim_fault_fail_writes, and making, renaming or removing a file, making or
// removing a folder, a chmod or a symlink under `prefix`, or opening a file there for writing,
// fails with `err` too (`count` counts every refused call;
// reads and opens for reading still pass; with ENOSPC or EDQUOT only the writes fail, as on a
// card out of room). Cleared with the other path faults.
void sim_fault_fail_card(const char* logical_prefix, int err, int count);
// As sim_fault_fail_card, after the first `skip` writes, syncs and truncates under `prefix` went
// through: a card that dies part-way through a call sequence (a removal's cuts, then its unlink).
void sim_fault_fail_card_after(const char* logical_prefix, int err, int skip, int count);
// Every call that a path fault refuses under `prefix` (a write, sync, truncate, open, create,
// mkdir, unlink, rename, rmdir, chmod, symlink or read) adds one line to the host file `log_host`, opened for each line in append mode
// (several programs may log into one file):
//   STAMP PID OUT OP ERR PATH
// STAMP: the host's monotonic clock in seconds (six decimals); PID: the refusing process; OUT:
// the offset of its standard error then (the board's output file: what the program had printed
// before the refusal), -1 when it is no file; OP: write, sync, truncate, open, create, mkdir,
// unlink, rename, rmdir, chmod, symlink or read; ERR: the errno's name (EIO, ENOSPC, ...) or number; PATH: the logical path. The file is
// kept under kRefusalLogMax bytes: past that it becomes `log_host`.1 (the older one goes) and a
// new one starts, so the newest refusals are always in `log_host`. Ends with sim_fault_reset()
// or sim_fault_disable().
enum { kRefusalLogMax = 512 * 1024 };
void sim_fault_log_refusals(const char* logical_prefix, const char* log_host);

// Whole-program runs (the sim build): DR_SIM_POWER_CUT="k[:seed][@program]",
// "bytes=N[:seed][@program]" or "rename=SUFFIX[:seed][@program]" in the environment arms a cut
// before main (read again by this call; 1 armed, 0 unset, -1 malformed). With rename=SUFFIX (1 to
// 31 of A-Z a-z 0-9 _ . + -) the power goes right after the first rename (bsp_rename,
// bsp_rename_noreplace) that succeeds to a name ending with SUFFIX, before the program can sync
// the folder: the model then settles that rename too, as any unsynced one. The cut is the
// board's: the first program armed makes the board's power, a small file
// DR_ROOT/sim/power_cut.board named to the programs it starts by DR_SIM_POWER_BOARD, and those
// programs (the recorder's network program), armed with the same cut, join it. k and N then
// count the writes and bytes of every program of the board together, and the cut falls on
// whichever program makes the k-th write (or takes the bytes past N, a format's run counting
// kCardProgramRunBytes); with "@program" only on a
// program whose name (argv[0]'s last part) starts so, at its first write once the count is
// reached (for rename=, at its first such rename). The program the cut falls on is logged as a line of
// DR_ROOT/sim/power_cut.log ("PID NAME OP WRITES BYTES", OP write, run or rename, the board's
// counts then).
// When the cut comes, every program of the board loses power: each applies the power-cut model
// to what it had not synced (a thread of each waits for the cut) and ends with
// SIM_FAULT_EXIT_STATUS, as the board stops; a program started after the cut ends so at once.
// A fresh start on the same root sees the result. Without a root the program alone is armed and
// the programs it starts are not (the variable leaves its environment).
enum { SIM_FAULT_EXIT_STATUS = 97 };
int sim_fault_arm_from_env();
