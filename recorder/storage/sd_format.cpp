#include "sd_format.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "board.h"
#include "config_paths.h"
#include "corrupt_flag.h"
#include "dr_log.h"
#include "file_utils.h"
#include "global_data.h"
#include "model.h"
#include "state_services.h"
#include "storage_util.h"
#include "system_config.h"

namespace {
// A card that does not answer must not hold the main thread for ever; a real format of a large
// card takes well under a minute.
constexpr int kFormatTimeoutMs = 600000;
// Card settings, logs and the mini player survive a format; in this order.
const char* const kKeptItems[] = {"driver.inf", "config", "log", "RunPlayer.exe", "Player"};
constexpr int kKeptCommon = 3;
const char* const kBackupSubfolders[] = {"config", "log", "Player"};
const char* const kCardFolders[] = {"config", "media", "media/normal", "media/event", "driving", "log"};
constexpr int kDepthLimit = 16;

int kept_item_count() { return IsSupportMiniPlayer() ? 5 : kKeptCommon; }

bool exists_no_follow(const std::string& path) {
    struct stat st;
    return bsp_lstat(path.c_str(), &st) == 0;
}

// `cp -rf` of one entry to the path `dst`, without following links (a link is not kept) and
// through checked copies: 0 when everything arrived, -1 when something did not.
int copy_entry(const std::string& src, const std::string& dst, int depth) {
    struct stat st;
    if (bsp_lstat(src.c_str(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
        LOG_D("skip link : %s\n", src.c_str());
        return 0;
    }
    if (S_ISREG(st.st_mode)) return copyFile2(src.c_str(), dst.c_str());
    if (!S_ISDIR(st.st_mode)) return 0;
    if (depth > kDepthLimit) return -1;
    if (!dir_exists(dst.c_str()) && file_mkdir(dst.c_str(), 0755) != 0) return -1;
    std::vector<std::string> entries;
    if (file_list_dir(src.c_str(), &entries) != 0) return -1;
    int rc = 0;
    for (const std::string& e : entries) {
        std::string name = e.substr(src.size() + 1);
        if (copy_entry(e, dst + "/" + name, depth + 1) != 0) rc = -1;
    }
    return rc;
}

// Copies the kept items found in `from` into the folder `to`; the number that failed.
int SD_format_backup_files(const std::string& from, const std::string& to) {
    int failed = 0;
    for (int i = 0; i < kept_item_count(); i++) {
        std::string item = from + "/" + kKeptItems[i];
        if (!exists_no_follow(item)) {
            LOG_D("CHECK : %s [No]\n", item.c_str());
            continue;
        }
        LOG_D("CHECK : %s [Yes]\n", item.c_str());
        if (copy_entry(item, to + "/" + kKeptItems[i], 0) == 0) {
            LOG_D("COPY  : %s [OK]\n", item.c_str());
        } else {
            LOG_D("COPY  : %s [FAIL]\n", item.c_str());
            failed++;
        }
    }
    state_fs_sync();
    return failed;
}

// Makes a backup folder when missing; false when it still does not exist.
bool backup_folder(const std::string& path) {
    if (!dir_exists(path.c_str())) {
        LOG_D("No BACKUP Directory : %s\n", path.c_str());
        file_mkdir(path.c_str(), 0755);
        if (dir_exists(path.c_str())) LOG_D("Create %s\n", path.c_str());
    }
    if (!dir_exists(path.c_str())) {
        LOG_D("cannot make directory : %s\n", path.c_str());
        return false;
    }
    LOG_D("%s exist\n", path.c_str());
    return true;
}

std::string backup_root(const char* root, int slot) {
    char buf[128];
    snprintf(buf, sizeof buf, "%s/format_backup/mmc%d", root, slot);
    return buf;
}

// The format program on a validated device path, with an argument vector (never a shell).
int run_format(const char* device) {
    const char* label = SD_format_label();
    LOG_D("CMD : mkdosfs -F 32 -s 64 -n %s %s\n", label, device);
    std::string out;
    int rc = bsp_run({"mkdosfs", "-F", "32", "-s", "64", "-n", label, device}, &out, kFormatTimeoutMs);
    state_fs_sync();
    if (rc != 0) {
        // A format that did not finish is a failure, whatever the program printed.
        LOG_D("format fail! (%d)\n", rc);
        return 0;
    }
    return 1;
}

// The mount point is a field of the mount table, compared whole.
bool mount_point_listed(const char* mp) {
    FILE* f = bsp_fopen("/proc/mounts", "r");
    if (!f) return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        char src[256], dir[256];
        if (sscanf(line, "%255s %255s", src, dir) == 2 && strcmp(dir, mp) == 0) found = true;
    }
    fclose(f);
    return found;
}

bool valid_file_name(const char* name) {
    if (!name || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    if (strlen(name) > NAME_MAX) return false;
    for (const char* p = name; *p; p++)
        if (*p == '/' || (unsigned char)*p < 0x20 || *p == 0x7f) return false;
    return true;
}

// A folder on a card: "/mnt/mmc0" or "/mnt/mmc1", or below, without "." or ".." steps and
// without a link on the way off the card.
bool known_card_folder(const char* folder) {
    if (!folder || strncmp(folder, "/mnt/mmc", 8) != 0 || (folder[8] != '0' && folder[8] != '1')) return false;
    if (folder[9] != 0 && folder[9] != '/') return false;
    std::string f(folder);
    size_t at = 9;
    while (at < f.size()) {
        size_t next = f.find('/', at + 1);
        std::string part = f.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        if (part == "." || part == "..") return false;
        if (next == std::string::npos) break;
        at = next;
    }
    return dir_exists(folder) && !card_path_has_link(folder, 1);
}
}  // namespace

int SD_valid_partition_name(const char* name) {
    if (!name || strncmp(name, "mmcblk", 6) != 0 || (name[6] != '0' && name[6] != '1') || name[7] != 'p') return 0;
    const char* d = name + 8;
    // Two digits at most: "/dev/mmcblk0p99" just fits the record's device field.
    if (!*d || strlen(d) > 2) return 0;
    for (; *d; d++)
        if (*d < '0' || *d > '9') return 0;
    return 1;
}

const char* SD_format_label() {
    if (model_check_pavon() || model_check_mw4200t() || model_check_corvinS() || model_check_rz6() ||
        model_check_zn3300())
        return "MVCAM2";
    return "PXCAM";
}

int get_format_disable() {
    int v = SYS.usr_cfg.format_disable ? 1 : 0;
    LOG_D("format disable check : %d\n", v);
    return v;
}

int get_deviceIndexByPartition(stSDInfo_t* record, const char* name, int* slot) {
    if (!record || !name || !*name) return 0;
    for (int s = 0; s < 2; s++) {
        const char* dev = record->mount[s].device;
        // The whole source: "mmcblk0p1" must not pick "/dev/mmcblk0p10".
        if (strncmp(dev, "/dev/", 5) == 0 && strcmp(dev + 5, name) == 0) {
            if (slot) *slot = s;
            return 1;
        }
    }
    return 0;
}

int SD_format_backup(stSDInfo_t* record, int slot, const char* root) {
    if (!record || !root || (slot != 0 && slot != 1)) return 0;
    // The tmpfs root may not have been needed yet in this run.
    if (!dir_exists(root)) file_mkdir(root, 0755);
    std::string base = std::string(root) + "/format_backup";
    if (!backup_folder(base)) return 0;
    std::string folder = backup_root(root, slot);
    if (!backup_folder(folder)) return 0;
    for (const char* sub : kBackupSubfolders) {
        std::string p = folder + "/" + sub;
        if (dir_exists(p.c_str())) continue;
        if (file_mkdir(p.c_str(), 0755) == 0)
            LOG_D("Create %s\n", p.c_str());
        else
            LOG_D("cannot make directory : %s\n", p.c_str());
    }
    char card[16];
    snprintf(card, sizeof card, "/mnt/mmc%d", slot);
    LOG_D("DATA BACKUP %s to %s\n", card, folder.c_str());
    int failed = SD_format_backup_files(card, folder);
    storage_sleep_ms(100);
    // A partial copy is reported: those items will not come back.
    return failed == 0 ? 1 : 0;
}

int SD_format_reset(stSDInfo_t* record, int slot) {
    if (!record || (slot != 0 && slot != 1)) return 0;
    const char* dev = record->mount[slot].device;
    // The mount source came from the mount table: only a card partition is ever formatted.
    if (strncmp(dev, "/dev/", 5) != 0 || !SD_valid_partition_name(dev + 5)) {
        LOG_D_RED("format target refused : %s", dev);
        LOG_D("format fail!\n");
        return 0;
    }
    return run_format(dev);
}

int SD_format_reset_by_partition(const char* partition) {
    if (!SD_valid_partition_name(partition)) {
        LOG_D_RED("format target refused : %s", partition ? partition : "(null)");
        LOG_D("format fail!\n");
        return 0;
    }
    char dev[32];
    snprintf(dev, sizeof dev, "/dev/%s", partition);
    return run_format(dev);
}

int SD_format_restore(stSDInfo_t* record, int slot, const char* root) {
    if (!record || !root || (slot != 0 && slot != 1)) return 0;
    stSDMount_t& m = record->mount[slot];
    if (_mount_sd(m.device, m.target, 0) != 0) {
        LOG_D("mount fail : %s, %s\n", m.device, m.target);
        return 0;
    }
    SD_set_IsMounted(record, slot, 1);
    storage_sleep_ms(10);
    // A card that takes the file system but refuses the folders is not cured.
    int rc = 1;
    for (const char* f : kCardFolders)
        if (folder_validation(record, slot, f, 1) != 0) {
            LOG_D("folder %s : [FAIL]\n", f);
            rc = 0;
        }
    std::string folder = backup_root(root, slot);
    LOG_D("DATA RESTORE %s to %s\n", folder.c_str(), m.target);
    SD_format_backup_files(folder, m.target);
    storage_sleep_ms(100);
    state_fs_sync();
    return rc;
}

int SD_re_mount(stSDInfo_t* record, int index) {
    if (!record || (index != 0 && index != 1)) return 0;
    const char* part = record->partition_name[index];
    if (!SD_valid_partition_name(part)) return 0;
    char link[32], text[129];
    snprintf(link, sizeof link, "/sys/block/%.7s", part);
    ssize_t n = bsp_readlink(link, text, 128);
    if (n <= 0) {
        LOG_D("read fail %s\n", link);
        return 0;
    }
    text[n] = 0;
    int host = strstr(text, "mmc0") ? 0 : strstr(text, "mmc1") ? 1 : -1;
    if (host < 0) return 0;
    char dev[32], mp[16];
    snprintf(dev, sizeof dev, "/dev/%s", part);
    snprintf(mp, sizeof mp, "/mnt/mmc%d", host);
    LOG_D("now mount %s to %s\n", dev, mp);
    if (bsp_mount(dev, mp, "vfat", 0, nullptr) != 0) LOG_D("mount %s fail\n", dev);
    storage_sleep_ms(10);
    for (int attempt = 0; attempt < 3; attempt++) {
        if (attempt) storage_sleep_ms(100);
        if (!mount_point_listed(mp)) continue;
        stSDMount_t& m = record->mount[host];
        snprintf(m.device, sizeof m.device, "%.15s", dev);
        snprintf(m.target, sizeof m.target, "%.19s", mp);
        SD_set_IsMounted(record, host, 1);
        LOG_D("MOUNT CHECK %s         [OK]\n", mp);
        return 1;
    }
    return 0;
}

int SD_AutoFormat(int mask, int mode) {
    (void)mask;
    LOG_D("============== SD Format Start=================\n");
    storage_sleep_ms(1000);
    char root[64];
    get_path_format_folder(root, sizeof root);
    LOG_D("BACKUP POSITION is %s....\n", root);
    stSDInfo_t* r = SD_get_diskMgr();
    // Only slot 0 is formatted, as only slot 0 is probed.
    for (int slot = 0; slot < 1; slot++) {
        if (r->mmc[slot].format_reject == 1) {
            LOG_D("===== MMC%d format reject. =====\n", slot);
            continue;
        }
        LOG_D("===== MMC%d format start..... =====\n", slot);
        if (r->partition_exist[slot]) {
            const char* part = r->partition_name[slot];
            LOG_D("format partition name %s\n", part);
            int done = 0, ms = -1;
            if (get_deviceIndexByPartition(r, part, &ms) && r->mount[ms].mounted) {
                LOG_D("FORMAT with mounted partition\n");
                LOG_D("mount:%s, %s\n", r->mount[ms].device, r->mount[ms].target);
                // Kept even when the backup cannot be made: a card that is asked to be
                // formatted is formatted, and the kept items are then lost.
                if (!SD_format_backup(r, ms, root)) LOG_D("BACKUP fail.\n");
                SD_unmount(ms);
                SD_set_IsMounted(r, ms, 0);
                done = SD_format_reset(r, ms);
                // A card that does not mount again, or takes no folders, is not cured: the
                // give-up count goes on.
                if (SD_format_restore(r, ms, root) != 1 || !r->mount[ms].mounted) done = 0;
                std::string backup = backup_root(root, ms);
                LOG_D("CMD : rm -rf %s\n", backup.c_str());
                file_remove_tree(backup.c_str());
            } else {
                LOG_D("FORMAT with NO_mount partition\n");
                done = SD_format_reset_by_partition(part);
                if (SD_re_mount(r, slot) != 1) done = 0;
                int found = get_deviceIndexByPartition(r, part, &ms);
                if (found) {
                    for (int i = 0; i < 5; i++)
                        if (folder_validation(r, ms, kCardFolders[i], 1) != 0) done = 0;
                } else {
                    done = 0;
                }
                LOG_D("end: partition exist %d, path : %s\n", found, found ? r->mount[ms].target : "");
            }
            // A format that failed, or a card that did not mount back, keeps the flag, so the
            // give-up count goes on.
            if (IsSupportAutoFormat() && mode == SD_FORMAT_AUTO) CorruptedSD_AfterFormat(slot, done);
        } else if (r->mmc[slot].device_detect) {
            LOG_D("device check mmcblk%d /  partition exist NONE, skip\n", slot);
            LOG_D("not support yet..\n");
        }
        LOG_D("===== MMC%d format end...=====\n", slot);
    }
    LOG_D("============== SD Format End. =================\n");
    if (!gbl || reg_request_stop(0))
        LOG_D("NOW reboot...\n");
    else
        reg_log_stop_refused("reboot after the format");
    storage_sleep_ms(1000);
    return 1;
}

int SD_fw_upgrade_backup_api(const char* source, const char* folder, const char* name) {
    struct stat st;
    if (!source || bsp_lstat(source, &st) != 0) {
        LOG_D("rename  : [FAIL4]. %s not exist\n", source ? source : "(null)");
        return -1;
    }
    LOG_D("CHECK : %s [Yes]\n", source);
    // The name comes from a remote update: one plain file name into a folder on a card.
    if (!S_ISREG(st.st_mode) || !valid_file_name(name) || !known_card_folder(folder)) {
        LOG_D_RED("firmware move refused : %s -> %s / %s", source, folder ? folder : "(null)",
                  name ? name : "(null)");
        return -2;
    }
    std::string target = std::string(folder) + "/" + name;
    LOG_D("CMD : mv %s %s\n", source, target.c_str());
    if (bsp_rename(source, target.c_str()) != 0) {
        LOG_D("rename  : [FAIL1]. %s => %s\n", source, target.c_str());
        return -2;
    }
    if (!file_exists(target.c_str())) {
        LOG_D("move  : [FAIL2]. %s => %s \n", source, target.c_str());
        return -3;
    }
    LOG_D("move  : [OK]. %s => %s \n", source, target.c_str());
    std::string flag = std::string(folder) + "/remove_fw";
    if (file_write_atomic(flag.c_str(), name, strlen(name), 0644) != 0) LOG_D("FLAG FILE : [FAIL3]. %s\n", flag.c_str());
    state_fs_sync();
    return 0;
}
