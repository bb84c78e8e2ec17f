/*
 * Turns decoded micro-controller reports into global status, vehicle data, car-signal events, log
 * records and stop requests. OnNewMicom drops reports until version_ack is set, then splits the
 * data word into bytes and switches on the type; ACC and shutdown reports go to their own helpers,
 * car signals through DetectSignal. The ACC counter and the signal history are plain variables
 * without a lock, so reports must arrive on one thread. The power-off status links two paths: once
 * a shutdown report has set it, ignition-on changes are refused.
 */
#include "micom_signal.h"

#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>

#include "dr_log.h"
#include "global_data.h"
#include "log_records.h"
#include "micom.h"
#include "micom_protocol.h"
#include "model.h"
#include "power_off.h"
#include "system_config.h"

std::atomic<int> AlarmIn_Status{0};
uint8_t buf_signal_status[7] = {};
int buf_signal_cnt = 0;
int g_key_timeout1 = 300;
int g_key_timeout2 = 600;

namespace {
// Events of the car-signal inputs 1 to 4 (the event subsystem's numbers).
constexpr int kEventCarSignal1 = 16;
// Consecutive ACC reports that disagree with the stored status; one that agrees sets it back to 0.
int g_acc_change_count = 0;
std::atomic<int (*)(int)> g_raise_event{nullptr};

void time_line() {
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    LOG_I("current time [%04d.%02d.%02d-%02d:%02d:%02d]\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
          tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The power-off status is set before the stop is requested, so a repeated report returns early and
// on_acc_status no longer accepts a change to on.
void on_power_failure() {
    CGlobalStatus* st = GetGlobalStatus();
    LOG_D("MC_SHUTDOWN \n");
    if (st->GetJBPowerOffStatus()) return;  // acted on once per run
    LOG_D("MC_SHUTDOWN Detected!!! [PFD]\n");
    time_line();
    st->SetJBPowerOffStatus(1);
    check_power_off_time(POWER_OFF_DC_OFF);
    if (!reg_request_stop(5, STOP_REQ_POWER_OFF)) reg_log_stop_refused("junction-box power-off");
    // Acted on first: the supercap's budget must not wait for the card.
    make_log_micom_pfd();
}

void on_acc_status(uint32_t type, uint32_t raw) {
    CGlobalStatus* st = GetGlobalStatus();
    LOG_D("<< MC_ACC_STATUS (0x%x, 0x%x)\n", type, raw);
    // Any non-zero report is "on": the ACC status is 0 or 1 (record control tests == 1).
    uint32_t data = raw ? 1 : 0;
    int current = st->GetACCStatus();
    // The third disagreeing report in a row changes the status. With status 1, the reports 0, 0,
    // 1, 0, 0, 0 count 1, 2, 0, 1, 2, 3, so only the sixth switches it to 0.
    if ((int)data != current) {
        if (++g_acc_change_count >= 3) {
            g_acc_change_count = 0;
            if (data == 0) {
                st->SetACCStatus(0);
                LOG_D("Change Acc Status On => Off (%d)\n", (int)data);
                time_line();
                make_log_micom_acc_change(0);
            } else if (st->GetJBPowerOffStatus()) {
                // The status stays 0 while the counter is already cleared, so every three further
                // "on" reports lead here again.
                LOG_D("Change Acc Status Off => On [SKIP], SHUTDOWN received.\n");
                time_line();
            } else if (IsSupportNoRebootByAccChange()) {
                LOG_D("Change Acc Status Off => On (%d)\n", (int)data);
                st->SetACCStatus((int)data);
                time_line();
                make_log_micom_acc_change(1);
            } else {
                // Refused, the change is still taken, without the reboot's word in its line.
                const bool reboot = reg_request_stop(0);
                if (reboot)
                    LOG_D("Change Acc Status Off => On (%d), REBOOT!!!\n", (int)data);
                else
                    LOG_D("Change Acc Status Off => On (%d)\n", (int)data);
                st->SetACCStatus((int)data);
                time_line();
                if (!reboot) reg_log_stop_refused("ignition-on reboot");
                make_log_micom_acc_change(1);
            }
        }
    } else if (g_acc_change_count != 0) {
        g_acc_change_count = 0;
        LOG_D("system acc : %d, junc acc %d same, count reset 0\n", current, (int)data);
    }
    // Runs on every ACC report, not just on a change, and reads the status again so that a change
    // accepted above counts at once.
    if (SYS.usr_cfg.powertype == 3 || SYS.usr_cfg.powertype == 4)
        GetGlobalCurData()->SetCarSignal(0, 0, 0, 0, st->GetACCStatus() ? 0 : 1);
}
}  // namespace

void micom_set_event_raiser(int (*raise)(int id)) {
    g_raise_event = raise;
}

void micom_signal_reset() {
    AlarmIn_Status = 0;
    memset(buf_signal_status, 0, sizeof buf_signal_status);
    buf_signal_cnt = 0;
    g_acc_change_count = 0;
}

// An enabled input reads as on if its bit is set in this report or in any of the seven stored
// ones. A bit seen once, in report 1, is held through report 8 and gone in report 9. Bits of
// disabled inputs are left out of the result. Before system init the raw bits come back and
// neither history nor global data changes.
int DetectSignal(uint8_t bits) {
    if (!GetGlobalStatus()->GetSystemInit()) return bits;
    char on[4] = {0, 0, 0, 0};
    int held = 0;
    for (int i = 0; i < 4; i++) {
        if (!SYS.usr_cfg.signal[i].enable) continue;
        uint8_t bit = (uint8_t)(1u << i);
        bool seen = (bits & bit) != 0;
        for (int k = 0; k < 7 && !seen; k++) seen = (buf_signal_status[k] & bit) != 0;
        if (seen) {
            on[i] = 1;
            held |= bit;
        }
    }
    GetGlobalCurData()->SetCarSignal(on[0], on[1], on[2], on[3], GetGlobalStatus()->GetACCStatus() ? 0 : 1);
    // The index may be 7 between calls and is wrapped just before the write, so it stays within 0
    // to 6. Storing follows the check above; done earlier, it would overwrite the oldest report
    // and shorten the hold by one.
    if (buf_signal_cnt > 6 || buf_signal_cnt < 0) buf_signal_cnt = 0;
    buf_signal_status[buf_signal_cnt++] = bits;
    return held;
}

int OnNewMicom(uint8_t type, uint32_t data) {
    // Until the link has read the version the micro-controller may still be in its old state.
    if (!get_micom_ctx()->version_ack) return 0;
    uint8_t b0 = (uint8_t)data, b1 = (uint8_t)(data >> 8), b2 = (uint8_t)(data >> 16),
            b3 = (uint8_t)(data >> 24);
    switch (type) {
        case 49:
        case 50:
        case 51:
        case 52:
        case 53:
        case 55:
        case 56:
        case 57:
        case 58:
            LOG_D("<< key(0x%x, 0x%x) is pressed\n", type, data);
            break;
        case MC_IR_DATA:
            LOG_D("<< MC_IR_DATA (0x%X,0x%X,0x%X,0x%X)\n", b0, b1, b2, b3);
            break;
        case MC_CAR_SIGNAL: {
            // Low byte first: b0 0x2C and b1 0x01 give 300.
            short pulses = (short)(uint16_t)(b0 | b1 << 8);
            DetectSignal(b2);
            // Read after DetectSignal, which updates it. There is no edge check, so an event is
            // raised again on each report while its bit stays set.
            unsigned char sig = GetGlobalCurData()->GetCarSignal();
            for (int i = 0; i < 4; i++)
                if (sig & (1u << i)) {
                    // Loaded once, so the pointer tested is the pointer called.
                    if (int (*raise)(int) = g_raise_event.load()) raise(kEventCarSignal1 + i);
                }
            GetGlobalCurData()->SetCarPulse(pulses);
            break;
        }
        case MC_RPM:
            GetGlobalCurData()->SetRPMfromMicom((short)(uint16_t)(b0 | b1 << 8));
            break;
        case MC_SENSOR_IN:
            if (b0 != AlarmIn_Status) {
                AlarmIn_Status = b0;
                LOG_D("<< MC_SENSOR_IN (0x%x, 0x%x(%d,%d,%d,%d,%d,%d,%d))\n", type, b0, b0 & 1, (b0 >> 1) & 1,
                      (b0 >> 2) & 1, (b0 >> 3) & 1, (b0 >> 4) & 1, (b0 >> 5) & 1, (b0 >> 6) & 1);
            }
            break;
        case MC_SHUTDOWN:
            on_power_failure();
            break;
        case MC_ACC_STATUS:
            on_acc_status(type, data);
            break;
        default:
            LOG_D("<< unknown key(0x%x)\n", type);
            break;
    }
    return 0;
}

char* CheckCustomCode(char* data, int count, uint16_t code) {
    if (!data || count <= 3) return nullptr;
    for (int i = 0; i <= count - 2; i++) {
        // High byte first: 0x12, 0x34 gives 0x1234. The uint8_t casts keep a negative char from
        // spreading its sign into the upper bits.
        uint16_t v = (uint16_t)((uint8_t)data[i] << 8 | (uint8_t)data[i + 1]);
        if (v == code) return data + i;
    }
    return nullptr;
}

int set_key_delay() {
    int p = MicomGetProtocolVersion(CMicomRef().get());
    // Any version but 0 takes the shorter pair, including the -1 of a version not yet known.
    if (p != 0) {
        g_key_timeout1 = 200;
        g_key_timeout2 = 300;
    } else {
        g_key_timeout1 = 300;
        g_key_timeout2 = 600;
    }
    return p;
}
