// The network side of the event status: which triggers are network events, the one current
// network clip window, and the time-ordered queue of notifications merged once a second into
// one ipc_net_event_notify.
#pragma once

#include <sys/time.h>

#include "event_status.h"
#include "lock.h"
#include "net_event_notify.h"

// Doubly linked list node.
class CItem {
public:
    virtual ~CItem() = default;
    void Next(CItem* n) { m_next = n; }
    void Prev(CItem* p) { m_prev = p; }
    CItem* Next() const { return m_next; }
    CItem* Prev() const { return m_prev; }

private:
    CItem* m_prev = nullptr;
    CItem* m_next = nullptr;
};

// Bounded list; the caller of GetFirst owns the item it gets.
class CList {
public:
    explicit CList(int max) : mMaxCount(max) {}
    ~CList() { Clear(); }
    CList(const CList&) = delete;
    CList& operator=(const CList&) = delete;

    CItem* GetFirst();
    // Drops the oldest items while the list holds mMaxCount or more.
    void CheckMaxCount();
    void Clear();
    int Count() {
        CAutoLock l(&mLock);
        return mCount;
    }

    CLock mLock;
    CItem* mHead = nullptr;
    CItem* mTail = nullptr;
    int mCount = 0;
    int mMaxCount;
};

// One queued network event.
class CEventNotifyItem : public CItem {
public:
    CEventNotifyItem(timeval time, int id, const st_GPS* gps, short gx, short gy, short gz);
    // 1 when the item is strictly earlier than the instant sec.msec.
    int IsBefore(int sec, int msec) const;
    int IsBefore(const CEventNotifyItem* other) const;
    int IsEmergency() const { return (m_data.type & DEVENT_GS_ETC) ? 1 : 0; }
    static uint32_t ConvertEventFlag(int id);
    const _net_event_notify_t& Data() const { return m_data; }

private:
    _net_event_notify_t m_data;
};

constexpr int EVENT_NOTIFY_QUEUE_MAX = 128;

class CEventNotifyQueue {
public:
    CEventNotifyQueue() : m_list(EVENT_NOTIFY_QUEUE_MAX) {}
    // Inserts a new item in time order; an item of equal time goes before those already queued.
    int AddSort(timeval time, int id, const st_GPS* gps, short gx, short gy, short gz);
    CEventNotifyItem* GetFirst() { return static_cast<CEventNotifyItem*>(m_list.GetFirst()); }
    int Count() { return m_list.Count(); }

private:
    CList m_list;
};

class CEventStatusNet : public CEventStatus {
public:
    CEventStatusNet() = default;
    ~CEventStatusNet() override;

    int OnNewEvent(int id, timeval time, short gx, short gy, short gz) override;
    // Merges every queued item strictly earlier than `second` into `out`; 1 when anything was
    // merged, else 0. A later item stays held for the next call.
    int MergeDue(long second, _net_event_notify_t* out);
    // Merges and sends the due items (once a second, with the previous second).
    void OnUpdateNotifyQueue(long second);
    // Merges and sends every queued item, whatever its time (after the clock was set back).
    void FlushAll();
    CEventNotifyQueue& Queue() { return m_queue; }

private:
    CEventNotifyQueue m_queue;
    CEventNotifyItem* m_held = nullptr;
};
