// The overwrite manager's state, its limits by record mode and card count, the checks that decide
// whether recordings must go, and the card-full stop.
#pragma once

#include <stdint.h>
#include <time.h>

// Limits and reserves in KB (1 KB = 1024 bytes).
constexpr int OW_RESERVE_K = 307200;       // per card
constexpr int OW_NETWORK_RESERVE_K = 102400;
constexpr int OW_FAIL_FREE_K = 102399;     // "less than 100 MB free" for the failure count
constexpr int OW_MEDIA_EXTRA_K = 716800;   // mode 3 with one card: part of the reserved size

// Card-full signalling.
constexpr unsigned OW_SD_ERROR_FULL = 16;
constexpr int OW_INFO_FULL_SLOT0 = 0x400000;
constexpr int OW_INFO_FULL_SLOT1 = 0x800000;
constexpr int OW_LED_ALERT_FULL = 14;

// The delete thread's id (thread table, watchdog slot and card-access bit).
constexpr int OW_THREAD_ID = 7;

struct stOverwriteTarget_t {
    int32_t normal_count;
    int32_t event_count;
    char normal_path[128];
    char event_path[128];
};

struct stOverwriteInfo_t {
    int32_t overwrite_enable;
    int32_t check_stop;
    int32_t record_mode;
    int32_t disk_count;
    int32_t disk_full;
    int32_t ne_type;   // 0 normal, 1 event
    int32_t priority;  // 0 all cards, 1 P1, 2 P2
    int32_t limit_size_k;
    int32_t p1_limit_size_k;
    int32_t p2_limit_size_k;
    int32_t normal_max;
    int32_t event_max;
    int32_t normal_cur;
    int32_t event_cur;
    int32_t p1_normal_cur;
    int32_t p1_event_cur;
    int32_t p2_normal_cur;
    int32_t p2_event_cur;
    int32_t free_size_k;
    int32_t p1_free_size_k;
    int32_t p2_free_size_k;
    int32_t normal_ratio;
    int32_t event_ratio;
    int32_t media_limit_size_k;
    int32_t media_used_size_k;
    int32_t normal_limit_size_k;
    int32_t normal_used_size_k;
    int32_t event_limit_size_k;
    int32_t event_used_size_k;
    stOverwriteTarget_t target_slot[3];
    uint64_t start_normal_seq_num;
    uint64_t start_event_seq_num;
    int32_t remove_size_k;
    int32_t normal_remove_k;
    int32_t p1_normal_remove_k;
    int32_t p2_normal_remove_k;
    int32_t event_remove_k;
    int32_t p1_event_remove_k;
    int32_t p2_event_remove_k;
    int32_t fail_count;
    int32_t life_count[6];
};

// Services of the subsystems built on top of the storage library (recording engine, event
// detection, shell watchdog) that the overwrite manager calls. Storage cannot link them, so the
// start-up sequence installs them; an empty entry does nothing.
struct st_OVERWRITE_SERVICES {
    void (*record_off)(int flag);             // RecordOff
    int (*event_change_status)(int value);    // event_change_status
    void (*on_remove_mdt)();                  // IFirstMdtList_OnRemoveMdt
    void (*wdt_register)(int id, int on);     // thread_wdt_register
    void (*wdt_update)(int id);               // thread_wdt_update
};
// Installs the services (a copy is kept); nullptr clears them.
void ow_set_services(const st_OVERWRITE_SERVICES* services);
const st_OVERWRITE_SERVICES& ow_services();

// The manager's one state record.
stOverwriteInfo_t* OW_get_info();

// The wall clock of the overwrite and marker rules (current and previous hour, the switch
// minute). Tests and the soak install their own; nullptr restores time().
time_t ow_now();
void ow_set_clock(time_t (*fn)());

// Record mode, card count, file-count limits and (mode 3, one card) the media quota.
void OW_Calculate_limit(stOverwriteInfo_t* info);
// 1 = removal needed. OW_Check_Disk tests quit, DC power loss and the pause request itself.
int OW_Check_Disk(stOverwriteInfo_t* info);
int OW_Check_Disk_P1(stOverwriteInfo_t* info);
int OW_Check_Disk_P2(stOverwriteInfo_t* info);
// The card-full bits of the SD error info word.
void OW_Set_full_error_info(stOverwriteInfo_t* info);
// The card-full stop: recording and events off for the run, error 16, info bits, LED alert 14.
// Runs once (guarded by disk_full).
void OW_card_full_stop(stOverwriteInfo_t* info);
int OW_Is_quit();
// Write test of a card ("<mount>/config/write_validation"): 0 or -1.
int Overwrite_write_test(const char* mount_path);

// The card set changed at run time (a card given up): the manager's limits, hour lists and
// targets were made for the old set. The request is taken by the delete thread, which owns the
// manager's state (OW_apply_card_set); until then no removal walks the old lists.
void ow_card_set_changed();
int ow_card_set_pending();
// Takes the request: 1 when one was pending (cleared now).
int ow_card_set_take();

// Room the driving files may still take (KB) and the network programs' reserve on the P1 card
// (KB, 102400 minus the size of its tmp/ folder, not limited).
int64_t ow_driving_allowance_k();
int64_t ow_network_reserve_k();
