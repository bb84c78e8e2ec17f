/*
 * Turns the settings record into the per-id event table, keeps the events switch with its
 * fixed-off flag, and passes raised events to the event thread. load_event_config picks the
 * settings group for an id and load_group writes it into the table entry, channels first and alarm
 * outputs after. A remote alarm-out command later rewrites the entry of id 32 under the event
 * thread's lock. Raising goes through a CEventThreadRef held for the whole call, and the default
 * sink leads to the same path.
 */
#include "event.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "dr_log.h"
#include "event_services.h"
#include "event_thread.h"
#include "global_data.h"
#include "sound.h"
#include "system_config.h"

_EVENT_CONFIG event_config[EVENT_ID_COUNT];

namespace {
// Written by the overwrite manager's and the start-up's threads, read by any.
std::atomic<int> g_fixed_off{0};

// Channel fields of one id: the event pre/post times on every channel, the channel flags from
// the record-channel bits (none while the record type is 4: then only the e-call records, on
// channel 1).
void load_channels(int id, _EVENT_CONFIG* c, int recch) {
    const User_Config& u = SYS.usr_cfg;
    bool ecall_mode = GetGlobalRegister()->record_type == 4;
    // Bit n of recch is channel index n: 0x05 records on indexes 0 and 2. The pre and post times
    // are the same on all eight, and CEventStatus::OnNewEvent relies on that when it takes the
    // post time of index 0 for the whole event.
    for (int ch = 0; ch < 8; ++ch) {
        c->channel[ch].pre = u.evtrec_pre;
        c->channel[ch].post = u.evtrec_post;
        if (ecall_mode)
            c->channel[ch].on = (id == EVENT_ID_GS_ECALL && ch == 0) ? 1 : 0;
        else
            c->channel[ch].on = (recch >> ch) & 1;
    }
}

// The setting is both switch and length: 0 leaves the output off, 30 holds it for 30 seconds after
// the last trigger, and EVENT_ALARM_LATCHED holds it until it is released.
void load_alarms(_EVENT_CONFIG* c, int alarm0, int alarm1) {
    c->alarmout[0].on = alarm0 != 0;
    c->alarmout[0].duration = alarm0;
    c->alarmout[1].on = alarm1 != 0;
    c->alarmout[1].duration = alarm1;
}

// The switch is narrowed to one byte, so callers pass 0 or 1 or mask the value first; a plain 256
// would turn into off. buzzer_out is not written here and keeps what the entry held.
void load_group(int id, _EVENT_CONFIG* c, int on, int recch, int alarm0, int alarm1, int net_send) {
    c->on = (uint8_t)on;
    load_channels(id, c, recch);
    load_alarms(c, alarm0, alarm1);
    c->net_send = net_send;
}

class CDefaultSink : public IEventSink {
public:
    void RaiseEvent(int id, timeval time) override { gblSetEventStatus_at(id, time); }
    void PlayEventSound(int id) override { sound_play_eventID(id); }
    void PlaySound(int id) override { sound_play_soundID(id); }
    void DriveAlarmOut(int channel, int on) override { event_alarm_out(channel, on); }
};
}  // namespace

IEventSink* event_default_sink() {
    // Built on the first call and alive until the process ends; the caller does not own it and
    // must not delete it.
    static CDefaultSink sink;
    return &sink;
}

// All G-sensor ids share one settings group, so they get the same channels and outputs and are
// always on and sent to the network. A wrong id returns -1 with `config` unchanged. A null
// `config` is not checked here; load_event_config does that before it calls.
int load_event_config_gsnr(int id, _EVENT_CONFIG* config) {
    if (!event_is_gsnr_group(id)) {
        LOG_D("INVALID EVENT ID at config_gsnr() : ID(%d)\n", id);
        return -1;
    }
    const GsensorEvent_Config& g = SYS.usr_cfg.gsensor_event;
    load_group(id, config, 1, g.rec_channels, g.alarm0, g.alarm1, 1);
    return 0;
}

