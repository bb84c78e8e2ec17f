// Readers of the recorder's recordings for the fleet servers: find the recordings of a time
// window on the cards, select the window's frames from their index (.mdx) and data (.mdt) files
// and hand them to a frame sink (an upload file, memory units, or preview pictures).
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "file_writer.h"

// Index files of a window, in reading order (logical paths).
using mdt_file_list = std::vector<std::string>;

// Folder selection: bit 0 normal recordings, bit 1 event recordings.
enum { MDT_FOLDER_NORMAL = 1, MDT_FOLDER_EVENT = 2 };

// Lists the index files of the window t0 .. t0 + d under one card root (event folders first,
// normal folders only when no event recording was found); the count.
int BuildFileList(const char* root, long t0, int d, int folders, mdt_file_list& list);
// Feeds the window's frames of the listed recordings to the writer, which chooses what to skip;
// -1 when the list is empty, else 0.
int ParseMdtFiles(long t0, int d, mdt_file_list& list, FileWriter* writer);
// The same with its own selection: video from each channel's first key frame (only key frames
// when key_only is set); the data file's headers are checked. 0.
int BuildBackupFile(long t0, int d, mdt_file_list& list, int key_only, FileWriter* writer);
// Over both cards: event recordings, then normal ones when nothing was written. 0.
int BuildBackupFile(long t0, int d, int folders, int key_only, FileWriter* writer);
// Upload file of the window from both cards into `out`; its name (or "") into `name` (256). 0.
int BuildMdtFile(long t0, int d, FILE* out, char* name, int folders, int key_only);
// Upload file of the window from one card root. 0.
int BuildMdtFile(const char* root, long t0, int d, FILE* out, char* name, int folders, int key_only);
// Streams the window from one root as memory units to `backup`; -1 when no recording was found.
int BuildMdtFile2(const char* root, long t0, int d, int video_mask, int audio_mask, int id, int folders,
                  IMdtBackup* backup);
// One key-frame picture per wanted channel into the caller's slots (indexed by channel). 0.
int BuildMdtPreView(const char* root, st_FRAME_INFO_V4** slots, long t0, int d, int channel_mask);
// 0 when the file's whole content equals the buffer, else non-zero (-1 for a length mismatch or
// a file that cannot be read).
int FileCompare(const char* path, const char* buffer, int length);
// Logs the current local time.
void print_cur_time();
