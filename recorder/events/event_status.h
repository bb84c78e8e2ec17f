// Per-id trigger times and windows of the event recording, the alarm-output and buzzer state
// they drive, and the recording engine's question whether a frame time lies in a window.
#pragma once

#include <stdint.h>
#include <sys/time.h>

#include "dr_log.h"
#include "event.h"

// Window codes of CEventID::CheckPrePost.
enum {
    EVENT_WIN_POST = 1,
    EVENT_WIN_PRE = 2,
    EVENT_WIN_RECENT = 4,
    EVENT_WIN_OLD = 8,
    EVENT_WIN_AHEAD = 16,
};
// Recording decisions of CheckStatus.
enum {
    EVENT_DEC_POST = 0,
    EVENT_DEC_PRE = 1,
    EVENT_DEC_RECENT = 2,
    EVENT_DEC_OLD = 3,
    EVENT_DEC_NONE = 4,
};

// Trigger state of one event id; times in seconds, 0 = none.
class CEventID {
public:
    // 1 when `t` is not newer than the newest accepted trigger (nothing changes), else 0.
    int UpdateTime(long t);
    void ClearAlarm();
    void ClearEvent();
    // Opens a window at `t` or extends the running one to t + post.
    void OnNewEvent(long t, int post);
    int CheckPrePost(int pre, long t, long now);
    long GetFirstTrigTime() const { return mTsFirst; }
    long GetLastTrigTime() const { return mTsLast; }
    long GetEndTime() const { return mTsEnd; }
    // The output rule of CEventAlarm::OnUpdateAlarmOut into `out`.
    int OnUpdateAlarm(int id, long now, const _EVENT_CONFIG* cfg, uint32_t* out);

    int32_t mTsLast = 0;
    int32_t mTsFirst = 0;
    int32_t mTsEnd = 0;
    int32_t mTsMax = 0;
};

// Output state of one event id.
class CEventAlarm {
public:
    int OnUpdateAlarmOut(const _EVENT_CONFIG* cfg, long last, long now);
    uint32_t GetAlarmOut() const { return mAlarmOut; }
    int OnUpdateBuzzerOut(const _EVENT_CONFIG* cfg, long last, long now);
    int GetBuzzerOut() const { return mBuzzerOut; }

    uint32_t mAlarmOut = 0;
    int mBuzzerOut = 0;
};

// On/off of one timed output: on from the last trigger for `duration` seconds. A latched
// output (43201) is on from its trigger until the trigger is released (last cleared to 0).
inline bool event_output_on(int duration, long last, long now) {
    if (duration == EVENT_ALARM_LATCHED) return last > 0 && last <= now;
    return last > 0 && last <= now && now <= last + duration;
}

struct CEventTime {
    int32_t w[3] = {0, 0, 0};
};

// The event status of the event recording. The caller (the event thread) holds its event lock.
class CEventStatus {
public:
    CEventStatus() = default;
    virtual ~CEventStatus() = default;
    CEventStatus(const CEventStatus&) = delete;
    CEventStatus& operator=(const CEventStatus&) = delete;

    // Records a trigger; 0.
    virtual int OnNewEvent(int id, timeval time, short gx, short gy, short gz);

    // For an id 0-34 that id's times; for another value the earliest window start / the latest
    // trigger over all ids, 0 when none.
    long GetFirstTrigTime(int id);
    long GetLastTrigTime(int id);
    // OR of every id's alarm-output mask after updating the enabled ids.
    uint32_t OnUpdateAlarm(long now);
    // Bit id set for every id whose buzzer is on after updating the enabled ids.
    unsigned long long OnUpdateBuzzerOut(long now);
    // Recording decision 0-4 for a frame of `channel` at `t`; ORs the ids whose window holds t.
    int CheckStatus(int channel, unsigned long long& ids, long t, long now);
    int IsRecTriggerTime(int channel, long t, long now);
    // The decision for a set of window codes; with none that it knows (no event records the
    // channel asked for) the "unknown status" line, through `repeat` when given.
    static int EventStausDecision(int flags, CLogRepeat* repeat = nullptr);

    CEventID& Id(int id) { return m_id[id]; }
    const CEventAlarm& Alarm(int id) const { return m_alarm[id]; }

protected:
    // The configuration the status reads (the global table; tests may point it elsewhere).
    const _EVENT_CONFIG* Config(int id) const { return &m_config[id]; }

public:
    // Table of the configuration read by this status: `event_config` unless set.
    void SetConfigTable(const _EVENT_CONFIG* table) { m_config = table; }

protected:
    CEventTime m_time;
    CEventID m_id[EVENT_ID_COUNT];
    CEventAlarm m_alarm[EVENT_ID_COUNT];
    const _EVENT_CONFIG* m_config = event_config;
    // The record thread asks for every frame of every channel, and a channel that no event
    // records (the rear camera under the default settings, any camera but the e-call's in record
    // type 4) is asked about at its frame rate for as long as it records.
    CLogRepeat m_unknown_status;
};
