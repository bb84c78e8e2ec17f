/*
 * Turns each temperature read into one step of two state machines and, while the dump runs, a line
 * in a log on the card. temperature_read_at gathers the board and modem values, passes them to the
 * dump and the global system object, then steps the 3G and the AP control, which compare only the
 * board value with their thresholds. A wanted state waits in next_state while change_on,
 * change_update and change_stop time it; the action runs before the stop because it needs both the
 * old and the new state. temperature_init must come before the first read and temperature_close
 * after the last, while the dump has its own start and stop and keeps its state in g_dump.
 */
#include "temperature.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "adc.h"
#include "board.h"
#include "card_unmount.h"
#include "dr_log.h"
#include "event_services.h"
#include "global_data.h"
#include "log_records.h"
#include "model.h"
#include "sd_card.h"
#include "system_config.h"
#include "thread_table.h"
#include "version_print.h"

namespace {
constexpr int TEMP_ADC_CHANNEL = 4;
// The defaults keep the strict order the init functions demand, 69 < 74 < 88. Between 69 and 74
// the current state holds, so a reading that wavers there does not toggle the modem.
constexpr float DEF_3G_ON = 69, DEF_3G_OFF = 74, DEF_PW_OFF = 88;
constexpr float DEF_AP_ON = 69, DEF_AP_OFF = 74;
constexpr int QUIET_READS = 4;  // MW4200T: reads without network activity before returning to on

struct tm local_of(long t) {
    time_t tt = (time_t)t;
    struct tm tm;
    localtime_r(&tt, &tm);
    return tm;
}

// The time of day of the read in progress, for the log lines, while the machines step on the
// steady clock (0: the machines' own reading is the time of day, as in a direct step).
thread_local long t_log_sec = 0;
long log_sec(const timeval* now) {
    return t_log_sec ? t_log_sec : (long)now->tv_sec;
}

// Milliseconds from the stored start to now. The microsecond parts may differ either way and the
// seconds make up for it: from 10 s 900000 us to 12 s 100000 us gives 2000 + 100 - 900 = 1200.
int elapsed_ms(int start_sec, int start_usec, const timeval* now) {
    return (int)((now->tv_sec - start_sec) * 1000 + now->tv_usec / 1000 - start_usec / 1000);
}

// The temperature log state (event thread only).
struct st_TEMP_DUMP {
    int running;
    // Set while the event thread is registered for card access, so that dbg_temp_dump_stop
    // unregisters exactly once, even after a failed open has already cleared running.
    int registered;
    FILE* fp;
    // Local hour the open file belongs to; a line from another hour starts a new file.
    int hour;
};
st_TEMP_DUMP g_dump;
}  // namespace

const char* temp_3g_state_name(uint32_t s) {
    switch (s) {
        case Temp_State_3g_On: return "Temp_State_3g_On";
        case Temp_State_3g_Off: return "Temp_State_3g_Off";
        case Temp_State_PowerOff: return "Temp_State_PowerOff";
        case Temp_State_3g_On_byEvent: return "Temp_State_3g_On_byEvent";
        default: return "Temp_State_Unknown";
    }
}

const char* temp_ap_state_name(uint32_t s) {
    switch (s) {
        case Temp_State_ap_On: return "Temp_State_ap_On";
        case Temp_State_ap_Off: return "Temp_State_ap_Off";
        default: return "Temp_State_ap_Unknown";
    }
}

// ---- making the controls ----------------------------------------------------------------------

