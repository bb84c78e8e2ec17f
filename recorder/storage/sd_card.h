// Card slots and card file helpers of the storage management.
#pragma once

// ---- card state and file removal for the log files -----------------------------------------
// TODO(build-order): the card manager record (SD_probe, SD_get_diskMgr) is not built yet; the
// mounted flag is read from the mount table until it exists.

// 1 when the card of slot 0 or 1 is mounted, else 0 (also for other slots).
int SD_get_IsMounted(int slot);
// Removes a file: 1 (nothing done) while the threads are told to quit or a stop is requested,
// -1 for an empty path, a missing file or a failure, 0 once truncated to 0 bytes and removed.
int _remove(const char* path);
// ---- end of card state and file removal for the log files ----------------------------------

// ---- card probe, mounts and start-up scans used by the recorder's start-up and shutdown ----
// TODO(build-order): the storage management (probe, mount, scans, card manager record) is not
// built yet; these keep their signatures and do the least their callers need.

// Probes both card slots and fills the card manager record (the card count in the global state).
void SD_probe();
// Mounts / unmounts / remounts the card of slot 0 or 1 (sync 1: synchronous writes). 0 or -1.
int SD_mount(int slot, int sync);
int SD_unmount(int slot);
int SD_remount(int slot, int sync);
// Start-up steps run after the settings and identity files are loaded, in this order.
int SD_update_master_ini();
void SD_check_MediaStartPath();
void MediaScan_Ecall();
void drvfile_init();
void make_rtx_list_2SD(int kind);
// Corrupted-card flags of the auto-format models.
void LoadCorruptedSD();
// ---- end of card probe, mounts and start-up scans -------------------------------------------
