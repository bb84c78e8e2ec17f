/*
 * Takes a card out of use in steps: an error is seen, its time noted, a minimum wait kept,
 * recording and network use checked, the card unmounted and the slot's power switched off. A
 * periodic caller drives it, and each call runs the handler of the current state, which returns 1
 * to move on or 0 to be tried again at the next call. Progress lives in one global handle that
 * Init must fill first, since the wait limits are 0 until then. The power-off step keeps no state
 * there and can be called by itself.
 */
#include "card_poweroff.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board.h"
#include "dr_log.h"
#include "global_data.h"
#include "sd_card.h"
#include "storage_util.h"

SDCardPowerOffInfoT SDCardPowerOffInfoT_handle;

namespace {
// Both entries start out null; each use tests its entry first.
st_POWEROFF_HOOKS g_hooks = {};

// The error colour of the disk manager's lines.
#define POWEROFF_RED(fmt, ...) dr_log_printf("\33[31m[SDCardPowerOff] " fmt "\33[39m\n", ##__VA_ARGS__)

// The 0x20 bit is masked out before the test: 0x20 gives 0, while 0x21 leaves 1 and starts the
// sequence.
int SDCardPowerOff_CheckError() {
    // 0x20 alone does not start the sequence.
    unsigned err = GetGlobalSystem()->GetSDError();
    if ((err & ~0x20u) == 0) return 0;
    dr_log_printf("[SDCardPowerOff] : detect SD Error(0x%08x)\n", err);
    return 1;
}

int SDCardPowerOff_SetDetectTime(time_t now) {
    SDCardPowerOffInfoT_handle.detect_time = (int32_t)now;
    return 1;
}

// All three conditions must hold in the same call. With the limits from Init and an error noted at
// 1000, an on-time of 150 passes at 1020 but not at 1019, and AP mode holds it back however long
// it lasts. Only every fifth waiting call is logged.
int SDCardPowerOff_Wait(time_t now, int on_time) {
    SDCardPowerOffInfoT& h = SDCardPowerOffInfoT_handle;
    const int ap_mode = GetGlobalRegister()->vantile_apmode.load() == 1;
    const long since = (long)(now - h.detect_time);
    if (on_time >= h.min_on_time && !ap_mode && since >= h.min_wait) return 1;
    if (++h.wait_log_count % 5 == 0)
        dr_log_printf("[SDCardPowerOff] wait systemTime(%d,%d), detectTime(%d,%ld), APOff(%d)\n", on_time,
                      h.min_on_time, h.min_wait, since, ap_mode ? 0 : 1);
    return 0;
}

// Each check is latched once it passes, so the two may succeed in different calls and a passed one
// is not asked again. A network answer that came before this state still counts, because only Init
// resets it.
int SDCardPowerOff_CheckAccess() {
    SDCardPowerOffInfoT& h = SDCardPowerOffInfoT_handle;
    if (!h.record_access_checked) {
        if (GetGlobalSystem()->GetRecordStatus() == 0 && g_hooks.record_off_complete &&
            g_hooks.record_off_complete()) {
            h.record_access_checked = 1;
            dr_log_printf("[SDCardPowerOff] Record Access Checked\n");
        } else {
            dr_log_printf("[SDCardPowerOff] wait Record Access\n");
        }
    }
    if (!h.network_access_checked) {
        const int service = GetGlobalRegister()->net_service_type.load();
        if (service == 0) {
            h.network_access_checked = 1;
        } else if (h.server_response) {
            h.network_access_checked = 1;
            dr_log_printf("[SDCardPowerOff] ZLX(%d) Access Checked\n", service);
        } else {
            dr_log_printf("[SDCardPowerOff] wait zlx response.(%d/%d)\n", service, h.server_response);
        }
    }
    return h.record_access_checked && h.network_access_checked;
}

// A card that is not in the mount table counts as done, so the sequence still goes on to switch
// the power off.
int SDCardPowerOff_Unmount() {
    const stSDMount_t& m = SD_get_diskMgr()->mount[0];
    if (!m.device[0] || !m.target[0] || !mount_table_has_device(m.device)) {
        dr_log_printf("[SDCardPowerOff] SD is not mounted. Skip unmount\n");
        return 1;
    }
    if (bsp_umount2(m.target, 0) != 0) {
        // Stays in this state: the next step tries again.
        dr_log_printf("[SDCardPowerOff] un-mount fail - %s\n", strerror(errno));
        dbg_check_fd(getpid());
        return 0;
    }
    storage_sleep_ms(30);
    dr_log_printf("[SDCardPowerOff] umount(%s) success <<<\n", m.target);
    return 1;
}
}  // namespace