st_Temp_Ctrl_3g* temperature_3g_init() {
    // The zeroed block is itself a valid start: state and next_state are both 0 (on) and no change
    // is running, so cool readings cause no action. The caller owns it and must release it with
    // free.
    st_Temp_Ctrl_3g* c = static_cast<st_Temp_Ctrl_3g*>(calloc(1, sizeof(st_Temp_Ctrl_3g)));
    if (!c) {
        LOG_E("temperature control[3g] : malloc fail!!\n");
        return nullptr;
    }
    const User_Config& u = SYS.usr_cfg;
    c->ctrlOn = u.temp_pw_ctrl_enable ? 1 : 0;
    c->T_3g_off = (float)u.temp_ctrl_1;
    c->T_3g_on = (float)u.temp_ctrl_2;
    c->T_pw_off = (float)u.temp_ctrl_3;
    // Both comparisons are strict, and one bad value replaces all three, so a configured threshold
    // is never mixed with defaults. On 74 with off 74 fails, for example, as there would be no
    // band between them.
    if (c->T_3g_on < c->T_3g_off && c->T_3g_off < c->T_pw_off) {
        LOG_D("parameter validation OK\n");
    } else {
        LOG_D("input parameter error!!! pw_off(%.1f), 3g_off(%.1f), 3g_on(%.1f), change default value!!\n",
              c->T_pw_off, c->T_3g_off, c->T_3g_on);
        c->T_3g_on = DEF_3G_ON;
        c->T_3g_off = DEF_3G_OFF;
        c->T_pw_off = DEF_PW_OFF;
    }
    c->interval = (uint32_t)u.temp_pw_ctrl_interval;
    // The setting is in seconds and the machines compare milliseconds: 5 becomes 5000.
    c->dur = u.temp_pw_ctrl_duration * 1000;
    LOG_D("3g Temp-Control Init. ctrlOn(%d), T_3g_off(%.1f), T_3g_on(%.1f), T_pw_off(%.1f), interval(%d), dur(%d "
          "msec)\n",
          c->ctrlOn, c->T_3g_off, c->T_3g_on, c->T_pw_off, c->interval, c->dur);
    return c;
}

// Returns null on other models and when memory runs out; temperature_ap_process accepts null and
// then does nothing. Unlike the 3G control, this one has no enable setting and is switched on
// whenever it exists.
st_Temp_Ctrl_ap* temperature_ap_init() {
    if (!model_check_mw4200t()) return nullptr;
    st_Temp_Ctrl_ap* c = static_cast<st_Temp_Ctrl_ap*>(calloc(1, sizeof(st_Temp_Ctrl_ap)));
    if (!c) {
        LOG_E("temperature control[ap] : malloc fail!!\n");
        return nullptr;
    }
    const User_Config& u = SYS.usr_cfg;
    c->ctrlOn = 1;
    c->T_ap_off = (float)u.temp_ctrl_4;
    c->T_ap_on = (float)u.temp_ctrl_5;
    if (!(c->T_ap_on < c->T_ap_off)) {
        LOG_D("input parameter error!!! ap_off(%.1f), ap_on(%.1f), change default value!!\n", c->T_ap_off,
              c->T_ap_on);
        c->T_ap_on = DEF_AP_ON;
        c->T_ap_off = DEF_AP_OFF;
    }
    c->interval = (uint32_t)u.temp_pw_ctrl_interval;
    c->dur = u.temp_pw_ctrl_duration * 1000;
    LOG_D("ap Temp-Control Init. ctrlOn(%d), T_ap_off(%.1f), T_ap_on(%.1f), interval(%d), dur(%d msec)\n", c->ctrlOn,
          c->T_ap_off, c->T_ap_on, c->interval, c->dur);
    return c;
}

int temperature_init(st_Temp_State_Handle* h) {
    // The old pointers are overwritten, not released, so a handle already in use must go through
    // temperature_close first.
    memset(h, 0, sizeof *h);
    h->adc = new CAdc(TEMP_ADC_CHANNEL, nullptr);
    LOG_D("temperature init :\t\t [OK]\n");
    h->ctrl3g = temperature_3g_init();
    h->ctrlAp = temperature_ap_init();
    // The result is 0 even when a control could not be made; that machine is then skipped in each
    // step.
    return 0;
}

// Each pointer is cleared after its release, so a second close does nothing. The controls come
// from calloc and need free, while the ADC object comes from new and needs delete.
void temperature_close(st_Temp_State_Handle* h) {
    delete h->adc;
    h->adc = nullptr;
    free(h->ctrl3g);
    h->ctrl3g = nullptr;
    free(h->ctrlAp);
    h->ctrlAp = nullptr;
}

// ---- the confirmation steps both machines share ------------------------------------------------

