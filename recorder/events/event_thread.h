// The event thread ("dr:event", thread id 10): every raised event enters through OnNewEvent,
// which records it for the event recording and the network clip and sends the event word at
// once. Its 200 ms loop steps the speed detectors, alarm inputs, the periodic test trigger, the
// temperatures and the notification flush once a second, and drives the alarm outputs and the
// buzzer on every pass. Each piece of the loop is a step taking the time as input.
#pragma once

#include <atomic>
#include <memory>

#include "event.h"
#include "event_status.h"
#include "event_status_net.h"
#include "lock.h"
#include "thread.h"

class IOverSpeedEvent;
struct st_Temp_State_Handle;

// Event pass counter of the software supervision (the timer thread resets it).
extern std::atomic<unsigned> g_cnt_event;

// Event bits of the 64-bit event word for one id (no boot-phase or temperature bits).
unsigned long long event_word_of_id(int id);

class CEventThread : public CThread {
public:
    // `sink`: where raises, sounds and alarm outputs go (the default sink when null).
    explicit CEventThread(IEventSink* sink = nullptr);
    ~CEventThread() override;

    // The trigger entry, from any thread; 0.
    int OnNewEvent(int id, timeval time, short gx, short gy, short gz);
    // The recording engine's queries, under the event lock.
    int CheckStatus(int channel, unsigned long long& ids, long t, long now);
    int IsRecTriggerTime(int channel, long t, long now);
    int CheckStatusNet(int channel, unsigned long long& ids, long t, long now);
    // Earliest open network window, 0 when none.
    long GetNetEventTime();
    // Drives the two alarm outputs (bit 0 output 1, bit 1 output 2), under the output lock and
    // never under the event lock: the micro-controller's reports take the event lock on the
    // thread that must carry the output command.
    void MakeAlarmOut(int status);
    // While events are off: drives off the outputs whose time ran out at `now`, never one on.
    void ReleaseExpiredOutputs(long now);

    // ---- steps of the loop (used by the thread itself; public for tests) ----
    void MakeBuzzerOut(long long mask, long now);
    void NetSendTrigger(int id, long time);
    void AlarmInProcess(long now);
    void OnUpdateAlarm(long now);
    // Loop start at `now`: -1 when the run-control word says terminate now.
    int LoopStart(long now);
    // One pass at `now` while no quit is requested.
    void Pass(const timeval& now);
    // The same with durations measured on `mono`, the steady clock (the thread's own passes).
    void Pass(const timeval& now, const timeval& mono);
    // Quit seen: bookkeeping once; true when the shutdown counter lets the loop end.
    bool QuitPass();
    void LoopEnd();

    CEventStatus& Status() { return m_status; }
    CEventStatusNet& StatusNet() { return m_statusNet; }
    CLock& Lock() { return m_lock; }
    long NotifySecond() const { return m_notifySec; }
    long StepSecond() const { return m_stepSec; }

protected:
    int OnThread() override;

private:
    // The five-drive rule for a new output status (under m_outLock).
    void DriveAlarm(int status, bool release);

    IEventSink* m_sink;
    int m_eventRec = 0;
    long m_stepSec = 0;
    long m_curSec = 0;
    long m_notifySec = 0;
    long m_buzzerSec = 0;
    long m_signalMemo[EVENT_ID_COUNT] = {};
    int m_alarmRepeat = 0;  // under m_outLock
    int m_lastAlarm = 0;    // under m_outLock
    CLock m_outLock;
    CLock m_lock;
    CEventStatus m_status;
    CEventStatusNet m_statusNet;

    // loop state
    int m_prevAlarmIn = 0;
    long m_periodic = 0;
    long m_lastPeriodic = 0;
    int m_periodicId = 0;
    bool m_tempDump = false;
    std::unique_ptr<IEventSink> m_detectorSink;
    std::unique_ptr<IOverSpeedEvent> m_speed;
    st_Temp_State_Handle* m_temp = nullptr;

    void ResyncAfterClockBack(long now);
};
