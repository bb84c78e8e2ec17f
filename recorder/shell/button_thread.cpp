/*
 * Turns key and DC-signal changes of one input device into recorder actions, on a thread of its
 * own. Each pass of OnThread waits up to 100 ms: input goes through ReadInput to OnKeyChanged, a
 * time-out goes to OnTimer, and both take a tick count from the key's CKey and call the virtual
 * OnKey. The model classes handle their own cases there and hand the rest to the base. The DC
 * signal outranks the other keys, which are ignored while m_dc_low is set. The key table must be
 * filled and the device open before the first wait.
 */
#include "button_thread.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include "board.h"
#include "boot_mgr.h"
#include "dr_log.h"
#include "event.h"
#include "global_data.h"
#include "ipc.h"
#include "led_pattern.h"
#include "model.h"
#include "power_off.h"
#include "corrupt_flag.h"
#include "delete_thread.h"
#include "first_mdt_list.h"
#include "format_request.h"
#include "gps.h"
#include "gsnr.h"
#include "record_ctrl.h"
#include "sound.h"
#include "system_config.h"
#include "thread_table.h"
#include "timer.h"
#include "watchdog.h"

namespace {
constexpr uint32_t IPC_EVENT_POWER_OFF = 0x2000;  // high word of the event flags
constexpr int kPanicEventId = 28;                // EVENT_ID_PANIC_BTN
constexpr int kKeySound = 11;
constexpr int kFormatTicks = 30;   // 3 s
constexpr int kLongTicks = 100;    // 10 s
constexpr const char* kInputPath = "/dev/input/event0";

// An all-zero time stands for "not set"; m_panic relies on this to tell whether a panic press is
// pending.
bool is_set(const struct timeval& t) {
    return t.tv_sec != 0 || t.tv_usec != 0;
}
}  // namespace

const char* key_code_name(int code) {
    switch (code) {
        case KEY_CODE_RESET:
            return "SIGNAL_RESET";
        case KEY_CODE_RECORD:
            return "SIGNAL_RECORD";
        case KEY_CODE_POWER:
            return "SIGNAL_POWER";
        default:
            return "SIGNAL_UNKNOWN";
    }
}

CKey::CKey(int code) : m_code(code) {
    LOG_D("[%s key]\n", key_code_name(code));
}

// The boot phase is stored at the press because a release may come in a later phase; the reset
// key's release is judged by the phase in which the hold began.
void CKey::OnPressed(struct timeval now) {
    m_pressed = 1;
    m_time = now;
    m_boot_state = GetGlobalRegister()->boot_status;
    m_count = 0;
}

// Returns the count from before the step, so the press itself reports 0 and the first quiet wait
// 1. A release reports the stored count without raising it, which is one above the last tick
// handled: a key let go after tick 29 reports 30 and no longer counts as a short press.
int CKey::OnProcess(struct timeval now) {
    (void)now;
    int count = m_count;
    if (m_pressed) m_count++;
    return count;
}

CButtonThread::CButtonThread() : CThread(RECORDER_THREAD_STACK) {
    Init();
}

// The thread must have ended by now, since it uses both the descriptor and the key objects. After
// a normal end m_fd is -1 and the table is empty, so nothing is released twice.
CButtonThread::~CButtonThread() {
    if (m_fd >= 0) bsp_close(m_fd);
    DeInit();
}

CVelmorButtonThread::CVelmorButtonThread() {
    LOG_T("%s()\n", "CVelmorButtonThread");
}

CButtonThread* button_thread_create() {
    if (model_check_pavon()) return new CPavonButtonThread();
    if (model_check_mw4200t()) return new CVelmorButtonThread();
    return new CButtonThread();
}

// Fills only the empty places, so the constructor and OnThread can both call it; the second call
// matters when the thread runs again after its end has freed the keys.
void CButtonThread::Init() {
    for (int code : {KEY_CODE_RESET, KEY_CODE_RECORD, KEY_CODE_POWER})
        if (!m_keys[code]) m_keys[code] = new CKey(code);
}

void CButtonThread::DeInit() {
    // The loop variable is a reference to the table entry, so the entry itself becomes null. Init
    // and OnKeyChanged both test for that.
    for (auto*& k : m_keys) {
        delete k;
        k = nullptr;
    }
}

