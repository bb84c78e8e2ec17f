// Event notifications waiting for the uploader: a bounded, locked queue filled by the
// application's main thread and emptied by the uploader thread. The emergency variant keeps
// emergency calls ahead of everything else and gives up ordinary items first when full.
#pragma once

#include <stdint.h>

#include <functional>

#include "lock.h"

// Network event-type bits read here.
constexpr uint32_t NOTIFY_TYPE_ECALL = 0x80;   // G-sensor emergency call
constexpr uint32_t NOTIFY_TYPE_BCALL = 0x400;  // panic button, a manual emergency call

struct event_notify_data {
    int32_t time;      // seconds since the epoch
    int32_t msec;      // milliseconds of the event time (insurer edition only, else 0)
    uint32_t type;     // network event-type bits
    uint8_t gps_status;
    double latitude;
    double longitude;
    int16_t speed;
    int16_t x, y, z;

    bool IsECall() const { return (type & NOTIFY_TYPE_ECALL) != 0; }
    bool IsBCall() const { return (type & NOTIFY_TYPE_BCALL) != 0; }
    bool IsEmergency() const { return IsECall(); }
};

// The notice of one event as the application reports it to an uploader.
event_notify_data make_event_notice(long time, long msec, uint32_t type, int gps_status, double latitude,
                                    double longitude, short speed, short gx, short gy, short gz);

// The server's refusals of one notice that is tried again: a notice the server will not take is
// given up at its third refusal, so that it never holds the other work for good. Only a client
// error of the server's (4xx but "stop talking", 406) is a refusal: the server said it will not
// take this notice. No answer (a link down), a server in trouble (5xx, a proxy's 502-504, which
// may take it later), one that asks to be tried later (408 timed out, 429 too many calls), one
// that will take nothing from us until our account or proxy is set right (401, 403, 407: every
// other call is refused too, so dropping the e-calls would gain nothing) and a call our own stop
// cut are none: such a notice stays queued.
class INetAppNotify;

// An e-call given up for good (refused, flushed, pushed out of a full queue) is reported to the
// recorder once (IPC_LOG_ECALL_FAIL): the driver must hear that an emergency call did not go.
// Other notices are not reported. Nothing without a sink.
void notify_report_lost(INetAppNotify* notify, const event_notify_data& d);

class CNoticeRefusals {
public:
    static constexpr int kMax = 3;
    static bool IsRefusal(int status) {
        return status >= 400 && status < 500 && status != 401 && status != 403 && status != 406 && status != 407 &&
               status != 408 && status != 429;
    }
    struct Verdict {
        bool yield;  // one step of other work before the next try (none when our stop cut the call)
        bool drop;   // the server refused it kMax times: given up, logged naming `what`
    };
    // The one rule for a notice whose call failed, for every client that sends them. An e-call
    // given up is reported to `lost` (the driver hears that it did not go).
    Verdict Failed(const event_notify_data& notice, int status, const char* what, INetAppNotify* lost = nullptr);
    // The notice in hand went through (or was given up another way).
    void Clear() { m_count = 0; }

private:
    // True when the server has now refused `notice` kMax times in a row (the count starts over).
    bool GiveUp(const event_notify_data& notice, int status);

    int m_count = 0;
    event_notify_data m_notice{};
};

class CEventNotifyItem {
public:
    explicit CEventNotifyItem(const event_notify_data& d) : data(d) {}
    void Next(CEventNotifyItem* n) { m_next = n; }
    void Prev(CEventNotifyItem* p) { m_prev = p; }
    CEventNotifyItem* Next() const { return m_next; }
    CEventNotifyItem* Prev() const { return m_prev; }

    event_notify_data data;

private:
    CEventNotifyItem* m_prev = nullptr;
    CEventNotifyItem* m_next = nullptr;
};

class CEventNotifyQueue {
public:
    explicit CEventNotifyQueue(int max);
    virtual ~CEventNotifyQueue();
    CEventNotifyQueue(const CEventNotifyQueue&) = delete;
    CEventNotifyQueue& operator=(const CEventNotifyQueue&) = delete;

    // Called with the lock held after an add: drops items until fewer than the maximum remain.
    virtual int CheckMaxCount();
    virtual int AddTail(event_notify_data& d);
    // Puts an item back at the head (after a failed send).
    virtual int AddHead(event_notify_data& d);
    // Detaches the head; the caller owns it. Null when empty.
    CEventNotifyItem* Get();
    int Count();
    // Drops every item that is no emergency call, keeping the others in their order; the count
    // dropped.
    int DropOrdinary();
    // The uploader's end (its program stops: a stop signal, a give-up, a hand-over restart):
    // every item still queued is given up and told to the lost report, so that each e-call that
    // did not go is reported exactly once. The count given up. Called by each client before the
    // object its lost report uses goes.
    int GiveUpAll();
    // Told of each item a full queue pushes out or the end gives up (called with the queue's
    // lock held): a lost e-call is reported.
    void SetLostReport(std::function<void(const event_notify_data&)> lost) { mLost = std::move(lost); }

protected:
    void LinkBefore(CEventNotifyItem* node, CEventNotifyItem* before);  // before null: at the tail
    void Unlink(CEventNotifyItem* node);

    CLock mLock;  // recursive: CheckMaxCount runs inside an add
    CEventNotifyItem* mHead = nullptr;
    CEventNotifyItem* mTail = nullptr;
    int mCount = 0;
    int mMaxCount;
    std::function<void(const event_notify_data&)> mLost;
};

class CEmergencyNotifyQueue : public CEventNotifyQueue {
public:
    // keep_first: when only emergency calls are left to drop, the oldest one stays (the first
    // call of an accident) and the second oldest goes; otherwise the oldest goes.
    explicit CEmergencyNotifyQueue(int max, bool keep_first = false) : CEventNotifyQueue(max), mKeepFirst(keep_first) {}
    int CheckMaxCount() override;
    int AddTail(event_notify_data& d) override;
    // Puts an item back at the head of its own kind: an ordinary item goes behind the emergency
    // calls queued meanwhile.
    int AddHead(event_notify_data& d) override;

private:
    bool mKeepFirst;
};
