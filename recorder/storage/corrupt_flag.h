// Corrupted-card flags of the automatic-format models: one upper-case letter per card slot, kept
// in NAND across restarts and copied to RAM at start-up. "C" card errors seen, "D" and "E" one
// and two automatic formats asked for, "F" three formats did not cure the card (give up). The
// letters are stored on the board: they keep their meaning.
#pragma once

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
