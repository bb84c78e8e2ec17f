/*
 * Keeps the .mdt recordings of two folders sorted by the time in their names and tells the network
 * program when the oldest one changes. A scan adds its paths first and settles the oldest second
 * once at the end; a new or removed recording settles it at once. Settling takes the front of the
 * map, turns its key into UTC seconds, stores both and sends the second if notification is on.
 * These steps run under the object's lock, so the send is made with it held.
 */
#include "first_mdt_list.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <new>

#include "dr_log.h"
#include "file_utils.h"
#include "ipc.h"

namespace {

constexpr const char* kNoTime = "00000000_000000";
std::atomic<CFirstMdtList*> s_list{nullptr};

}  // namespace

// The second goes out as a four-byte data part without a header part. A result of 0 (link not
// open) does not count as an error here.
int net_notify_firstMdtSec(int seconds) {
    LOG_T("first mdt=%d sending..\n", seconds);
    const int32_t data = seconds;
    const int r = ipc_send(ipc_new_first_mdt_time, nullptr, 0, &data, (int)sizeof(data));
    static CLogRepeat send_rep;
    if (r < 0)
        LOG_REPEAT(send_rep, LOG_D, "new_firstmdt_time IPC send error\n");
    else
        LOG_REPEAT_END(send_rep, LOG_D, "new_firstmdt_time IPC send ok again\n");
    return r;
}

// Second 0 and this text together stand for no recording, so settling a list that is still empty
// sends nothing.
CFirstMdtList::CFirstMdtList() : m_firstText(kNoTime) {
    LOG_I("%s()...\n", "CFirstMdtList");
}

CFirstMdtList::~CFirstMdtList() {
    LOG_I("%s()...\n", "~CFirstMdtList");
    m_list.clear();
}

// The time is found by position, so the length of the folder path is fixed. In a normal path the
// key is characters 46 to 60 and .mdt starts at 65; "event" is one letter shorter, so there
// everything sits one place earlier. Text after .mdt is cut off.
int CFirstMdtList::InsertMdtFile(const std::string& path) {
    const size_t dot = path.find(".mdt");
    if (path.find("normal") != std::string::npos && dot == 65 && path.size() >= 69) {
        Emplace(path.substr(46, 15), path.substr(0, 69));
        return 0;
    }
    if (path.find("event") != std::string::npos && dot == 64 && path.size() >= 68) {
        Emplace(path.substr(45, 15), path.substr(0, 68));
        return 0;
    }
    LOG_I("%s is incorrect filename\n", path.c_str());
    return -1;
}

// A normal and an event recording can share a start second, so the key alone does not identify a
// file and the paths are compared.
void CFirstMdtList::Emplace(const std::string& key, const std::string& path) {
    // A scan again (a card put back) finds the same recordings: each is listed once.
    const auto same = m_list.equal_range(key);
    for (auto it = same.first; it != same.second; ++it)
        if (it->second == path) return;
    m_list.emplace(key, path);
}

// timegm normalises an impossible date instead of failing, so the result is turned back and
// compared: 20230230_120000 becomes 2 March, the month differs and the answer is -1.
int CFirstMdtList::ConvertKey(const std::string& key) {
    int y, mo, d, h, mi, s;
    if (sscanf(key.c_str(), "%04d%02d%02d_%02d%02d%02d", &y, &mo, &d, &h, &mi, &s) < 6) return -1;
    struct tm tmv = {};
    tmv.tm_year = y - 1900;
    tmv.tm_mon = mo - 1;
    tmv.tm_mday = d;
    tmv.tm_hour = h;
    tmv.tm_min = mi;
    tmv.tm_sec = s;
    tmv.tm_isdst = 0;
    // The name's time is taken as UTC whatever zone it was written in (the network side relies on it).
    const time_t secs = timegm(&tmv);
    struct tm rev;
    gmtime_r(&secs, &rev);
    if (rev.tm_year + 1900 == y && rev.tm_mon + 1 == mo && rev.tm_mday == d && rev.tm_hour == h && rev.tm_min == mi &&
        rev.tm_sec == s) {
        LOG_I("first-mdt Time Update, time_str(%s), timeSec(%d)\n", key.c_str(), (int)secs);
        LOG_I("gmTm   %04d-%02d-%02d %02d:%02d:%02d\n", y, mo, d, h, mi, s);
        return (int)secs;
    }
    LOG_I("wrong conversion, time_str(%s), timeSec(%d)\n", key.c_str(), (int)secs);
    LOG_I("gmTm   %04d-%02d-%02d %02d:%02d:%02d\n", y, mo, d, h, mi, s);
    LOG_I("revTm  %04d-%02d-%02d %02d:%02d:%02d\n", rev.tm_year + 1900, rev.tm_mon + 1, rev.tm_mday, rev.tm_hour,
          rev.tm_min, rev.tm_sec);
    return -1;
}

// Fixed-width digits sort as text in time order, which makes the front entry the oldest.
void CFirstMdtList::UpdateFirstTs() {
    if (m_list.empty()) {
        LOG_I("first mdt-list is empty!!. set zero\n");
        SetFirstMdtSec(0, kNoTime);
        return;
    }
    if (m_firstText == m_list.begin()->first) return;
    while (!m_list.empty()) {
        const std::string key = m_list.begin()->first;
        const int secs = ConvertKey(key);
        if (secs >= 0) {
            SetFirstMdtSec(secs, key);
            LOG_I("Update OK\n");
            return;
        }
        // A key that gives no usable second must not hold the front, so its entry goes and the
        // next one is tried.
        m_list.erase(m_list.begin());
        if (m_list.empty()) {
            LOG_I("first mdt-list is empty!!. set zero\n");
            SetFirstMdtSec(0, kNoTime);
            return;
        }
    }
}

