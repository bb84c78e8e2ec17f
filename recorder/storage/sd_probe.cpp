// Card probe of the disk manager: presence, devices, mount table, validation, error summary.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "board.h"
#include "card_poweroff.h"
#include "card_write_fail.h"
#include "corrupt_flag.h"
#include "disk_check.h"
#include "dr_log.h"
#include "file_utils.h"
#include "global_data.h"
#include "model.h"
#include "sd_card.h"
#include "storage_util.h"

#define ERR_COLOR(fmt, ...) dr_log_printf("\33[31m" fmt "\33[39m\n", ##__VA_ARGS__)

namespace {
// The record others read, and the one a probe builds: a probe publishes its result whole, so a
// reader (the system-log writer on any thread) never sees a record half rebuilt by the Wi-Fi
// card control's second probe.
stSDInfo_t g_sd;
stSDInfo_t g_work;
std::mutex g_publish;  // g_sd's copy-in and the mounted bytes read beside it
std::mutex g_probing;  // one probe (or a change of its result) at a time: g_work is shared
// A card given up whose roles have not moved off it yet: no probe may raise the usable-card flag
// meanwhile, or recording would start on the roles still naming it.
std::atomic<int> g_leave_pending[2];
void (*g_reboot_exit)(int) = nullptr;
void (*g_reboot_prepare)() = nullptr;

void set_sd_error(unsigned bits) {
    if (gbl) GetGlobalSystem()->SetSDError(bits);
}

// First line of a board entry begins with '1'.
int entry_is_one(const char* path, int* opened = nullptr) {
    FILE* f = bsp_fopen(path, "r");
    if (opened) *opened = f != nullptr;
    if (!f) return 0;
    char line[32] = "";
    int on = fgets(line, sizeof line, f) && line[0] == '1';
    fclose(f);
    return on;
}

// Device name from a by-path link: the tail from "mmc" on, when it is long enough.
int link_device_name(const char* link, char* out, size_t size) {
    char text[65];
    ssize_t n = bsp_readlink(link, text, 64);
    if (n <= 0) return 0;
    text[n] = 0;
    const char* at = strstr(text, "mmc");
    if (n <= 6 || !at || strlen(at) <= 6) return 0;
    snprintf(out, size, "%s", at);
    return 1;
}

int SD_check_SlideLock(int slot) {
    if (!g_work.mmc[slot].device_detect) return 0;
    char path[32];
    snprintf(path, sizeof path, "/proc/mmc%d_ro", slot);
    int lock = entry_is_one(path);
    if (lock) {
        g_work.mount[slot].isSlideLock = 1;
        g_work.mmc[slot].slide_lock = 1;
    }
    LOG_D("mmc%d SlideLock check [%s]\n", slot, lock ? "Lock" : "No");
    return lock;
}

void mmc_get_info(int slot) {
    if (slot != 0) return;
    stMmcDetect_t& mmc = g_work.mmc[slot];
    char link[48];
    snprintf(link, sizeof link, "/dev/mmc/by-path/mmc%d", slot);
    struct stat st;
    if (bsp_lstat(link, &st) == 0) {
        mmc.device_detect = 1;
        if (link_device_name(link, mmc.device_name, sizeof mmc.device_name)) g_work.insert_count++;
    }
    if (mmc.device_detect && mmc.device_name[0]) {
        FILE* f = bsp_fopen("/proc/partitions", "r");
        if (f) {
            char line[256];
            while (fgets(line, sizeof line, f)) {
                int major, minor, blocks;
                char name[64];
                if (sscanf(line, "%d %d %d %63s", &major, &minor, &blocks, name) != 4) continue;
                if (strcmp(name, mmc.device_name) == 0) mmc.block_size_k = blocks;
            }
            fclose(f);
        }
    }
    snprintf(link, sizeof link, "/dev/mmc/by-path/mmc%dp", slot);
    if (bsp_lstat(link, &st) == 0 &&
        link_device_name(link, g_work.partition_name[slot], sizeof g_work.partition_name[slot])) {
        g_work.partition_exist[slot] = 1;
        LOG_D("MMC_Partition INFO :mmc%dp1 CHECK.\n", slot);
    } else {
        LOG_D("MMC_Partition INFO :mmc%dp1 NONE.\n", slot);
    }
    SD_check_SlideLock(slot);
    mmc.format_reject = mmc.card_detect ? 0 : 1;
    if (mmc.format_reject) LOG_D("MMC%d FORMAT REJECT : card detect none\n", slot);
}

// A card that is seen but whose block device did not appear: at most two restarts in a row.
void reboot_by_card_rule(int slot) {
    int reboot = 0, count = 0;
    bool kept = false;  // a readable count was there before this start
    std::string text;
    if (!file_exists(REBOOT_BY_MMC)) {
        reboot = 1;
    } else if (file_read_all(REBOOT_BY_MMC, &text, 256) != 0) {
        bsp_unlink(REBOOT_BY_MMC);
        reboot = 1;
    } else {
        kept = true;
        const char* p = text.c_str();
        char* end;
        for (;;) {
            while (*p && (*p < '0' || *p > '9') && *p != '-') p++;
            if (!*p) break;
            long v = strtol(p, &end, 10);
            if (end == p) {
                p++;
                continue;
            }
            count = (int)v;
            p = end;
        }
        reboot = count <= 1;
    }
    if (reboot) {
        count++;
        char buf[16];
        int n = snprintf(buf, sizeof buf, "%d", count);
        // Replaced whole, never removed first: a count that cannot be written keeps the old
        // one, or the restarts would start counting again at the next start. A count renamed
        // into place whose folder's flush failed is the new count: the restart it counts goes on.
        if (file_write_atomic(REBOOT_BY_MMC, buf, (size_t)n, 0644) < 0) reboot = 0;
    }
    LOG_I("reboot(%d), reboot_count(%d)\n", reboot, count);
    if (!reboot) return;
    // A stop under way (a signal during start-up) is not turned into this restart: the process
    // ends by that stop's own path.
    if (gbl && !reg_request_stop(0)) {
        reg_log_stop_refused("card rule reboot");
        // This start made no restart: the count goes back to what it was, or the next start
        // would take this one as a restart already spent.
        const int back = kept ? file_write_atomic(REBOOT_BY_MMC, text.data(), text.size(), 0644)
                              : bsp_unlink(REBOOT_BY_MMC);
        if (back < 0) LOG_E("%s: the restart count could not be put back (%d)\n", REBOOT_BY_MMC, errno);
        return;
    }
    ERR_COLOR("==============================================");
    ERR_COLOR("Reboot by MMC(%d) error : card_detect(%d), device_detect(%d)", slot, g_work.mmc[slot].card_detect,
              g_work.mmc[slot].device_detect);
    ERR_COLOR("==============================================");
    if (g_reboot_prepare) g_reboot_prepare();
    if (g_reboot_exit)
        g_reboot_exit(0);
    else
        exit(0);
}

void SD_get_card_exist(int slot) {
    char path[32];
    snprintf(path, sizeof path, "/proc/mmc%d_cd", slot);
    int opened = 0;
    int on = entry_is_one(path, &opened);
    if (on) {
        g_work.card_exist[slot] = 1;
        g_work.mmc[slot].card_detect = 1;
    }
    if (opened) LOG_D("mmc%d exist check [%d]\n", slot, on);
    mmc_get_info(slot);
    if (g_work.mmc[slot].card_detect && !g_work.mmc[slot].device_detect) reboot_by_card_rule(slot);
    if (g_work.mmc[slot].card_detect && g_work.mmc[slot].device_detect && file_exists(REBOOT_BY_MMC)) {
        bsp_unlink(REBOOT_BY_MMC);
        LOG_I("removed (%s) by normal boot(no error)\n", REBOOT_BY_MMC);
    }
    if (file_exists(CLEAR_REBOOT_BY_MMC)) {
        bsp_unlink(REBOOT_BY_MMC);
        _remove(CLEAR_REBOOT_BY_MMC);
    }
}

// Slot of a mount point: exactly "/mnt/mmc0" or "/mnt/mmc1" ("/mnt/mmc0x" is no slot).
int slot_of_mount_point(const char* mp) {
    if (strlen(mp) != 9 || strncasecmp(mp, "/mnt/mmc", 8) != 0) return -1;
    return mp[8] == '0' ? 0 : mp[8] == '1' ? 1 : -1;
}

int SD_get_mount_info() {
    g_work.mount_count = 0;
    memset(g_work.mount, 0, sizeof g_work.mount);
    FILE* f = bsp_fopen("/proc/mounts", "r");
    if (!f) return -1;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        char dev[256], dir[256], type[64], opts[256];
        if (sscanf(line, "%255s %255s %63s %255s", dev, dir, type, opts) != 4) continue;
        int slot = slot_of_mount_point(dir);
        if (slot < 0) continue;
        stSDMount_t& m = g_work.mount[slot];
        g_work.mount_count++;
        m.mounted = 1;
        m.valid = 1;
        snprintf(m.device, sizeof m.device, "%.15s", dev);
        snprintf(m.target, sizeof m.target, "%.19s", dir);
        m.isVfat = strcmp(type, "vfat") == 0;
        // The "rw" option itself, not any option containing the letters.
        m.isRw = 0;
        for (char* save = nullptr, *o = strtok_r(opts, ",", &save); o; o = strtok_r(nullptr, ",", &save))
            if (strcmp(o, "rw") == 0) m.isRw = 1;
        LOG_D("count %d, device name %s, target %s, isVfat %d, isRw: %d\n", g_work.mount_count, m.device, m.target,
              m.isVfat, m.isRw);
    }
    fclose(f);
    return g_work.mount_count > 0 ? 0 : -1;
}

