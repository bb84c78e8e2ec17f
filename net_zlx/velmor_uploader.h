// The insurer edition's uploader: after the initialize exchange it sends only event
// notifications (the richer form with milliseconds, speed and G values), emergency calls
// first; it repeats an "alive" notification after a delivered e-call, tells the recorder when an
// e-call or a panic-button call could not be delivered, and mirrors its progress in the status
// word.
#pragma once

#include <time.h>

#include "dr_log.h"
#include "zlx_uploader.h"

// Status word bits of the insurer edition (bit 0x1, network activated, is the base's).
constexpr unsigned long long VELMOR_STATUS_INIT_PENDING = 0x2;
constexpr unsigned long long VELMOR_STATUS_NOTIFY_PENDING = 0x4;
// Notification types the insurer server is not sent: speed 1, speed 2, continuous driving.
constexpr uint32_t VELMOR_TYPE_NOT_SENT = 0x100 | 0x1000 | 0x2000;
// Type of the alive notification that follows a delivered e-call.
constexpr uint32_t VELMOR_TYPE_ALIVE = 1;
// Link error bits that make the queued notifications undeliverable: no dongle, SIM error,
// registration rejected (and 0x400, which the link manager does not set today).
constexpr int VELMOR_LINK_ERROR_MASK = 0x4A4;

// The alive series after a delivered e-call: a copy of the e-call with type 1, sent `count`
// times, `interval` seconds apart. Times are given, so the series runs on any clock.
class CEcallAlive {
public:
    CEcallAlive(const event_notify_data& ecall, int interval, int count, time_t now);
    // True when the next send is due and some remain.
    bool Check(time_t now) const;
    // One was sent: counts down and, while some remain, sets the next send. Answers the
    // remaining count.
    int Update(time_t now);

    event_notify_data data;
    int interval;
    int count;
    time_t next;
};

class CVelmorThread : public CPelinorThread {
public:
    // `modem`: the link manager (owned); null makes one.
    explicit CVelmorThread(INetAppNotify* notify, IUsbModem* modem = nullptr);
    ~CVelmorThread() override;

    int SetEcallConfig(int interval, int count) override;
    CEventNotifyQueue* CreateEventNotifyQueue() override;
    int IsSupportDrvUpload() override { return 0; }
    int IsSupportEventUpload() override { return 0; }
    int PostInitialize() override;
    int NotifyEvent(const event_notify_data& item) override;
    int CallEventNotify(long time, long msec, int type, int gps_status, double latitude, double longitude,
                        short speed, short gx, short gy, short gz) override;
    int Step(time_t now) override;
    // Empties the queue, reporting every lost e-call and b-call, and drops a pending alive.
    void FlushNotifyEvent();

    // ---- read-outs for tests
    unsigned long long GetStatus() const { return m_status; }
    const CEcallAlive* GetAlive() const { return m_alive; }
    int GetInitTimer() const { return mInitTimer; }

private:
    // Reports a lost e-call (23) or b-call (24); answers whether it was one.
    bool ReportLost(const event_notify_data& d);
    void ReportLostNotice(const event_notify_data& d) override { ReportLost(d); }
    void ReportStatus();
    int StepNotify(time_t now);
    int StepState();
    // Ends the alive series (the alive delivered its count, was refused, or is flushed).
    void DropAlive();
    // The alive's call failed: the queue gets the next step, and the server's third refusal
    // drops the alive, so that an alive it will not take never holds the calls queued behind it.
    void AliveFailed();

    int m_alive_interval = 60;
    int m_alive_count = 0;
    CEcallAlive* m_alive = nullptr;
    CNoticeRefusals m_alive_refusals;
    int m_alive_yield = 0;  // the alive failed: the queue's step comes before its next try
    // Waits that would log a line at every step for as long as they last (the access point on
    // for a whole stop, the rest of a drive after a 406): logged when they begin, then about once
    // a minute with their count, and once when they end.
    CLogRepeat m_ap_init_log, m_ap_alive_log, m_ap_notify_log, m_net_stop_log;
};
