// Test side of the simulated card slots. A slot is the folder DR_ROOT/mnt/mmcN with:
//   - the card-detect and write-protect entries "/proc/mmcN_cd" and "/proc/mmcN_ro",
//   - the device links "/dev/mmc/by-path/mmcN" and "/dev/mmc/by-path/mmcNp", the disk's link
//     "/sys/block/mmcblkN" naming its host controller, and the sparse image files "/dev/mmcblkN"
//     and "/dev/mmcblkNp1" standing for the block devices (the stand-in mkdosfs formats them),
//   - its lines of "/proc/partitions" and of the mount table "/proc/mounts",
//   - the card's CID at "/sys/block/mmcblkN/device/cid" while its device exists,
//   - a declared geometry in "/sim/card/mmcN.conf" ("capacity_kb", "cluster", "fstype",
//     "mount_fail", "umount_busy", "cid" lines): statfs of a mounted slot answers from it, free space
//     being the capacity minus the cluster-rounded files and folders under the slot's folder.
// Everything is kept in files under DR_ROOT so that `board-sim` sets up the same state.
#pragma once

#include <stdint.h>
#include <sys/statfs.h>

#include <string>

struct st_SIM_CARD {
    bool present = true;          // card-detect entry reads 1
    bool write_protect = false;   // write-protect entry reads 1
    bool device = true;           // block device links, image files and partition lines exist
    bool mounted = true;          // mount table entry at /mnt/mmcN
    bool read_only = false;       // mounted "ro" instead of "rw"
    bool sync = false;            // mounted with "sync"
    uint64_t capacity_kb = 7800000;
    uint32_t cluster = 32768;
    std::string fstype = "vfat";
    // The card's identity register as the kernel shows it ("/sys/block/mmcblkN/device/cid");
    // every card the same unless a test tells them apart; empty: a card whose CID is not shown.
    std::string cid = "035344534431364780a1b2c3d4013e01";
};

// Sets slot 0 or 1 up as described (the slot's folder is created, its content kept). 0 or -1.
int sim_card_insert(int slot, const st_SIM_CARD& card);
// As sim_card_insert, with the capacity declared so that exactly `free_kb` KB are free with the
// slot's files as they are now. 0 or -1.
int sim_card_insert_with_free(int slot, st_SIM_CARD card, uint64_t free_kb);
// Takes the card out: detect 0, no device, no partition lines, no mount entry.
void sim_card_remove(int slot);
void sim_card_set_write_protect(int slot, bool on);
// The phone holds the slot's card (the Wi-Fi SD card handed over) or gives it back; kept as the
// holder's pid and start time in "/sim/card/mmcN.phone", so the other programs of the board see it and a hold
// ends with the boot that made it. While a slot's card is out, unmounted or held by the phone the
// board layer refuses every change on it (sim_fault_hooks.h).
void sim_card_set_phone_hold(int slot, bool on);
// The block device appears (links, image files, partition lines), as a late device node does.
void sim_card_device_appear(int slot);
// The next `n` mounts of the slot fail (EIO); the next `n` plain unmounts are busy (EBUSY).
void sim_card_set_mount_fail(int slot, int n);
void sim_card_set_umount_busy(int slot, int n);
// 1 when the mount table has an entry at /mnt/mmcN (its options into `options`), else 0.
int sim_card_mount_entry(int slot, std::string* options = nullptr);

// Layer side: statfs of a logical path on a mounted slot. Returns 1 with `st` filled when it
// answered, 0 when the path is not on a mounted slot with a declared geometry.
int sim_card_statfs(const char* logical, struct statfs* st);

// Whole-program runs: board-sim's "card_fault" step writes DR_ROOT/sim/card/mmcN.fault, one line
// "SEQ fail ERRNO COUNT" (COUNT < 0: until cleared), "SEQ stall MS", "SEQ stall-reads MS" (each
// read of the card takes MS longer), "SEQ lose", "SEQ full" (writes
// fail ENOSPC while the declared geometry leaves under 1 MB free, and pass again once there is
// room) or "SEQ clear".
// A thread of the program applies each line with a new SEQ to the writes under /mnt/mmcN/
// through the fault hooks (sim_fault.h), within about 100 ms: the slot's earlier fault ends and
// the new one holds until the next line. A fault file there at the start applies at once (a
// card keeps failing across boots). Started once, by board_check_root on a root with card slots.
// "fail" is a dying card's: creating files and folders and opening files for writing fail too
// (sim_fault_fail_card). Each line applied is noted as "PID SEQ" in DR_ROOT/sim/card/mmcN.applied,
// and every call a fault refuses on the slot as a line of DR_ROOT/sim/card/mmcN.refused
// (sim_fault_log_refusals: its stamp, the program, its output offset, the call, the errno, the path).
void sim_card_fault_watch_start();