const char* const kFolders[5] = {"config", "media", "media/normal", "media/event", "driving"};
const char* const kFolderNames[5] = {"Config", "Media", "Normal", "Event", "Driving"};
const uint32_t kFolderBits[5] = {SD_ERR_NO_CONFIG, SD_ERR_NO_MEDIA, SD_ERR_NO_NORMAL, SD_ERR_NO_EVENT,
                                 SD_ERR_NO_DRIVING};

void SD_folder_check(int slot) {
    stSDMount_t& m = g_work.mount[slot];
    if (!m.mounted) {
        m.valid = 0;
        return;
    }
    for (int i = 0; i < 5 && m.valid == 1; i++) {
        if (folder_validation(&g_work, slot, kFolders[i], 0) != 0) {
            m.ro_error |= kFolderBits[i];
            g_work.error_flags[slot] |= kFolderBits[i];
            set_sd_error(64);
            LOG_D("MMC[%d]-Folder %s :    [FAIL]\n", slot, kFolderNames[i]);
        }
    }
}

void SD_filesystem_check(int slot) {
    stSDMount_t& m = g_work.mount[slot];
    if (!m.isVfat) {
        m.ro_error |= SD_ERR_NOT_VFAT;
        g_work.error_flags[slot] |= SD_ERR_NOT_VFAT;
        set_sd_error(64);
        m.valid = 0;
        LOG_D("MMC[%d]-VFAT :         [FAIL]\n", slot);
    } else {
        LOG_D("MMC[%d]-VFAT :         [OK]\n", slot);
    }
    if (SD_check_SlideLock(slot)) {
        m.ro_error |= SD_ERR_SLIDE_LOCK;
        set_sd_error(1);
        m.valid = 0;
        LOG_D("MMC[%d]-SLIDE LOCK:    [LOCK]\n", slot);
    } else if (!m.isRw) {
        m.ro_error |= SD_ERR_NOT_RW;
        g_work.error_flags[slot] |= SD_ERR_NOT_RW;
        set_sd_error(8);
        m.valid = 0;
        LOG_D("MMC[%d]-MOUNT RW :     [NO]\n", slot);
    }
    if (!(m.mounted && m.valid == 1)) {
        m.valid = 0;
        return;
    }
    int flags = 0;
    if (Check_DiskFS(m.target, &flags)) {
        LOG_D("MMC[%d]-DISK SIZE :    [OK]\n", slot);
        return;
    }
    m.valid = 0;
    m.ro_error |= (uint32_t)flags;
    set_sd_error(64);
    LOG_D("MMC[%d]-DISK SIZE :    [FAIL]\n", slot);
    if ((flags & SD_ERR_CLUSTER) && !(flags & SD_ERR_SMALL)) {
        LOG_D("MMC[%d]-CLUSTER SIZE :     [ERROR]\n", slot);
        g_work.error_flags[slot] |= SD_ERR_CLUSTER;
    }
    if (flags & SD_ERR_SMALL) LOG_D("disk size is small(under 4GB)!!\n");
}