namespace {

// Makes d the candidate and restarts its timing from zero. The templates serve both control
// structs, so the fields they use must keep the same names in each.
template <class Ctrl>
void change_on(Ctrl* c, const char* (*name)(uint32_t), uint32_t d, float t, const timeval* now) {
    struct tm tm = local_of(log_sec(now));
    LOG_D("[%04d.%02d.%02d %02d:%02d:%02d] change start : %s -> %s(%.1f)\n", tm.tm_year + 1900, tm.tm_mon + 1,
          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, name(c->next_state), name(d), t);
    c->next_state = d;
    c->changing = 1;
    c->count = 0;
    c->duration = 0;
    // During a normal read this is the steady clock, not the time of day, so it is only good for
    // differences against later readings of the same clock.
    c->start_sec = (int)now->tv_sec;
    c->start_usec = (int)now->tv_usec;
}

template <class Ctrl>
int change_update(Ctrl* c, const char* (*name)(uint32_t), float t, const timeval* now) {
    // Without a pending change the step ends here, so a settled state writes no log lines.
    if (!c->changing) return 0;
    c->count++;
    c->duration = elapsed_ms(c->start_sec, c->start_usec, now);
    struct tm tm = local_of(log_sec(now));
    LOG_D("[%04d.%02d.%02d %02d:%02d:%02d] change update: %s -> %s(%.1f), duration(%d msec), count(%d)\n",
          tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
          name(c->state), name(c->next_state), t, c->duration, c->count);
    // Both conditions must hold. Time alone would let a gap in the reads confirm a change: with
    // dur 5000, a second reading 10 s after the first has the duration but a count of only 1 out
    // of 5. The reading that starts the change is not counted, so at one step a second the sixth
    // matching reading confirms it. Even a dur of 0 takes two readings.
    return (c->duration >= c->dur && c->count >= c->dur / 1000) ? 1 : 0;
}

// Makes the candidate the current state and clears the timing. It gets no clock reading, so the
// log line takes the time of day itself.
template <class Ctrl>
void change_stop(Ctrl* c, const char* (*name)(uint32_t)) {
    time_t now = time(nullptr);
    struct tm tm = local_of((long)now);
    LOG_D("[%04d.%02d.%02d %02d:%02d:%02d] change fix: %s -> %s, duration(%d msec)\n", tm.tm_year + 1900,
          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, name(c->state),
          name(c->next_state), c->duration);
    // This must follow the log line above and the change action, as both still read the old state.
    c->state = c->next_state;
    c->changing = c->count = c->duration = 0;
    c->start_sec = c->start_usec = 0;
}

}  // namespace

// ---- the 3G machine ---------------------------------------------------------------------------

void check_3g_state_change_On(st_Temp_Ctrl_3g* c, uint32_t d, float t, const timeval* now) {
    change_on(c, temp_3g_state_name, d, t, now);
}
int check_3g_state_change_Update(st_Temp_Ctrl_3g* c, float t, const timeval* now) {
    return change_update(c, temp_3g_state_name, t, now);
}
void check_3g_state_change_Stop(st_Temp_Ctrl_3g* c) {
    change_stop(c, temp_3g_state_name);
}

// Carries out the move from state to next_state, so it has to run after the candidate is set and
// before check_3g_state_change_Stop overwrites the old state.
void temperature_3g_change_action(st_Temp_Ctrl_3g* c) {
    CGlobalSystem* sys = GetGlobalSystem();
    int board = (int)c->temp_sensor, modem = (int)c->temp_3g;
    switch (c->next_state) {
        case Temp_State_3g_Off:
            LOG_D("temp action : 3g-off\n");
            sys->SetTemperatue_3g_off(1);
            make_log_temp_pw_ctrl((int)c->state, (int)c->next_state, board, modem, 0);
            break;
        case Temp_State_PowerOff: {
            LOG_D("temp action : shutdown\n");
            make_log_temp_pw_ctrl((int)c->state, (int)c->next_state, board, modem, 0);
            // Turns the 3G machine off for good, as temperature_3g_process returns at once from
            // now on. The shutdown is therefore requested once and not on each further hot
            // reading.
            c->ctrlOn = 0;
            // The mode is raised whatever stop is under way: it has its own ranking, and with a
            // reboot under way it is what makes the board power off instead.
            sys->ShutDown_SetMode(SHUTDOWN_HIGHTEMP);
            if (!reg_request_stop(0, STOP_REQ_POWER_OFF)) reg_log_stop_refused("high-temperature power-off");
            break;
        }
        case Temp_State_3g_On:
        case Temp_State_3g_On_byEvent:
            LOG_D("temp action(%d) : 3g-on \n", (int)c->next_state);
            sys->SetTemperatue_3g_off(0);
            make_log_temp_pw_ctrl((int)c->state, (int)c->next_state, board, modem, 0);
            break;
        default:
            LOG_D("not support state, %s -> %s\n", temp_3g_state_name(c->state), temp_3g_state_name(c->next_state));
            break;
    }
}

