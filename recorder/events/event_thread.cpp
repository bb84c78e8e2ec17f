#include "event_thread.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "dr_log.h"
#include "event_services.h"
#include "global_data.h"
#include "ipc.h"
#include "model.h"
#include "overspeed_event.h"
#include "record_services.h"
#include "system_config.h"
#include "temperature.h"
#include "thread_table.h"
#include "user_count.h"
#include "watchdog.h"

std::atomic<CEventThread*> pEventThread{nullptr};

namespace {
// Raisers and queries inside the published object; the destroy waits for none.
CUserCount g_event_users;
}  // namespace

CEventThreadRef::CEventThreadRef() : m_thread(g_event_users.Enter(pEventThread)) {}

CEventThreadRef::~CEventThreadRef() {
    if (m_thread) g_event_users.Leave();
}

namespace {
constexpr int EVENT_LOOP_MS = 200;
constexpr int ALARM_DRIVE_PASSES = 5;  // each new alarm status is driven on five passes
constexpr int SOUND_REMOTE_ALARM = 24;
constexpr int SOUND_EVENT_BUZZER = 11;
// A lag beyond this many seconds is a clock step, not a late loop.
constexpr long kClockStepAheadSec = 10;

// Routes the detectors' raises into this thread; sounds and outputs go to the outer sink.
class CThreadSink : public IEventSink {
public:
    CThreadSink(CEventThread* t, IEventSink* outer) : m_thread(t), m_outer(outer) {}
    void RaiseEvent(int id, timeval time) override { m_thread->OnNewEvent(id, time, 0, 0, 0); }
    void PlayEventSound(int id) override { m_outer->PlayEventSound(id); }
    void PlaySound(int id) override { m_outer->PlaySound(id); }
    void DriveAlarmOut(int channel, int on) override { m_outer->DriveAlarmOut(channel, on); }

private:
    CEventThread* m_thread;
    IEventSink* m_outer;
};
}  // namespace

unsigned long long event_word_of_id(int id) {
    uint32_t lo = 0, hi = 0;
    if (id >= 0 && id <= 7) {
        lo = DEVENT_MOTION;
    } else if (id >= 8 && id <= 11) {
        lo = DEVENT_ALARMIN | (1u << (id + 8));
    } else if (id >= 16 && id <= 19) {
        lo = DEVENT_SIGNAL;
        hi = 1u << (id - 16);
    } else {
        switch (id) {
            case EVENT_ID_GS_TURN_RIGHT:
            case EVENT_ID_GS_TURN_LEFT: lo = DEVENT_GS_TURN_LEFT, hi = 0x100; break;
            case EVENT_ID_GS_ACCEL: lo = DEVENT_GS_ACCEL, hi = 0x100; break;
            case EVENT_ID_GS_BRAKE: lo = DEVENT_GS_BRAKE, hi = 0x100; break;
            case EVENT_ID_GS_SHOCK: lo = DEVENT_GS_SHOCK, hi = 0x100; break;
            case EVENT_ID_GS_ECALL: lo = DEVENT_GS_ETC, hi = 0x100; break;
            case EVENT_ID_SP_PULSE1:
            case EVENT_ID_SP_GPS1: lo = DEVENT_SPEED1; break;
            case EVENT_ID_VIDEO_LOSS: lo = DEVENT_VIDEO_LOSS; break;
            case EVENT_ID_PANIC_BTN: lo = DEVENT_PANIC_BTN; break;
            case EVENT_ID_SP_PULSE2:
            case EVENT_ID_SP_GPS2: lo = DEVENT_SPEED2; break;
            case EVENT_ID_CONT_DRV: lo = DEVENT_CONT_DRV; break;
            default: break;  // 12-15, 31, 32: a word without event bits
        }
    }
    return (unsigned long long)hi << 32 | lo;
}

CEventThread::CEventThread(IEventSink* sink)
    : CThread(RECORDER_THREAD_STACK), m_sink(sink ? sink : event_default_sink()) {}