int load_event_config_cont_drv(int id, _EVENT_CONFIG* config) {
    if (id != EVENT_ID_CONT_DRV) {
        LOG_D("Wrong event id (%d)\n", id);
        return -1;
    }
    LOG_D("CONT_DRV config load\n");
    const ContDrv_Config& c = SYS.usr_cfg.cont_drv;
    load_group(id, config, 1, c.rec_channels, c.alarm0, c.alarm1, 1);
    return 0;
}

int load_event_config(int id, _EVENT_CONFIG* c) {
    const User_Config& u = SYS.usr_cfg;
    // Checked before any table is indexed; past this line each id from 0 to 34 has a branch below.
    if (id < 0 || id >= EVENT_ID_COUNT || !c) return -1;
    if (id <= 7) {
        const Motion_Config& m = u.motion[id];
        load_group(id, c, m.enable & 0xFF, m.rec_channels, m.alarm0, m.alarm1, 0);
    } else if (id <= 15) {
        // The id less the group's first id is the settings index: id 9 reads alarm_in[1], and id
        // 18 below reads signal[2].
        const AlarmIn_Config& a = u.alarm_in[id - 8];
        load_group(id, c, a.enable != 0, a.rec_channels, a.alarm0, a.alarm1, 0);
    } else if (id <= 19) {
        const Signal_Config& s = u.signal[id - 16];
        load_group(id, c, s.enable != 0, s.rec_channels, s.alarm0, s.alarm1, 0);
    } else if (event_is_gsnr_group(id)) {
        return load_event_config_gsnr(id, c);
    } else if (id == EVENT_ID_SP_PULSE1) {
        const SpeedPulse_Config& p = u.speed_pulse1[0];
        load_group(id, c, 1, p.rec_channels, p.alarm0, p.alarm1, 0);
    } else if (id == EVENT_ID_SP_GPS1) {
        const SpeedGps_Config& g = u.speed_gps1;
        load_group(id, c, 1, g.rec_channels, g.alarm0, g.alarm1, g.send_3g);
    } else if (id == EVENT_ID_VIDEO_LOSS) {
        // Video loss is switched on with no channels and no outputs: its triggers are timed, but
        // it opens no recording window.
        load_group(id, c, 1, 0, 0, 0, 0);
    } else if (id == EVENT_ID_PANIC_BTN) {
        const RecButton_Config& r = u.rec_button;
        load_group(id, c, 1, r.rec_channels, r.alarm0, r.alarm1, 1);
    } else if (id == EVENT_ID_SP_PULSE2) {
        const SpeedPulse_Config& p = u.speed_pulse2;
        load_group(id, c, 1, p.rec_channels, p.alarm0, p.alarm1, 0);
    } else if (id == EVENT_ID_SP_GPS2) {
        const SpeedGps_Config& g = u.speed_gps2;
        load_group(id, c, 1, g.rec_channels, g.alarm0, g.alarm1, g.send_3g);
    } else if (id == EVENT_ID_SYSTEM_WARNING) {
        // Only the switch and the outputs: a system warning opens no recording window.
        c->on = 1;
        c->alarmout[0].on = u.systemwarning_alarm0 > 0;
        c->alarmout[0].duration = u.systemwarning_alarm0;
        c->alarmout[1].on = u.systemwarning_alarm1 > 0;
        c->alarmout[1].duration = u.systemwarning_alarm1;
        c->net_send = 0;
    } else if (id == EVENT_ID_NET_ALARMOUT) {
        c->on = 1;
        // Both outputs start off; update_event_config_network_alarmout switches them on at run
        // time. The channel fields are left as they are.
        memset(c->alarmout, 0, sizeof c->alarmout);
        c->net_send = 0;
    } else if (id == EVENT_ID_CONT_DRV) {
        return load_event_config_cont_drv(id, c);
    }
    return 0;
}

