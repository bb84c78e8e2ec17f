#include "force_unmount.h"

#include <signal.h>
#include <sys/types.h>

#include "card_unmount.h"
#include "dr_log.h"
#include "global_data.h"
#include "led_pattern.h"
#include "model.h"
#include "net_3g.h"
#include "net_process.h"
#include "sd_card.h"
#include "card_write_fail.h"
#include "corrupt_flag.h"
#include "delete_thread.h"
#include "first_mdt_list.h"
#include "format_request.h"
#include "gps.h"
#include "gsnr.h"
#include "record_ctrl.h"
#include "sound.h"
#include "system_config.h"
#include "thread.h"
#include "thread_table.h"
#include "watchdog.h"

namespace {
constexpr int kUnmountSound = 11;
constexpr int kVendorJ7P = 21;
constexpr int kLogFlushMs = 2000;

struct st_FORCE_UMNT {
    int step = 0;
    int net_wait = 0;
    int prev_count = -1;
    int prev_mask = 0;  // the cards present at the last look
    time_t last_watch = 0;
    int shutdown_req = 0;
    // idle mode
    int idle_prev_count = -1;
    int armed = 0;
    time_t armed_at = 0;
    time_t last_print = 0;
} g_fu;

int card_count(int* mask = nullptr) {
    int m = 0;
    const int n = SD_Check_CardCount(&m);
    if (mask) *mask = m;
    return n;
}

bool waits_for_3g_shutdown() {
    return model_check_pavon() || model_check_mw4200t() || model_check_kl6100() || model_check_mw4200d() ||
           model_check_rz5();
}

void forced_unmount_step(time_t now) {
    CGlobalStatus* st = GetGlobalStatus();
    switch (g_fu.step) {
        case 0: {
            sound_play_soundID(kUnmountSound);
            struct tm tm;
            localtime_r(&now, &tm);
            LOG_D("[%02d:%02d:%02d]\n", tm.tm_hour, tm.tm_min, tm.tm_sec);
            LOG_D("FORCE-UMNT :            [START]\n");
            RecordOff(0);
            g_fu.step = 1;
            break;
        }
        case 1:
            sound_play_soundID(kUnmountSound);
            if (Check_RecordOff_Complete() == 1) {
                LOG_D("FORCE-UMNT RECORD-OFF:            [OK]\n");
                g_fu.net_wait = 0;
                g_fu.step = 2;
            }
            break;
        case 2: {
            sound_play_soundID(kUnmountSound);
            if (pid_network > 0) {
                int status = 0;
                if (g_fu.net_wait >= 30) {
                    // Said before it is sent: the main loop may reap the program before this
                    // thread writes its next line, and the run's log must show the cause first.
                    LOG_D("FORCE-UMNT NETWORK FINISH CHECK :            [KILL]\n");
                    net_process_signal_network(SIGKILL);
                    // The pid stays until it is reaped (by the main loop when not here): a
                    // program stuck in the kernel on a stalled card ends once its I/O does.
                    if (!net_process_reap_network_within(100, &status))
                        LOG_E("network program not reaped 100 ms after SIGKILL; reaped once it ends\n");
                } else {
                    g_fu.net_wait++;
                    LOG_D("FORCE-UMNT NETWORK FINISH CHECK :            [WAIT/%d]\n", g_fu.net_wait);
                    if (g_fu.net_wait == 10) {
                        LOG_D("SEND NETWORK-STOP\n");
                        net_process_signal_network(SIGTERM);
                    } else if (net_process_reap_network(&status) == 1) {
                        LOG_D("DETECT NETWORK-FINISHED\n");
                    }
                    if (pid_network > 0) break;
                }
            }
            LOG_D("FORCE-UMNT NETWORK FINISH CHECK :            [DETECTED]\n");
            // The card-log records first (bounded, this thread's watchdog fed), then the cards.
            card_unmount_all(kLogFlushMs, [] { thread_wdt_update(THREAD_ID_STATE_MONITOR); });
            GetGlobalSystem()->SetValidSD(0);
            g_fu.step = 3;
            break;
        }
        default:
            if (waits_for_3g_shutdown() && button_3g_shutdown() <= 0) break;
            if (st->GetForceUnmount() <= 1) {
                st->SetForceUnmount(2);
                LedProcess(LED_P_OFF);
            }
            break;
    }
}

void feed_state_monitor() {
    thread_wdt_update(THREAD_ID_STATE_MONITOR);
}

// A card holds a role while it is usable (it may hold normal, event or driving files) or its
// give-up still waits. Until the cards are probed (or while a probe runs) none is known to hold none.
bool holds_role(int slot) {
    if (GetGlobalStatus()->GetSDProbeComplete() != 1) return true;
    return SD_slot_valid(slot) || SD_give_up_is_pending(slot);
}

// Only cards that hold no role (given up, left unused for failing writes, or refused at the start:
// write-protected, read-only, not VFAT, too small, not mounted) have left their slots: recording,
// the roles and the usable-card flag stay as they are. Such a slot is marked left and unmounted,
// so nothing is written under its mount point. False when a card in use has left.
bool unused_card_removed(int left) {
    int present = 0;
    SD_Check_CardCount(&present);
    int gone = 0;
    for (int slot = 0; slot < 2; ++slot) {
        const int bit = slot == 0 ? 0x01 : 0x10;
        if (present & bit) continue;
        if (holds_role(slot)) return false;
        if (left & bit) gone |= 1 << slot;
    }
    if (!gone) return false;
    for (int slot = 0; slot < 2; ++slot) {
        if (!(gone & (1 << slot))) continue;
        LOG_D("SD%d left its slot (a card not in use): unmounted, recording untouched\n", slot + 1);
        sd_card_left(slot);
        card_unmount(slot, feed_state_monitor);
    }
    return true;
}

// `left`: the presence bits (SD_Check_CardCount's mask) of the cards gone since the last look.
void card_removed(int left) {
    if (unused_card_removed(left)) return;
    CGlobalSystem* sys = GetGlobalSystem();
    CGlobalStatus* st = GetGlobalStatus();
    LOG_D("Detect SD Card Changing. Error Process Start!!\n");
    const int was_recording = sys->GetRecordStatus();
    sys->SetValidSD(0);
    // A card whose block device is gone has left its slot: its folder is no card any more, so
    // nothing (this process's own error record included) may be written there from now on. On
    // the board such writes only fail; on a slot folder they would land where no card is.
    int present = 0;
    SD_Check_CardCount(&present);
    for (int slot = 0; slot < 2; ++slot) {
        if (present & (slot == 0 ? 0x01 : 0x10)) continue;
        const bool was_mounted = SD_get_IsMounted(slot) != 0;
        SD_set_IsMounted(SD_get_diskMgr(), slot, 0);
        // Its writes failed because it was pulled, not because it is failing.
        if (was_mounted) sd_card_left(slot);
    }
    if (!st->GetLedAlert(15)) st->SetLedAlert(15, 1);
    RecordOffCardGone(was_recording);
    if (sys->GetSD_count() == 2) {
        st->SetSDErrorInfo(0x100000, 1);
        st->SetSDErrorInfo(0x200000, 1);
    } else {
        st->SetSDErrorInfo(sys->GetSD_P1_idx() == 0 ? 0x100000 : 0x200000, 1);
    }
    sys->SetSDError(8);
    if (SYS.usr_cfg.vendor_code == kVendorJ7P) {
        if (reg_request_stop(0))
            LOG_D("J7P exception : now reboot..\n");
        else
            reg_log_stop_refused("J7P card change reboot");
    }
}
}  // namespace

