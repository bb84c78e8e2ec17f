// The recorder's one global state object and its four accessors. Each locked part has its own
// recursive lock; no accessor takes another part's lock, so there is no lock order.
#pragma once

#include "global_cur_data.h"
#include "global_register.h"
#include "global_status.h"
#include "global_system.h"

class GlobalData {
public:
    GlobalData();
    ~GlobalData() = default;  // members are destroyed in reverse order: status, cur data, system
    GlobalData(const GlobalData&) = delete;
    GlobalData& operator=(const GlobalData&) = delete;

    CGlobalSystem m_system;
    CGlobalCurData m_curData;
    CGlobalStatus m_status;
    GlobalRegister m_register;
};

// Set once by the start-up sequence; valid until the end of main.
extern GlobalData* gbl;

CGlobalSystem* GetGlobalSystem();
CGlobalCurData* GetGlobalCurData();
CGlobalStatus* GetGlobalStatus();
GlobalRegister* GetGlobalRegister();

// Start values of the state stored by the start-up sequence right after construction.
void gbl_set_start_values(GlobalData* g);
