// Card format with backup and restore: the card of slot 0 is formatted FAT32 with the model's
// volume label; a few items (card settings, logs, the mini player) are kept in RAM across the
// format; the recording folders are made again; then a restart is requested. Also the move of a
// downloaded firmware file into a card folder.
#pragma once

#include "sd_card.h"

// Format modes (also the first data word of the "SD format" system-log record).
enum { SD_FORMAT_NONE = 0, SD_FORMAT_MANUAL = 1, SD_FORMAT_REMOTE = 2, SD_FORMAT_AUTO = 3 };

// Formats slot 0 (the mask is not consulted); always ends in a terminate request and returns 1.
int SD_AutoFormat(int mask, int mode);
// The [SYSTEM] setting FORMAT_DISABLE (0 or 1).
int get_format_disable();
// "MVCAM2" or "PXCAM" by model.
const char* SD_format_label();
// Moves `source` to `folder`/`name` (a rename) and leaves the name in `folder`/remove_fw.
// 0; -1 source missing; -2 refused or rename failed; -3 target missing after the rename.
int SD_fw_upgrade_backup_api(const char* source, const char* folder, const char* name);
// Copies the kept items of the slot's card into `root`/format_backup/mmcN. 1 when the backup
// folders exist and the copy ran, 0 otherwise.
int SD_format_backup(stSDInfo_t* record, int slot, const char* root);
// Formats the slot's mount source, or a partition by name ("mmcblk0p1"). 1 when the format
// program ran and succeeded, 0 otherwise.
int SD_format_reset(stSDInfo_t* record, int slot);
int SD_format_reset_by_partition(const char* partition);
// Mounts the slot back, makes the card folders and copies the kept items back; 1 when the card
// mounted and took every folder, 0 otherwise.
int SD_format_restore(stSDInfo_t* record, int slot, const char* root);
// Mounts the partition of slot `index` (after a format of an unmounted partition) at the mount
// point of its host controller and records it; 1 when mounted, else 0.
int SD_re_mount(stSDInfo_t* record, int index);
// 1 and the slot whose mount source is the partition ("mmcblk0p1"), slot 0 first; else 0.
int get_deviceIndexByPartition(stSDInfo_t* record, const char* name, int* slot);
// 1 for a card partition name of the board: mmcblk0pN or mmcblk1pN.
int SD_valid_partition_name(const char* name);