int CButtonThread::Wait() {
    // The key counts are ticks of this wait: a signal (SIGCHLD of the programs the recorder
    // runs) must not end a tick early, or a burst of them would advance the power-off decision.
    // The wait goes on for the time left, on the monotonic clock.
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_nsec += 100 * 1000 * 1000;
    // Carry into the seconds: a start at 950,000,000 ns gives 1,050,000,000, which becomes one
    // second more and 50,000,000 ns.
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec++;
        end.tv_nsec -= 1000000000L;
    }
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond difference may be negative and is balanced by the seconds: with the end
        // at 11 s + 50 ms and now at 10 s + 980 ms this is 1,000,000 - 930,000 = 70,000 us.
        long long left_us =
            (long long)(end.tv_sec - now.tv_sec) * 1000000 + (end.tv_nsec - now.tv_nsec) / 1000;
        if (left_us < 0) left_us = 0;
        // select overwrites the set and, on Linux, the time-out as well, so both are built anew
        // for each try.
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(m_fd, &rd);
        struct timeval tv = {(time_t)(left_us / 1000000), (suseconds_t)(left_us % 1000000)};
        const int r = select(m_fd + 1, &rd, nullptr, nullptr, &tv);
        if (r >= 0 || errno != EINTR) return r;
        // Interrupted with no time left: the full 100 ms have passed, so this counts as a time-out
        // and gives the caller its tick.
        if (left_us == 0) return 0;
    }
}

// Takes up to eight events per read; further ones stay queued and make the next Wait return at
// once. Events of one read share the same time, and those that are not key events, such as the
// sync markers, are passed over.
int CButtonThread::ReadInput(struct timeval now) {
    struct input_event ev[8];
    ssize_t got = bsp_read(m_fd, ev, sizeof ev);
    if (got < (ssize_t)sizeof ev[0]) {
        LOG_D("key pad event read failed ret(%d)\n", (int)got);
        return (int)got;
    }
    for (int i = 0; i < (int)(got / (ssize_t)sizeof ev[0]); i++)
        if (ev[i].type == EV_KEY) OnKeyChanged(ev[i].code, ev[i].value, now);
    return (int)got;
}

void CButtonThread::OnKeyChanged(int code, int value, struct timeval now) {
    // The range test must come first, as it guards the table access. Codes inside the table
    // without a key object are dropped here too.
    if (code < 0 || code >= KEY_TABLE_SIZE || !m_keys[code]) return;
    CKey* key = m_keys[code];
    if (value)
        key->OnPressed(now);
    else
        key->OnReleased();
    int count = key->OnProcess(now);
    OnKey(code, key->GetValue(), count, now);
}

// Runs only after a wait without input. Each held key advances by one tick and is reported as
// pressed, which is how OnKey sees a hold grow.
void CButtonThread::OnTimer(struct timeval now) {
    for (CKey* key : m_keys) {
        if (!key || !key->GetValue()) continue;
        int count = key->OnProcess(now);
        OnKey(key->GetCode(), 1, count, now);
    }
    if (is_set(m_panic)) {
        long ms = (now.tv_sec - m_panic.tv_sec) * 1000L + (now.tv_usec - m_panic.tv_usec) / 1000L;
        // The panic trigger is taken back at the first tick more than 1000 ms after the press.
        // From 10.9 s to 12.0 s the sum is 2000 - 900 = 1100 ms, so it is cleared; at exactly 1000
        // ms it stays for another tick.
        if (ms > 1000) {
            GetGlobalCurData()->SetPanicBTNTrig(0);
            m_panic = {0, 0};
        }
    }
}

bool CButtonThread::RefusedBySpecialAccess(int code) {
    if (regGetVantileSPAccessType() == 0) return false;
    LOG_T("Vantile SP_ACESS STATUS %s key , reject\n", key_code_name(code));
    return true;
}