void SD_validation(int slot) {
    stSDMount_t& m = g_work.mount[slot];
    if (!g_work.card_exist[slot]) {
        m.exist_error |= SD_ERR_NO_CARD;
        g_work.error_flags[slot] |= SD_ERR_NO_CARD;
        m.valid = 0;
        LOG_D("MMC[%d]-SD_EXIST :           [NO]\n", slot);
        return;
    }
    if (!m.mounted) {
        m.mount_error |= SD_ERR_NOT_MOUNTED;
        g_work.error_flags[slot] |= SD_ERR_NOT_MOUNTED;
        m.valid = 0;
        set_sd_error(2);
        LOG_D("MMC[%d]-MOUNT :              [NO]\n", slot);
        if (IsSupportSDCardPowerOff()) {
            SDCardPowerOff_PowerOff();
            if (g_work.mmc[slot].format_reject == 0) g_work.mmc[slot].format_reject = 1;
            storage_sleep_ms(100);
        }
        return;
    }
    if (m.valid == 1) {
        LOG_D("MMC[%d]-SD_EXIST :           [OK]\n", slot);
        LOG_D("MMC[%d]-MOUNT :              [OK]\n", slot);
        SD_filesystem_check(slot);
        SD_folder_check(slot);
        return;
    }
    m.valid = 0;
}

