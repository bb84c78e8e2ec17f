// Card roles: the primary card (P1), the master.ini marker, the start cards and sequence numbers
// found from the newest recordings at start-up, and what follows a card given up at run time.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "board.h"
#include "dr_log.h"
#include "drvfile.h"
#include "file_utils.h"
#include "global_data.h"
#include "media_scan.h"
#include "model.h"
#include "overwrite.h"
#include "sd_card.h"
#include "stopwatch.h"
#include "system_config.h"

namespace {
// Two-card mode with two usable cards (record type 3); a card given up at run time ends it while
// the writers read it.
std::atomic<int> g_dual_card{0};
// Optional hook that SD_check_MediaStartPath calls once the sequence numbers are set, but before
// the start slots and the counters are. Null means no call.
void (*g_scan_done)() = nullptr;

// Builds the path from the slot number, while is_exist_master starts from a mount path, so both
// reach the same file only for a card mounted at /mnt/mmc<slot>.
void master_path(int slot, char* out, size_t size) { snprintf(out, size, "/mnt/mmc%d/config/master.ini", slot); }

// Exactly one marker makes its card P1, while two markers or none fall back to slot 0. The number
// found stays in master_count, from which SD_update_master_ini decides whether to create or remove
// a marker. For example, found {0, 1} gives master_count 1 and p1_idx 1.
void SD_checkP1_path(stSDInfo_t* r) {
    int found[2] = {0, 0};
    r->master_count = 0;
    for (int i = 0; i < r->useable_count && i < 2; i++) {
        found[i] = is_exist_master(r->mount[i].target);
        r->master_count += found[i];
    }
    if (r->master_count == 1) {
        r->p1_idx = found[1] ? 1 : 0;
        LOG_D("P1 : master.ini mmc%d\n", r->p1_idx);
    } else if (r->master_count == 2) {
        r->p1_idx = 0;
        LOG_D("P1 : master.ini mmc%d\n", r->p1_idx);
    } else {
        r->p1_idx = 0;
    }
}

// Brings a counter to `value` through its add and sub steps (the only writers it has).
void set_count(CGlobalSystem* sys, int (CGlobalSystem::*get)(), void (CGlobalSystem::*add)(int),
               void (CGlobalSystem::*sub)(int), int value) {
    // The counter is read once, so at most one of the two steps runs: going from 7 to 4 calls
    // sub(3), and an equal value calls neither.
    const int now = (sys->*get)();
    if (value > now) (sys->*add)(value - now);
    if (value < now) (sys->*sub)(now - value);
}

// The recording counters from the recordings on the cards: set, never added to, so a count made
// earlier in the same start (a card left unused by the flag load) is not counted twice. Two-card
// mode counts per card, otherwise one total; the unused pair is zero.
void set_recording_counts(CGlobalSystem* sys, bool dual, int p1_slot, const int normal[2],
                          const int event[2]) {
    // Any slot other than 1 is taken as slot 0, so p1 and p2 are always valid, different indexes.
    // With normal {5, 8} and P1 in slot 1, two-card mode sets P1 to 8, P2 to 5 and the total to 0;
    // otherwise the total is 13 and the pair is 0.
    const int p1 = p1_slot == 1 ? 1 : 0, p2 = 1 - p1;
    using S = CGlobalSystem;
    set_count(sys, &S::GetNormalFileCount, &S::AddNormalFileCount, &S::SubNormalFileCount,
              dual ? 0 : normal[0] + normal[1]);
    set_count(sys, &S::GetEventFileCount, &S::AddEventFileCount, &S::SubEventFileCount,
              dual ? 0 : event[0] + event[1]);
    set_count(sys, &S::GetNormalFileCount_P1, &S::AddNormalFileCount_P1, &S::SubNormalFileCount_P1,
              dual ? normal[p1] : 0);
    set_count(sys, &S::GetEventFileCount_P1, &S::AddEventFileCount_P1, &S::SubEventFileCount_P1,
              dual ? event[p1] : 0);
    set_count(sys, &S::GetNormalFileCount_P2, &S::AddNormalFileCount_P2, &S::SubNormalFileCount_P2,
              dual ? normal[p2] : 0);
    set_count(sys, &S::GetEventFileCount_P2, &S::AddEventFileCount_P2, &S::SubEventFileCount_P2,
              dual ? event[p2] : 0);
}

// The test of gbl has to come first, because the other two go through the global data. A
// terminating recorder is treated like one without a card, so the callers start no marker change
// or scan during shutdown.
bool stop_or_no_card() {
    if (!gbl) return true;
    if (GetGlobalRegister()->sys_status.load() & SYS_STATUS_TERMINATE) return true;
    return GetGlobalSystem()->GetValidSD() == 0;
}
}  // namespace

