/*
 * Collects the pending requests to format the cards and carries out the one that wins.
 * SD_Check_FormatRequest turns them into a mode and a mask, and SD_Format_Process acts on both. A
 * nonzero mask stops recording through the installed hooks, empties the queues, runs SD_AutoFormat
 * and lets the dequeuing run again. A zero mask can still matter: a manual request while
 * formatting is disabled may clear the stored card errors and ask for a restart.
 */
#include "format_request.h"

#include <string.h>

#include "corrupt_flag.h"
#include "dr_log.h"
#include "file_remove.h"
#include "file_utils.h"
#include "global_data.h"
#include "model.h"
#include "sd_card.h"
#include "sd_format.h"
#include "storage_util.h"
#include "system_config.h"

namespace {
// Entries start as null, which is why each call is preceded by a test. There is no lock, so the
// hooks must be installed before SD_Format_Process runs.
st_FORMAT_HOOKS g_hooks = {};

enum { LED_ALERT_FORMAT = 12, LED_ALERT_CARD_CHANGE = 15 };

// 0 when no request file is left.
int remove_force_format_file() {
    if (!file_exists(FORCE_SD_FORMAT)) return 0;
    // _remove also returns 1 without deleting when the recorder is quitting. That ends as -1 here,
    // so a remote request is not accepted in that state.
    if (_remove(FORCE_SD_FORMAT) == 0 && !file_exists(FORCE_SD_FORMAT)) {
        LOG_D("remove success : %s\n", FORCE_SD_FORMAT);
        return 0;
    }
    LOG_D("remove fail : %s\n", FORCE_SD_FORMAT);
    return -1;
}

void remove_nand_flags() {
    RemoveCorruptedSD(CORRUPT_PLACE_NAND, 0);
    RemoveCorruptedSD(CORRUPT_PLACE_NAND, 1);
}

void missing_hook(const char* name) { LOG_D("%s : not installed, skipped\n", name); }
}  // namespace

void SD_set_format_hooks(const st_FORMAT_HOOKS* hooks) { g_hooks = hooks ? *hooks : st_FORMAT_HOOKS{}; }

const char* SD_format_mode_name(int mode) {
    switch (mode) {
        case SD_FORMAT_MANUAL:
            return "MANUAL FORMAT";
        case SD_FORMAT_REMOTE:
            return "REMOTE FORMAT";
        case SD_FORMAT_AUTO:
            return "AUTO FORMAT";
        default:
            return "NONE";
    }
}

// Both slots must be rejected; with a single rejected slot the result is 0 and the format goes
// ahead.
int SD_check_format_reject() {
    stSDInfo_t* r = SD_get_diskMgr();
    if (r->mmc[0].format_reject && r->mmc[1].format_reject) {
        LOG_D("DISK COUNT / SIZE CHECK / RO : FAIL.\n");
        return 1;
    }
    LOG_D("DISK COUNT / SIZE CHECK / RO : OK.\n");
    return 0;
}

void SD_format_remove_cmd_files() {
    if (IsSupportNetZLX4()) remove_force_format_file();
}

// The order of the blocks is the priority, as each later source is looked at only while mode is
// still SD_FORMAT_NONE. Mode and mask are separate answers: a manual request with formatting
// disabled returns SD_FORMAT_MANUAL with mask 0, which also keeps remote and automatic requests
// out.
int SD_Check_FormatRequest(int* mode_out) {
    CGlobalSystem* sys = GetGlobalSystem();
    int mode = SD_FORMAT_NONE, mask = 0;
    // From here on corrupted-card flags go straight to NAND.
    sys->SetBTNSDFormatTimeOut(1);
    LOG_I("SD Format request check..\n");
    const bool auto_model = IsSupportAutoFormat() != 0;
    bool cleared = false;
    if (auto_model && IsClearFormatInfo()) {
        LOG_D("CLEAR_FORMAT_INFO : remove force_format, corruptedSD \n");
        remove_force_format_file();
        remove_nand_flags();
        RemoveClearFormatInfo();
        // The user asked to forget the stored card errors: no automatic format in this run.
        cleared = true;
    }
    if (sys->GetSDFormat() == 1) {
        // Taken back at once, so one request is counted once.
        sys->SetSDFormat(0);
        LOG_D("SD Format detect : Manual format\n");
        mode = SD_FORMAT_MANUAL;
        mask = 3;
        if (get_format_disable()) {
            LOG_D("[config] format disable detect. skip Manual format\n");
            mask = 0;
        }
    }
    if (mode == SD_FORMAT_NONE && IsSupportNetZLX4() && sys->GetForceSDFormat()) {
        LOG_D("SD Format detect : zlx4 Remote format\n");
        // As the automatic count is kept before the card is touched: a request that stays
        // would format the card at every start.
        if (remove_force_format_file() != 0) {
            LOG_D_RED("remote format request cannot be removed. skip format");
        } else {
            mode = SD_FORMAT_REMOTE;
            mask = 3;
        }
    }
    if (mode == SD_FORMAT_NONE && auto_model && SYS.usr_cfg.autoformat && !cleared) {
        mask = GetAutoFormatMask();
        if (mask > 0) {
            LOG_D("SD Format detect : Auto format(%d)\n", mask);
            mode = SD_FORMAT_AUTO;
        }
    }
    if (mode == SD_FORMAT_NONE) LOG_D("SD format check : \t\t[NONE]\n");
    // Models with automatic format drop their RAM flags here whichever mode won, and skip the
    // reject test. On the others a reject sets the mask to 0 but leaves the mode as it was.
    if (auto_model) {
        RemoveCorruptedSD(CORRUPT_PLACE_RAM, 0);
        RemoveCorruptedSD(CORRUPT_PLACE_RAM, 1);
    } else if (mask && SD_check_format_reject() == 1) {
        LOG_D("[validation] format-reject detect. skip format\n");
        mask = 0;
    }
    if (mode_out) *mode_out = mode;
    return mask;
}

