/*
 * Decides from free space, file counts and record mode whether recordings have to be removed, and
 * stops recording when a full card may not be overwritten. OW_Calculate_limit must run first to
 * fill the limits in the shared state record; the disk checks then store current usage in the same
 * record and pass one room decision to check_verdict. That clears the full flags, asks for
 * removal, or ends in OW_card_full_stop. Calls into the recording engine and event detection go
 * through installed function pointers, and a card change is handed over through an atomic flag.
 */
#include "overwrite.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>

#include "board.h"
#include "disk_check.h"
#include "dr_log.h"
#include "file_remove.h"
#include "global_data.h"
#include "storage_util.h"
#include "system_config.h"

namespace {
// Static storage starts it zeroed. An overwrite_enable other than 1 counts as one-time mode, so
// the setting must be in place before the first check.
stOverwriteInfo_t g_info;
std::atomic<int> g_card_set_pending{0};
st_OVERWRITE_SERVICES g_services = {};
time_t (*g_clock)() = nullptr;

// Sizes are worked out in 64 bits but stored in 32-bit KB fields. Values past 2147483647 KB, about
// 2 TB, stop there instead of wrapping to a negative size.
int32_t clamp32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return (int32_t)v;
}

int p1_slot() { return GetGlobalSystem()->GetSD_P1_idx(); }

