// Card probe, mounts and start-up scans: placeholders until the storage management is built.
#include "dr_log.h"
#include "global_data.h"
#include "sd_card.h"

// TODO(build-order): probe the slots and fill the card manager record; no card is reported yet
// (card count 0), and the probe is marked complete so that its waiters go on.
void SD_probe() {
    GetGlobalStatus()->SetSDProbeComplete(1);
}

// TODO(build-order): mount through the board layer's simulated mount table; nothing is mounted
// yet, so the call reports -1.
int SD_mount(int slot, int sync) {
    LOG_D("SD_mount(%d, %d)\n", slot, sync);
    return -1;
}

// TODO(build-order): unmount through the board layer's simulated mount table; nothing is
// unmounted yet (-1).
int SD_unmount(int slot) {
    LOG_D("SD_unmount(%d)\n", slot);
    return -1;
}

// TODO(build-order): remount as vfat (noatime, nodiratime, noexec, sync when asked); nothing is
// remounted yet (-1). Other slots are ignored.
int SD_remount(int slot, int sync) {
    if (slot < 0 || slot > 1) return 0;
    LOG_D("SD_remount(%d, %d)\n", slot, sync);
    return -1;
}

// TODO(build-order): master settings update and the two-card split word.
int SD_update_master_ini() {
    return 0;
}
// TODO(build-order): media folder scan (ends with IFirstMdtList_BuildMdtComplete).
void SD_check_MediaStartPath() {}
// TODO(build-order): e-call media scan.
void MediaScan_Ecall() {}
// TODO(build-order): driving-file scan of the card.
void drvfile_init() {}
// TODO(build-order): hour-marker lists under /tmp.
void make_rtx_list_2SD(int kind) {
    (void)kind;
}
// TODO(build-order): corrupted-card flags of the auto-format models.
void LoadCorruptedSD() {}
