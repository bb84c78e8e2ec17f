#include "global_data.h"

GlobalData* gbl = nullptr;

// The parts construct themselves zeroed (each with its recursive lock); the register record
// is value-initialised, which zero-fills its 368 bytes. Nothing may wipe the object later:
// that would destroy the locks.
GlobalData::GlobalData() : m_system(), m_curData(), m_status(), m_register() {}

CGlobalSystem* GetGlobalSystem() {
    return &gbl->m_system;
}
CGlobalCurData* GetGlobalCurData() {
    return &gbl->m_curData;
}
CGlobalStatus* GetGlobalStatus() {
    return &gbl->m_status;
}
GlobalRegister* GetGlobalRegister() {
    return &gbl->m_register;
}

void gbl_set_start_values(GlobalData* g) {
    g->m_system.SetSyncTime(-1);  // a GPS time sync is pending
    g->m_status.SetThreadQuit(0);
    g->m_status.SetShutdown(0);
    g->m_status.SetShutdownStatus(0);
    g->m_system.SetRecordStatus(0);
    g->m_status.SetACCStatus(1);
    GlobalRegister& r = g->m_register;
    r.first_word = 2;
    r.boot_status = 0;
    r.sys_status = 0;
    r.disk_full_normal = 0;
    r.drv_data_full = 0;
    r.delete_thread_timer = -1;
}