void log_check_time() {
    time_t now = ow_now();
    struct tm tm;
    localtime_r(&now, &tm);
    LOG_D("Record Mode(%d), Disk Count(%d), Overwrite Check  %02d:%02d:%02d\n", g_info.record_mode,
          g_info.disk_count, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The one-time-mode end of a check: the card is full and nothing may be overwritten.
int one_time_full(stOverwriteInfo_t* info, const char* message, reg_word_t* per_card) {
    GlobalRegister* reg = GetGlobalRegister();
    reg->disk_full_normal = 1;
    if (per_card) *per_card = 1;
    LOG_D("%s\n", message);
    if (info->disk_full != 1) OW_card_full_stop(info);
    return 0;
}

// The end of every check: 0 with room and no count over (the full flags cleared), 1 when
// overwriting may make room, else the one-time-mode stop. Its lines carry the calling check's
// name and line, as LOG_D there would.
int check_verdict(const char* func, int line, stOverwriteInfo_t* info, bool room, const char* full_message,
                  reg_word_t* per_card) {
    if (room) {
        dr_log_printf("D__%s[%04d]: Overwrite Skip..\n", func, line);
        // Only bit 0 is cleared; other bits of the word survive.
        GetGlobalRegister()->disk_full_normal &= ~1;
        if (per_card) *per_card &= ~1;
        return 0;
    }
    if (info->overwrite_enable == 1) {
        dr_log_printf("D__%s[%04d]: Overwrite Need!!!!\n", func, line);
        return 1;
    }
    return one_time_full(info, full_message, per_card);
}
}  // namespace

void ow_set_services(const st_OVERWRITE_SERVICES* services) {
    if (services)
        g_services = *services;
    else
        g_services = st_OVERWRITE_SERVICES{};
}
// Refers to the live record, so a later ow_set_services shows through a reference that was kept.
const st_OVERWRITE_SERVICES& ow_services() { return g_services; }

stOverwriteInfo_t* OW_get_info() { return &g_info; }

time_t ow_now() { return g_clock ? g_clock() : time(nullptr); }
void ow_set_clock(time_t (*fn)()) { g_clock = fn; }

// Several changes before the next take merge into one request.
void ow_card_set_changed() { g_card_set_pending.store(1); }
int ow_card_set_pending() { return g_card_set_pending.load(); }
// exchange reads and clears in one step; a separate load and store could wipe out a change raised
// between them.
int ow_card_set_take() { return g_card_set_pending.exchange(0); }

// gbl is tested first, so the answer is 0 while there is no global object.
int OW_Is_quit() { return gbl && GetGlobalStatus()->GetThreadQuit() >= 1 ? 1 : 0; }

int64_t ow_driving_allowance_k() {
    unsigned long long free_b = 0;
    GetGlobalSystem()->GetDRVFreeSize_SD(&free_b);
    return (int64_t)(free_b / 1024);
}

// Files in tmp/ use up free space and lower this reserve by the same amount: 30000 KB there leaves
// 72400 to hold back. Past 102400 the result turns negative, 150000 giving -47600, and the disk
// checks raise it to 0.
int64_t ow_network_reserve_k() {
    char tmp[32];
    snprintf(tmp, sizeof tmp, "/mnt/mmc%d/tmp/", p1_slot());
    return (int64_t)OW_NETWORK_RESERVE_K - (int64_t)fat_get_dir_sizeK(tmp);
}

// The ratio and quota fields are written only in mode 3 with one card; otherwise they keep their
// earlier values.
void OW_Calculate_limit(stOverwriteInfo_t* info) {
    GlobalRegister* reg = GetGlobalRegister();
    info->record_mode = reg->record_type.load();
    info->disk_count = GetGlobalSystem()->GetSD_count();
    LOG_D("start_normal_seq_num %llu, start_event_seq_num %llu\n", (unsigned long long)info->start_normal_seq_num,
          (unsigned long long)info->start_event_seq_num);
    // With this channel on, the event file limit drops from 3000 to 2000 in mode 2 and from 2000
    // to 1500 in mode 3.
    const bool ch1 = SYS.usr_cfg.channel[1].enable == 1;
    switch (info->record_mode) {
    case 1:
    case 4:
        info->normal_max = 1000;
        info->event_max = 0;
        break;
    case 2:
        info->normal_max = 0;
        info->event_max = ch1 ? 2000 : 3000;
        break;
    case 3:
        if (info->disk_count == 1) {
            uppdate_disk_space();
            char mount[16], path[48];
            snprintf(mount, sizeof mount, "/mnt/mmc%d", p1_slot());
            snprintf(path, sizeof path, "%s/media/", mount);
            int64_t media = (int64_t)fat_get_dir_sizeK(path);
            snprintf(path, sizeof path, "%s/driving/", mount);
            int64_t drv = (int64_t)fat_get_dir_sizeK(path);
            snprintf(path, sizeof path, "%s/tmp/", mount);
            int64_t net = (int64_t)fat_get_dir_sizeK(path);
            // Going through uint32_t widens the register word without sign extension, so a KB size
            // with its top bit set stays positive.
            int64_t p1_size = (uint32_t)reg->p1_total_kb.load(), p1_free = (uint32_t)reg->p1_free_kb.load();
            // Used space outside the media, driving and tmp folders. A 30000000 KB card with
            // 10000000 free, 15000000 media, 3000000 driving and 100000 tmp gives 1900000.
            int64_t static_use = p1_size - p1_free - media - drv - net;
            LOG_D("media_use %d, drv_use %d, network_use %d,  static_use %d\n", (int)media, (int)drv, (int)net,
                  (int)static_use);
            int ratio = SYS.usr_cfg.sd_normal_ratio;
            if (ratio < 3 || ratio > 7) ratio = 5;  // the settings range; a zeroed record means the default
            // Ratios are in tenths and add up to 10: a setting of 7 means 70% normal and 30%
            // event.
            info->normal_ratio = ratio;
            info->event_ratio = 10 - ratio;
            // With sd_driving_maxsize 2048 and static_use 1900000 this is 2097152 + 1900000 +
            // 716800 = 4713952 KB. A total of 30000000 then leaves 25286048 for media, or 12643024
            // for each kind at ratio 5.
            int64_t reserved = (int64_t)SYS.usr_cfg.sd_driving_maxsize * 1024 + static_use + OW_MEDIA_EXTRA_K;
            int64_t total = (uint32_t)reg->disk_total_kb.load();
            int64_t media_limit = total - reserved;
            info->limit_size_k = clamp32(reserved);
            info->p1_limit_size_k = clamp32(reserved);
            info->p2_limit_size_k = 0;
            info->media_limit_size_k = clamp32(media_limit);
            // The product has to be formed in 64 bits and clamped last: 400000000 KB times 7 is
            // 2800000000, past the 32-bit range.
            info->normal_limit_size_k = clamp32(media_limit * info->normal_ratio / 10);
            info->event_limit_size_k = clamp32(media_limit * info->event_ratio / 10);
            LOG_D("Total SizeK %dKB, media Limit sizeK %dKB, reserved sizeK %dKB\n", (int)total,
                  info->media_limit_size_k, info->limit_size_k);
            LOG_D("Normal Limit[%d%%] %dKB, Event Limit[%d%%] %dKB\n", info->normal_ratio * 10,
                  info->normal_limit_size_k, info->event_ratio * 10, info->event_limit_size_k);
        }
        info->normal_max = 1000;
        info->event_max = ch1 ? 1500 : 2000;
        break;
    default:
        LOG_E("unknown type error!!(%d)\n", info->record_mode);
        // The file-count limits of the previous call stay in force, although record_mode already
        // holds the unknown value.
        return;
    }
    LOG_D("INIT MAX FILE COUNT, Normal %d, Event %d\n", info->normal_max, info->event_max);
}

int OW_Check_Disk(stOverwriteInfo_t* info) {
    CGlobalStatus* st = GetGlobalStatus();
    // A 0 from here means no removal now, not that there is room: nothing is measured and the full
    // flags keep their state.
    if (OW_Is_quit() || st->GetDC_PowerLoss() == 1 || st->GetOverwritePauseRequest() == 1) return 0;
    GlobalRegister* reg = GetGlobalRegister();
    log_check_time();
    info->normal_cur = GetGlobalSystem()->GetNormalFileCount();
    info->event_cur = GetGlobalSystem()->GetEventFileCount();
    LOG_D("Normal Cur:%d, Max:%d, Event Cur:%d, Max:%d\n", info->normal_cur, info->normal_max, info->event_cur,
          info->event_max);
    const int mode = info->record_mode;
    bool over = false;
    // The comparison is strict, so 1000 normal files are within the limit and 1001 are over. Only
    // the kinds the mode has a limit for are compared; the 0 set for the other kind is not a limit
    // to enforce.
    if ((mode == 1 || mode == 4) && info->normal_cur > info->normal_max) {
        over = true;
        LOG_D("Count Over Normal Detected!!!\n");
    } else if (mode == 2 && info->event_cur > info->event_max) {
        over = true;
        LOG_D("Count Over Event Detected!!!\n");
    } else if (mode == 3 && (info->normal_cur > info->normal_max || info->event_cur > info->event_max)) {
        over = true;
        LOG_D("Count Over Dual 1SD Detected!!!\n");
    }

    if (mode == 1 || mode == 2 || mode == 4) {
        uppdate_disk_space();
        int64_t free_k = (uint32_t)reg->disk_free_kb.load();
        int64_t drv = ow_driving_allowance_k();
        int64_t net = ow_network_reserve_k();
        if (net < 0) net = 0;
        // One card holds back 307200 KB plus the driving and network parts. Two cards hold back
        // 921600 KB plus those parts, three shares, because of the extra one added below.
        int64_t limit = (int64_t)info->disk_count * OW_RESERVE_K + drv + net;
        if (info->disk_count == 2) limit += OW_RESERVE_K;
        LOG_D("free sizeK:%dKB, limit sizeK:%dKB[ drv_limitSizeK:%dKB, network_limitSizeK:%dKB]\n", (int)free_k,
              (int)limit, (int)drv, (int)net);
        info->free_size_k = clamp32(free_k);
        info->limit_size_k = clamp32(limit);
        // Free space equal to the limit already counts as full, and too many files count as full
        // even with space left.
        return check_verdict(__func__, __LINE__, info, free_k > limit && !over, "DISK FULL!!!! ONE TIME MODE",
                             nullptr);
    }
    // With both kinds on one card, the size of the two media folders is held against the quota
    // instead of looking at free space. Only their sum decides here, so one kind may pass its own
    // share while the total stays below the limit.
    if (mode == 3 && info->disk_count == 1) {
        char path[48];
        snprintf(path, sizeof path, "/mnt/mmc%d/media/normal/", p1_slot());
        info->normal_used_size_k = clamp32((int64_t)fat_get_dir_sizeK(path));
        snprintf(path, sizeof path, "/mnt/mmc%d/media/event/", p1_slot());
        info->event_used_size_k = clamp32((int64_t)fat_get_dir_sizeK(path));
        info->media_used_size_k = clamp32((int64_t)info->normal_used_size_k + info->event_used_size_k);
        LOG_D("media used sizeK %d, media limit sizeK %d\n", info->media_used_size_k, info->media_limit_size_k);
        return check_verdict(__func__, __LINE__, info,
                             info->media_used_size_k < info->media_limit_size_k && !over,
                             "DISK FULL!!!! ONE TIME MODE!!!", nullptr);
    }
    // Mode 3 with two cards ends here and gets 1 without any space being measured;
    // OW_Check_Disk_P1 and OW_Check_Disk_P2 are the functions that measure the single cards.
    LOG_D("Overwrite Need!!!!\n");
    return 1;
}

int OW_Check_Disk_P1(stOverwriteInfo_t* info) {
    GlobalRegister* reg = GetGlobalRegister();
    uppdate_disk_space();
    int64_t free_k = (uint32_t)reg->p1_free_kb.load();
    int64_t net = ow_network_reserve_k();
    if (net < 0) net = 0;
    // The driving allowance and the network reserve are charged to this card, while P2 holds back
    // only the fixed reserve. An allowance of 500000 and a network part of 72400 give 879600 KB.
    int64_t limit = ow_driving_allowance_k() + net + OW_RESERVE_K;
    LOG_D("P1 free sizeK:%dKB, limit sizeK:%dKB,\n", (int)free_k, (int)limit);
    info->p1_free_size_k = clamp32(free_k);
    info->p1_limit_size_k = clamp32(limit);
    info->p1_normal_cur = GetGlobalSystem()->GetNormalFileCount_P1();
    info->p1_event_cur = GetGlobalSystem()->GetEventFileCount_P1();
    LOG_D("P1 Normal Cur:%d, Max:%d, Event Cur:%d, Max:%d\n", info->p1_normal_cur, info->normal_max,
          info->p1_event_cur, 0);
    bool over = false;
    // In mode 3 the normal limit applies to P1 and the event limit to P2; in other modes the
    // per-card checks go by free space alone.
    if (info->record_mode == 3 && info->p1_normal_cur > info->normal_max) {
        over = true;
        LOG_D("Count Over Dual 2SD Normal Detected!!!\n");
    }
    return check_verdict(__func__, __LINE__, info, free_k > limit && !over, "DISK FULL!!!! ONE TIME MODE",
                         &reg->disk_full_p1);
}

int OW_Check_Disk_P2(stOverwriteInfo_t* info) {
    GlobalRegister* reg = GetGlobalRegister();
    uppdate_disk_space();
    int64_t free_k = (uint32_t)reg->p2_free_kb.load();
    LOG_D("P2 free sizeK:%dKB, limit sizeK:%dKB,\n", (int)free_k, OW_RESERVE_K);
    info->p2_free_size_k = clamp32(free_k);
    info->p2_limit_size_k = OW_RESERVE_K;
    info->p2_normal_cur = GetGlobalSystem()->GetNormalFileCount_P2();
    info->p2_event_cur = GetGlobalSystem()->GetEventFileCount_P2();
    LOG_D("Normal Cur:%d, Max:%d, Event Cur:%d, Max:%d\n", info->p2_normal_cur, 0, info->p2_event_cur,
          info->event_max);
    bool over = false;
    if (info->record_mode == 3 && info->p2_event_cur > info->event_max) {
        over = true;
        LOG_D("Count Over Dual 2SD Event Detected!!!\n");
    }
    return check_verdict(__func__, __LINE__, info, free_k > OW_RESERVE_K && !over,
                         "DISK FULL!!!! ONE TIME MODE", &reg->disk_full_p2);
}

void OW_Set_full_error_info(stOverwriteInfo_t* info) {
    (void)info;
    // Two cards set both slot bits, one card sets the bit of the slot it sits in, and another
    // count sets none.
    int count = GetGlobalSystem()->GetSD_count();
    if (count == 2)
        GetGlobalStatus()->SetSDErrorInfo(OW_INFO_FULL_SLOT0 | OW_INFO_FULL_SLOT1, 1);
    else if (count == 1)
        GetGlobalStatus()->SetSDErrorInfo(p1_slot() == 0 ? OW_INFO_FULL_SLOT0 : OW_INFO_FULL_SLOT1, 1);
}

void OW_card_full_stop(stOverwriteInfo_t* info) {
    if (info->disk_full == 1) return;
    regSet_recordOndisable_SDfull(1);
    // Set ahead of the service calls, so a service that leads back here returns at the guard
    // instead of repeating the stop.
    info->disk_full = 1;
    info->check_stop = 1;
    OW_Set_full_error_info(info);
    GetGlobalSystem()->SetSDError(OW_SD_ERROR_FULL);
    if (g_services.event_change_status) g_services.event_change_status(-1);
    // RecordOff leaves the overwrite pause requested; without the engine the request is set here
    // so that no pass removes recordings of a stopped card.
    if (g_services.record_off)
        g_services.record_off(1);
    else if (GetGlobalStatus()->GetOverwritePauseRequest() != 1)
        GetGlobalStatus()->SetOverwritePauseRequest(1);
    GetGlobalStatus()->SetLedAlert(OW_LED_ALERT_FULL, 1);
}

// Writes a known 4-byte value, reads it back through a new stream and compares. The config folder
// must exist already, since fopen creates only the file; without it the test fails with -1.
int Overwrite_write_test(const char* mount_path) {
    if (!mount_path) return -1;
    static const uint32_t kTestValue = 0x5A5AA5A5u;
    char path[96];
    snprintf(path, sizeof path, "%s/config/write_validation", mount_path);
    // Tries up to three times, 100 ms apart, and ends early once the file is gone. A file that
    // stays is logged but does not change the test result.
    auto remove_retry = [&]() {
        for (int i = 0; i < 3; i++) {
            if (bsp_unlink(path) == 0) break;
            struct stat st;
            if (bsp_stat(path, &st) != 0) break;
            storage_sleep_ms(100);
        }
        struct stat st;
        if (bsp_stat(path, &st) == 0) LOG_D("FILE REMOVE        [FAIL]\n");
    };
    FILE* f = bsp_fopen(path, "wb");
    if (!f) {
        LOG_D("FILE CREATE        [FAIL]\n");
        return -1;
    }
    LOG_D("FILE CREATE        [OK]\n");
    size_t n = fwrite(&kTestValue, 1, sizeof kTestValue, f);
    // fwrite may only fill the stdio buffer, so a failed write can first show when fclose flushes
    // it; such a failure counts as nothing written.
    if (fclose(f) != 0) n = 0;
    if (n < sizeof kTestValue) {
        LOG_D("FILE WRITE        [FAIL], (%d, %d)\n", (int)n, (int)sizeof kTestValue);
        remove_retry();
        return -1;
    }
    f = bsp_fopen(path, "rb");
    if (!f) return -1;
    uint32_t back = 0;
    n = fread(&back, 1, sizeof back, f);
    fclose(f);
    int rc = 0;
    // A short read and a wrong value differ only in the log; both give -1, and the file is removed
    // either way.
    if (n < sizeof back) {
        LOG_D("FILE READ        [FAIL], (%d, %d)\n", (int)n, (int)sizeof back);
        rc = -1;
    } else if (back != kTestValue) {
        LOG_D("FILE READ        [FAIL], (%x, %x)\n", back, kTestValue);
        rc = -1;
    }
    remove_retry();
    return rc;
}