void CButtonThread::OnKey(int code, int pressed, int count, struct timeval now) {
    GlobalRegister* reg = GetGlobalRegister();
    CGlobalStatus* st = GetGlobalStatus();
    if (code == KEY_CODE_POWER) {
        // A setting under 100 ms still needs one tick, or the decision would never come.
        int n = SYS.usr_cfg.power_off_decision_duration / 100;
        if (n < 1) n = 1;
        // For this code "pressed" means that DC is low. With a setting of 500, n is 5: count 0
        // marks the loss, 1 to 4 are only logged, 5 decides, and higher counts do nothing, so the
        // decision is made once per loss.
        if (pressed) {
            if (count == 0) {
                if (!m_dc_low) {
                    LOG_I("Current DC status Set Low!!\n");
                    m_dc_low = 1;
                }
                check_power_off_time(POWER_OFF_DC_OFF);
                st->SetDC_PowerLoss(1);
                gps_notify_powerloss_detect(1);
            } else if (count < n) {
                LOG_I("Power Loss Detect!! %d msec\n", count * 100);
            } else if (count == n) {
                LOG_I("Power Loss decision!!. Terminate Now!! %d msec\n", count * 100);
                GetGlobalSystem()->ShutDown_SetMode(SHUTDOWN_POWEROFF);
                // The supply is gone: this replaces a reboot or a user break under way; only a
                // power-off already under way keeps its reason. Asked before the flag is set,
                // which by itself marks a power-off under way.
                if (!reg_request_stop(0, STOP_REQ_POWER_LOSS)) reg_log_stop_refused("power-loss power-off");
                reg->power_loss_decided = 1;
                check_power_off_time(POWER_OFF_TERMINATE_START);
                LOG_D("IPC send IPC_EVENT_POWER_OFF\n");
                // Event message data: u32 time (none for this report), then the 64-bit event word.
                uint32_t no_time = 0;
                // The event bit belongs to the high word, so it is widened to 64 bits before the
                // shift; shifting the 32-bit constant by 32 would be undefined.
                uint64_t flags = (uint64_t)IPC_EVENT_POWER_OFF << 32;
                static CLogRepeat send_rep;
                if (ipc_send(ipc_new_event, &no_time, sizeof no_time, &flags, sizeof flags) < 0)
                    LOG_REPEAT(send_rep, LOG_D, "gsnr IPC send error\n");
                else
                    LOG_REPEAT_END(send_rep, LOG_D, "gsnr IPC send ok again\n");
            }
            return;
        }
        LOG_T("%s is released\n", key_code_name(code));
        // The loss is withdrawn only if DC returns before the decision. Afterwards the power-loss
        // state stays set, though the block below still ends the low state and reports the
        // recovery.
        if (st->GetDC_PowerLoss() == 1 && reg->power_loss_decided == 0) {
            st->SetDC_PowerLoss(0);
            check_power_off_time(POWER_OFF_DC_ON);
        }
        if (m_dc_low) {
            m_dc_low = 0;
            LOG_I("Current DC status Set High!!\n");
            st->SetDCRecovery(1);
        }
        return;
    }
    // While DC is low every other key is ignored.
    if (m_dc_low) return;

    if (code == KEY_CODE_RESET) {
        if (RefusedBySpecialAccess(code)) return;
        if (pressed) {
            if (count == 0) {
                sound_play_soundID(kKeySound);
            } else if (count == kFormatTicks) {
                sound_play_soundID(kKeySound);
                LOG_I("%s key , %d msec\n", key_code_name(code), count * 100);
                // Both tests are needed: boot_mgr_check_write_mode sets boot_status to 2 only
                // after the format step, the logs and the backups, so between the write-on time
                // and that point only the time test refuses the key.
                if (reg->boot_status != 2 && boot_mgr_get_write_ongoing_time() < 0 &&
                    GetGlobalSystem()->GetBTNSDFormatTimeOut() == 0)
                    SetSdFormat();
                else
                    LOG_I("SD Format Key : input time over, reject!\n");
            } else if (count == kLongTicks) {
                sound_play_soundID(kKeySound);
            }
            return;
        }
        // With short-key support, a release below 30 calibrates. Otherwise it takes 30 to 99 and a
        // press made in phase 2, so a hold begun before write-on, which may have requested a
        // format, does not also calibrate.
        CKey* key = m_keys[code];
        bool act;
        if (IsSupportGsnrCalibrationShortKey())
            act = count < kFormatTicks;
        else if (count < kFormatTicks)
            return;
        else
            act = count < kLongTicks && key->GetBootState() == 2;
        if (act) {
            LOG_I("%s key , %d msec, release action\n", key_code_name(code), count * 100);
            SetGsnrCalibration();
        } else {
            LOG_I("%s key , %d msec, release action is none\n", key_code_name(code), count * 100);
        }
        return;
    }

    if (code == KEY_CODE_RECORD) {
        if (RefusedBySpecialAccess(code)) return;
        if (!pressed) {
            LOG_T("%s is released\n", key_code_name(code));
            return;
        }
        // Only the press itself acts, so holding the key does not raise further panic events. In
        // boot phase 0 the key has no effect.
        if (count != 0 || reg->boot_status <= 0) return;
        LOG_I("%s key , %d msec\n", key_code_name(code), count * 100);
        sound_play_eventID(kPanicEventId);
        SetPanicEvent(now);
        if (GetInfiniteNorifyState() == 1) SetInfiniteNorifyState(2);
        if (reg->record_type == 1) {
            st->SetNormalRecEventLed(1);
            if (SYS.usr_cfg.record_aud_bypanic == 1) {
                GetGlobalCurData()->SetRecordAudioFilterTime((long)now.tv_sec);
                struct tm tm;
                time_t t = now.tv_sec;
                localtime_r(&t, &tm);
                LOG_T("AudioFilterTime : audio enque start %02d:%02d:%02d (duration:%dsec)\n", tm.tm_hour, tm.tm_min,
                      tm.tm_sec, SYS.usr_cfg.record_aud_filter_time);
            }
        }
    }
}