CEventThread::~CEventThread() {
    if (m_temp) {
        temperature_close(m_temp);
        delete m_temp;
    }
}

// ---- trigger entry and queries ----------------------------------------------------------------

int CEventThread::OnNewEvent(int id, timeval time, short gx, short gy, short gz) {
    if (GetGlobalStatus()->GetEventOnOff() == 0) return 0;
    {
        CAutoLock l(&m_lock);
        m_status.OnNewEvent(id, time, gx, gy, gz);
        m_statusNet.OnNewEvent(id, time, gx, gy, gz);
    }
    // Sent after the lock: a full receiver may hold the send for its grace, and the record
    // thread and the other raisers must not wait on it.
    NetSendTrigger(id, time.tv_sec);
    return 0;
}

int CEventThread::CheckStatus(int channel, unsigned long long& ids, long t, long now) {
    CAutoLock l(&m_lock);
    return m_status.CheckStatus(channel, ids, t, now);
}

int CEventThread::IsRecTriggerTime(int channel, long t, long now) {
    CAutoLock l(&m_lock);
    return m_status.IsRecTriggerTime(channel, t, now);
}

int CEventThread::CheckStatusNet(int channel, unsigned long long& ids, long t, long now) {
    CAutoLock l(&m_lock);
    return m_statusNet.CheckStatus(channel, ids, t, now);
}

long CEventThread::GetNetEventTime() {
    // Taken under the lock as well: the record thread asks while other threads raise events.
    CAutoLock l(&m_lock);
    return m_statusNet.GetFirstTrigTime(-1);
}

void CEventThread::NetSendTrigger(int id, long time) {
    GlobalRegister* reg = GetGlobalRegister();
    if (!IsSupportNetSendTrigger() || reg->net_service_type <= 0) return;
    unsigned long long word = event_word_of_id(id);
    if (reg->boot_status == 2) {
        word |= 0x40ULL << 32;
        if (GetGlobalSystem()->GetTemperatue_3g_off() == 1) word |= 0x200ULL << 32;
    }
    uint32_t when = (uint32_t)time;
    uint8_t data[8];
    for (int i = 0; i < 8; ++i) data[i] = (uint8_t)(word >> (8 * i));
    static CLogRepeat send_rep;
    if (ipc_send(ipc_new_event, &when, sizeof when, data, sizeof data) < 0)
        LOG_REPEAT(send_rep, LOG_D, "IPC send error: event status\n");
    else
        LOG_REPEAT_END(send_rep, LOG_D, "IPC send ok again: event status\n");
}

// ---- outputs ------------------------------------------------------------------------------------

void CEventThread::MakeAlarmOut(int status) {
    if (!IsSupportAlarmOut()) return;
    // The record-off path drives the outputs from another thread.
    CAutoLock out(&m_outLock);
    // A status worked out before the record-off switched events off must not drive an output
    // on after its "off": with events off an output may only go off (its time ran out).
    if (GetGlobalStatus()->GetEventOnOff() == 0) status &= m_lastAlarm;
    DriveAlarm(status, false);
}

// Under m_outLock. A request the micro-controller refused or never answered leaves no trace
// here, so every new status (a release too) is driven on five passes.
void CEventThread::DriveAlarm(int status, bool release) {
    if (status == m_lastAlarm && m_alarmRepeat >= ALARM_DRIVE_PASSES) return;
    if (status != m_lastAlarm) m_alarmRepeat = 0;
    ++m_alarmRepeat;
    for (int i = 0; i < 2; ++i) m_sink->DriveAlarmOut(i, (status >> i) & 1);
    if (release)
        dr_log_printf("CEventThread::MakeAlarmOut: alarm_status = 0x%02X[released]\n", status);
    else
        dr_log_printf("CEventThread::MakeAlarmOut: alarm_status = 0x%02X[0x%02X]\n", status, m_lastAlarm);
    m_lastAlarm = status;
}

