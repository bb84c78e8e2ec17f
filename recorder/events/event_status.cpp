/*
 * Answers two questions per event id: whether a frame time lies in a recording window, and whether
 * an alarm output or the buzzer is on. OnNewEvent stores trigger and window times in the id's
 * CEventID; the update methods derive output states from the last trigger and the configured
 * duration, and CheckStatus compares frame times with the windows. Nothing here locks, so calls
 * that share one CEventStatus must be made under the caller's event lock, the queries included,
 * because a window check can clear a window.
 */
#include "event_status.h"

#include "dr_log.h"
#include "global_data.h"

// ---- CEventID ---------------------------------------------------------------------------------

int CEventID::UpdateTime(long t) {
    // Several raises of one id within one second count once.
    if (mTsMax >= t) return 1;
    // mTsMax is kept apart from mTsLast because ClearAlarm zeroes the latter; without it, a
    // released trigger could be accepted a second time within its second.
    mTsMax = mTsLast = (int32_t)t;
    return 0;
}

// Forgets only the trigger that drives the outputs; the recording window goes on.
void CEventID::ClearAlarm() {
    if (mTsLast > 0) mTsLast = 0;
}

void CEventID::ClearEvent() {
    if (mTsFirst != 0) mTsFirst = mTsEnd = 0;
}

// With post 10, a trigger at 100 gives the window 100 to 110. One at 110 still extends it, to 120
// with the start left at 100; one at 121 starts a new window.
void CEventID::OnNewEvent(long t, int post) {
    if (mTsEnd < t) mTsFirst = (int32_t)t;
    mTsEnd = (int32_t)(t + post);
}

// With pre 5 and a window of 100 to 110, times 95 to 100 are PRE and 101 to 110 are POST. Outside
// it, at now 120, 113 is OLD and 114 to 120 are RECENT: young enough to become the pre-record of a
// trigger still to come. The window is tested first, so a frame inside it is never reported as
// OLD.
int CEventID::CheckPrePost(int pre, long t, long now) {
    long lim = now - pre - 1;
    if (mTsFirst > 0 && mTsFirst - pre <= t && t <= mTsFirst) return EVENT_WIN_PRE;
    if (mTsFirst > 0 && mTsFirst < t && t <= mTsEnd) return EVENT_WIN_POST;
    if (t < lim) return EVENT_WIN_OLD;
    if (t <= now) return EVENT_WIN_RECENT;
    // A frame outside the window and later than `now` means the times no longer fit together, so
    // the window is dropped. The trigger times stay.
    mTsFirst = mTsEnd = 0;
    return EVENT_WIN_AHEAD;
}

int CEventID::OnUpdateAlarm(int id, long now, const _EVENT_CONFIG* cfg, uint32_t* out) {
    (void)id;
    for (int j = 0; j < 2; ++j) {
        if (!cfg->alarmout[j].on) continue;
        uint32_t bit = 1u << j;
        if (event_output_on(cfg->alarmout[j].duration, mTsLast, now))
            *out |= bit;
        else
            *out &= ~bit;
    }
    return 1;
}

// ---- CEventAlarm ------------------------------------------------------------------------------

int CEventAlarm::OnUpdateAlarmOut(const _EVENT_CONFIG* cfg, long last, long now) {
    for (int j = 0; j < 2; ++j) {
        uint32_t bit = 1u << j;
        // An output switched off in the configuration (a remote alarm-out "off") lets go of
        // its bit instead of keeping the last value.
        if (cfg->alarmout[j].on && event_output_on(cfg->alarmout[j].duration, last, now))
            mAlarmOut |= bit;
        else
            mAlarmOut &= ~bit;
    }
    return 1;
}

int CEventAlarm::OnUpdateBuzzerOut(const _EVENT_CONFIG* cfg, long last, long now) {
    const _EVENT_OUTPUT& b = cfg->buzzer_out;
    // Both ends count: a trigger at 100 with duration 5 sounds from 100 to 105. A `last` of 0
    // means no trigger.
    mBuzzerOut = (b.on && last > 0 && last <= now && now <= last + b.duration) ? 1 : 0;
    return 1;
}

// ---- CEventStatus -----------------------------------------------------------------------------

int CEventStatus::OnNewEvent(int id, timeval time, short gx, short gy, short gz) {
    (void)gx, (void)gy, (void)gz;
    if (id < 0 || id >= EVENT_ID_COUNT) return 0;  // the test trigger admits 35: no table
    long t = time.tv_sec;
    // Runs before the recording test further down, so an event that records nothing still gets its
    // trigger time and can drive outputs.
    if (m_id[id].UpdateTime(t)) return 0;
    const _EVENT_CONFIG* cfg = Config(id);
    // A latched output is held until another accepted event that drives the same output.
    for (int j = 0; j < 2; ++j) {
        if (!cfg->alarmout[j].on) continue;
        for (int k = 0; k < EVENT_ID_COUNT; ++k) {
            // Skipping itself keeps the time just stored; otherwise a latched event would release
            // its own output at once.
            if (k == id) continue;
            const _EVENT_CONFIG* o = Config(k);
            if (o->on && o->alarmout[j].on && o->alarmout[j].duration == EVENT_ALARM_LATCHED)
                m_id[k].ClearAlarm();
        }
    }
    if (!cfg->on || !(cfg->channel[0].on || cfg->channel[1].on)) return 0;
    int post = cfg->channel[0].post;
    m_id[id].OnNewEvent(t, post);
    // In record type 4 the global status is told when the e-call's window ends, and each accepted
    // trigger moves that time on.
    if (id == EVENT_ID_GS_ECALL && GetGlobalRegister()->record_type == 4)
        GetGlobalStatus()->SetEcallProcessStatusTrg((int)(t + post));
    return 0;
}