int SD_get_DualCard() { return g_dual_card; }
void SD_set_media_scan_done(void (*fn)()) { g_scan_done = fn; }

// The result is exactly 1 or 0 because SD_checkP1_path adds the results up. A null or empty mount
// path counts as having no marker.
int is_exist_master(const char* mount_path) {
    if (!mount_path || !*mount_path) return 0;
    char path[96];
    snprintf(path, sizeof path, "%s/%s/master.ini", mount_path, "config");
    if (!file_exists(path)) return 0;
    LOG_D("access ok:%s\n", path);
    return 1;
}

// Sets p1_idx from what the record already holds and reads the cards only when two are usable,
// where the markers decide. master_count is refreshed in that case alone. When nothing fits, P1
// stays slot 0.
void SD_select_path(stSDInfo_t* r) {
    if (!r) return;
    r->p1_idx = 0;
    if (r->useable_count == 1) {
        if (r->mount[0].valid == 1)
            r->p1_idx = 0;
        else if (r->mount[1].valid == 1)
            r->p1_idx = 1;
        else
            LOG_D("Unknown status!\n");
    } else if (r->useable_count == 2) {
        SD_checkP1_path(r);
    } else if (r->useable_count == 0 && r->mount_count == 1) {
        // With no usable card but one mounted, P1 still names the slot that holds the mounted
        // card.
        if (r->mount[0].mounted)
            r->p1_idx = 0;
        else if (r->mount[1].mounted)
            r->p1_idx = 1;
        else
            LOG_D("Unknown status!\n");
    }
    LOG_D("SD Count:%d, P1 SD slot:%d\n", r->useable_count, r->p1_idx);
}

// Refreshes the two-card flag before any marker work, so the flag is current even when the
// function then leaves early. With two usable cards it aims for a single marker: with none it
// creates one on P1, with two it removes the other card's, and one is left alone. If no update is
// needed, the flag is returned as it stands.
int SD_update_master_ini() {
    if (!IsNeedToUpdateMasterIni() || !gbl) return g_dual_card;
    stSDInfo_t* r = SD_get_diskMgr();
    g_dual_card = GetGlobalRegister()->record_type.load() == 3 && GetGlobalSystem()->GetSD_count() == 2 ? 1 : 0;
    if (stop_or_no_card() || r->useable_count != 2) return g_dual_card;
    char path[64];
    if (r->master_count == 0) {
        master_path(r->p1_idx, path, sizeof path);
        // Opening for writing is enough, since is_exist_master tests only that the file exists,
        // not what it holds.
        FILE* f = bsp_fopen(path, "w");
        if (f) fclose(f);
        LOG_D("P1 : master.ini created. %s\n", path);
    } else if (r->master_count == 2) {
        master_path(r->p1_idx == 0 ? 1 : 0, path, sizeof path);
        _remove(path);
        LOG_D("P2 : %s removed\n", path);
    }
    return g_dual_card;
}

