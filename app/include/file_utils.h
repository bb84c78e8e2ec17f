// File comparison, file copies, private-profile INI access and the small file operations the
// settings and identity code share. Every file written here goes to a temporary name in the
// target's folder, is flushed, renamed and its folder flushed, so a reader never sees half a
// file, a failed write leaves the old file whole, and a write that succeeded stays after a
// power cut.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

// ---- comparison and copies ----------------------------------------------------------------
// 0 equal size and bytes; 1 different or either file cannot be opened; -2 a size unreadable.
int CompareFile(const char* a, const char* b);
// 0 when dst already equals src (nothing written) or after a complete copy; -1 otherwise.
int copyFile(const char* src, const char* dst);
// The same copy without the comparison; 0 or -1.
int copyFile2(const char* src, const char* dst);
// Copies a file another program handed over: src must be a regular file (not a link, not a FIFO
// or device) of at most `max` bytes, checked on the one descriptor the copy then reads. 0, or -1
// with errno (ELOOP a link, EINVAL not a regular file, EFBIG too large) and dst as it was, or
// FILE_RENAMED_UNSYNCED: dst is the copy, but its folder's flush failed (a power cut may undo it).
int copy_regular_file(const char* src, const char* dst, size_t max);

// ---- private-profile INI access -------------------------------------------------------------
int WritePrivateProfile(const char* section, const char* key, const char* value, const char* path);
int WritePrivateProfileString(const char* section, const char* key, const char* value, const char* path);
int WritePrivateProfileInt(const char* section, const char* key, int value, const char* path);
int WritePrivateProfileIntNoLock(const char* section, const char* key, int value, const char* path);
int GetPrivateProfileInt2(const char* section, const char* key, int def, const char* path);
int GetPrivateProfileInt(const char* section, const char* key, int def, const char* path);
// `out` receives the value (or `def`); the result is its length, -1 when the file cannot be opened.
int GetPrivateProfileString2(const char* section, const char* key, const char* def, char* out, int size,
                             const char* path);
// As above, then a trailing line end is removed from `out`; returns the length before that.
int GetPrivateProfileString(const char* section, const char* key, const char* def, char* out, int size,
                            const char* path);
int initPrivateProfile();
void cleanPrivateProfile();
int ResetUpgradeFile(const char* path);
int CheckResetButton();
// Size in KiB of the card partition "mmcblk0p1" from "/proc/partitions".
int GetSDSizeK();

// ---- shared file operations (logical paths) -------------------------------------------------
// 1 when a file (or folder) exists at path.
int file_exists(const char* path);
int dir_exists(const char* path);
// Whole file into `out`; -1 (EFBIG) for a file of more than `max` bytes, never a cut copy.
int file_read_all(const char* path, std::string* out, size_t max = 1 << 20);
// Writes `len` bytes as the whole new content of path (temporary name, flush, rename, the folder
// flushed); 0, or -1 with the target as it was, or FILE_RENAMED_UNSYNCED when the rename went
// through and only the folder's flush failed (the target holds the new content now; a power cut
// may still bring the old one back). Never a part of either.
int file_write_atomic(const char* path, const void* data, size_t len, mode_t mode = 0600);
// Writes a folder's changes (names made, renamed, removed) to its device, so that a power cut
// can no longer undo them. 0 or -1 (errno kept).
int file_sync_folder(const char* folder);
// Renames `from` to `to`, then writes the folder of `to` (and of `from`, when another) to its
// device, so that a power cut can no longer bring the old name back once the caller acted on the
// new one (announced the file, removed another copy, sent it). FILE_RENAME_NOREPLACE refuses an
// existing `to` (-1, EEXIST). Results: 0 renamed and kept; -1 not renamed (errno; `from` stays);
// FILE_RENAMED_UNSYNCED renamed, but a folder's flush failed (logged, errno kept): the new name
// holds now and most likely after a cut, but a cut may still undo the rename.
enum { FILE_RENAME_NOREPLACE = 1 };
enum { FILE_RENAMED_UNSYNCED = 1 };
int file_rename_durable(const char* from, const char* to, int flags = 0);
// Removes one file (not a folder); a link is removed itself, never followed. 0 or -1.
int file_unlink(const char* path);
// The entries of a folder (without "." and "..") appended to out as "path/name"; 0 or -1.
int file_list_dir(const char* path, std::vector<std::string>* out);
// Removes a folder tree without following links (a link inside is removed as a link). 0 or -1.
int file_remove_tree(const char* path);
// Sets the modes of a folder tree without following links; 0 or -1.
int file_chmod_tree(const char* path, mode_t dir_mode, mode_t file_mode);
int file_mkdir(const char* path, mode_t mode);
// Makes a folder and every missing folder above it (0755); 0 when it exists at the end.
int file_mkdirs(const char* path);
// Removes whatever is at path without following a link: a file or a link is unlinked, a folder
// removed with its tree. 0 when nothing is left there.
int file_remove_any(const char* path);
// Makes `link` a link to `target`, replacing whatever was there (the target kept as given, so a
// relative one resolves the same under any root). 0 or -1.
int file_relink(const char* target, const char* link);
