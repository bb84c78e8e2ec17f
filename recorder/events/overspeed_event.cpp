/*
 * Raises events when the GPS speed is over one of two limits for long enough and, in one variant,
 * when driving goes on too long without a stop. overspeed_event_create picks the variant:
 * CTavimoEvent counts calls, while COverSpeedEvent2 measures elapsed time. Each step copies the
 * GPS data once, works out a skip value and hands both to two detectors, one per limit. The
 * over-speed flags live in the global data, where the detectors set and clear them.
 */
#include "overspeed_event.h"

#include <string.h>
#include <time.h>

#include "dr_log.h"
#include "global_data.h"
#include "model.h"
#include "system_config.h"

namespace {
constexpr int DEFAULT_DET_MS = 5000;

bool gps_counts(const st_GPS* gps) {
    return gps->byStatus == 1 && gps->wSpeed >= 0;
}

int speed_limit_of(int id) {
    return id == EVENT_ID_SP_GPS1 ? SYS.usr_cfg.speed_gps1.speed : SYS.usr_cfg.speed_gps2.speed;
}

// Over-speed flag of the event: 1 for event 26, 2 for event 30.
void set_over_flag(int id) {
    CGlobalCurData* cur = GetGlobalCurData();
    if (id == EVENT_ID_SP_GPS1)
        cur->SetSpeedOver1(1);
    else if (id == EVENT_ID_SP_GPS2)
        cur->SetSpeedOver2(2);
    else
        LOG_D("UNKNOWN ID (%d)\n", id);
}

int get_over_flag(int id) {
    CGlobalCurData* cur = GetGlobalCurData();
    return id == EVENT_ID_SP_GPS1 ? cur->GetSpeedOver1() : cur->GetSpeedOver2();
}

// Clears the event's over-speed flag when set; false for an unknown id.
bool clear_over_flag(int id, bool log) {
    CGlobalCurData* cur = GetGlobalCurData();
    if (id != EVENT_ID_SP_GPS1 && id != EVENT_ID_SP_GPS2) {
        LOG_D("WRONG EVENT ID(%d)\n", id);
        return false;
    }
    if (get_over_flag(id)) {
        if (id == EVENT_ID_SP_GPS1)
            cur->SetSpeedOver1(0);
        else
            cur->SetSpeedOver2(0);
        if (log) LOG_D("GPS EVENT(%d) , OverSpeed none.\n", id);
    }
    return true;
}
}  // namespace

int IOverSpeedEvent::Process(int second) {
    // The wall-clock time stamps the event, while the monotonic time measures the duration, so
    // setting the clock cannot shorten or stretch it.
    timeval now;
    gettimeofday(&now, nullptr);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    timeval mono = {ts.tv_sec, (suseconds_t)(ts.tv_nsec / 1000)};
    return ProcessTimed(second, now, mono);
}

// ---- COverSpeedDetect ---------------------------------------------------------------------------

COverSpeedDetect::COverSpeedDetect(int id, IEventSink* sink) : m_id(id), m_sink(sink) {
    m_limit = speed_limit_of(id);
    int det = SYS.usr_cfg.dbg_dev_overspeed_det_dur_msec;
    // A duration of zero or less means the default of 5000 ms.
    m_detMs = det <= 0 ? DEFAULT_DET_MS : det;
    LOG_D("init, gps event(%d)config load\n", id);
    LOG_D("speed limit : %d KM/h\n", m_limit);
    LOG_D("det dur     : %d msec\n", m_detMs);
}

// The start time goes along with the flag, so a single call that fails the checks makes the
// duration start from nothing.
void COverSpeedDetect::ClearTrig() {
    clear_over_flag(m_id, true);
    m_detSec = m_detMsec = 0;
}

int COverSpeedDetect::CheckEvent(const timeval& now, const timeval& mono) {
    if (m_detSec < 1 && m_detMsec < 1) {
        LOG_E("mDetDurTv.tv_sec %ld\n", m_detSec);
        ClearTrig();
        return 0;
    }
    // With a start at 100 s 900 ms and now at 105 s 850 ms this is 5000 + 850 - 900 = 4950 ms,
    // still short of 5000.
    long long elapsed = ((long long)mono.tv_sec - m_detSec) * 1000 + ((long long)(mono.tv_usec / 1000) - m_detMsec);
    if (elapsed < m_detMs) {
        LOG_D("GPS EVENT(%d) , OverSpeed check duration(%lld msec/%d msec)\n", m_id, elapsed, m_detMs);
        return 0;
    }
    // The start time is kept, so the event is raised again on every later call while the speed
    // stays over. The flag, tested before it is set, lets the sound play only the first time.
    m_sink->RaiseEvent(m_id, now);
    if (m_id != EVENT_ID_SP_GPS1 && m_id != EVENT_ID_SP_GPS2) {
        LOG_D("UNKNOWN ID (%d)\n", m_id);
        return 1;
    }
    if (!get_over_flag(m_id)) {
        LOG_D("GPS EVENT(%d) Occure. DetectOverSpeed(%lld msec/%d msec)\n", m_id, elapsed, m_detMs);
        m_sink->PlayEventSound(m_id);
    }
    set_over_flag(m_id);
    return 1;
}

