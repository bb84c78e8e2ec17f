// Slot mounts and the disk manager's small tests and folder operations.
#include "sd_card.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "board.h"
#include "dr_log.h"
#include "file_utils.h"
#include "global_data.h"
#include "storage_util.h"

namespace {
// Guards the index into the two mount records; the slot functions here check it before touching
// the array.
bool slot_ok(int slot) { return slot == 0 || slot == 1; }
}  // namespace

int SD_mount(int slot, int sync) {
    if (!slot_ok(slot)) return slot;
    stSDMount_t& m = SD_get_diskMgr()->mount[slot];
    if (!m.mounted) return 0;
    // The record keeps mounted = 1 across SD_unmount, so the same device goes back on the same
    // mount point without a new probe.
    return _mount_sd(m.device, m.target, sync ? SD_MS_SYNCHRONOUS : 0);
}

// Leaves `mounted` set, which lets SD_mount bring the same device back later.
int SD_unmount(int slot) {
    if (!slot_ok(slot)) return 0;
    stSDMount_t& m = SD_get_diskMgr()->mount[slot];
    if (!m.mounted) return 0;
    return _umount_sd(m.device, m.target);
}

int SD_remount(int slot, int sync) {
    if (!slot_ok(slot)) return 0;
    LOG_D(" %s(%d, %d)\n", __func__, slot, sync);
    // While a forced unmount is pending, a remount is turned down with 0, the same result as for a
    // slot without a mount.
    if (gbl && GetGlobalStatus()->GetForceUnmount() > 0) {
        LOG_D("SD RE-MOUNT reject by ForceUnmount\n");
        return 0;
    }
    stSDMount_t& m = SD_get_diskMgr()->mount[slot];
    if (!m.mounted) return 0;
    return _mount_sd(m.device, m.target, SD_MS_REMOUNT | (sync ? SD_MS_SYNCHRONOUS : 0));
}

// An unmounted slot gives 0, so 0 does not prove that the card can be written.
int SD_check_ro_mount(stSDInfo_t* record, int slot) {
    if (!record || !slot_ok(slot)) return 0;
    const stSDMount_t& m = record->mount[slot];
    return m.mounted && (!m.isRw || m.isSlideLock) ? 1 : 0;
}

// Looks only at the device nodes, so a card counts before it is mounted. The mask has one hex
// digit per slot: both cards give 0x11, the second alone 0x10 with a count of 1.
int SD_Check_CardCount(int* mask) {
    int count = 0, bits = 0;
    struct stat st;
    if (bsp_stat("/dev/mmcblk0", &st) == 0) {
        count++;
        bits |= 0x01;
    }
    if (bsp_stat("/dev/mmcblk1", &st) == 0) {
        count++;
        bits |= 0x10;
    }
    if (mask) *mask = bits;
    return count;
}

int folder_create_2SD(const char* path) {
    if (!path) return -1;
    if (dir_exists(path)) {
        LOG_D("already exist. skip create\n");
        return 0;
    }
    bsp_mkdir(path, 0777);
    // The folder's presence decides, not the mkdir result, so one created meanwhile by someone
    // else also counts.
    if (!dir_exists(path)) return -1;
    LOG_D("now created directory : %s\n", path);
    // The modes of the new tree are set directly; links inside are left alone.
    file_chmod_tree(path, 0777, 0777);
    return 0;
}

int folder_validation(stSDInfo_t* record, int slot, const char* folder, int create) {
    if (!record || !slot_ok(slot) || !folder) return -1;
    stSDMount_t& m = record->mount[slot];
    char path[96];
    snprintf(path, sizeof path, "%s/%s", m.target, folder);
    int rc = dir_exists(path) ? 0 : -1;
    if (rc != 0 && create) rc = folder_create_2SD(path);
    // This only ever clears `valid`; success does not set it again. A missing folder clears it
    // even when `create` is 0.
    if (rc != 0) m.valid = 0;
    return rc;
}