void CEventThread::MakeBuzzerOut(long long mask, long now) {
    if (m_buzzerSec == now) return;
    m_buzzerSec = now;
    if (mask & (1LL << EVENT_ID_NET_ALARMOUT))
        m_sink->PlaySound(SOUND_REMOTE_ALARM);
    else if (mask)
        m_sink->PlaySound(SOUND_EVENT_BUZZER);
}

void CEventThread::AlarmInProcess(long now) {
    if (!IsSupportJunctionBox()) return;
    int a = GetGlobalCurData()->GetAlarmIn();
    int sound = -1;
    timeval tv = {now, 0};
    for (int i = 0; i < 8; ++i) {
        const AlarmIn_Config& in = SYS.usr_cfg.alarm_in[i];
        if (!in.enable) continue;
        if (!(a & (1 << i))) continue;
        // An input held active raises its event every second; the sound only on its rising edge.
        OnNewEvent(EVENT_ID_AI_CH0 + i, tv, 0, 0, 0);
        if (!(m_prevAlarmIn & (1 << i)) && in.buzzer_on) sound = EVENT_ID_AI_CH0 + i;
    }
    if (sound >= 0) m_sink->PlayEventSound(sound);
    m_prevAlarmIn = a;
}

void CEventThread::OnUpdateAlarm(long now) {
    if (!IsSupportJunctionBox()) return;
    int sounds[EVENT_ID_SIGNAL_CH3 - EVENT_ID_SIGNAL_CH0 + 1];
    int nsounds = 0;
    unsigned long long mask;
    int status;
    {
        // Only the status is worked out under the event lock; sounds and outputs go out after
        // it, since the output command waits for the micro-controller's protocol thread, which
        // raises car-signal events under this same lock.
        CAutoLock l(&m_lock);
        for (int id = EVENT_ID_SIGNAL_CH0; id <= EVENT_ID_SIGNAL_CH3; ++id) {
            const _EVENT_CONFIG& c = event_config[id];
            if (!m_eventRec || !c.on || !(c.channel[0].on || c.channel[1].on)) continue;
            long first = m_status.Id(id).mTsFirst;
            long last = m_status.Id(id).mTsLast;
            // One sound per window of a signal event, while its trigger is fresh.
            if (first != 0 && first != m_signalMemo[id] && now - 1 <= last && last <= now + 1) {
                m_signalMemo[id] = first;
                sounds[nsounds++] = id;
            }
        }
        mask = m_status.OnUpdateBuzzerOut(now);
        status = (int)m_status.OnUpdateAlarm(now);
    }
    for (int i = 0; i < nsounds; ++i) m_sink->PlayEventSound(sounds[i]);
    MakeBuzzerOut((long long)mask, now);
    MakeAlarmOut(status);
}

void CEventThread::ReleaseExpiredOutputs(long now) {
    if (!IsSupportJunctionBox() || !IsSupportAlarmOut()) return;
    int status;
    {
        CAutoLock l(&m_lock);
        status = (int)m_status.OnUpdateAlarm(now);
    }
    CAutoLock out(&m_outLock);
    // Only off: no output is switched on while events are off. The passes here also repeat the
    // record-off's drive of the outputs off.
    status &= m_lastAlarm;
    DriveAlarm(status, status != m_lastAlarm);
}

// ---- the loop -------------------------------------------------------------------------------

int CEventThread::LoopStart(long now) {
    const User_Config& u = SYS.usr_cfg;
    m_periodic = (long)u.dbg_dev_cont_trigger * 60;
    m_periodicId = u.dbg_dev_cont_trigger_source;
    m_lastPeriodic = 0;
    GlobalRegister* reg = GetGlobalRegister();
    if (reg->sys_status & SYS_STATUS_TERMINATE) return -1;
    m_detectorSink.reset(new CThreadSink(this, m_sink));
    m_speed.reset(overspeed_event_create(m_detectorSink.get()));
    m_stepSec = m_curSec = m_notifySec = now;
    if (!thread_life_enter(THREAD_ID_EVENT)) return -1;
    int type = reg->record_type;
    m_eventRec = (type == 2 || type == 3) ? 1 : 0;
    m_temp = new st_Temp_State_Handle;
    temperature_init(m_temp);
    m_tempDump = u.dbg_dev_temp_dump_enable == 1;
    if (m_tempDump) dbg_temp_dump_start();
    return 0;
}

