// First-recording-time list: the names of the .mdt data files of the normal and event folders,
// sorted by the date and time in their names. The first entry is the oldest recording still on
// the card; whenever its time changes and notification is on, the network program is told
// (message 23). One object per process, reached through the IFirstMdtList functions.
#pragma once

#include <map>
#include <string>

#include "lock.h"

class CFirstMdtList {
public:
    CFirstMdtList();
    ~CFirstMdtList();
    CFirstMdtList(const CFirstMdtList&) = delete;
    CFirstMdtList& operator=(const CFirstMdtList&) = delete;

    void OnNewMdt(const std::string& path);
    void OnRemoveMdt();
    void BuildMdtAddFile(const std::string& path);
    void BuildMdtComplete();
    void SetNotify(int on);
    int GetFirstMdtTsSec() const { return m_firstSec; }
    const std::string& GetFirstMdtText() const { return m_firstText; }
    size_t Size() const { return m_list.size(); }
    void Dump();
    void DumpRange(int index, int range);
    void Test();

    // Key text "YYYYMMDD_HHMMSS" to seconds, read as UTC; -1 for an impossible date.
    static int ConvertKey(const std::string& key);

private:
    int InsertMdtFile(const std::string& path);
    void Emplace(const std::string& key, const std::string& path);
    void UpdateFirstTs();
    void CheckFirstMdtFile();
    void SetFirstMdtSec(int seconds, const std::string& text);
    void NotifyZLX();

    std::multimap<std::string, std::string> m_list;
    int m_firstSec = 0;
    std::string m_firstText;
    int m_notify = 0;
    CLock m_lock;
};

void IFirstMdtListCtx_Clear();
void IFirstMdtList_Create();
void IFirstMdtList_Destroy();
void IFirstMdtList_SetNotify(int on);
int IFirstMdtList_GetFirstMdtSec();
void IFirstMdtList_BuildMdtAddFile(const char* path);
void IFirstMdtList_BuildMdtComplete();
void IFirstMdtList_OnNewMdt(const char* path);
void IFirstMdtList_OnRemoveMdt();
void IFirstMdtList_Dump();
void IFirstMdtList_Test();
// The object itself (tests), null when none.
CFirstMdtList* IFirstMdtList_Get();

// Sends the first recording time to the network program (message 23); the send result.
int net_notify_firstMdtSec(int seconds);