// The DC signal goes straight to the base, which keeps m_dc_low for all models. The reset key's
// earlier ticks also go there, so the format request at tick 30 still works.
void CPavonButtonThread::OnKey(int code, int pressed, int count, struct timeval now) {
    GlobalRegister* reg = GetGlobalRegister();
    if (code == KEY_CODE_RESET) {
        if (RefusedBySpecialAccess(code) || m_dc_low) return;
        // Handled here without the base, which would play the key sound a second time at this
        // tick. The later release reaches the base with a count over 100, where no calibration
        // follows.
        if (pressed && count == kLongTicks) {
            sound_play_soundID(kKeySound);
            if (reg->boot_status == 2) SetShutdown();
            return;
        }
    } else if (code == KEY_CODE_RECORD) {
        if (RefusedBySpecialAccess(code) || m_dc_low) return;
        if (pressed) {
            // Only a 2 s hold acts; no other count reaches the base.
            if (count != 20) return;
            sound_play_soundID(kKeySound);
            if (reg->boot_status > 0) {
                LOG_I("%s key , %d msec\n", key_code_name(code), count * 100);
                sound_play_eventID(kPanicEventId);
                SetPanicEvent(now);
            }
            return;
        }
    }
    CButtonThread::OnKey(code, pressed, count, now);
}

// Differs from the base in the upper limit: a release after a hold of 12 s still calibrates, where
// the base stops at 99 ticks. Releases that do not qualify here are left to the base's own rule.
void CVelmorButtonThread::OnKey(int code, int pressed, int count, struct timeval now) {
    if (code == KEY_CODE_RESET) {
        if (m_dc_low || RefusedBySpecialAccess(code)) return;
        if (!pressed) {
            CKey* key = m_keys[code];
            LOG_T("%s is released\n", key_code_name(code));
            LOG_T("repeat(%d), BootState(%d)\n", count, key->GetBootState());
            if (count >= kFormatTicks && key->GetBootState() == 2) {
                LOG_T("%s key , %d msec, release action\n", key_code_name(code), count * 100);
                SetGsnrCalibration();
                return;
            }
        } else if (count == kLongTicks) {
            LOG_T("longlong key is ignored in velmor\n");
            // Returning here keeps the base from playing its sound at the 10 s tick.
            return;
        }
    }
    CButtonThread::OnKey(code, pressed, count, now);
}

// The time stored here starts the one-second life of the trigger, which OnTimer ends. Another
// press within that second starts it again.
void CButtonThread::SetPanicEvent(struct timeval now) {
    LOG_D("Action : Panic Event On\n");
    m_panic = now;
    GetGlobalCurData()->SetPanicBTNTrig(1024);
    gblSetEventStatus_ex2(kPanicEventId);
}

void CButtonThread::SetGsnrCalibration() {
    LOG_D("Action G-Sensor Calibration\n");
    LOG_D("G-Sensor Calibration Key Detected\n");
    GlobalRegister* reg = GetGlobalRegister();
    // A request still pending is left alone, so repeated releases do not queue up calibrations.
    // This thread only raises the flag and never lowers it.
    if (reg->remote_calibration != 0) {
        LOG_D("G-Sensor Auto Calibration already Set.\n");
        return;
    }
    LOG_D("G-Sensor Auto Calibration Set\n");
    reg->remote_calibration = 1;
}