// Replaces the whole output state of id 32 and raises nothing itself. Mask 0x8001 with duration 10
// gives output 0 and the buzzer 10 seconds and switches output 1 off; a duration below 1 switches
// everything off.
void update_event_config_network_alarmout(int mask, int duration) {
    // The event thread reads id 32 under its event lock on every pass.
    CEventThreadRef ref;
    // Null while no event thread exists; the table is then written without a lock. `ref` lives to
    // the end of the function, so the thread object cannot be destroyed between Lock and Unlock.
    CEventThread* t = ref.get();
    if (t) t->Lock().Lock();
    _EVENT_CONFIG* c = &event_config[EVENT_ID_NET_ALARMOUT];
    // Stays 1 even for an "off" command: CEventStatus refreshes the outputs of enabled ids only,
    // so with 0 here an output that is already on would keep its last state.
    c->on = 1;
    for (int j = 0; j < 2; ++j) {
        bool on = (mask & (1 << j)) && duration >= 1;
        c->alarmout[j].on = on ? 1 : 0;
        c->alarmout[j].duration = on ? duration : 0;
        LOG_D("event_id = %d, e_config->alarmout[%d].on = %d, duration[%d]\n", EVENT_ID_NET_ALARMOUT, j,
              c->alarmout[j].on, c->alarmout[j].duration);
    }
    bool buzzer = (mask & 0x8000) && duration >= 1;
    c->buzzer_out.on = buzzer ? 1 : 0;
    c->buzzer_out.duration = buzzer ? duration : 0;
    LOG_D("event_id = %d, buzzer_out.on = %d, duration[%d]\n", EVENT_ID_NET_ALARMOUT, c->buzzer_out.on,
          c->buzzer_out.duration);
    if (t) t->Lock().Unlock();
}

// ---- events on and off -----------------------------------------------------------------------

void event_Set_disable_eventOn(int value) {
    g_fixed_off = value;
    if (value == 1)
        LOG_D("Event fixed-Off Set.\n");
    else
        LOG_D("Event fixed-Off release\n");
}

int event_Get_disable_eventOn() {
    return g_fixed_off;
}

void event_load_StaticParam() {
    g_fixed_off = 0;
}

void clear_event_info() {
    fprintf(stderr, "GetGlobalSystem()-> event info clear\n");
}

int event_change_status(int request) {
    CGlobalStatus* st = GetGlobalStatus();
    // Any request other than -1 and 1 switches events off without touching the fixed-off flag, so
    // a later 1 works again. After -1, a 1 has no effect until the flag is released. The result is
    // the state after the call.
    if (request == -1) {
        st->SetEventOnOff(0);
        event_Set_disable_eventOn(1);
        return 0;
    }
    if (request == 1) {
        // Fixed off wins: the request is dropped and the caller gets the unchanged state.
        if (g_fixed_off == 1) return st->GetEventOnOff();
        st->SetEventOnOff(1);
        return 1;
    }
    st->SetEventOnOff(0);
    return 0;
}

// ---- raising ----------------------------------------------------------------------------------

int gblSetEventStatus_at(int id, timeval time) {
    // Held until return, so the event thread cannot be destroyed while OnNewEvent runs in it.
    CEventThreadRef ref;
    CEventThread* t = ref.get();
    // Without a thread the event is dropped, not kept for later; the result is 0 in both cases.
    if (!t) {
        LOG_D("event %d not raised: no event thread\n", id);
        return 0;
    }
    t->OnNewEvent(id, time, 0, 0, 0);
    return 0;
}

int gblSetEventStatus_ex2(int id) {
    timeval tv;
    // Wall-clock time, the same scale as the frame times and `now` that the windows are compared
    // with.
    gettimeofday(&tv, nullptr);
    return gblSetEventStatus_at(id, tv);
}

int gblSetEventStatus_AlmOut(int id, int control) {
    LOG_T("ZLX4 remote alarm-out control event_id(%d), al_out_control(%d)\n", id, control);
    LOG_T("this function is not support yet...\n");
    return gblSetEventStatus_ex2(id);
}
