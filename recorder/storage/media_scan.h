// Recording names and the folder scans built on them. Walks go by folder descriptors and never
// move the working directory or follow a link; list lines are the logical full paths.
#pragma once

#include <stdint.h>

// Fixed positions in the card paths: the mount point with media/normal/ is 23 characters, with
// media/event/ 22; the marker name follows the day folder at 32 (normal) or 31 (event).
enum { MEDIA_KIND_NORMAL = 1, MEDIA_KIND_EVENT = 2 };
constexpr int MEDIA_NAME_BUF = 128;
constexpr const char* DRV_LIST = "/tmp/drv_list";
constexpr const char* FILE_LIST = "/tmp/file_list";

// The 10-digit sequence number at `offset` of a recording name, 0 when refused.
uint64_t IsValidMediaFileName(const char* text, int offset);
// 1 and the sequence for an accepted driving file name; 0 when refused.
int IsValidFileNameDRV(const char* name, uint64_t* seq);
// 1 accepted with its hour folder present; -1 accepted, hour folder missing; 0 refused.
int CheckFileNameRTX(const char* path, uint64_t* seq, uint32_t* date, uint32_t* hour, int kind);
int IsValidFileNameRTX_2SD(const char* path, uint64_t* seq, int kind);
// The duplicate number of normal, event and network-clip names: always 1.
int GetDupSeqNumber(int);

// Matches in the folder tree (names containing `pattern`); each written to `list` (opened with
// `mode`) as "folder/name", or as the bare name by find_file_drv.
int find_file_2SD(const char* folder, const char* pattern, const char* list, const char* mode);
int find_file_drv(const char* folder, const char* pattern, const char* list, const char* mode);
// Matches, the newest name (highest sequence) into `last` (MEDIA_NAME_BUF bytes), and the empty
// hour and day folders appended to "/tmp/empty_dir_list".
int media_find_last_file(const char* folder, const char* pattern, const char* list, char* last);
// Next sequence number of a kind on a card (highest found plus 1, 1 when none); `count` the
// recordings found. `name` (may be null) receives the newest name.
uint64_t GetLastMediaFile_2SD(char* name, int slot, int kind, int* count);
// The recordings (.mdt) of a kind on a card, counted only: no hook, list or empty-folder line.
int media_count_recordings(int slot, int kind);
// Called by GetLastMediaFile_2SD with the logical path of each recording it walks (the
// first-recording list learns what the card holds); null for none.
void media_scan_set_add_hook(void (*fn)(const char* path));
// Next e-call sequence number from the names matching "<folder>/*.mdt" (0 when none).
uint64_t GetLastSeqEcall(const char* pattern);
// Sets the global e-call sequence number from "/mnt/mmc0/ecall"; 0.
int MediaScan_Ecall();
