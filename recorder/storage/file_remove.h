// The one way the recorder deletes a file, the card space figures, and the removal of the empty
// hour and day folders found by the start-up scan.
#pragma once

#include <time.h>

constexpr long long REMOVE_SHRINK_STEP = 104857600LL;  // 100 MiB
constexpr const char* EMPTY_DIR_LIST = "/tmp/empty_dir_list";

// 0 removed; -1 missing, empty path or removal failed; 1 skipped because the recorder is quitting.
// A link is removed itself; what it points at is never shrunk or removed.
int _remove(const char* path);
// Cuts 100 MiB at a time off a regular file of 100 MiB or more; 1 when it was opened, else 0.
int truncate_file(const char* path);
// Refreshes the register's disk-space words from the usable cards.
void uppdate_disk_space();
// Removes the folders listed in "/tmp/empty_dir_list" (at most 101), then the list.
void DeleteEmptyFolderList();
// The same with the time given: the folders of the hour of `now` and of the hour before are
// never emptied by force, as the recording in progress may be in them.
void DeleteEmptyFolderListAt(time_t now);
