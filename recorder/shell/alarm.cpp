/*
 * Turns raw alarm inputs into the stored alarm-input byte and switches the alarm outputs.
 * AlarmThread runs alarm_input_step about every 100 ms until asked to quit, and the step keeps its
 * value and the time of the last change in the thread's context. AlarmOut works apart from that:
 * it records the output bits, then drives the LED-class files or the micro-controller according to
 * powertype.
 */
#include "alarm.h"

#include <stdio.h>
#include <unistd.h>

#include "board.h"
#include "dr_log.h"
#include "global_data.h"
#include "micom.h"
#include "micom_signal.h"
#include "system_config.h"
#include "thread.h"
#include "thread_table.h"

int AlarmIn_Status_PA = 0;

namespace {
// The release of an input needs a full second since its last change; a clock step of more
// than a second either way releases at once.
bool second_passed(const struct timeval& last, const struct timeval& now) {
    long ds = (long)(now.tv_sec - last.tv_sec);
    if (ds == 0) return false;
    // Whole seconds alone are not enough: from 10.900 to 11.100 ds is 1 but only 200 ms have gone
    // by, so the milliseconds decide.
    if (ds == 1 && now.tv_usec / 1000 < last.tv_usec / 1000) return false;
    return true;
}

void write_led_file(const char* device, const char* file, const char* value) {
    char path[128];
    snprintf(path, sizeof path, "%s/%s", device, file);
    FILE* f = bsp_fopen(path, "w");
    if (!f) {
        LOG_D("%s: cannot write\n", path);
        return;
    }
    fputs(value, f);
    fclose(f);
}
}  // namespace

void alarm_input_step(st_ALARM_IN_CTX* ctx, struct timeval now) {
    if (!GetGlobalStatus()->GetSystemInit()) return;
    CGlobalSystem* sys = GetGlobalSystem();
    int enable = sys->GetSensorEnable();
    switch (SYS.usr_cfg.powertype) {
        case 1:
            if (enable & 1) {
                // The mode bit flips the polarity: raw 1 with mode 0 and raw 0 with mode 1 both
                // give 1.
                int bit = (AlarmIn_Status_PA & 1) ^ (sys->GetSensorMode() & 1);
                ctx->value = (ctx->value & ~1) | bit;
            }
            break;
        case 2:
        case 3:
        case 4:
            // The micro-controller applies the polarity itself.
            if (enable) ctx->value = AlarmIn_Status;
            break;
        default:
            break;
    }
    CGlobalCurData* cur = GetGlobalCurData();
    int stored = cur->GetAlarmIn();
    if ((ctx->value & 0xFF) == stored) return;
    if (ctx->value != 0) {
        cur->SetAlarmIn((short)ctx->value);
        // Only a stored change moves this time. An input on at 10.0 and gone at 10.3 stays
        // reported until 11.0, while one held for five seconds clears on the first pass that reads
        // 0.
        ctx->last = now;
        if (GetGlobalRegister()->record_type == 1) GetGlobalStatus()->SetNormalRecEventLed(1);
    } else if (second_passed(ctx->last, now)) {
        cur->SetAlarmIn(0);
        ctx->last = now;
    }
}

void* AlarmThread(void* arg) {
    (void)arg;
    if (!thread_life_enter(THREAD_ID_ALARM, false)) return nullptr;
    // The input's hold is a length of time: the step runs on the monotonic clock.
    auto monotonic_now = [] {
        const long long ms = thread_monotonic_ms();
        struct timeval tv = {(time_t)(ms / 1000), (suseconds_t)(ms % 1000 * 1000)};
        return tv;
    };
    st_ALARM_IN_CTX ctx = {};
    ctx.last = monotonic_now();
    CGlobalStatus* st = GetGlobalStatus();
    for (;;) {
        if (thread_life_quit_requested()) {
            thread_life_quit_ready(THREAD_ID_ALARM);
            // After a quit request the thread idles, inputs no longer read, until the shutdown
            // stage reaches its own id.
            if (st->GetShutdown() > THREAD_ID_ALARM - 1) break;
        } else {
            alarm_input_step(&ctx, monotonic_now());
        }
        usleep(100 * 1000);
    }
    LOG_D("GetGlobalStatus()->GetShutdown() -%u/%d\n", st->GetShutdown(), THREAD_ID_ALARM);
    st->SetShutdownThreadB(THREAD_ID_ALARM, 0);
    LOG_D("Alarm Thread End\n");
    return nullptr;
}

int AlarmOutPACtrl(int channel, unsigned on, unsigned off) {
    const char* dev = channel == 0 ? "/sys/class/leds/alarm-out1" : "/sys/class/leds/alarm-out2";
    if (on == 0) {
        write_led_file(dev, "trigger", "none\n");
    } else if (off != 0) {
        char v[16];
        // The timer trigger comes first because the kernel offers delay_on and delay_off only
        // while it is selected.
        write_led_file(dev, "trigger", "timer\n");
        snprintf(v, sizeof v, "%u\n", on);
        write_led_file(dev, "delay_on", v);
        snprintf(v, sizeof v, "%u\n", off);
        write_led_file(dev, "delay_off", v);
    } else {
        write_led_file(dev, "trigger", "default-on\n");
    }
    return 0;
}

int AlarmOut(int channel, int on) {
    CGlobalCurData* cur = GetGlobalCurData();
    // A channel outside 0 to 7 gets no bit, which avoids an invalid shift and leaves the stored
    // word alone. With 0x01 stored, switching channel 1 on gives 0x03.
    unsigned bit = channel >= 0 && channel < 8 ? 1u << channel : 0;
    unsigned old = cur->GetAlarmOut();
    unsigned now = on ? (old | bit) : (old & ~bit);
    if (now != old) cur->SetAlarmOut((short)now);
    if (on) LOG_D("channel %d status %d\n", channel, on);
    switch (SYS.usr_cfg.powertype) {
        case 1:
            AlarmOutPACtrl(channel, on ? 1 : 0, 0);
            break;
        case 2:
        case 3:
        case 4:
            AlarmOutMicom(channel, on);
            break;
        default:
            break;
    }
    return 0;
}
