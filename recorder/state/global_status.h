// Run state of the global state and the requests one thread leaves for another: the thread
// quit flag, alive and shutdown-ready masks, staged shutdown counter, power state, card
// requests, LED alert mask, e-call and network-command state. One recursive lock; every
// accessor takes it for its whole work.
#pragma once

#include <stdint.h>

#include "lock.h"

// Thread masks: a thread number is taken modulo 256; 0-31 name a bit, 255 reads a whole mask.
constexpr unsigned THREAD_MASK_ALL = 255;

// Bit masks of the global state (threads, channels, LED alerts): the number is taken modulo
// 256 and only 0-31 name a bit, so larger numbers change nothing and read 0.
template <typename T>
void gbl_mask_set(T* mask, unsigned n, int on) {
    unsigned v = n % 256;
    if (v > 31) return;
    T bit = static_cast<T>(1) << v;
    if (on)
        *mask |= bit;
    else
        *mask &= ~bit;
}
template <typename T>
int gbl_mask_get(T mask, unsigned n) {
    unsigned v = n % 256;
    return v <= 31 && ((mask >> v) & 1) ? 1 : 0;
}
// Shutdown counter value that releases every waiting thread.
constexpr unsigned SHUTDOWN_RELEASE_ALL = 31;

class CGlobalStatus {
public:
    CGlobalStatus();
    ~CGlobalStatus() = default;
    CGlobalStatus(const CGlobalStatus&) = delete;
    CGlobalStatus& operator=(const CGlobalStatus&) = delete;

    void SetNetworkStatus(unsigned long long v);
    unsigned long long GetNetworkStatus();

    // thread bookkeeping
    void SetThreadQuit(unsigned v);
    unsigned GetThreadQuit();
    void SetThreadB(unsigned n, int on);
    unsigned GetThreadB(unsigned n);
    void SetShutdownThreadB(unsigned n, int on);
    unsigned GetShutdownThreadB(unsigned n);
    void SetShutdownStatus(unsigned mask);
    void SetShutdown(unsigned v);
    unsigned GetShutdown();

    void SetDCRecovery(unsigned v);
    unsigned GetDCRecovery();
    void SetDC_PowerLoss(int v);
    int GetDC_PowerLoss();
    void SetACCStatus(int v);
    int GetACCStatus();
    void SetJBPowerOffStatus(int v);
    int GetJBPowerOffStatus();
    void SetEventOnOff(int v);
    int GetEventOnOff();
    void SetNetworkRequestRelaunch(int v);
    int GetNetworkRequestRelaunch();
    void SetGSNR_Buzzer_off_state(int v);
    int GetGSNR_Buzzer_off_state();
    void SetRecordOffRequest(int v);
    int GetRecordOffRequest();
    void SetVantileSDOffRequest(int v);
    int GetVantileSDOffRequest();
    void SetNetAPICmdProcess(int v);
    int GetNetAPICmdProcess();
    void SetOverwritePauseRequest(int v);
    int GetOverwritePauseRequest();
    void SetSDProbeComplete(int v);
    int GetSDProbeComplete();
    void SetSystemInit(int v);
    int GetSystemInit();
    void SetAutoFormatRequest(int v);
    int GetAutoFormatRequest();
    void SetForceUnmount(int v);
    int GetForceUnmount();
    void SetTerminateLED(int v);
    int GetTerminateLED();
    void SetNormalRecEventLed(int v);
    int GetNormalRecEventLed();
    void SetSDCardPowerOff(int v);
    int GetSDCardPowerOff();
    void SetEcallProcessStatusTrg(int v);
    int GetEcallProcessStatusTrg();
    int GetEcallProcessStatus();  // 1 while an e-call is in process

    // card error information: on non-zero ORs bits in, on 0 clears them
    void SetSDErrorInfo(int bits, int on);
    void ClearSDErrorInfo();
    int GetSDErrorInfo();

    // LED alerts: n modulo 256, 0-31 name a bit; returns the whole mask after the change
    unsigned long long SetLedAlert(int n, int on);
    int GetLedAlert(int n);
    unsigned long long GetLedStatus();
    int ClearBuzLed();

private:
    friend struct GlobalPartLockProbe;  // tests: hold one part's lock

    CLock m_lock;
    unsigned long long m_networkStatus = 0;
    unsigned m_threadQuit = 0;
    int m_sdErrorInfo = 0;
    unsigned m_aliveMask = 0;
    unsigned m_shutdownReadyMask = 0;
    unsigned m_dcRecovery = 0;
    int m_dcPowerLoss = 0;
    int m_accStatus = 0;
    int m_jbPowerOff = 0;
    int m_eventOnOff = 0;
    int m_networkRelaunch = 0;
    int m_gsnrBuzzerOff = 0;
    int m_recordOffRequest = 0;
    int m_vantileSdOffRequest = 0;
    int m_netApiCmdProcess = 0;
    int m_overwritePauseRequest = 0;
    int m_sdProbeComplete = 0;
    int m_systemInit = 0;
    unsigned m_shutdown = 0;
    unsigned long long m_ledAlert = 0;
    int m_autoFormatRequest = 0;
    int m_forceUnmount = 0;
    int m_terminateLed = 0;
    int m_ecallState = 0;
    int m_sdCardPowerOff = 0;
    int m_normalRecEventLed = 0;
};
