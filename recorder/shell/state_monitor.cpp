#include "state_monitor.h"

#include <unistd.h>

#include "card_write_fail.h"
#include "corrupt_flag.h"
#include "dbg.h"
#include "delete_thread.h"
#include "dr_log.h"
#include "event.h"
#include "first_mdt_list.h"
#include "force_unmount.h"
#include "format_request.h"
#include "global_data.h"
#include "gps.h"
#include "gsnr.h"
#include "micom.h"
#include "model.h"
#include "net_restart.h"
#include "record_ctrl.h"
#include "sd_card.h"
#include "system_config.h"
#include "thread_table.h"
#include "watchdog.h"

namespace {
constexpr int kEventSystemWarning = 31;
constexpr int kCardErrorEventBits = 0x7300000;
constexpr int kCardFaultLedBits = 0xC00000;
const int kCardErrorBit[2] = {0x100000, 0x200000};

int (*g_raise)(int id) = gblSetEventStatus_ex2;

struct st_MONITOR {
    time_t last_sec = 0;
    int write_fail[2] = {0, 0};          // 0 until a failure is acted on; never read again after
    long long fail_seen_ms[2] = {-1, -1};    // when a failure was first seen (monotonic), or -1
    bool leave_pending[2] = {false, false};  // given up: left unused once its files are closed
    bool was_recording[2] = {false, false};  // recording was on when the given-up card failed
    int last_sd_error_info = 0;
    int last_video_loss = 0;
    int last_frame_e = 0;
    int last_frame_n = 0;
} g_sm;

void set_alert(int n) {
    CGlobalStatus* st = GetGlobalStatus();
    if (!st->GetLedAlert(n)) st->SetLedAlert(n, 1);
}
void clear_alert(int n) {
    CGlobalStatus* st = GetGlobalStatus();
    if (st->GetLedAlert(n)) st->SetLedAlert(n, 0);
}

void pause(int ms) {
    if (ms > 0) usleep((useconds_t)ms * 1000);
}

// The micro-controller link lives exactly as long as this thread.
void start_micom_link() {
    bool debug_off = SYS.usr_cfg.dbg_dev_disable_junction != 0;
    if (debug_off) LOG_D("dbg_dev_disable_junction(On) SKIP micom-thread init for debug!!!\n");
    if (!IsSupportJunctionBox())
        LOG_D("%s doesn't support Junction Box. Skip micom-init ..\n", get_model_name());
    if (debug_off || !IsSupportJunctionBox()) return;
    static MICOMEnv env;
    env.port = 0;
    LOG_T("MicomEnv.port(%d)\n", env.port);
    StartMicomThread(&env);
}

// While recording is held off on request (the Wi-Fi card's hand-over, a firmware install) or the
// cards are forced off, the card set is not changed: the roles would move onto a card about to be
// unmounted, or one already unmounted. A slot's own taken-off mark is no hold: a mount back that
// failed keeps it (the failing card itself, after a hand-over) and would hold the give-up forever.
bool card_set_held() {
    CGlobalStatus* st = GetGlobalStatus();
    return st->GetRecordOffRequest() != 0 || st->GetForceUnmount() != 0;
}

// Recording goes back on after a give-up as it was when the card failed, whatever the ignition
// (parking recording, the wait before the junction box powers off), unless asked off meanwhile.
void resume_recording() {
    CGlobalStatus* st = GetGlobalStatus();
    if (GetGlobalRegister()->sys_status.load() & SYS_STATUS_TERMINATE) return;
    if (st->GetRecordOffRequest() != 0 || st->GetJBPowerOffStatus() == 1) return;
    if (!GetGlobalSystem()->GetRecordStatus()) RecordOn();
}

// A card given up while recording: what the writers hold open on it is closed first (recording
// is off and the cards invalid since the failure; the bounded check is asked again each second),
// then every holder of card state moves to the card set without it, and recording goes back on
// if it was on.
void leave_given_up_cards() {
    for (int card = 0; card < 2; card++) {
        if (!g_sm.leave_pending[card]) continue;
        if (card_set_held()) return;
        // Turned on between the failure and now (the main loop's check ran before the cards
        // were marked invalid): off again, or the writers never close.
        if (GetGlobalSystem()->GetRecordStatus()) RecordOff(1);
        if (Check_RecordOff_Complete() != 1) return;
        g_sm.leave_pending[card] = false;
        const bool resume = g_sm.was_recording[card];
        g_sm.was_recording[card] = false;
        const int p1 = GetGlobalSystem()->GetSD_P1_idx();
        if (SD_leave_unused(card) <= 0) {
            LOG_E("SD%d left unused: no usable card left\n", card + 1);
            continue;
        }
        LOG_E("SD%d left unused: recording goes on on the other card\n", card + 1);
        if (resume) resume_recording();
        // The network program works on the primary card it was started with.
        if (GetGlobalSystem()->GetSD_P1_idx() != p1) net_restart_request();
    }
}

// A card pulled while it is written fails its writes before the card watch sees it go (the
// kernel drops its device a moment after the pull). So a failure is acted on only once the card
// is still in its slot a second after the failure was first seen, timed on the monotonic clock
// (two passes of this thread can be well under a second apart); a card that left its slot is not
// counted for the rest of the run.
constexpr long long kFailConfirmMs = 1000;

bool write_failure_confirmed(int card) {
    if (sd_card_has_left(card)) return false;
    if (!sd_card_present(card)) {
        sd_card_left(card);
        return false;
    }
    const long long now = sd_write_fail_now_ms();
    if (g_sm.fail_seen_ms[card] < 0) {
        g_sm.fail_seen_ms[card] = now;
        return false;
    }
    return now - g_sm.fail_seen_ms[card] >= kFailConfirmMs;
}

void check_write_failures() {
    CGlobalStatus* st = GetGlobalStatus();
    CGlobalSystem* sys = GetGlobalSystem();
    if (st->GetSDProbeComplete() != 1) return;
    // The failure is counted on the card's own flag: a restart is asked only while the count
    // allows (slot 0's card is then formatted); after three the card is left unused.
    bool restart[2] = {false, false};
    for (int card = 0; card < 2; card++) {
        if (g_sm.write_fail[card] != 0) continue;
        int v = sys->GetSDWriteFail(card);
        if (v <= 0) continue;
        if (!write_failure_confirmed(card)) continue;
        g_sm.write_fail[card] = v;
        LOG_E("Write Error Occure SD%d!!!!\n", card + 1);
        set_alert(15);
        // The cards are invalid (and a give-up marked) before recording is turned off: the
        // main loop's record check between the two would turn it on again.
        const bool recording = sys->GetRecordStatus() != 0;
        sys->SetValidSD(0);
        if (IsSupportAutoFormat()) {
            restart[card] = CorruptedSD_WriteFailed(card) == 1;
            // Given up on in this run: the card is left unused and recording goes on on the
            // other card, if there is one, instead of stopping until the next start.
            // Marked at once: no probe meanwhile (the hand-over's) raises the usable-card flag
            // while the roles still name this card.
            if (!restart[card] && CorruptedSD_GivenUp(card)) {
                g_sm.leave_pending[card] = true;
                g_sm.was_recording[card] = recording;
                SD_give_up_pending(card, 1);
                sys->SetValidSD(0);
            }
        }
        // The card-error record (queued by the main loop for error 8) and the warning event this
        // bit raises go to a card not being given up: set once the give-up is marked.
        sys->SetSDError(8);
        st->SetSDErrorInfo(kCardErrorBit[card], 1);
        RecordOff(1);
    }
    leave_given_up_cards();
    if (!IsSupportAutoFormat() || SYS.usr_cfg.autoformat != 1) return;
    for (int card = 0; card < 2; card++) {
        if (!restart[card]) continue;
        // A stop under way keeps its reason; the card's flag still counts at the next start.
        if (!reg_request_stop(0)) reg_log_stop_refused("card write failure restart");
        break;
    }
}

void check_fault_events() {
    CGlobalStatus* st = GetGlobalStatus();
    bool events_on = st->GetEventOnOff() == 1;
    int info = st->GetSDErrorInfo();
    if (!events_on) {
        g_sm.last_sd_error_info = 0;
    } else if (info != g_sm.last_sd_error_info) {
        g_sm.last_sd_error_info = info;
        if (info & kCardErrorEventBits) g_raise(kEventSystemWarning);
    }
    int vloss = (int)GetGlobalRegister()->ext_cam_video_loss;
    if (!events_on) {
        g_sm.last_video_loss = 0;
    } else if (vloss != g_sm.last_video_loss) {
        g_sm.last_video_loss = vloss;
        if (vloss) g_raise(kEventSystemWarning);
    }
}

// Recording LEDs: an offset that did not grow during the last second means nothing was written.
void check_event_recording_led() {
    CGlobalStatus* st = GetGlobalStatus();
    if (!st->GetLedAlert(5)) return;
    int off = GetGlobalSystem()->GetFrameOffset_E();
    if (off == g_sm.last_frame_e) {
        clear_alert(5);
        if (GetGlobalRegister()->record_type == 2) set_alert(20);
    } else {
        clear_alert(20);
        g_sm.last_frame_e = off;
    }
}

void check_normal_recording_led() {
    CGlobalStatus* st = GetGlobalStatus();
    if (!st->GetLedAlert(4)) return;
    int off = GetGlobalSystem()->GetFrameOffset_N();
    if (off == g_sm.last_frame_n)
        clear_alert(4);
    else
        g_sm.last_frame_n = off;
}

// The Wi-Fi SD card of MW4200T is switched on, in access-point mode and serving.
bool vantile_card_active() {
    GlobalRegister* reg = GetGlobalRegister();
    return reg->vantile_enable != 0 && reg->vantile_apmode != 0 && reg->vantile_state == 1;
}

void check_status_leds() {
    CGlobalStatus* st = GetGlobalStatus();
    CGlobalSystem* sys = GetGlobalSystem();
    GlobalRegister* reg = GetGlobalRegister();
    bool active = st->GetACCStatus() && !(reg->sys_status & SYS_STATUS_FORMAT) && st->GetForceUnmount() == 0;
    if (!active) {
        for (int n : {19, 15, 14, 6, 9, 10}) clear_alert(n);
        clear_alert(13);
        return;
    }
    if (reg->config_source == 3) set_alert(19);
    if (st->GetSDProbeComplete() == 1) {
        int mask = 0;
        if (model_check_mw4200t() && vantile_card_active() && SD_Check_CardCount(&mask) > 0) {
            if (!sys->GetValidSD() && sys->GetRecordStatus()) set_alert(15);
        } else if (!sys->GetValidSD()) {
            set_alert(15);
        }
        if (st->GetSDErrorInfo() & kCardFaultLedBits) set_alert(14);
    }
    if (reg->ext_cam_video_loss)
        set_alert(13);
    else
        clear_alert(13);
    if (GetGlobalCurData()->GetParkingMode())
        set_alert(6);
    else
        clear_alert(6);
}
}  // namespace

