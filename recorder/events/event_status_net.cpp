/*
 * Filters raised events for the network, keeps them in a time-sorted list and folds those that are
 * due into one record for ipc_send. OnNewEvent runs on the raising thread and ends in AddSort,
 * which stamps, sorts and trims under the list lock. OnUpdateNotifyQueue later drains the list
 * through MergeDue, which parks the first item not yet due in m_held. m_held has no lock of its
 * own, so the draining calls must stay on one thread, while raisers may add to the list at any
 * time.
 */
#include "event_status_net.h"

#include <limits.h>
#include <string.h>

#include "dr_log.h"
#include "global_data.h"
#include "ipc.h"
#include "system_config.h"

// ---- CList ------------------------------------------------------------------------------------

CItem* CList::GetFirst() {
    CAutoLock l(&mLock);
    CItem* h = mHead;
    if (!h) return nullptr;
    mHead = h->Next();
    if (mHead)
        mHead->Prev(nullptr);
    else
        mTail = nullptr;
    // The item leaves without a link into the list, so its new owner can delete or relink it
    // freely.
    h->Next(nullptr);
    --mCount;
    return h;
}

void CList::CheckMaxCount() {
    CAutoLock l(&mLock);
    // The test is >=, so with a maximum of 128 the list settles at 127 items. GetFirst takes mLock
    // again inside this lock, so the lock must be re-enterable by its own thread.
    while (mCount >= mMaxCount && mHead) {
        LOG_T("mCount(%d), mMaxCount(%d)\n", mCount, mMaxCount);
        delete GetFirst();
    }
}

void CList::Clear() {
    CAutoLock l(&mLock);
    while (mHead) {
        delete GetFirst();
        LOG_T("mCount(%d)\n", mCount);
    }
}

// ---- CEventNotifyItem ---------------------------------------------------------------------------

CEventNotifyItem::CEventNotifyItem(timeval time, int id, const st_GPS* gps, short gx, short gy, short gz) {
    // Zeroed first, so a null gps leaves a zero position in the record.
    memset(&m_data, 0, sizeof m_data);
    LOG_T("%lu.%lu, id(%d), gsnr(%d,%d,%d)\n", (unsigned long)time.tv_sec, (unsigned long)(time.tv_usec / 1000), id,
          gx, gy, gz);
    m_data.info = m_data.type = ConvertEventFlag(id);
    m_data.time = (uint32_t)time.tv_sec;
    // Truncated to milliseconds: 250999 us becomes 250, and two events within the same millisecond
    // compare as equal.
    m_data.msec = (uint32_t)(time.tv_usec / 1000);
    if (gps) m_data.gps = *gps;
    m_data.gx = gx;
    m_data.gy = gy;
    m_data.gz = gz;
}

int CEventNotifyItem::IsBefore(int sec, int msec) const {
    // 64-bit arithmetic, since seconds times 1000 would overflow an int. Item 100.900 against
    // 101.000 gives 1000 + 0 - 900 = 100, so it is before; an equal time gives 0 and is not.
    long long d = ((long long)sec - (long long)m_data.time) * 1000 + msec - (long long)m_data.msec;
    return d > 0 ? 1 : 0;
}

int CEventNotifyItem::IsBefore(const CEventNotifyItem* other) const {
    return IsBefore((int)other->m_data.time, (int)other->m_data.msec);
}

uint32_t CEventNotifyItem::ConvertEventFlag(int id) {
    struct Row {
        int lo, hi;
        uint32_t bit;
        const char* text;
    };
    static const Row rows[] = {
        {0, 7, DEVENT_MOTION, "eventOn DEVENT_MOTION"},
        {8, 15, DEVENT_ALARMIN, "eventOn DEVENT_ALARMIN"},
        {16, 19, DEVENT_SIGNAL, "eventOn DEVENT_SIGNAL"},
        {20, 20, DEVENT_GS_TURN_RIGHT, "eventOn DEVENT_GS_TURN_RIGHT"},
        {21, 21, DEVENT_GS_ACCEL, "eventOn DEVENT_GS_ACCEL"},
        {22, 22, DEVENT_GS_BRAKE, "eventOn DEVENT_GS_BRAKE"},
        {23, 23, DEVENT_GS_SHOCK, "eventOn DEVENT_GS_SHOCK"},
        {24, 24, DEVENT_GS_ETC, "eventOn DEVENT_GS_ETC"},
        {25, 26, DEVENT_SPEED1, "eventOn DEVENT_SPEED1"},
        {27, 27, DEVENT_VIDEO_LOSS, "eventOn DEVENT_VIDEO_LOSS"},
        {28, 28, DEVENT_PANIC_BTN, "eventOn DEVENT_PANIC_BTN"},
        {29, 30, DEVENT_SPEED2, "eventOn DEVENT_SPEED2"},
        {33, 33, DEVENT_CONT_DRV, "eventOn DEVENT_CONT_DRV\n"},
        {34, 34, DEVENT_GS_TURN_LEFT, "eventOn DEVENT_GS_TURN_LEFT"},
    };
    for (const Row& r : rows) {
        if (id < r.lo || id > r.hi) continue;
        LOG_D("%s\n", r.text);
        return r.bit;
    }
    // Ids outside the rows, such as 31 and 32, carry no flag; an item like that adds nothing to
    // the merged type.
    return 0;
}

// ---- CEventNotifyQueue ------------------------------------------------------------------------