// Derives sequence numbers, start slots and counters from one scan of the cards, and changes none
// of them when it leaves early. g_dual_card must be settled before the call, as SD_reprobe does
// through SD_update_master_ini, because it decides how the counts are split.
void SD_check_MediaStartPath() {
    if (stop_or_no_card()) return;
    stSDInfo_t* r = SD_get_diskMgr();
    if (r->useable_count == 0) {
        LOG_D("sd count zero!. return\n");
        return;
    }
    if (file_exists(EMPTY_DIR_LIST)) {
        bsp_unlink(EMPTY_DIR_LIST);
        LOG_D("empty_dir_list remove\n");
    }
    CGlobalSystem* sys = GetGlobalSystem();
    int normal_count[2] = {0, 0}, event_count[2] = {0, 0};
    unsigned long long normal_seq, event_seq;
    if (r->useable_count == 1) {
        // Only this slot is scanned. The other slot's counts stay 0, so the sums further down hold
        // for the single card.
        int p1 = r->p1_idx;
        r->normal_idx = r->event_idx = p1;
        {
            CMeasureTime watch("normal parse");
            normal_seq = GetLastMediaFile_2SD(nullptr, p1, MEDIA_KIND_NORMAL, &normal_count[p1]);
        }
        {
            CMeasureTime watch("event parse");
            event_seq = GetLastMediaFile_2SD(nullptr, p1, MEDIA_KIND_EVENT, &event_count[p1]);
        }
    } else {
        unsigned long long n0 = GetLastMediaFile_2SD(nullptr, 0, MEDIA_KIND_NORMAL, &normal_count[0]);
        unsigned long long n1 = GetLastMediaFile_2SD(nullptr, 1, MEDIA_KIND_NORMAL, &normal_count[1]);
        LOG_D("NORMAL LAST SEQ. MMC0:%010llu , MMC1:%010llu\n", n0, n1);
        // Numbering goes on from the higher of the two cards: 120 on slot 0 and 135 on slot 1 give
        // slot 1 and 135. A tie goes to the primary card.
        if (n0 == n1) {
            r->normal_idx = r->p1_idx;
            normal_seq = n0;
        } else {
            r->normal_idx = n1 > n0 ? 1 : 0;
            normal_seq = n1 > n0 ? n1 : n0;
        }
        unsigned long long e0 = GetLastMediaFile_2SD(nullptr, 0, MEDIA_KIND_EVENT, &event_count[0]);
        unsigned long long e1 = GetLastMediaFile_2SD(nullptr, 1, MEDIA_KIND_EVENT, &event_count[1]);
        LOG_D("EVENT LAST SEQ. MMC0:%010llu , MMC1:%010llu\n", e0, e1);
        // Events are judged apart from normal recordings, so the two kinds may start on different
        // cards.
        if (e0 == e1) {
            r->event_idx = r->p1_idx;
            event_seq = e0;
        } else {
            r->event_idx = e1 > e0 ? 1 : 0;
            event_seq = e1 > e0 ? e1 : e0;
        }
    }
    sys->SetNormalFileSeqNum(normal_seq);
    sys->SetEventFileSeqNum(event_seq);
    LOG_D("NORMAL LAST SEQ:%010llu , EVENT Last Seq:%010llu\n", normal_seq, event_seq);
    // The recording engine's first-recording list completes its start-up scan here.
    if (g_scan_done) g_scan_done();
    // With record type 3 the roles replace the slots picked by sequence number: normal recordings
    // start on P1 and events on P2. The sequence numbers keep the higher value of both cards.
    if (GetGlobalRegister()->record_type.load() == 3 && r->useable_count == 2) {
        r->normal_idx = sys->GetSD_P1_idx();
        r->event_idx = sys->GetSD_P2_idx();
    }
    sys->SetSD_normal_idx(r->normal_idx);
    sys->SetSD_event_idx(r->event_idx);
    for (int i = 0; i < 2; i++)
        LOG_D("MMC%d   normal count:%d,    event count:%d\n", i, normal_count[i], event_count[i]);
    set_recording_counts(sys, g_dual_card == 1, r->p1_idx, normal_count, event_count);
    if (g_dual_card) {
        int p1 = r->p1_idx, p2 = p1 == 0 ? 1 : 0;
        LOG_D("P1 normal count:%d,    event count:%d\n", normal_count[p1], event_count[p1]);
        LOG_D("P2 normal count:%d,    event count:%d\n", normal_count[p2], event_count[p2]);
    } else {
        LOG_D("normal count:%d,    event count:%d\n", normal_count[0] + normal_count[1],
              event_count[0] + event_count[1]);
    }
    LOG_D("SD Count:%d, P1 SD slot:%d, normal start SD slot:%d, event start SD slot:%d\n", r->useable_count,
          r->p1_idx, r->normal_idx, r->event_idx);
}