// Leaves a request and an LED alert and does not format here. On models with automatic format the
// format_disable setting does not block the key.
void CButtonThread::SetSdFormat() {
    LOG_D("Action SD format\n");
    if (SYS.usr_cfg.format_disable && !IsSupportAutoFormat()) {
        LOG_D("SD format Key Detected. but reject by format_disable(1)\n");
        return;
    }
    LOG_D("SD format Key Detected\n");
    GetGlobalSystem()->SetSDFormat(1);
    GetGlobalStatus()->SetLedAlert(12, 1);
}

void CButtonThread::SetShutdown() {
    LOG_D("Action Shutdown\n");
    CGlobalStatus* st = GetGlobalStatus();
    // Any non-zero value means an unmount has begun. Setting it to 1 makes update_sdcard_exist run
    // the unmount steps, which raise it to 2 at the end, so a second hold cannot start them again.
    if (st->GetForceUnmount()) {
        LOG_D("Key shutdown command already running.. reject key\n");
        return;
    }
    LOG_D("Key shutdown command detect.\n");
    st->SetForceUnmount(1);
    st->ClearBuzLed();
    LedProcess(LED_P_TERMINATE);
}

int CButtonThread::Open() {
    if (m_fd >= 0) return 0;
    // Non-blocking, so a read that finds nothing returns instead of holding up the ticks;
    // close-on-exec, so programs started by the recorder do not inherit the device.
    m_fd = bsp_open(kInputPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) {
        dr_log_printf("Failed to open(%s)\n", kInputPath);
        return -1;
    }
    return 0;
}

void CButtonThread::ReadInitialKeys(struct timeval now) {
    // A key already held (or DC already off) at start is a fresh press.
    unsigned char bits[2] = {0, 0};
    // Changes made before the device was opened are not delivered as events, so the current state
    // is asked for instead. Two bytes cover codes 0 to 15: code 4 is bit 4 of the first byte, and
    // codes from 8 up are dropped by OnKeyChanged.
    if (bsp_ioctl(m_fd, EVIOCGKEY(sizeof bits), bits) < 0) return;
    for (int code = 0; code < 16; code++)
        if ((bits[code / 8] >> (code % 8)) & 1) {
            LOG_D("key code %d[%d,%d]\n", code, code / 8, code % 8);
            OnKeyChanged(code, 1, now);
        }
}

int CButtonThread::OnThread() {
    Init();
    // A failed open is tried once more at once. The early return comes before the watchdog
    // registration, so only the shutdown flag has to be cleared.
    if (Open() < 0 && Open() < 0) {
        GetGlobalStatus()->SetShutdownThreadB(THREAD_ID_KEY, 0);
        return -2;
    }
    struct timeval start;
    gettimeofday(&start, nullptr);
    // Must come before the loop: if DC is already low, the count starts here and the first quiet
    // wait is tick 1.
    ReadInitialKeys(start);
    thread_wdt_register(THREAD_ID_KEY, 1);
    int result = 0;
    for (;;) {
        g_cnt_btn++;
        thread_wdt_update(THREAD_ID_KEY);
        // Checked once per pass, so an idle thread notices a quit request within about 100 ms.
        if (GetGlobalStatus()->GetThreadQuit() == 1) break;
        int r = Wait();
        // A signal that interrupts the wait is no failure: the thread must go on watching for
        // the DC-in key, or no power loss would be decided after it.
        if (r < 0 && errno == EINTR) r = 0;
        struct timeval now;
        gettimeofday(&now, nullptr);
        if (r < 0) {
            LOG_E("failed to Wait() errno(%d)\n", errno);
            result = -3;
            break;
        }
        if (r > 0)
            ReadInput(now);
        else
            OnTimer(now);
    }
    // Taken off the watchdog first, because no updates follow once the loop has ended.
    thread_wdt_register(THREAD_ID_KEY, 0);
    GetGlobalStatus()->SetShutdownThreadB(THREAD_ID_KEY, 0);
    LOG_D("%s Thread End\n", "dr:button");
    bsp_close(m_fd);
    m_fd = -1;
    DeInit();
    return result;
}