void CEventThread::ResyncAfterClockBack(long now) {
    // The clock was set back: the seconds this loop counts would never meet the clock again, and
    // triggers would stay "not newer" than ones stamped with the old clock. Start over from now.
    LOG_D("clock set back (%ld -> %ld): event seconds resynchronised\n", m_notifySec, now);
    m_notifySec = m_stepSec = m_buzzerSec = now;
    {
        CAutoLock l(&m_lock);
        for (CEventStatus* s :
             {static_cast<CEventStatus*>(&m_status), static_cast<CEventStatus*>(&m_statusNet)}) {
            for (int id = 0; id < EVENT_ID_COUNT; ++id) {
                CEventID& e = s->Id(id);
                if (e.mTsMax > now) e.mTsMax = e.mTsLast = e.mTsFirst = e.mTsEnd = 0;
            }
        }
    }
    // Notifications stamped with the old clock would be held until it is reached again, and
    // every later one behind them: send them now.
    m_statusNet.FlushAll();
}

void CEventThread::Pass(const timeval& now) {
    Pass(now, now);
}

void CEventThread::Pass(const timeval& now, const timeval& mono) {
    m_curSec = now.tv_sec;
    if (m_notifySec > m_curSec) ResyncAfterClockBack(m_curSec);
    if (m_curSec - m_notifySec > kClockStepAheadSec) {
        // The clock was set forward (time sync, a time file): catching up one second per pass
        // would hold notifications back for a fifth of the step. One flush covers the gap.
        LOG_D("clock set forward (%ld -> %ld): event seconds resynchronised\n", m_notifySec, m_curSec);
        m_notifySec = m_curSec - 1;
    }
    if (m_notifySec != m_curSec) {
        // At most one second per pass: a lag is caught up at five seconds per second.
        ++m_notifySec;
        if (m_temp) temperature_read_at(m_temp, now, mono);
        m_statusNet.OnUpdateNotifyQueue(m_notifySec - 1);
    }
    CGlobalStatus* st = GetGlobalStatus();
    if (!st->GetSystemInit() || !st->GetEventOnOff() || (GetGlobalRegister()->sys_status & 0x7)) {
        // Events off without the outputs driven off (a full card's soft record-off, a settings
        // update): an output whose time ran out still goes off.
        ReleaseExpiredOutputs(m_curSec);
        return;
    }
    if (m_stepSec != m_curSec) {
        m_stepSec = m_curSec;
        if (m_speed) m_speed->ProcessTimed((int)m_curSec, now, mono);
        AlarmInProcess(m_curSec);
        if (m_periodic != 0 && labs(m_curSec - m_lastPeriodic) >= m_periodic) {
            m_lastPeriodic = m_curSec;
            OnNewEvent(m_periodicId, timeval{m_curSec, 0}, 0, 0, 0);
        }
    }
    OnUpdateAlarm(m_curSec);
    if (model_check_mw4200t()) event_ap_on_event();
}

bool CEventThread::QuitPass() {
    if (GetGlobalStatus()->GetThreadB(THREAD_ID_EVENT)) {
        if (m_tempDump) dbg_temp_dump_stop();
        if (m_temp) temperature_close(m_temp);
        thread_life_quit_ready(THREAD_ID_EVENT);
    }
    return GetGlobalStatus()->GetShutdown() >= THREAD_ID_EVENT;
}