void SD_scan_cards(int keep_higher) {
    if (!gbl) return;
    CGlobalSystem* sys = GetGlobalSystem();
    GlobalRegister* reg = GetGlobalRegister();
    // The current values are taken first because the scans below may overwrite them. With
    // keep_higher set, a value that fell is put back: if normal was 500 and the scan found 480, it
    // returns to 500, while 510 would stand.
    const unsigned long long normal = sys->GetNormalFileSeqNum(), event = sys->GetEventFileSeqNum();
    const unsigned long long ecall = sys->GetEcallFileSeqNum(), drv = sys->GetDrvFileSeqNum();
    const int32_t drv_time = reg->last_drv_time;
    SD_check_MediaStartPath();
    MediaScan_Ecall();
    drvfile_init();
    if (!keep_higher) return;
    if (sys->GetNormalFileSeqNum() < normal) sys->SetNormalFileSeqNum(normal);
    if (sys->GetEventFileSeqNum() < event) sys->SetEventFileSeqNum(event);
    if (sys->GetEcallFileSeqNum() < ecall) sys->SetEcallFileSeqNum(ecall);
    if (sys->GetDrvFileSeqNum() < drv) sys->SetDrvFileSeqNum(drv);
    if (reg->last_drv_time < drv_time) reg->last_drv_time = drv_time;
}

// The order matters: the probe renews the card record, the marker step reads it and settles the
// two-card flag, and the scan splits its counts by that flag. The later steps run whatever the
// probe returned, and its result is handed back.
int SD_reprobe() {
    const int rc = SD_probe();
    SD_update_master_ini();
    SD_scan_cards(1);
    // The overwrite manager's limits and hour lists were made for the cards of the start.
    ow_card_set_changed();
    return rc;
}

// Works from the record passed in and recounts the recordings without setting the normal or event
// sequence numbers, unlike SD_scan_cards.
void SD_card_set_changed(const stSDInfo_t& r) {
    if (!gbl) return;
    CGlobalSystem* sys = GetGlobalSystem();
    GlobalRegister* reg = GetGlobalRegister();
    const int count = r.useable_count;
    if (count == 1) sys->SetSdUpdateIdx(r.p1_idx, r.p1_idx);
    // Must be set before set_recording_counts below, which gets it as the choice between per-card
    // counts and one total.
    g_dual_card = reg->record_type.load() == 3 && count == 2 ? 1 : 0;
    // A switch asked for the old pair would move recording back onto the card left behind.
    reg->delete_thread_flag = 0;
    reg->delete_thread_timer = -1;
    int normal[2] = {0, 0}, event[2] = {0, 0};
    for (int i = 0; i < 2; i++) {
        // A card that is mounted but not valid is skipped, so its recordings stay out of the
        // counters.
        if (!(r.mount[i].mounted == 1 && r.mount[i].valid == 1)) continue;
        normal[i] = media_count_recordings(i, MEDIA_KIND_NORMAL);
        event[i] = media_count_recordings(i, MEDIA_KIND_EVENT);
    }
    set_recording_counts(sys, g_dual_card == 1, r.p1_idx, normal, event);
    if (count > 0) drvfile_recount();
    ow_card_set_changed();
    LOG_D("card set changed: SD Count:%d, P1 SD slot:%d, normal SD slot:%d, event SD slot:%d, dual %d, normal "
          "count:%d, event count:%d\n",
          count, r.p1_idx, sys->GetSD_normal_idx(), sys->GetSD_event_idx(), g_dual_card.load(), normal[0] + normal[1],
          event[0] + event[1]);
}