// Looks at the front alone: a deleted file further back stays listed until it reaches the front.
void CFirstMdtList::CheckFirstMdtFile() {
    if (!m_list.empty() && file_exists(m_list.begin()->second.c_str())) return;
    while (!m_list.empty() && !file_exists(m_list.begin()->second.c_str())) m_list.erase(m_list.begin());
    UpdateFirstTs();
}

void CFirstMdtList::SetFirstMdtSec(int seconds, const std::string& text) {
    if (seconds == m_firstSec) return;
    m_firstSec = seconds;
    m_firstText = text;
    NotifyZLX();
}

void CFirstMdtList::NotifyZLX() {
    if (m_notify) net_notify_firstMdtSec(m_firstSec);
}

void CFirstMdtList::OnNewMdt(const std::string& path) {
    CAutoLock lock(&m_lock);
    if (InsertMdtFile(path) == 0) UpdateFirstTs();
}

void CFirstMdtList::OnRemoveMdt() {
    CAutoLock lock(&m_lock);
    CheckFirstMdtFile();
}

// Adds without settling, so a scan causes at most one message; BuildMdtComplete must follow the
// last path.
void CFirstMdtList::BuildMdtAddFile(const std::string& path) {
    CAutoLock lock(&m_lock);
    InsertMdtFile(path);
}

void CFirstMdtList::BuildMdtComplete() {
    CAutoLock lock(&m_lock);
    UpdateFirstTs();
}

void CFirstMdtList::SetNotify(int on) {
    LOG_DBG(">>>>>>>>>>>>>> mNotifyEnable=%d\n", on);
    CAutoLock lock(&m_lock);  // the recording threads read the flag and the second under it
    if (on == m_notify) return;
    // Set before the call because NotifyZLX tests it: switching on sends the current second at
    // once, switching off sends nothing.
    m_notify = on;
    NotifyZLX();
}

void CFirstMdtList::Dump() {
    printf("first mdt file-list : %d\n", (int)m_list.size());
    for (const auto& e : m_list) printf("%s, %s\n", e.first.c_str(), e.second.c_str());
    printf("\n");
}

void CFirstMdtList::DumpRange(int index, int range) {
    const int size = (int)m_list.size();
    if (size == 0) {
        printf("queue-size is zero\n");
        return;
    }
    const int window = 2 * range + 1;
    if (size <= window) {
        Dump();
        return;
    }
    // The index counts from 1, start from 0. With 20 entries and range 2 the window is 5: index 10
    // gives start 7 and prints 8 to 12, index 19 gives start 15 and prints 16 to 20, index 1 gives
    // -2, raised to 0.
    int start = index + range > size ? size - window : index - range - 1;
    if (start < 0) start = 0;
    const int end = start + window - 1;
    printf("request index : %d, range %d, start pos %d, end pos %d\n", index, range, start, end);
    int pos = 0;
    for (const auto& e : m_list) {
        if (pos >= start && pos <= end) printf("index : %d, %s, %s\n", pos + 1, e.first.c_str(), e.second.c_str());
        ++pos;
    }
}

void CFirstMdtList::Test() {
    LOG_I("%s\n", "Test");
}

// ---- the process-wide object ----------------------------------------------------------------
void IFirstMdtListCtx_Clear() {
    // Forgets the object without deleting it; IFirstMdtList_Destroy deletes it.
    s_list.store(nullptr);
}

void IFirstMdtList_Create() {
    CFirstMdtList* l = new (std::nothrow) CFirstMdtList();
    if (!l) {
        dr_log_printf("first mdt class : create fail!!\n");
        return;
    }
    // The new object is in place before the old one is deleted; after a failed allocation the old
    // one stays.
    delete s_list.exchange(l);
}

void IFirstMdtList_Destroy() {
    delete s_list.exchange(nullptr);
}

CFirstMdtList* IFirstMdtList_Get() {
    return s_list.load();
}

void IFirstMdtList_SetNotify(int on) {
    if (CFirstMdtList* l = s_list.load()) l->SetNotify(on);
}
int IFirstMdtList_GetFirstMdtSec() {
    CFirstMdtList* l = s_list.load();
    return l ? l->GetFirstMdtTsSec() : 0;
}
void IFirstMdtList_BuildMdtAddFile(const char* path) {
    if (CFirstMdtList* l = s_list.load(); l && path) l->BuildMdtAddFile(path);
}
void IFirstMdtList_BuildMdtComplete() {
    if (CFirstMdtList* l = s_list.load()) l->BuildMdtComplete();
}
void IFirstMdtList_OnNewMdt(const char* path) {
    if (CFirstMdtList* l = s_list.load(); l && path) l->OnNewMdt(path);
}
void IFirstMdtList_OnRemoveMdt() {
    if (CFirstMdtList* l = s_list.load()) l->OnRemoveMdt();
}
void IFirstMdtList_Dump() {
    if (CFirstMdtList* l = s_list.load()) l->Dump();
}
void IFirstMdtList_Test() {
    if (CFirstMdtList* l = s_list.load()) l->Test();
}
