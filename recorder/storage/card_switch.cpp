#include "card_switch.h"

#include <stdio.h>
#include <time.h>

#include "dr_log.h"
#include "file_remove.h"
#include "global_data.h"
#include "overwrite.h"

int64_t switch_threshold_k(bool p1_card, int64_t* drv_k, int64_t* net_k) {
    int64_t drv = 0, net = 0;
    if (p1_card) {
        drv = ow_driving_allowance_k();
        // Not limited at 0: a tmp/ folder above 100 MB lowers the threshold.
        net = ow_network_reserve_k();
    }
    if (drv_k) *drv_k = drv;
    if (net_k) *net_k = net;
    int64_t t = (int64_t)SWITCH_RESERVE_K + drv + net;
    // A large tmp/ folder must not wrap the threshold to a huge value: the cards would then
    // switch on every pass.
    return t < 0 ? 0 : t;
}

namespace {
// A paused overwrite or an unusable card (unmounted for the Wi-Fi card control, pulled): the
// free space read now may be the bare mount point's, not the card's.
bool cards_not_ready() {
    return GetGlobalStatus()->GetOverwritePauseRequest() == 1 || GetGlobalSystem()->GetValidSD() != 1;
}
}  // namespace

int check_2SD_current_disk(int record_mode) {
    CGlobalSystem* sys = GetGlobalSystem();
    int slot;
    if (record_mode == 1 || record_mode == 4)
        slot = sys->GetSD_normal_idx();
    else if (record_mode == 2)
        slot = sys->GetSD_event_idx();
    else {
        LOG_D("ERROR.!!!! THIS REC MODE do not support!\n");
        return 0;
    }
    uppdate_disk_space();
    GlobalRegister* reg = GetGlobalRegister();
    const bool p1 = slot == sys->GetSD_P1_idx();
    int64_t drv = 0, net = 0;
    int64_t threshold = switch_threshold_k(p1, &drv, &net);
    int64_t free_k = (uint32_t)(p1 ? reg->p1_free_kb.load() : reg->p2_free_kb.load());
    if (free_k >= threshold) return 0;
    // The cards may have been taken away while the space was read: the figures mean nothing.
    if (cards_not_ready()) return 0;
    int64_t other_free = (uint32_t)(p1 ? reg->p2_free_kb.load() : reg->p1_free_kb.load());
    LOG_D("RecordMode(%d), [P%d]disk idx(%d), freeSizeK(%d), limit size(%d), drv_free = %d(KB), net_tmp = (%d)\n",
          record_mode, p1 ? 1 : 2, slot, (int)free_k, (int)threshold, (int)drv, (int)net);
    LOG_D("NEED Change Disk Position! target [P%d] freeSizeK(%d) \n", p1 ? 2 : 1, (int)other_free);
    if (other_free < SWITCH_RESERVE_K) LOG_D_RED("Target Disk Size are small(%d)", (int)other_free);
    return 1;
}

int Check_2SD_Switch() {
    if (!gbl || GetGlobalStatus()->GetThreadQuit() >= 1) return 0;
    if (GetGlobalSystem()->GetSD_count() != 2) return 0;
    GlobalRegister* reg = GetGlobalRegister();
    int mode = reg->record_type.load();
    if (mode != 1 && mode != 2 && mode != 4) return 0;
    if (reg->delete_thread_flag.load() != 0) return 0;
    if (cards_not_ready()) return 0;
    return check_2SD_current_disk(mode);
}

int SD_Change_Disk() {
    char line[96];
    int n = snprintf(line, sizeof line, "NOW Change Disk");
    LOG_D("%s\n", line);
    CGlobalSystem* sys = GetGlobalSystem();
    int count = sys->GetSD_count();
    if (count != 2) {
        LOG_D("warning.!!!! THIS disk count is not support!(%d)\n", count);
        return n;
    }
    int mode = GetGlobalRegister()->record_type.load();
    int from, to;
    if (mode == 1 || mode == 4) {
        from = sys->GetSD_normal_idx();
        to = 1 - from;
        sys->SetSD_normal_idx(to);
    } else if (mode == 2) {
        from = sys->GetSD_event_idx();
        to = 1 - from;
        sys->SetSD_event_idx(to);
    } else {
        LOG_D("warning.!!!! THIS REC MODE do not support!(%d)\n", mode);
        return n;
    }
    n = snprintf(line, sizeof line, "RecordMode(%d), disk change mmc%d to mmc%d", mode, from, to);
    LOG_D("%s\n", line);
    return n;
}

void sd_change_request_set(time_t now) {
    struct tm tm;
    localtime_r(&now, &tm);
    int target = tm.tm_min + 1;
    if (target == 60) target = 0;
    GlobalRegister* reg = GetGlobalRegister();
    reg->delete_thread_timer = target;
    reg->delete_thread_flag = 1;
    LOG_D("Check_2SD_Switch : TURE!!. Target min %d, cur min %d\n", target, tm.tm_min);
}