int SD_Format_Process() {
    GlobalRegister* reg = GetGlobalRegister();
    CGlobalStatus* status = GetGlobalStatus();
    if (reg->sys_status.load() & SYS_STATUS_TERMINATE) return 0;
    int mode = SD_FORMAT_NONE;
    int mask = SD_Check_FormatRequest(&mode);
    if (mask) {
        LOG_I("SD format_mask = %d, format mode %d : %s\n", mask, mode, SD_format_mode_name(mode));
        // While this bit is set, sort_stop in drvfile_list.cpp ends the sorting loops early. It
        // has to be cleared again once the format is over.
        reg->sys_status |= SYS_STATUS_FORMAT;
        status->SetLedAlert(LED_ALERT_FORMAT, 1);
        status->ClearSDErrorInfo();
        GetGlobalSystem()->ClearSDError();
        if (status->GetLedAlert(LED_ALERT_CARD_CHANGE)) status->SetLedAlert(LED_ALERT_CARD_CHANGE, 0);
        // Nothing may write the card while it is formatted.
        if (g_hooks.record_ctrl_notify_format)
            g_hooks.record_ctrl_notify_format(0);
        else
            missing_hook("record_ctrl_notify_format");
        if (g_hooks.record_off)
            g_hooks.record_off(0);
        else
            missing_hook("RecordOff");
        storage_sleep_ms(1);
        // Comes after recording is off; emptied earlier, the queues could be filled again before
        // the format.
        if (g_hooks.queue_flush_all)
            g_hooks.queue_flush_all();
        else
            missing_hook("queue_flush_all");
        SD_format_remove_cmd_files();
        if (IsSupportAutoFormat() && mode != SD_FORMAT_AUTO) {
            LOG_D("Now remove the corrupted_sd marking in NAND\n");
            remove_nand_flags();
        }
        SD_AutoFormat(mask, mode);
        // No message for an empty entry here, since the first call above has already logged it.
        if (g_hooks.record_ctrl_notify_format) g_hooks.record_ctrl_notify_format(1);
        if (g_hooks.log_sd_format)
            g_hooks.log_sd_format((unsigned)mode);
        else
            missing_hook("log_sd_format");
        status->SetLedAlert(LED_ALERT_FORMAT, 0);
        reg->sys_status &= ~SYS_STATUS_FORMAT;
        return 0;
    }
    if (status->GetLedAlert(LED_ALERT_FORMAT)) {
        // A key press that led to no format.
        LOG_D("FORMAT BREAK!\n");
        status->SetLedAlert(LED_ALERT_FORMAT, 0);
    }
    // Reached with mask 0 only, so a manual mode means that the request was turned down. The flags
    // are removed before the stop is requested, so they are gone by the next start.
    if (IsSupportAutoFormat() && mode == SD_FORMAT_MANUAL && get_format_disable() == 1) {
        // The format key clears the stored card-error state when formatting is disabled.
        LOG_D("CFG : format disable detect..\n");
        remove_force_format_file();
        remove_nand_flags();
        if (reg_request_stop(0))
            LOG_D("NOW reboot...\n");
        else
            reg_log_stop_refused("format-disable reboot");
    }
    return 0;
}
