/*
 * Holds event notices in a locked, doubly linked list until a caller takes them, and counts server
 * refusals per notice. Adding links a new node and then trims the list under the same lock. Taking
 * one unlinks the head and hands the node over, to be deleted by the caller. The emergency variant
 * keeps emergency items ahead of ordinary ones, and its insertions and trimming depend on that
 * order. Items lost to trimming or GiveUpAll go to the mLost callback if one is set; those purged
 * by DropOrdinary do not.
 */
#include "event_notify_queue.h"

#include "dr_log.h"
#include "ipc_msg.h"
#include "net_app.h"
#include "rpc_call.h"

event_notify_data make_event_notice(long time, long msec, uint32_t type, int gps_status, double latitude,
                                    double longitude, short speed, short gx, short gy, short gz) {
    event_notify_data d{};
    d.time = static_cast<int32_t>(time);
    d.msec = static_cast<int32_t>(msec);
    d.type = type;
    d.gps_status = static_cast<uint8_t>(gps_status);
    d.latitude = latitude;
    d.longitude = longitude;
    d.speed = speed;
    d.x = gx;
    d.y = gy;
    d.z = gz;
    return d;
}

CEventNotifyQueue::CEventNotifyQueue(int max) : mMaxCount(max) {}

CEventNotifyQueue::~CEventNotifyQueue() {
    while (CEventNotifyItem* n = Get()) delete n;
}

// A null `before` appends at the tail. The local `after` is the node that the new one follows.
void CEventNotifyQueue::LinkBefore(CEventNotifyItem* node, CEventNotifyItem* before) {
    CEventNotifyItem* after = before ? before->Prev() : mTail;
    node->Prev(after);
    node->Next(before);
    if (after)
        after->Next(node);
    else
        mHead = node;
    if (before)
        before->Prev(node);
    else
        mTail = node;
    mCount++;
}

void CEventNotifyQueue::Unlink(CEventNotifyItem* node) {
    if (node->Prev())
        node->Prev()->Next(node->Next());
    else
        mHead = node->Next();
    if (node->Next())
        node->Next()->Prev(node->Prev());
    else
        mTail = node->Prev();
    node->Prev(nullptr);
    node->Next(nullptr);
    mCount--;
}

int CEventNotifyQueue::CheckMaxCount() {
    // Runs after the insertion, so with a limit of 10 the tenth item pushes the head out and nine
    // stay.
    while (mCount >= mMaxCount && mHead) {
        LOG_T("mCount(%d), mMaxCount(%d)\n", mCount, mMaxCount);
        // Get takes mLock again while the adding method holds it, so the lock must allow re-entry
        // by its own thread.
        CEventNotifyItem* victim = Get();
        if (mLost) mLost(victim->data);
        delete victim;
    }
    return 0;
}

int CEventNotifyQueue::AddTail(event_notify_data& d) {
    CAutoLock hold(&mLock);
    LinkBefore(new CEventNotifyItem(d), nullptr);
    CheckMaxCount();
    return 0;
}

int CEventNotifyQueue::AddHead(event_notify_data& d) {
    CAutoLock hold(&mLock);
    LinkBefore(new CEventNotifyItem(d), mHead);
    CheckMaxCount();
    return 0;
}

CEventNotifyItem* CEventNotifyQueue::Get() {
    CAutoLock hold(&mLock);
    CEventNotifyItem* n = mHead;
    if (n) Unlink(n);
    return n;
}

int CEventNotifyQueue::GiveUpAll() {
    CAutoLock hold(&mLock);
    int given_up = 0;
    while (CEventNotifyItem* n = mHead) {
        Unlink(n);
        if (mLost) mLost(n->data);
        delete n;
        ++given_up;
    }
    return given_up;
}

int CEventNotifyQueue::Count() {
    CAutoLock hold(&mLock);
    return mCount;
}

int CEventNotifyQueue::DropOrdinary() {
    CAutoLock hold(&mLock);
    int dropped = 0;
    for (CEventNotifyItem* n = mHead; n;) {
        // Read first: Unlink clears the node's links, and the node is then deleted.
        CEventNotifyItem* next = n->Next();
        if (!n->data.IsEmergency()) {
            Unlink(n);
            delete n;
            ++dropped;
        }
        n = next;
    }
    return dropped;
}

// Full: the oldest ordinary item goes, wherever it stands; an emergency call is given up only
// when nothing else is left to drop.
int CEmergencyNotifyQueue::CheckMaxCount() {
    while (mCount >= mMaxCount && mHead) {
        LOG_T("mCount(%d), mMaxCount(%d)\n", mCount, mMaxCount);
        CEventNotifyItem* victim = mHead;
        while (victim && victim->data.IsEmergency()) victim = victim->Next();
        if (!victim) {
            LOG_E("wrong state\n");
            // Reached when every item is an emergency. With E1, E2, E3 and mKeepFirst set, E2 goes
            // and E1 stays; a lone item goes either way.
            victim = mKeepFirst && mHead->Next() ? mHead->Next() : mHead;
        }
        Unlink(victim);
        if (mLost) mLost(victim->data);
        delete victim;
    }
    return 0;
}

int CEmergencyNotifyQueue::AddTail(event_notify_data& d) {
    CAutoLock hold(&mLock);
    CEventNotifyItem* node = new CEventNotifyItem(d);
    CEventNotifyItem* before = nullptr;
    // An emergency goes behind the emergencies already at the front: adding E3 to E1, E2, O1 gives
    // E1, E2, E3, O1.
    if (d.IsEmergency()) {
        before = mHead;
        while (before && before->data.IsEmergency()) before = before->Next();
    }
    LinkBefore(node, before);
    CheckMaxCount();
    return 0;
}

int CEmergencyNotifyQueue::AddHead(event_notify_data& d) {
    CAutoLock hold(&mLock);
    // An emergency takes the very front; an ordinary item goes just behind the emergency block,
    // which must stay unbroken for the search in AddTail.
    CEventNotifyItem* before = mHead;
    if (!d.IsEmergency())
        while (before && before->data.IsEmergency()) before = before->Next();
    LinkBefore(new CEventNotifyItem(d), before);
    CheckMaxCount();
    return 0;
}

bool CNoticeRefusals::GiveUp(const event_notify_data& notice, int status) {
    if (!IsRefusal(status)) return false;
    // Refusals of one notice, matched by time, msec and type, add up; a refusal of another
    // restarts at 1. Other failures leave the count alone, so refusal, other failure, refusal
    // counts 2.
    if (m_count > 0 && m_notice.time == notice.time && m_notice.msec == notice.msec && m_notice.type == notice.type) {
        ++m_count;
    } else {
        m_notice = notice;
        m_count = 1;
    }
    if (m_count < kMax) return false;
    m_count = 0;
    return true;
}

void notify_report_lost(INetAppNotify* notify, const event_notify_data& d) {
    if (notify && d.IsECall()) notify->OnSystemLog(IPC_LOG_ECALL_FAIL, 0);
}

// Only reports the decision: removing the notice when `drop` is set is left to the caller.
CNoticeRefusals::Verdict CNoticeRefusals::Failed(const event_notify_data& notice, int status, const char* what,
                                                 INetAppNotify* lost) {
    // A call our stop cut is no try: the notice simply waits.
    const Verdict v{status != RPC_CUT, GiveUp(notice, status)};
    if (v.drop) {
        dr_syslog_info("%s (type %x, time %d) refused %d times by the server (%d): dropped\n", what,
                       static_cast<unsigned>(notice.type), static_cast<int>(notice.time), kMax, status);
        notify_report_lost(lost, notice);
    }
    return v;
}