void update_sdcard_exist(time_t now) {
    if (now == g_fu.last_watch) return;
    g_fu.last_watch = now;
    // A running card format changes the cards on purpose.
    if (GetGlobalRegister()->sys_status & 0x2) return;
    if (GetGlobalStatus()->GetForceUnmount() != 0) {
        forced_unmount_step(now);
        return;
    }
    int mask = 0;
    int count = card_count(&mask);
    if (g_fu.prev_count != -1 && count < g_fu.prev_count) card_removed(g_fu.prev_mask & ~mask);
    if (count != g_fu.prev_count) g_fu.prev_count = count;
    g_fu.prev_mask = mask;
}

int force_unnmount_Get_shutdown_req() {
    return g_fu.shutdown_req;
}

void force_unnmount_Set_shutdown_req(int v) {
    g_fu.shutdown_req = v;
}

void force_unmount_notify_AccChangeOn() {
    if (GetGlobalStatus()->GetForceUnmount() != 0 && g_fu.shutdown_req == 0) g_fu.shutdown_req = 1;
}

void AppIdle_forceUmnt_reboot() {
    // The reboot delay is a length of time: seconds on the monotonic clock.
    AppIdle_forceUmnt_reboot_at((time_t)(thread_monotonic_ms() / 1000));
}

void AppIdle_forceUmnt_reboot_at(time_t now) {
    if (g_fu.idle_prev_count == -1 && !g_fu.armed) {
        LOG_D("APP_IDLE MODE entry.\n");
        LOG_D("break condition : DC-off , SD-slot insert, ACC Change On, user-break('q').\n");
    }
    if (!g_fu.armed && g_fu.shutdown_req) {
        LOG_D("[APP_IDLE MODE] ACC change detected        [ON]\n");
        LOG_D("now Reboot...\n");
        g_fu.armed = 1;
        g_fu.armed_at = now;
    }
    if (g_fu.armed) {
        if (now - g_fu.armed_at > 4) {
            if (reg_request_stop(0)) LOG_D("APP_IDLE MODE exit\n");
        } else if (now != g_fu.last_print) {
            g_fu.last_print = now;
            LOG_D("[APP_IDLE MODE] SD CARD insert delay        [%ld]\n", (long)time(nullptr));
        }
        return;
    }
    int count = card_count();
    if (g_fu.idle_prev_count != -1 && count != g_fu.idle_prev_count) {
        if (count > g_fu.idle_prev_count) {
            LedProcess(LED_P_BLINK_SLOW);
            LOG_D("[APP_IDLE MODE] SD CARD change detected        [INSERT]\n");
            LOG_D("now Reboot...\n");
            g_fu.armed = 1;
            g_fu.armed_at = now;
        } else {
            LOG_D("[APP_IDLE MODE] SD CARD change detected        [REMOVE]\n");
        }
    }
    g_fu.idle_prev_count = count;
}

int force_unmount_step() {
    return g_fu.step;
}

void force_unmount_clear() {
    g_fu = st_FORCE_UMNT();
    sd_write_fail_reset();
}
