// The one way the cards are taken off while the recorder runs: the shutdown, the forced unmount
// and the Wi-Fi card's hand-over. The log records handed to the log's writer go first (bounded,
// the caller's watchdog fed), then each slot is marked unmounted before it is unmounted, so no
// log record is ever written under its mount point on the root file system. The mark is lifted
// only by a mount back through card_mount().
#pragma once

// Waits at most `limit_ms` for the deferred log records, calling `feed` (may be nullptr) at
// least every 200 ms. 0 when all were written, -1 at the bound.
int card_flush_log_records(int limit_ms, void (*feed)());
// Marks the slot unmounted, lets a log write or a card step already under way end (bounded,
// `feed` called), then unmounts it; the disk manager's mounted byte is 0 afterwards. Result of
// SD_unmount.
int card_unmount(int slot, void (*feed)());
// Both slots as card_unmount does, with one wait for a log write under way for the two.
void card_unmount_both(void (*feed)());
// The log records first (at most `flush_ms`), then both slots.
void card_unmount_all(int flush_ms, void (*feed)());
// Mounts a slot back (a slot taken off by card_unmount as it was before). The mark is lifted
// once the mount succeeded. Result of SD_mount.
int card_mount(int slot, int sync);
// 1 while the slot is taken off by card_unmount (no log record may go there), else 0.
int card_taken_off(int slot);
// A writer to the card outside the log files' semaphore (the GPS reference, the network work
// move) holds the slot's in-flight mark around one bounded step: 0 when the slot is not taken off
// (the mark is held; card_io_end gives it back), -1 when it is (nothing held, nothing may be
// done there). The unmount waits for the marks held, within the same bound as for a log write.
int card_io_begin(int slot);
void card_io_end(int slot);
// Test side: forgets every mark.
void card_unmount_reset();