int COverSpeedDetect::Process(const st_GPS* gps, int skip, const timeval& now, const timeval& mono) {
    if (SkipCheck(skip) || !CheckSpeedLimit(gps->wSpeed)) {
        ClearTrig();
        return 0;
    }
    if (m_detSec == 0 && m_detMsec == 0) {
        m_detSec = mono.tv_sec;
        m_detMsec = mono.tv_usec / 1000;
        // 0/0 means "not over": a steady clock read in its very first millisecond starts at 1 ms.
        if (m_detSec == 0 && m_detMsec == 0) m_detMsec = 1;
        LOG_D("GPS EVENT(%d) , OverSpeed detect.(%d/%d)\n", m_id, gps->wSpeed, m_limit);
    }
    return CheckEvent(now, mono);
}

// ---- CTavimoOverSpeed -------------------------------------------------------------------------

CTavimoOverSpeed::CTavimoOverSpeed(int id, IEventSink* sink) : m_id(id), m_sink(sink) {
    m_limit = speed_limit_of(id);
    int minutes = id == EVENT_ID_SP_GPS1 ? SYS.usr_cfg.speed_gps1.max_time : SYS.usr_cfg.speed_gps2.max_time;
    // The limit is a number of counted calls, which equals seconds when the step runs once a
    // second: 2 minutes need 120 counts.
    m_maxTime = minutes * 60;
    LOG_D("init, gps event(%d)config load\n", id);
    LOG_D("speed limit : %d KM/h\n", m_limit);
    LOG_D("max   time  : %d sec\n", m_maxTime);
}

// Leaves m_count alone, so over-speed calls add up across slower stretches until CheckEvent resets
// it.
void CTavimoOverSpeed::ClearTrig() {
    clear_over_flag(m_id, false);
}

int CTavimoOverSpeed::CheckEvent(const timeval& now) {
    if (m_count < m_maxTime) return 0;
    m_count = 0;
    LOG_D("GPS EVENT(%d) detect. max time(%d)\n", m_id, m_maxTime);
    m_sink->RaiseEvent(m_id, now);
    if (m_id != EVENT_ID_SP_GPS1 && m_id != EVENT_ID_SP_GPS2) {
        LOG_D("UNKNOWN ID (%d)\n", m_id);
        return 1;
    }
    set_over_flag(m_id);
    GetGlobalStatus()->SetLedAlert(m_id == EVENT_ID_SP_GPS1 ? 9 : 10, 1);
    m_sink->PlayEventSound(m_id);
    return 1;
}

int CTavimoOverSpeed::Process(const st_GPS* gps, int skip, const timeval& now) {
    // Clearing before the checks makes the flag last only from the event until the next step.
    ClearTrig();
    if (SkipCheck(skip) || m_limit <= 0) return 0;
    if (!CheckSpeedLimit(gps->wSpeed)) return 0;
    ++m_count;
    LOG_D("GPS EVENT(%d) count(%d) , max time(%d)\n", m_id, m_count, m_maxTime);
    return CheckEvent(now);
}

// ---- CTavimoContDrv -----------------------------------------------------------------------------

CTavimoContDrv::CTavimoContDrv(IEventSink* sink) : m_sink(sink) {
    const ContDrv_Config& c = SYS.usr_cfg.cont_drv;
    m_ignoreSpeed = c.ignore_speed;
    m_driveMax = c.drive_max_time * 60;
    m_alertTime = c.alert_time * 60;
    m_stopMax = c.stop_max_time * 60;
}

// Clearing m_alerted as well means the next drive is measured against m_driveMax again, not
// m_alertTime.
void CTavimoContDrv::MaxStopEvent() {
    m_drive = m_stop = m_alerted = 0;
}