int CEventNotifyQueue::AddSort(timeval time, int id, const st_GPS* gps, short gx, short gy, short gz) {
    CEventNotifyItem* item = new CEventNotifyItem(time, id, gps, gx, gy, gz);
    CAutoLock l(&m_list.mLock);
    if (!m_list.mHead) {
        m_list.mHead = m_list.mTail = item;
    } else {
        // Searches from the tail because new events are usually the latest. With 10.0 and 12.0
        // queued, 11.0 passes over 12.0 and stops at 10.0, the first item strictly before it.
        CItem* at = m_list.mTail;
        while (at && !static_cast<CEventNotifyItem*>(at)->IsBefore(item)) at = at->Prev();
        if (at) {
            // after `at`
            item->Prev(at);
            // Reads the successor before at->Next(item) overwrites it; otherwise the rest of the
            // list would be lost.
            item->Next(at->Next());
            if (at->Next())
                at->Next()->Prev(item);
            else
                m_list.mTail = item;
            at->Next(item);
        } else {
            item->Next(m_list.mHead);
            m_list.mHead->Prev(item);
            m_list.mHead = item;
        }
    }
    ++m_list.mCount;
    // The trim may delete the item just added if it is the earliest, so `item` must not be used
    // after this call.
    m_list.CheckMaxCount();
    return 0;
}

// ---- CEventStatusNet --------------------------------------------------------------------------

CEventStatusNet::~CEventStatusNet() {
    // A held item has already left the queue, so the list's own Clear does not free it.
    delete m_held;
}

int CEventStatusNet::OnNewEvent(int id, timeval time, short gx, short gy, short gz) {
    GlobalRegister* reg = GetGlobalRegister();
    int service = reg->net_service_type;
    if (service == 0) return 0;
    if (id < 0 || id >= EVENT_ID_COUNT) return 0;
    // Refused here, before UpdateTime, so a blocked event leaves its m_id entry untouched.
    if (service == 5 && id != EVENT_ID_GS_ECALL && id != EVENT_ID_PANIC_BTN) {
        if (reg->vantile_apmode == 1) {
            LOG_T("[id %d]event cannot send. Only send eCall/bCall Event , Apmode is on.\n", id);
            return 0;
        }
        if (GetGlobalSystem()->GetTemperatue_3g_off() == 1) {
            LOG_T("[id %d]event cannot send. Only send eCall/bCall Event , 3G Module is OFF\n", id);
            return 0;
        }
    }
    long t = time.tv_sec;
    if (m_id[id].UpdateTime(t)) return 0;
    const _EVENT_CONFIG* cfg = Config(id);
    // UpdateTime has already run by now, even for an event not configured for the network.
    if (cfg->net_send == 0) return 0;
    st_GPS gps;
    memset(&gps, 0, sizeof gps);
    GetGlobalCurData()->GetGPSValue(&gps);
    // The network clip follows only the newest network event.
    for (int k = 0; k < EVENT_ID_COUNT; ++k) m_id[k].ClearEvent();
    // Must follow the loop, which clears this id as well and would wipe the new window.
    m_id[id].OnNewEvent(t, cfg->channel[0].post);
    m_queue.AddSort(time, id, &gps, gx, gy, gz);
    return 0;
}

int CEventStatusNet::MergeDue(long second, _net_event_notify_t* out) {
    memset(out, 0, sizeof *out);
    int merged = 0;
    for (;;) {
        if (!m_held) m_held = m_queue.GetFirst();
        if (!m_held) break;
        // With second = 100, items at 99.200 and 99.900 are merged, while 100.000 stays in m_held
        // and is tested first on the next call.
        if (!m_held->IsBefore((int)second, 0)) break;
        const _net_event_notify_t& d = m_held->Data();
        // Zero means not yet set, so the record keeps the time of the first merged item, while the
        // position below comes from the last.
        if (out->time == 0) out->time = d.time;
        out->msec = 0;
        out->info |= d.info;
        out->type |= d.type;
        // Without an emergency item the g values stay zero; with several, the last one wins.
        if (m_held->IsEmergency()) {
            out->gx = d.gx;
            out->gy = d.gy;
            out->gz = d.gz;
        }
        out->gps = d.gps;
        delete m_held;
        m_held = nullptr;
        merged = 1;
    }
    return merged;
}

void CEventStatusNet::FlushAll() {
    // Passes through MergeDue's cast to int unchanged, and IsBefore's 64-bit arithmetic holds it.
    OnUpdateNotifyQueue(INT_MAX);
}

void CEventStatusNet::OnUpdateNotifyQueue(long second) {
    _net_event_notify_t rec;
    MergeDue(second, &rec);
    // Zero when nothing was due, and also when the merged items had no flag; those are already
    // deleted.
    if (rec.type == 0) return;
    LOG_T("notify_q : ts(%d), type(0x%08x), gps[%02d:%02d:%02d], gsnr(%d,%d,%d)\n", (int)rec.time, rec.type,
          rec.gps.wHour, rec.gps.wMinute, rec.gps.wSecond, rec.gx, rec.gy, rec.gz);
    int service = GetGlobalRegister()->net_service_type;
    if (service == 1 || service == 5) {
        // MergeDue has deleted the items by now, so a failed send is only logged and not repeated.
        if (ipc_send(ipc_net_event_notify, &rec, (int)sizeof rec, nullptr, 0) <= 0)
            LOG_E("IPC SEND ERROR : event notify info\n");
        else
            LOG_T("IPC SEND complete : event notify info\n");
    } else if (service == 4) {
        if (SYS.usr_cfg.net_upload_notify_ecall) {
            LOG_T("ZLX4 : ipc-sending..\n");
            if (ipc_send(ipc_net_event_notify, &rec, (int)sizeof rec, nullptr, 0) <= 0)
                LOG_E("IPC SEND ERROR : upload notify(event)\n");
            else
                LOG_T("IPC SEND complete : upload notify(event)\n");
        } else {
            LOG_T("ZLX4 : skip ipc-sending(upload notify)..\n");
        }
    } else {
        LOG_T("Network(off) : skip ipc-sending ..\n");
    }
}