namespace {
// Changes state without the confirmation time. The order matters: the first call sets next_state,
// the action reads it, and the last call makes it current.
void change_3g_at_once(st_Temp_Ctrl_3g* c, uint32_t d, float t, const timeval* now) {
    check_3g_state_change_On(c, d, t, now);
    temperature_3g_change_action(c);
    check_3g_state_change_Stop(c);
}

// Runs the action once the candidate is confirmed. A candidate equal to the current state comes
// from a reading that crossed a threshold and went back; it ends the change without switching
// anything.
void confirm_3g(st_Temp_Ctrl_3g* c, float t, const timeval* now) {
    if (!check_3g_state_change_Update(c, t, now)) return;
    if (c->next_state == c->state)
        LOG_D("temp : same state %s\n", temp_3g_state_name(c->state));
    else
        temperature_3g_change_action(c);
    check_3g_state_change_Stop(c);
}
}  // namespace

void temperature_3g_process(st_Temp_Ctrl_3g* c, const float temps[2], const timeval* now) {
    if (!c || !c->ctrlOn) return;
    float t = temps[0];
    // A negative board value skips the step. A pending change is kept: its count stands still
    // while its duration goes on growing.
    if (t < 0) return;
    c->temp_sensor = t;
    c->temp_3g = temps[1];

    // The call override applies in the off state only. While the state is on-by-event, both paths
    // below return before the threshold comparison, so the temperature decides again only after
    // the return to on.
    if (model_check_mw4200t()) {
        if (c->state == Temp_State_3g_Off) {
            // An e-call or a panic powers the modem for the call, whatever the temperature.
            if ((GetGlobalCurData()->GetGSNRTrig() & 0x80) || GetGlobalCurData()->GetPanicBTNTrig()) {
                c->net_idle = 0;
                change_3g_at_once(c, Temp_State_3g_On_byEvent, t, now);
                return;
            }
        } else if (c->state == Temp_State_3g_On_byEvent) {
            if (GetGlobalStatus()->GetNetworkStatus() & 0x6) {
                c->net_idle = 0;
                return;
            }
            // The quiet reads must be consecutive, because network activity resets the counter. On
            // the fourth the state becomes on at once; if the board is still hot, the next step
            // starts an ordinary, confirmed change to off.
            if (++c->net_idle >= QUIET_READS) {
                c->net_idle = 0;
                change_3g_at_once(c, Temp_State_3g_On, t, now);
            }
            return;
        }
    }

    uint32_t d;
    // Power-off is tested first, so it wins from any state that gets here. Below it the threshold
    // depends on the current state: with 69 and 74, a reading of 72 keeps an on modem on and an
    // off modem off, 74 asks for off and 69 asks for on.
    if (t >= c->T_pw_off)
        d = Temp_State_PowerOff;
    else if (c->state == Temp_State_3g_On)
        d = t >= c->T_3g_off ? Temp_State_3g_Off : Temp_State_3g_On;
    else
        d = t <= c->T_3g_on ? Temp_State_3g_On : Temp_State_3g_Off;

    // The comparison is with the candidate, not the current state, so any change of mind restarts
    // the timing. With the modem on and 74 as the limit, 75 starts a change to off and a following
    // 73 starts one back to on.
    if (d != c->next_state) {
        check_3g_state_change_On(c, d, t, now);
        return;
    }
    confirm_3g(c, t, now);
}

// ---- the AP machine ---------------------------------------------------------------------------

void check_ap_state_change_On(st_Temp_Ctrl_ap* c, uint32_t d, float t, const timeval* now) {
    change_on(c, temp_ap_state_name, d, t, now);
}
int check_ap_state_change_Update(st_Temp_Ctrl_ap* c, float t, const timeval* now) {
    return change_update(c, temp_ap_state_name, t, now);
}
void check_ap_state_change_Stop(st_Temp_Ctrl_ap* c) {
    change_stop(c, temp_ap_state_name);
}