// The table is copied, so the caller's struct need not outlive the call; null empties both
// entries.
void SDCardPowerOff_SetHooks(const st_POWEROFF_HOOKS* hooks) { g_hooks = hooks ? *hooks : st_POWEROFF_HOOKS{}; }

int SDCardPowerOff_PowerOff() {
    // The flag is set before the entry is looked at, so it is set even when the entry is missing.
    // The gbl test lets the step run without global data.
    if (gbl && GetGlobalStatus()->GetSDCardPowerOff() == 0) GetGlobalStatus()->SetSDCardPowerOff(1);
    struct stat st;
    if (bsp_stat("/proc/mmc0_cd", &st) != 0) {
        POWEROFF_RED("/proc/mmc0_cd is not exist");
        return 1;
    }
    FILE* f = bsp_fopen("/proc/mmc0_cd", "r+");
    if (!f) {
        POWEROFF_RED("/proc/mmc0_cd open fail");
        return 1;
    }
    char line[32] = "";
    int on = fgets(line, sizeof line, f) && line[0] == '1';
    if (on) {
        // Writing "1" into the entry switches the slot's power off.
        rewind(f);
        // Writing after the read above needs the rewind in between: C requires a positioning call
        // when an update stream turns from reading to writing.
        fputs("1\n", f);
        POWEROFF_RED("/proc/mmc0_cd(1) Power-off");
    } else {
        POWEROFF_RED("/proc/mmc0_cd(0) is zero");
    }
    fclose(f);
    return 1;
}

// Also restarts a finished sequence, as it puts the state back to 0. The hooks are kept.
int SDCardPowerOff_Init() {
    memset(&SDCardPowerOffInfoT_handle, 0, sizeof SDCardPowerOffInfoT_handle);
    SDCardPowerOffInfoT_handle.min_on_time = 140;
    SDCardPowerOffInfoT_handle.min_wait = 20;
    dr_log_printf("[SDCardPowerOff] Init\n");
    return 0;
}

int SDCardPowerOff_ZLX_Response() {
    SDCardPowerOffInfoT_handle.server_response = 1;
    dr_log_printf("[SDCardPowerOff] Receive ZLX Response!\n");
    return 0;
}

// Without an on-time hook the value is 0, below the 140 seconds set by Init, so the sequence stays
// in its wait state.
int SDCardPowerOff_Process() {
    return SDCardPowerOff_Process(time(nullptr), g_hooks.on_time ? g_hooks.on_time() : 0);
}

int SDCardPowerOff_Process(time_t now, int on_time) {
    SDCardPowerOffInfoT& h = SDCardPowerOffInfoT_handle;
    // A change made by one call is logged at the start of the next, before the new state's handler
    // runs.
    if (h.state != h.prev_state) {
        if (h.state == SDPOWEROFF_COMPLETE)
            dr_log_printf("[SDCardPowerOff] state(%d->%d, Complete)\n", h.prev_state, h.state);
        else
            dr_log_printf("[SDCardPowerOff] state(%d->%d)\n", h.prev_state, h.state);
        // Counting starts afresh on entry, so the first wait line appears at the fifth waiting
        // call.
        if (h.state == SDPOWEROFF_WAIT) h.wait_log_count = 0;
        h.prev_state = h.state;
    }
    int next = 0;
    switch (h.state) {
        case SDPOWEROFF_CHECK_ERROR:
            next = SDCardPowerOff_CheckError();
            break;
        case SDPOWEROFF_SET_DETECT_TIME:
            next = SDCardPowerOff_SetDetectTime(now);
            break;
        case SDPOWEROFF_WAIT:
            next = SDCardPowerOff_Wait(now, on_time);
            break;
        case SDPOWEROFF_CHECK_ACCESS:
            next = SDCardPowerOff_CheckAccess();
            break;
        case SDPOWEROFF_UNMOUNT:
            next = SDCardPowerOff_Unmount();
            break;
        case SDPOWEROFF_POWER_OFF:
            next = SDCardPowerOff_PowerOff();
            break;
        // Leaves next at 0, so the sequence rests here until Init is called.
        case SDPOWEROFF_COMPLETE:
            break;
        default:
            dr_log_printf("[SDCardPowerOff] unknown state(%d)\n", h.state);
            break;
    }
    // Relies on the states being numbered in running order. One call moves at most one state, so
    // going from the error check to complete takes at least six calls.
    if (next) h.state++;
    return h.state;
}
