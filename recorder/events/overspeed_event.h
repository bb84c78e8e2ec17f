// GPS over-speed detectors (events 26 and 30) and, on the models with the safe-driving service,
// the continuous-driving detector (event 33). One speed-detector object lives in the event
// thread's loop and is stepped once a second; every step takes its clock reading as input.
#pragma once

#include <sys/time.h>

#include "event.h"
#include "gps_record.h"

class IOverSpeedEvent {
public:
    virtual ~IOverSpeedEvent() = default;
    // One step at `second`, with the time of day as the clock reading; 0.
    virtual int Process(int second);
    // One step at `second` with a given clock reading; 0.
    virtual int ProcessAt(int second, const timeval& now) {
        (void)second, (void)now;
        return 0;
    }
    // As ProcessAt, with durations measured on `mono` (a steady clock that a time set does not
    // move) and events stamped with the time of day `now`.
    virtual int ProcessTimed(int second, const timeval& now, const timeval& mono) {
        (void)mono;
        return ProcessAt(second, now);
    }
};

// Timed detector: raises its event every second once the speed has stayed at or above the
// limit for the detection time (milliseconds).
class COverSpeedDetect {
public:
    COverSpeedDetect(int id, IEventSink* sink);
    // `now` stamps the event; the detection time is measured on `mono` (the steady clock).
    int Process(const st_GPS* gps, int skip, const timeval& now, const timeval& mono);
    int Process(const st_GPS* gps, int skip, const timeval& now) { return Process(gps, skip, now, now); }
    int SkipCheck(int skip) const { return skip == 1; }
    int CheckSpeedLimit(int speed) const { return m_limit > 0 && speed >= m_limit; }
    int CheckEvent(const timeval& now, const timeval& mono);
    int CheckEvent(const timeval& now) { return CheckEvent(now, now); }
    void ClearTrig();
    int Limit() const { return m_limit; }
    int DetectionTime() const { return m_detMs; }

private:
    int m_id;
    int m_limit;
    int m_detMs;
    long m_detSec = 0;  // mDetDurTv: when the speed first reached the limit; 0/0 = not over
    long m_detMsec = 0;
    IEventSink* m_sink;
};

// Counting detector: counts seconds at or above the limit since its last event.
class CTavimoOverSpeed {
public:
    CTavimoOverSpeed(int id, IEventSink* sink);
    int Process(const st_GPS* gps, int skip, const timeval& now);
    int SkipCheck(int skip) const { return skip == 1; }
    int CheckSpeedLimit(int speed) const { return m_limit > 0 && speed >= m_limit; }
    int CheckEvent(const timeval& now);
    void ClearTrig();
    int Count() const { return m_count; }

private:
    int m_id;
    int m_limit;
    int m_maxTime;
    int m_count = 0;
    IEventSink* m_sink;
};

// Continuous driving: drive maximum of driving (short stops count as driving), then an alert
// each alert time, until a stop of at least the stop maximum starts over.
class CTavimoContDrv {
public:
    explicit CTavimoContDrv(IEventSink* sink);
    // Returns the skip value of the over-speed detectors.
    int Process(const st_GPS* gps, const timeval& now);
    void MaxStopEvent();
    int DriveCount() const { return m_drive; }
    int StopCount() const { return m_stop; }
    int Alerted() const { return m_alerted; }

private:
    int m_ignoreSpeed;
    int m_driveMax;
    int m_alertTime;
    int m_stopMax;
    int m_drive = 0;
    int m_stop = 0;
    int m_alerted = 0;
    IEventSink* m_sink;
};

class COverSpeedEvent : public IOverSpeedEvent {
public:
    explicit COverSpeedEvent(IEventSink* sink);
    ~COverSpeedEvent() override;
    int ProcessAt(int second, const timeval& now) override;
    virtual int IsSkip(const st_GPS* gps, const timeval& now);

protected:
    CTavimoOverSpeed* m_speed1;
    CTavimoOverSpeed* m_speed2;
};

class CTavimoEvent : public COverSpeedEvent {
public:
    explicit CTavimoEvent(IEventSink* sink);
    ~CTavimoEvent() override;
    int IsSkip(const st_GPS* gps, const timeval& now) override;
    CTavimoContDrv* ContDrv() { return m_contDrv; }

private:
    CTavimoContDrv* m_contDrv;
};

class COverSpeedEvent2 : public IOverSpeedEvent {
public:
    explicit COverSpeedEvent2(IEventSink* sink);
    ~COverSpeedEvent2() override;
    int ProcessAt(int second, const timeval& now) override { return ProcessTimed(second, now, now); }
    int ProcessTimed(int second, const timeval& now, const timeval& mono) override;
    virtual int IsSkip(const st_GPS* gps);
    COverSpeedDetect* Speed1() { return mGpsSpeed1; }

private:
    COverSpeedDetect* mGpsSpeed1;
    COverSpeedDetect* mGpsSpeed2;
};

// The speed detector of this model: CTavimoEvent on the safe-driving models, else
// COverSpeedEvent2.
IOverSpeedEvent* overspeed_event_create(IEventSink* sink);