void state_monitor_set_event_raiser(int (*raise)(int id)) {
    g_raise = raise ? raise : gblSetEventStatus_ex2;
}

void state_monitor_clear() {
    g_sm = st_MONITOR();
    sd_write_fail_reset();
    SD_give_up_pending(0, 0);
    SD_give_up_pending(1, 0);
    net_restart_reset();
}

int state_monitor_second(time_t now, int pause_ms) {
    if (now == g_sm.last_sec) return 0;
    g_sm.last_sec = now;
    monitor_meminfo();
    thread_wdt_check_idle_count(now);
    update_sdcard_exist(now);
    pause(pause_ms);
    check_write_failures();
    pause(pause_ms);
    check_fault_events();
    pause(pause_ms);
    if (GetGlobalStatus()->GetThreadQuit() == 1) return 1;
    check_event_recording_led();
    pause(pause_ms);
    check_normal_recording_led();
    pause(pause_ms);
    check_status_leds();
    micom_comm_init_ex();
    return 1;
}

void* StateMonitorThread(void* arg) {
    (void)arg;
    if (GetGlobalRegister()->sys_status & SYS_STATUS_TERMINATE) return nullptr;
    start_micom_link();
    if (!thread_life_enter(THREAD_ID_STATE_MONITOR)) {
        StopMicomThread();
        return nullptr;
    }
    for (;;) {
        thread_life_round(THREAD_ID_STATE_MONITOR);
        if (thread_life_quit_requested()) {
            if (thread_life_quit_ready(THREAD_ID_STATE_MONITOR)) FinishMicomThread();
            if (GetGlobalStatus()->GetShutdown() >= THREAD_ID_STATE_MONITOR) break;
        } else {
            state_monitor_second(time(nullptr), 50);
        }
        usleep(200 * 1000);
    }
    StopMicomThread();
    thread_life_wait_end(THREAD_ID_STATE_MONITOR);
    return nullptr;
}