// The result serves as the skip value for the two speed counters: 1 when the access type is not 0,
// when the GPS data is unusable or when a stop has just reached its limit, otherwise 0. In the
// first two cases the drive and stop counters keep their values.
int CTavimoContDrv::Process(const st_GPS* gps, const timeval& now) {
    CGlobalCurData* cur = GetGlobalCurData();
    if (cur->GetContDrvTrig()) cur->SetContDrvTrig(0);
    if (regGetVantileSPAccessType() != 0) {
        LOG_T("Vantile SP_ACESS STATUS , ContDrv SKIPPED\n");
        return 1;
    }
    if (!gps_counts(gps)) return 1;
    // Short stops count as driving time; only m_stopMax slow calls, with no faster one between
    // them, cancel the drive.
    ++m_drive;
    if (gps->wSpeed >= m_ignoreSpeed) {
        m_stop = 0;
    } else {
        ++m_stop;
        if (m_stop >= m_stopMax) {
            LOG_D("stop-event decision : stop time(%d), max_time(%d)\n", m_stop, m_stopMax);
            MaxStopEvent();
            return 1;
        }
    }
    // With drive_max_time 240 and alert_time 30, the first event comes after 14400 counted calls
    // and later ones after every further 1800, until a full stop.
    int limit = m_alerted ? m_alertTime : m_driveMax;
    if (m_drive >= limit) {
        LOG_D("drive-event decision : drive time(%d), max_time(%d)\n", m_drive, limit);
        m_drive = 0;
        m_alerted = 1;
        m_sink->RaiseEvent(EVENT_ID_CONT_DRV, now);
        cur->SetContDrvTrig(DEVENT_CONT_DRV);
        m_sink->PlayEventSound(EVENT_ID_CONT_DRV);
    }
    return 0;
}

// ---- owners ---------------------------------------------------------------------------------

namespace {
// A step runs only from the engine-on time on (the first recorded second plus one).
bool before_engine_on(int second) {
    return second < GetGlobalRegister()->drv_packet_msg;
}

// Both limits are judged on this one copy, so they see the same speed. Zeroing it first gives
// every field a defined value.
void gps_copy(st_GPS* gps) {
    memset(gps, 0, sizeof *gps);
    GetGlobalCurData()->GetGPSValue(gps);
}
}  // namespace

COverSpeedEvent::COverSpeedEvent(IEventSink* sink)
    : m_speed1(new CTavimoOverSpeed(EVENT_ID_SP_GPS1, sink)), m_speed2(new CTavimoOverSpeed(EVENT_ID_SP_GPS2, sink)) {}

COverSpeedEvent::~COverSpeedEvent() {
    delete m_speed1;
    delete m_speed2;
}

int COverSpeedEvent::IsSkip(const st_GPS* gps, const timeval& now) {
    (void)now;
    return (!gps_counts(gps) || regGetVantileSPAccessType() != 0) ? 1 : 0;
}

int COverSpeedEvent::ProcessAt(int second, const timeval& now) {
    if (before_engine_on(second)) return 0;
    st_GPS gps;
    gps_copy(&gps);
    int skip = IsSkip(&gps, now);
    m_speed1->Process(&gps, skip, now);
    m_speed2->Process(&gps, skip, now);
    return 0;
}

CTavimoEvent::CTavimoEvent(IEventSink* sink) : COverSpeedEvent(sink), m_contDrv(new CTavimoContDrv(sink)) {}

CTavimoEvent::~CTavimoEvent() {
    delete m_contDrv;
}

// Each call also advances the driving counters, so a step may ask only once.
int CTavimoEvent::IsSkip(const st_GPS* gps, const timeval& now) {
    return m_contDrv->Process(gps, now);
}

COverSpeedEvent2::COverSpeedEvent2(IEventSink* sink)
    : mGpsSpeed1(new COverSpeedDetect(EVENT_ID_SP_GPS1, sink)), mGpsSpeed2(new COverSpeedDetect(EVENT_ID_SP_GPS2, sink)) {}

COverSpeedEvent2::~COverSpeedEvent2() {
    LOG_D("mGpsSpeed1 delete\n");
    delete mGpsSpeed1;
    LOG_D("mGpsSpeed2 delete\n");
    delete mGpsSpeed2;
}

// Looks only at the GPS data, whereas COverSpeedEvent also skips on the access type.
int COverSpeedEvent2::IsSkip(const st_GPS* gps) {
    return gps_counts(gps) ? 0 : 1;
}

int COverSpeedEvent2::ProcessTimed(int second, const timeval& now, const timeval& mono) {
    if (before_engine_on(second)) return 0;
    st_GPS gps;
    gps_copy(&gps);
    int skip = IsSkip(&gps);
    mGpsSpeed1->Process(&gps, skip, now, mono);
    mGpsSpeed2->Process(&gps, skip, now, mono);
    return 0;
}

// The caller owns the returned object. The sink must outlive it, since the detectors keep the
// pointer.
IOverSpeedEvent* overspeed_event_create(IEventSink* sink) {
    if (IsSupportTavimo()) return new CTavimoEvent(sink);
    return new COverSpeedEvent2(sink);
}