void SD_info_proof() {
    LOG_D("======= START OF VALIDATION ====\n");
    SD_validation(0);
    LOG_D("======= END OF VALIDATION ======\n");
    // A card given up on for its failing writes stays unused, also when the Wi-Fi card control
    // probes again (at the start-up probe the settings are not loaded yet: the flags' start-up
    // load leaves it unused then).
    for (int i = 0; i < 2; i++)
        if (g_work.mount[i].mounted == 1 && g_work.mount[i].valid == 1 && IsSupportAutoFormat() &&
            CorruptedSD_GivenUp(i)) {
            g_work.mount[i].valid = 0;
            g_work.mount[i].write_error |= 1;
            LOG_D("MMC[%d]-LEFT UNUSED :    [WRITE FAIL]\n", i);
        }
    for (int i = 0; i < 2; i++)
        if (g_work.mount[i].mounted == 1 && g_work.mount[i].valid == 1) g_work.useable_count++;
    LOG_D("SD useable Count %d, mount count %d, mmc0 valid %d, mmc1 valid %d\n", g_work.useable_count, g_work.mount_count,
          g_work.mount[0].valid, g_work.mount[1].valid);
}

void SD_get_error_status() {
    if (gbl && (GetGlobalSystem()->GetSDError() & 1)) {
        GetGlobalSystem()->ClearSDError();
        GetGlobalSystem()->SetSDError(1);
    }
    if (g_work.mount[0].write_error || g_work.mount[0].mount_error) g_work.error_info |= SD_INFO_SLOT0_MOUNT;
    if (g_work.mount[1].write_error || g_work.mount[1].mount_error) g_work.error_info |= SD_INFO_SLOT1_MOUNT;
    if (g_work.mount[0].exist_error && g_work.mount[1].exist_error) {
        g_work.error_info |= SD_INFO_NO_CARD;
        set_sd_error(4);
    }
    if (g_work.mount[0].ro_error) g_work.error_info |= SD_INFO_SLOT0_RO;
    if (g_work.mount[1].ro_error) g_work.error_info |= SD_INFO_SLOT1_RO;
    if (gbl && g_work.error_info) GetGlobalStatus()->SetSDErrorInfo((int)g_work.error_info, 1);
}

// Usable-card count, roles and the usable-card flag to the global state.
void export_record(const stSDInfo_t& r) {
    if (!gbl) return;
    CGlobalSystem* sys = GetGlobalSystem();
    sys->SetSD_count(r.useable_count);
    sys->SetSD_P1_idx(r.p1_idx);
    sys->SetSD_P2_idx(r.p1_idx == 0 ? 1 : 0);
    int usable = r.useable_count > 0 && !g_leave_pending[0] && !g_leave_pending[1];
    sys->SetValidHDD(usable);
    sys->SetValidSD(usable);
    GetGlobalRegister()->drv_sd_usable = (uint8_t)usable;
    LOG_D("GBL validSD Set : %d\n", usable);
}

void publish_work() {
    std::lock_guard<std::mutex> lock(g_publish);
    g_sd = g_work;
}
}  // namespace

stSDInfo_t* SD_get_diskMgr() { return &g_sd; }
void SD_set_reboot_exit(void (*fn)(int)) { g_reboot_exit = fn; }
void SD_set_reboot_prepare(void (*fn)()) { g_reboot_prepare = fn; }

int SD_get_IsMounted(int slot) {
    if (slot != 0 && slot != 1) return 0;
    std::lock_guard<std::mutex> lock(g_publish);
    return g_sd.mount[slot].mounted;
}

