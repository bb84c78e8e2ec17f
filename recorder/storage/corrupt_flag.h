// Corrupted-card flags of the automatic-format models: one upper-case letter per card slot, kept
// in NAND across restarts and copied to RAM at start-up. "C" card errors seen, "D" and "E" one
// and two automatic formats asked for, "F" three formats did not cure the card (give up). The
// letters are stored on the board: they keep their meaning.
//
// The flag belongs to the card it was raised for, not to the slot. Its file holds the letter as
// its first byte, then a line end and the card's identity ("cid:" and the card's CID, or "vsn:"
// and the volume serial where the CID cannot be read), then optionally a line with "w" (the
// card's writes failed at run time and no format answered it yet) or "f" (a format answered a
// write failure; the card's writes are not proven since). An advance rewrites the first byte
// only. A file of one letter alone (written before the identity was kept) names no card.
#pragma once

#include <stddef.h>

enum { CORRUPT_PLACE_NAND = 0, CORRUPT_PLACE_RAM = 1 };
enum { CORRUPT_WRITE_CREATE = 0, CORRUPT_WRITE_ADVANCE = 1 };

constexpr const char* FORCE_SD_FORMAT = "/mnt/user0/force_sd_format";
constexpr const char* CLEAR_FORMAT_INFO_FMT = "/mnt/mmc%d/config/clear_format_info";

// Marks a card as showing errors ("C"), in RAM while the format-key window is open, else in
// NAND; only with AUTOFORMAT on. Result of the write; -1 for a bad slot.
int CreateCorruptedSD(int slot);
// 1 with the letter when the flag exists and a byte was read; 0 when it does not exist; -1 when
// it cannot be opened or read, or the place or slot is not 0 or 1.
int CheckCorruptedSD(int place, int slot, char* letter);
// Start-up load: remote request noted, NAND flags copied to RAM, slot 0's probe errors flagged.
void LoadCorruptedSD();
// Path of a flag; 0, or -1 for a bad place or slot.
int GetCorruptedSDPath(char* buf, int size, int place, int slot);
// Mode 0: create with "C" unless the file exists; mode 1: the letter after `letter`, synced.
// 0 written (or already there), -1 failed.
int WriteCorruptedSD(const char* path, int mode, char letter);
// The NAND flag of the slot becomes the letter after `letter` (created when missing).
int AdvanceCorruptedSD(int slot, char letter);
// Removes the flag when it exists (through _remove); 0, or -1 when it could not be removed.
int RemoveCorruptedSD(int place, int slot);
// 1 when a card holds config/clear_format_info (slot 0 tested first).
int IsClearFormatInfo();
void RemoveClearFormatInfo();
// The automatic-format mask of the request check (bit per slot; slot 0 only is flagged).
int GetAutoFormatMask();

// The identity of the card in a slot: "cid:<CID>" from the card's device, else "vsn:<serial>"
// from the boot sector of its FAT partition. 1 with the text, 0 when none can be read.
int SD_card_identity(int slot, char* buf, size_t size);

enum { CORRUPT_MARK_NONE = 0, CORRUPT_MARK_WRITE = 'w', CORRUPT_MARK_FORMATTED = 'f' };
struct st_CORRUPT_FLAG {
    char letter = 0;
    char card[72] = "";  // identity; empty when the file names no card
    char mark = CORRUPT_MARK_NONE;
};
// 1 with the flag read, 0 when there is none, -1 when it cannot be read or for a bad place/slot.
int ReadCorruptedSDFlag(int place, int slot, st_CORRUPT_FLAG* flag);

// The card in `slot` failed writes at run time (the state monitor): counted on the card's NAND
// flag. 1 when a restart is to be asked (so that slot 0's card is formatted, or the card is
// tried again), 0 when not: AUTOFORMAT off, the format-key window still open (the request check
// of this run acts on it), or the card was given up on (three restarts did not cure it).
int CorruptedSD_WriteFailed(int slot);
// 1 when the card now in `slot` was given up on because its writes kept failing (its own flag
// reads "F" after write failures, AUTOFORMAT on): it is not recorded on.
int CorruptedSD_GivenUp(int slot);
// After an automatic format of `slot`: a format that was done removes the flag, unless the flag
// came from a write failure (only writes can show the cure: the count is kept, marked "f"); in
// every case the flag takes the card's identity as it reads now (a format renews the serial).
void CorruptedSD_AfterFormat(int slot, int done);