// Reads both state and next_state, so it must run before check_ap_state_change_Stop. The flag it
// sets means off: 1 switches the access point off and 0 lets it on.
void temperature_ap_change_action(st_Temp_Ctrl_ap* c) {
    CGlobalSystem* sys = GetGlobalSystem();
    int board = (int)c->temp_sensor, modem = (int)c->temp_3g;
    if (c->next_state == Temp_State_ap_On) {
        LOG_D("temp action : ap-on \n");
        sys->SetTemperatue_ap_off(0);
        make_log_temp_ap_ctrl((int)c->state, (int)c->next_state, board, modem, 0);
    } else if (c->next_state == Temp_State_ap_Off) {
        LOG_D("temp action : ap-off\n");
        sys->SetTemperatue_ap_off(1);
        make_log_temp_ap_ctrl((int)c->state, (int)c->next_state, board, modem, 0);
    } else {
        LOG_D("not support state, %s -> %s\n", temp_ap_state_name(c->state), temp_ap_state_name(c->next_state));
    }
}

void temperature_ap_process(st_Temp_Ctrl_ap* c, const float temps[2], const timeval* now) {
    if (!c || !c->ctrlOn) return;
    float t = temps[0];
    if (t < 0) return;
    c->temp_sensor = t;
    c->temp_3g = temps[1];
    uint32_t d;
    // The same band as in the 3G machine, with its own two thresholds and no power-off level: with
    // 69 and 74, a reading of 72 keeps the current state.
    if (c->state == Temp_State_ap_On)
        d = t >= c->T_ap_off ? Temp_State_ap_Off : Temp_State_ap_On;
    else
        d = t <= c->T_ap_on ? Temp_State_ap_On : Temp_State_ap_Off;
    if (d != c->next_state) {
        check_ap_state_change_On(c, d, t, now);
        return;
    }
    if (!check_ap_state_change_Update(c, t, now)) return;
    if (c->next_state == c->state)
        LOG_D("temp : same state %s\n", temp_ap_state_name(c->state));
    else
        temperature_ap_change_action(c);
    check_ap_state_change_Stop(c);
}

// ---- reading ----------------------------------------------------------------------------------

int temperature_read_at(st_Temp_State_Handle* h, const timeval& now) {
    // One reading serves as both clocks, so a jump in the given time counts towards the
    // confirmation time.
    return temperature_read_at(h, now, now);
}

int temperature_read_at(st_Temp_State_Handle* h, const timeval& now, const timeval& mono) {
    CGlobalStatus* st = GetGlobalStatus();
    // A skipped read returns before either machine is stepped, so pending changes stay as they are
    // and the missed steps do not add to their count.
    if (st->GetThreadQuit()) {
        LOG_D("Skip1 ADC-TEMP by shutdown\n");
        return -1;
    }
    if (st->GetDC_PowerLoss()) {
        LOG_D("Skip2 ADC-TEMP by DC-off\n");
        return -1;
    }
    if (GetGlobalRegister()->sys_status & (SYS_STATUS_FORMAT | SYS_STATUS_TERMINATE)) return -1;

    float temps[2];
    temps[1] = (float)event_modem_temperature();
    temps[0] = 0.0f;
    int raw = 0;
    int rc = h->adc ? h->adc->Read(raw) : -1;
    if (rc < 0)
        LOG_D("read error(%d)!!!\n", rc);
    else
        temps[0] = Adc2Temp(raw);
    // The debug offset is added before the dump, the global value and the machines, so all of them
    // see the same shifted board temperature.
    if (SYS.usr_cfg.dbg_dev_temp_key_enable == 1) temps[0] += (float)dbg_get_temp_pw_control_temp_change();

    if (g_dump.running) dbg_temp_dump_write(now.tv_sec, temps[0], temps[1]);
    st_Temperature_Value v;
    // Copies as many bytes as the struct has, so it must not be larger than the two floats and
    // must hold the board value before the modem value.
    memcpy(&v, temps, sizeof v);
    GetGlobalSystem()->SetTemperatue_3g(&v);
    // The confirmation times are durations: a time set must not stretch or cut them.
    t_log_sec = (long)now.tv_sec;
    temperature_3g_process(h->ctrl3g, temps, &mono);
    temperature_ap_process(h->ctrlAp, temps, &mono);
    // Back to 0, so that a later direct step on this thread logs its own clock reading and not the
    // time of this read.
    t_log_sec = 0;
    // The fraction is cut off, not rounded: 74.9 returns 74.
    return (int)temps[0];
}