void SD_set_IsMounted(stSDInfo_t* record, int slot, int mounted) {
    if (!record || (slot != 0 && slot != 1)) return;
    if (record != &g_sd) {
        record->mount[slot].mounted = (uint8_t)mounted;
        return;
    }
    std::lock_guard<std::mutex> lock(g_publish);
    g_sd.mount[slot].mounted = (uint8_t)mounted;
}

int SD_probe() {
    std::lock_guard<std::mutex> probing(g_probing);
    memset(&g_work, 0, sizeof g_work);
    if (gbl && GetGlobalStatus()->GetSDProbeComplete()) GetGlobalStatus()->SetSDProbeComplete(0);
    LOG_D("============== SD Probe Start=================\n");
    SD_get_card_exist(0);
    SD_get_mount_info();
    SD_info_proof();
    SD_select_path(&g_work);
    SD_get_error_status();
    publish_work();
    export_record(g_work);
    if (gbl) GetGlobalStatus()->SetSDProbeComplete(1);
    LOG_D("============== SD Probe End=================\n");
    return 0;
}

void SD_give_up_pending(int slot, int on) {
    if (slot == 0 || slot == 1) g_leave_pending[slot] = on ? 1 : 0;
}

int SD_slot_left_unused(int slot) {
    if ((slot != 0 && slot != 1) || g_leave_pending[slot].load()) return 0;
    std::lock_guard<std::mutex> lock(g_publish);
    const stSDMount_t& m = g_sd.mount[slot];
    return m.valid != 1 && (m.write_error & 1) ? 1 : 0;
}

int SD_slot_valid(int slot) {
    if (slot != 0 && slot != 1) return 0;
    std::lock_guard<std::mutex> lock(g_publish);
    return g_sd.mount[slot].valid == 1 ? 1 : 0;
}

int SD_give_up_is_pending(int slot) {
    return (slot == 0 || slot == 1) && g_leave_pending[slot].load() ? 1 : 0;
}

int SD_leave_unused(int slot) {
    if (slot != 0 && slot != 1) return -1;
    std::lock_guard<std::mutex> probing(g_probing);
    // A probe while the give-up waited already left the slot out; its roles still have to move.
    // The mark (keeping the usable-card flag down) is lifted only once every holder of card
    // state has the new set: no delete pass or recording on meanwhile with the old limits.
    const bool pending = g_leave_pending[slot].load() != 0;
    {
        // Under the publish lock throughout: a mounted byte cleared meanwhile (a pull, an
        // unmount) is not overwritten by this copy.
        std::lock_guard<std::mutex> lock(g_publish);
        stSDMount_t& m = g_sd.mount[slot];
        if (!pending && !(m.mounted == 1 && m.valid == 1)) return 0;
        m.valid = 0;
        m.write_error |= 1;  // its writes failed at run time
        g_sd.error_info |= slot == 0 ? SD_INFO_SLOT0_MOUNT : SD_INFO_SLOT1_MOUNT;
        LOG_D("MMC[%d]-LEFT UNUSED :    [WRITE FAIL]\n", slot);
        // A card pulled or unmounted since the probe cannot take the roles: its mount point is
        // a folder of the root file system now.
        g_sd.useable_count = 0;
        for (int i = 0; i < 2; i++) {
            stSDMount_t& o = g_sd.mount[i];
            if (o.valid == 1 && (o.mounted != 1 || sd_card_has_left(i))) {
                o.valid = 0;
                LOG_D("MMC[%d]-LEFT UNUSED :    [NOT IN ITS SLOT]\n", i);
            }
            if (o.mounted == 1 && o.valid == 1) g_sd.useable_count++;
        }
        LOG_D("SD useable Count %d, mount count %d, mmc0 valid %d, mmc1 valid %d\n", g_sd.useable_count,
              g_sd.mount_count, g_sd.mount[0].valid, g_sd.mount[1].valid);
        SD_select_path(&g_sd);
        // Both roles move onto the card left; the start-up choice between two cards no longer holds.
        if (g_sd.useable_count == 1) g_sd.normal_idx = g_sd.event_idx = g_sd.p1_idx;
        g_work = g_sd;
    }
    g_leave_pending[slot] = 1;
    export_record(g_work);  // the new roles, the usable-card flag still down
    SD_card_set_changed(g_work);
    g_leave_pending[slot] = 0;
    export_record(g_work);
    if (gbl) GetGlobalStatus()->SetSDErrorInfo((int)g_work.error_info, 1);
    return g_work.useable_count;
}