void CEventThread::LoopEnd() {
    LOG_D("%s GetGlobalStatus()->GetShutdown() -%d/%d\n", get_thread_name(THREAD_ID_EVENT),
          (int)GetGlobalStatus()->GetShutdown(), THREAD_ID_EVENT);
    if (m_temp) temperature_close(m_temp);
    if (m_tempDump) dbg_temp_dump_stop();
    GetGlobalStatus()->SetShutdownThreadB(THREAD_ID_EVENT, 0);
    LOG_D("%s Thread End %d\n", get_thread_name(THREAD_ID_EVENT), 0);
    m_speed.reset();
}

int CEventThread::OnThread() {
    fprintf(stderr, "Entering event thread loop.\n");
    if (LoopStart((long)time(nullptr)) < 0) return 0;
    for (;;) {
        usleep(EVENT_LOOP_MS * 1000);
        ++g_cnt_event;
        thread_life_round(THREAD_ID_EVENT);
        if (thread_life_quit_requested()) {
            if (QuitPass()) break;
            usleep(100 * 1000);
            continue;
        }
        timeval now;
        gettimeofday(&now, nullptr);
        // Durations (over-speed, temperature confirmation) on the steady clock: a time set from
        // the GPS or a server must not stretch or cut them.
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        Pass(now, timeval{ts.tv_sec, (suseconds_t)(ts.tv_nsec / 1000)});
    }
    LoopEnd();
    return 0;
}

// ---- life cycle -----------------------------------------------------------------------------

namespace {
// The recording engine asks through its event services (it cannot link the event thread).
int api_check_status(int channel, unsigned long long* ids, long t, long now) {
    unsigned long long got = 0;
    CEventThreadRef ref;
    CEventThread* th = ref.get();
    int r = th ? th->CheckStatus(channel, got, t, now) : EVENT_DEC_NONE;
    if (ids) *ids = got;
    return r;
}
int api_check_status_net(int channel, unsigned long long* ids, long t, long now) {
    unsigned long long got = 0;
    CEventThreadRef ref;
    CEventThread* th = ref.get();
    int r = th ? th->CheckStatusNet(channel, got, t, now) : EVENT_DEC_NONE;
    if (ids) *ids = got;
    return r;
}
int api_is_rec_trigger_time(int channel, long t, long now) {
    CEventThreadRef ref;
    CEventThread* th = ref.get();
    return th ? th->IsRecTriggerTime(channel, t, now) : 0;
}
long api_get_net_event_time() {
    CEventThreadRef ref;
    CEventThread* th = ref.get();
    return th ? th->GetNetEventTime() : 0;
}
void api_make_alarm_out(int status) {
    CEventThreadRef ref;
    CEventThread* th = ref.get();
    if (th) th->MakeAlarmOut(status);
}
const st_RECORD_EVENT_API kRecordEventApi = {api_check_status,   api_check_status_net, api_is_rec_trigger_time,
                                             api_get_net_event_time, api_make_alarm_out, event_change_status,
                                             clear_event_info};
}  // namespace

int event_thread_create() {
    CEventThread* t = new CEventThread();
    pEventThread.store(t);
    record_set_event_api(&kRecordEventApi);
    return t->Execute("dr:event");
}

bool event_thread_ended() {
    CEventThreadRef ref;
    CEventThread* t = ref.get();
    return !t || t->Ended();
}

int event_thread_destroy(int wait_ms, const std::function<void()>& tick) {
    CEventThread* t = pEventThread.exchange(nullptr);
    if (!t) return 0;
    // The recording engine's operations stay installed: they find no thread and answer so.
    // Raisers that took the object before it was withdrawn are let out first; a loop or a
    // raiser that does not come out in time keeps the object for the rest of the process.
    if (!g_event_users.WaitUnused(
            wait_ms, [t] { return t->Ended(); }, tick)) {
        LOG_E("event thread still busy at its release: left behind\n");
        return -1;
    }
    t->Terminate();
    delete t;
    return 0;
}
