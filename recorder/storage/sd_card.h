// The disk manager: the record of the two card slots, the card probe, the slot mounts, the card
// roles (P1/P2 and master.ini) and the start-up scans that pick the start cards.
#pragma once

#include <stdint.h>

#include "file_remove.h"
#include "media_scan.h"

struct stMmcDetect_t {
    int32_t card_detect;    // copy of card_exist
    int32_t device_detect;  // the device link exists
    char device_name[32];   // from the link, from "mmc" on (mmcblk0)
    int32_t slide_lock;     // write-protect switch on
    int32_t block_size_k;   // size of the device in KiB (/proc/partitions)
    int32_t format_reject;  // no card; or an unmountable card was powered off
};

struct stSDMount_t {
    uint8_t mounted;
    int32_t valid;
    uint8_t isVfat;
    uint8_t isRw;
    uint8_t isSlideLock;
    char device[16];  // mount source (/dev/mmcblk0p1)
    char target[20];  // mount point
    uint32_t exist_error;
    uint32_t mount_error;
    uint32_t valid_error;
    uint32_t ro_error;
    uint32_t write_error;
};

struct stSDInfo_t {
    int32_t partition_exist[2];
    char partition_name[2][16];
    int32_t card_exist[2];
    stMmcDetect_t mmc[2];
    stSDMount_t mount[2];
    int32_t useable_count;
    int32_t insert_count;
    int32_t mount_count;
    int32_t master_count;
    int32_t p1_idx;
    int32_t normal_idx;
    int32_t event_idx;
    char p1_path[16];
    char p2_path[16];
    char driving_path[64];
    int32_t driving_seq_offset;
    uint32_t error_info;
    uint32_t error_flags[2];
};

// Error bits of a slot (error_flags and the named word of the mount record).
enum {
    SD_ERR_NO_CARD = 0x1,
    SD_ERR_NOT_MOUNTED = 0x10,
    SD_ERR_SLIDE_LOCK = 0x100,
    SD_ERR_NOT_RW = 0x200,
    SD_ERR_NOT_VFAT = 0x400,
    SD_ERR_SMALL = 0x800,
    SD_ERR_CLUSTER = 0x1000,
    SD_ERR_NO_CONFIG = 0x10000,
    SD_ERR_NO_MEDIA = 0x20000,
    SD_ERR_NO_NORMAL = 0x40000,
    SD_ERR_NO_EVENT = 0x80000,
    SD_ERR_NO_DRIVING = 0x100000,
};
// Error summary bits (error_info, published as the SD error info).
enum {
    SD_INFO_SLOT0_MOUNT = 0x100000,
    SD_INFO_SLOT1_MOUNT = 0x200000,
    SD_INFO_NO_CARD = 0x1000000,
    SD_INFO_SLOT0_RO = 0x2000000,
    SD_INFO_SLOT1_RO = 0x4000000,
};

constexpr const char* REBOOT_BY_MMC = "/mnt/user0/reboot_by_mmc";
constexpr const char* CLEAR_REBOOT_BY_MMC = "/mnt/mmc0/clear_reboot_by_mmc";

// ---- disk manager and probe ---------------------------------------------------------------
stSDInfo_t* SD_get_diskMgr();
// Rebuilds the record from the slots and publishes it to the global state; 0.
int SD_probe();
// Slot 0 or 1; nothing is done on a slot the record does not mark mounted.
int SD_mount(int slot, int sync);   // result of the mount; the slot number for another slot
int SD_unmount(int slot);
int SD_remount(int slot, int sync);
// The slot's mounted byte (0 for another slot); safe on any thread while a probe runs.
int SD_get_IsMounted(int slot);
// Sets a slot's mounted byte of `record`; the disk manager's own record under its lock.
void SD_set_IsMounted(stSDInfo_t* record, int slot, int mounted);
// A card given up on (its writes kept failing) is not recorded on: the slot no longer counts as
// usable, nor does a card that left its slot or is unmounted; the roles are chosen again and
// published, and every holder of card state follows (SD_card_set_changed). The number of usable
// cards left (0 also when the slot was not in use and no give-up of it was pending), -1 for a
// bad slot.
int SD_leave_unused(int slot);
// A give-up of the slot waits (on = 1) for what is open on the card to close: until its
// SD_leave_unused, no probe raises the usable-card flag. on = 0 withdraws it (tests).
void SD_give_up_pending(int slot, int on);
// 1 when the slot's card is left unused for its failing writes (given up at run time, or left
// unused at the start) and no give-up of it is still pending: it holds no role.
int SD_slot_left_unused(int slot);
// 1 when the published probe takes the slot's card as usable (mounted at the probe, every check
// passed, not left unused since): it may hold roles. A give-up that waits still counts here.
int SD_slot_valid(int slot);
// 1 while a give-up of the slot waits (the card still holds its roles but is failing), else 0.
int SD_give_up_is_pending(int slot);
// 1 when the slot is mounted and either not rw or its write-protect switch is on.
int SD_check_ro_mount(stSDInfo_t* record, int slot);
// Present block devices; mask 0x01 for /dev/mmcblk0, 0x10 for /dev/mmcblk1.
int SD_Check_CardCount(int* mask);
// 0 when the folder under the slot's mount point exists (or was created with create = 1).
int folder_validation(stSDInfo_t* record, int slot, const char* folder, int create);
int folder_create_2SD(const char* path);
// Test side: what ends the process after the reboot-by-card request (default exit), and what
// runs before it (LEDs off, watchdog handle closed; installed by the shell).
void SD_set_reboot_exit(void (*fn)(int status));
void SD_set_reboot_prepare(void (*fn)());

// ---- card roles, master.ini and media start path --------------------------------------------
void SD_select_path(stSDInfo_t* record);
int is_exist_master(const char* mount_path);
// Dual-card flag and master.ini upkeep; returns the dual-card flag.
int SD_update_master_ini();
int SD_get_DualCard();
// Start cards, next sequence numbers and file counts from the newest recordings.
void SD_check_MediaStartPath();
// The scan of the cards before the first recording: start cards, next sequence numbers of each
// kind and file counts, the e-call sequence, the driving file's sequence and totals. Run by the
// start and by every run-time probe that takes a card in (`keep_higher`: a number used this run
// is never handed out again, whatever the card shows now).
void SD_scan_cards(int keep_higher);
// The re-probe of the cards handed back at run time (the Wi-Fi SD card's hand-over): the probe,
// then the start's dual-card check and scan, so that recording on a card taken in goes on after
// its own numbers; the overwrite manager remakes its limits and lists for the cards now in.
int SD_reprobe();
// Every holder of card state follows a card set changed at run time (`record` just published,
// a card given up): the normal and event roles on the primary card when one is left, the
// two-card split ended, a pending card switch dropped, the recording counts and the driving
// totals counted again on the cards left (sequence numbers kept), the overwrite manager asked to
// remake its limits and lists. Called with recording off and its files closed.
void SD_card_set_changed(const stSDInfo_t& record);
// Called once the start-up scan of recordings is complete (the recording engine installs it).
void SD_set_media_scan_done(void (*fn)());

// ---- start-up steps of later storage work ----------------------------------------------------
void drvfile_init();
void make_rtx_list_2SD(int kind);
// Corrupted-card flags at start-up (corrupt_flag.h).
void LoadCorruptedSD();
