// Services of the subsystems built on top of the state library (card management, the shell's
// log records and clock, the network link) that the settings, identity and manual-time code
// calls. The state library cannot link those later libraries, so the start-up sequence installs
// their functions here once; an entry left empty does the least its caller needs (see each).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

struct st_STATE_SERVICES {
    // Card count of the card manager record (SD_get_diskMgr); -1 while there is none.
    // Empty: -1, logged (no read-only card file can be found).
    int (*sd_card_count)();
    // SD_check_ro_mount(SD_get_diskMgr(), slot): 1 when the card of slot 0/1 is mounted read-only.
    // Empty: 0.
    int (*sd_check_ro_mount)(int slot);
    // MountCheck of the storage management: 1 when a line of the mount table holds the text.
    // Empty: the same test on "/proc/mounts" (0 when it cannot be read).
    int (*mount_check)(const char* text);
    // _remove of the storage management. Empty: the file is unlinked.
    int (*remove_file)(const char* path);
    // make_log_cfg_update of the log records. Empty: nothing is logged.
    void (*log_cfg_update)(unsigned char item, unsigned char origin, unsigned char target, char result);
    // The "time set" record (kind 16) with the clock after setting and the time set, written
    // under the log semaphore. Empty: nothing is logged.
    void (*log_time_set)(int64_t clock_after, int64_t time_set);
    // kelmar_settime of the real-time clock: 0 when the clock was written. The one entry point
    // of every clock setter (manual time file, GPS). Empty (before start-up installs it): -1,
    // logged; callers that would lose something by a failed write ask state_rtc_ready() first.
    int (*rtc_settime)(time_t t);
    // dbg_sync: flushes the file systems. Empty: nothing.
    void (*fs_sync)();
    // Check_NetZLX_enable of the network link. Empty: 1 when the register's net_service_type is 1.
    int (*net_zlx_enable)();
    // SD_card_identity of the card management: 1 with the identity of the card in slot 0/1 ("cid:"
    // or "vsn:" ...) in buf. Empty: 0 (no card can be told apart).
    int (*card_identity)(int slot, char* buf, size_t size);
};

// Installs the services (a copy is kept); nullptr clears them all.
void state_set_services(const st_STATE_SERVICES* services);

// Calls with the documented behaviour of an empty entry.
int state_sd_card_count();
int state_sd_check_ro_mount(int slot);
int state_mount_check(const char* text);
int state_remove_file(const char* path);
void state_log_cfg_update(unsigned char item, unsigned char origin, unsigned char target, char result);
void state_log_time_set(int64_t clock_after, int64_t time_set);
// 1 when a clock writer is installed.
int state_rtc_ready();
int state_rtc_settime(time_t t);
void state_fs_sync();
int state_net_zlx_enable();
int state_card_identity(int slot, char* buf, size_t size);