long CEventStatus::GetFirstTrigTime(int id) {
    if (id >= 0 && id < EVENT_ID_COUNT) return m_id[id].mTsFirst;
    long best = 0;
    for (int k = 0; k < EVENT_ID_COUNT; ++k) {
        long f = m_id[k].mTsFirst;
        // Ids without a window hold 0, which would otherwise win as the earliest time.
        if (f <= 0) continue;
        LOG_T("TsFirst[%d] = %lu\n", k, (unsigned long)f);
        if (best == 0 || f < best) best = f;
    }
    LOG_T("FirstTrigTime = %lu\n", (unsigned long)best);
    return best;
}

long CEventStatus::GetLastTrigTime(int id) {
    if (id >= 0 && id < EVENT_ID_COUNT) return m_id[id].mTsLast;
    long best = 0;
    for (int k = 0; k < EVENT_ID_COUNT; ++k) {
        long l = m_id[k].mTsLast;
        if (l <= 0) continue;
        LOG_T("TsLast[%d] = %lu\n", k, (unsigned long)l);
        if (l > best) best = l;
    }
    LOG_T("FirstTrigTime = %lu\n", (unsigned long)best);
    return best;
}

uint32_t CEventStatus::OnUpdateAlarm(long now) {
    uint32_t out = 0;
    for (int k = 0; k < EVENT_ID_COUNT; ++k) {
        const _EVENT_CONFIG* cfg = Config(k);
        // A disabled id is not refreshed, yet its stored mask is still merged below.
        if (cfg->on) m_alarm[k].OnUpdateAlarmOut(cfg, m_id[k].mTsLast, now);
        out |= m_alarm[k].GetAlarmOut();
    }
    return out;
}

unsigned long long CEventStatus::OnUpdateBuzzerOut(long now) {
    unsigned long long mask = 0;
    for (int k = 0; k < EVENT_ID_COUNT; ++k) {
        const _EVENT_CONFIG* cfg = Config(k);
        if (cfg->on) m_alarm[k].OnUpdateBuzzerOut(cfg, m_id[k].mTsLast, now);
        // The shift needs 64 bits, because ids go up to 34.
        if (m_alarm[k].GetBuzzerOut() == 1) mask |= 1ULL << k;
    }
    return mask;
}

// Serves both steps of CheckStatus. A window code maps to the number of its bit, and 1 shifted by
// that number gives the code again, so a set of decisions can be passed back in. The lowest bit
// wins: one id in POST (1) and another in OLD (8) give 9, which is EVENT_DEC_POST.
int CEventStatus::EventStausDecision(int flags, CLogRepeat* repeat) {
    if (flags & 0x80) return 7;
    if (flags & 0x1) return EVENT_DEC_POST;
    if (flags & 0x2) return EVENT_DEC_PRE;
    if (flags & 0x4) return EVENT_DEC_RECENT;
    if (flags & 0x8) return EVENT_DEC_OLD;
    if (flags & 0x20) return 5;
    if (!(flags & 0x10)) {
        if (repeat)
            LOG_REPEAT(*repeat, LOG_D, "UNKNOWN STATUS error!!\n");
        else
            LOG_D("UNKNOWN STATUS error!!\n");
    }
    return EVENT_DEC_NONE;
}

// `ids` is only added to, so the caller sets it to 0 first. Every recording id is asked, with no
// early end, so that all ids holding `t` are collected. A channel outside 0 to 7, or one no event
// records, leaves the set empty and gives EVENT_DEC_NONE.
int CEventStatus::CheckStatus(int channel, unsigned long long& ids, long t, long now) {
    int set = 0;
    if (channel >= 0 && channel < 8) {
        for (int k = 0; k < EVENT_ID_COUNT; ++k) {
            const _EVENT_CHANNEL& ch = Config(k)->channel[channel];
            if (!ch.on) continue;
            int r = m_id[k].CheckPrePost(ch.pre, t, now);
            if (r == EVENT_WIN_POST || r == EVENT_WIN_PRE) ids |= 1ULL << k;
            set |= 1 << EventStausDecision(r);
        }
    }
    return EventStausDecision(set, &m_unknown_status);
}

int CEventStatus::IsRecTriggerTime(int channel, long t, long now) {
    if (channel < 0 || channel >= 8) return 0;
    for (int k = 0; k < EVENT_ID_COUNT; ++k) {
        const _EVENT_CHANNEL& ch = Config(k)->channel[channel];
        if (!ch.on) continue;
        int r = m_id[k].CheckPrePost(ch.pre, t, now);
        // One matching id is enough here, so the loop stops early, unlike CheckStatus.
        if (r == EVENT_WIN_POST || r == EVENT_WIN_PRE) return 1;
    }
    return 0;
}