int temperature_read(st_Temp_State_Handle* h, long now) {
    (void)now;
    timeval tv;
    gettimeofday(&tv, nullptr);
    struct timespec ts;
    // The seconds of this clock are not a date; they go only into durations, while tv stamps the
    // log lines.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    timeval mono = {ts.tv_sec, (suseconds_t)(ts.tv_nsec / 1000)};
    return temperature_read_at(h, tv, mono);
}

// ---- temperature log --------------------------------------------------------------------------

void dbg_temp_dump_init() {
    // The network program logs the modem temperature alongside when this is set.
    if (SYS.usr_cfg.dbg_dev_temp_dump_enable == 1) setenv("TEMP_3G_LOG_ENABLE", "YES", 1);
}

void dbg_temp_dump_start() {
    // Clears the file pointer without closing it, so a running dump must be stopped before it is
    // started again.
    memset(&g_dump, 0, sizeof g_dump);
    g_dump.hour = -1;
    g_dump.running = 1;
    GetGlobalSystem()->RegSDAccessThread(THREAD_ID_EVENT);
    g_dump.registered = 1;
}

void dbg_temp_dump_stop() {
    g_dump.running = 0;
    // The file is closed before the thread gives up its card registration, so no open file
    // outlives it.
    if (g_dump.fp) {
        fclose(g_dump.fp);
        g_dump.fp = nullptr;
    }
    if (g_dump.registered) {
        GetGlobalSystem()->UnRegSDAccessThread(THREAD_ID_EVENT);
        g_dump.registered = 0;
    }
}

int dbg_temp_dump_running() {
    return g_dump.running;
}

int dbg_temp_dump_open(long t) {
    // Closes the previous file first, which lets the caller use this both for the first file and
    // for an hour change.
    if (g_dump.fp) {
        fclose(g_dump.fp);
        g_dump.fp = nullptr;
    }
    struct tm tm = local_of(t);
    char name[96];
    snprintf(name, sizeof name, "/mnt/mmc0/temperature_%04d%02d%02d_%02d%02d%02d.log", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    g_dump.fp = bsp_fopen(name, "w");
    if (!g_dump.fp) {
        LOG_D("TMEP LOG NAME : open error(%s), log-dump stop!!\n", name);
        // A failed open ends the dump, and later reads no longer try. The card registration stays
        // until dbg_temp_dump_stop is called.
        g_dump.running = 0;
        return -1;
    }
    g_dump.hour = tm.tm_hour;
    LOG_D("TMEP LOG NAME : %s, new hour %d\n", name, tm.tm_hour);
    return 0;
}

void dbg_temp_dump_write(long t, float board, float modem) {
    struct tm tm = local_of(t);
    // The card takes the log only while it is in use: given up, it keeps no role and its writes
    // fail; taken off, its mount point is a bare folder. The write holds the card's in-flight mark
    // (an unmount waits for it); meanwhile the file ends, and a new one begins once the card is back.
    const bool logging = GetGlobalRegister()->boot_status == 2;
    // card_io_begin is tried only when the slot is in use. If it fails no mark is held, so this
    // branch must not call card_io_end.
    if (logging && (SD_slot_left_unused(0) || card_io_begin(0) != 0)) {
        if (g_dump.fp) {
            fclose(g_dump.fp);
            g_dump.fp = nullptr;
            LOG_D("TMEP LOG : SD1 not in use, closed\n");
        }
    } else if (logging) {
        bool open = g_dump.fp != nullptr;
        // A line at 14:00:00 after one at 13:59:59 ends the old file and opens one whose name ends
        // in _140000. A clock set into another hour does the same.
        if (open && tm.tm_hour != g_dump.hour) {
            LOG_D("hour change %d : %d\n", g_dump.hour, tm.tm_hour);
            open = false;
        }
        if (open || dbg_temp_dump_open(t) == 0)
            fprintf(g_dump.fp, "[%04d.%02d.%02d %02d:%02d:%02d] LM26LV(%.1f), 3G(%.1f)\r\n", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, board, modem);
        // Pushes the line out of the stdio buffer while the card mark is still held, so little is
        // lost if the recorder stops. The pointer is null here when the open failed.
        if (g_dump.fp) fflush(g_dump.fp);
        card_io_end(0);
    }
    // The console line is written in every case, also before the card log is allowed and while the
    // card is out of use.
    LOG_D("[%04d.%02d.%02d %02d:%02d:%02d] LM26LV(%.1f), 3G(%.1f)\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
          tm.tm_hour, tm.tm_min, tm.tm_sec, board, modem);
}
