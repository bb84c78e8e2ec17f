/*
 * Holds the run flags, masks and requests that threads leave for one another, each call storing or
 * returning one value under the object's single lock. Nothing here notifies a reader, so a thread
 * learns of a change only by calling a getter. The lock covers one call: a get followed by a set
 * is two steps, and another thread can write in between. Thread and LED numbers go through the
 * shared mask helpers, while card error bits are passed as ready-made masks.
 */
#include "global_status.h"

// Declares a named local, so the lock is held until the method returns; a getter's return value is
// copied out before the guard releases it. It has to stand ahead of the first member access.
#define LOCKED CAutoLock guard(&m_lock)

CGlobalStatus::CGlobalStatus() {}

void CGlobalStatus::SetNetworkStatus(unsigned long long v) {
    LOCKED;
    m_networkStatus = v;
}
unsigned long long CGlobalStatus::GetNetworkStatus() {
    LOCKED;
    return m_networkStatus;
}

void CGlobalStatus::SetThreadQuit(unsigned v) {
    LOCKED;
    m_threadQuit = v;
}
unsigned CGlobalStatus::GetThreadQuit() {
    LOCKED;
    return m_threadQuit;
}
void CGlobalStatus::SetThreadB(unsigned n, int on) {
    LOCKED;
    // Numbers 32 to 255 after the modulo change nothing, so passing THREAD_MASK_ALL here does not
    // set every bit.
    gbl_mask_set(&m_aliveMask, n, on);
}
unsigned CGlobalStatus::GetThreadB(unsigned n) {
    LOCKED;
    // 255 yields the whole mask, other numbers yield 0 or 1. With bits 0 and 2 set, 255 returns 5,
    // 2 returns 1, and 258 also returns 1 because it wraps to 2.
    return n % 256 == THREAD_MASK_ALL ? m_aliveMask : gbl_mask_get(m_aliveMask, n);
}
void CGlobalStatus::SetShutdownThreadB(unsigned n, int on) {
    LOCKED;
    gbl_mask_set(&m_shutdownReadyMask, n, on);
}
unsigned CGlobalStatus::GetShutdownThreadB(unsigned n) {
    LOCKED;
    return n % 256 == THREAD_MASK_ALL ? m_shutdownReadyMask : gbl_mask_get(m_shutdownReadyMask, n);
}
void CGlobalStatus::SetShutdownStatus(unsigned mask) {
    LOCKED;
    // Overwrites all ready bits at once, unlike SetShutdownThreadB, which changes one; start-up
    // passes 0 to clear them.
    m_shutdownReadyMask = mask;
}
void CGlobalStatus::SetShutdown(unsigned v) {
    LOCKED;
    m_shutdown = v;
}
unsigned CGlobalStatus::GetShutdown() {
    LOCKED;
    return m_shutdown;
}

void CGlobalStatus::SetDCRecovery(unsigned v) {
    LOCKED;
    m_dcRecovery = v;
}
unsigned CGlobalStatus::GetDCRecovery() {
    LOCKED;
    return m_dcRecovery;
}
void CGlobalStatus::SetDC_PowerLoss(int v) {
    LOCKED;
    m_dcPowerLoss = v;
}
int CGlobalStatus::GetDC_PowerLoss() {
    LOCKED;
    return m_dcPowerLoss;
}
void CGlobalStatus::SetACCStatus(int v) {
    LOCKED;
    // Zero after construction, but gbl_set_start_values stores 1 during start-up.
    m_accStatus = v;
}
int CGlobalStatus::GetACCStatus() {
    LOCKED;
    return m_accStatus;
}
void CGlobalStatus::SetJBPowerOffStatus(int v) {
    LOCKED;
    m_jbPowerOff = v;
}
int CGlobalStatus::GetJBPowerOffStatus() {
    LOCKED;
    return m_jbPowerOff;
}
void CGlobalStatus::SetEventOnOff(int v) {
    LOCKED;
    m_eventOnOff = v;
}
int CGlobalStatus::GetEventOnOff() {
    LOCKED;
    return m_eventOnOff;
}
void CGlobalStatus::SetNetworkRequestRelaunch(int v) {
    LOCKED;
    m_networkRelaunch = v;
}
int CGlobalStatus::GetNetworkRequestRelaunch() {
    LOCKED;
    return m_networkRelaunch;
}
void CGlobalStatus::SetGSNR_Buzzer_off_state(int v) {
    LOCKED;
    m_gsnrBuzzerOff = v;
}
int CGlobalStatus::GetGSNR_Buzzer_off_state() {
    LOCKED;
    return m_gsnrBuzzerOff;
}
void CGlobalStatus::SetRecordOffRequest(int v) {
    LOCKED;
    m_recordOffRequest = v;
}
int CGlobalStatus::GetRecordOffRequest() {
    LOCKED;
    // Reading leaves the request standing; it lasts until someone stores another value.
    return m_recordOffRequest;
}
void CGlobalStatus::SetVantileSDOffRequest(int v) {
    LOCKED;
    m_vantileSdOffRequest = v;
}
int CGlobalStatus::GetVantileSDOffRequest() {
    LOCKED;
    return m_vantileSdOffRequest;
}
void CGlobalStatus::SetNetAPICmdProcess(int v) {
    LOCKED;
    m_netApiCmdProcess = v;
}
int CGlobalStatus::GetNetAPICmdProcess() {
    LOCKED;
    return m_netApiCmdProcess;
}
void CGlobalStatus::SetOverwritePauseRequest(int v) {
    LOCKED;
    m_overwritePauseRequest = v;
}
int CGlobalStatus::GetOverwritePauseRequest() {
    LOCKED;
    return m_overwritePauseRequest;
}
void CGlobalStatus::SetSDProbeComplete(int v) {
    LOCKED;
    m_sdProbeComplete = v;
}
int CGlobalStatus::GetSDProbeComplete() {
    LOCKED;
    return m_sdProbeComplete;
}
void CGlobalStatus::SetSystemInit(int v) {
    LOCKED;
    m_systemInit = v;
}
int CGlobalStatus::GetSystemInit() {
    LOCKED;
    return m_systemInit;
}
void CGlobalStatus::SetAutoFormatRequest(int v) {
    LOCKED;
    m_autoFormatRequest = v;
}
int CGlobalStatus::GetAutoFormatRequest() {
    LOCKED;
    return m_autoFormatRequest;
}
void CGlobalStatus::SetForceUnmount(int v) {
    LOCKED;
    m_forceUnmount = v;
}
int CGlobalStatus::GetForceUnmount() {
    LOCKED;
    return m_forceUnmount;
}
void CGlobalStatus::SetTerminateLED(int v) {
    LOCKED;
    m_terminateLed = v;
}
int CGlobalStatus::GetTerminateLED() {
    LOCKED;
    return m_terminateLed;
}
void CGlobalStatus::SetNormalRecEventLed(int v) {
    LOCKED;
    m_normalRecEventLed = v;
}
int CGlobalStatus::GetNormalRecEventLed() {
    LOCKED;
    return m_normalRecEventLed;
}
void CGlobalStatus::SetSDCardPowerOff(int v) {
    LOCKED;
    m_sdCardPowerOff = v;
}
int CGlobalStatus::GetSDCardPowerOff() {
    LOCKED;
    return m_sdCardPowerOff;
}
void CGlobalStatus::SetEcallProcessStatusTrg(int v) {
    LOCKED;
    m_ecallState = v;
}
int CGlobalStatus::GetEcallProcessStatusTrg() {
    LOCKED;
    return m_ecallState;
}
int CGlobalStatus::GetEcallProcessStatus() {
    LOCKED;
    // Only positive states count as in process; zero and negative ones read as 0.
    return m_ecallState > 0 ? 1 : 0;
}

void CGlobalStatus::SetSDErrorInfo(int bits, int on) {
    LOCKED;
    // Bits outside the argument keep their value: 0x1 then 0x4 switched on gives 0x5, and
    // switching 0x1 off leaves 0x4.
    if (on)
        m_sdErrorInfo |= bits;
    else
        m_sdErrorInfo &= ~bits;
}
void CGlobalStatus::ClearSDErrorInfo() {
    LOCKED;
    m_sdErrorInfo = 0;
}
int CGlobalStatus::GetSDErrorInfo() {
    LOCKED;
    return m_sdErrorInfo;
}

unsigned long long CGlobalStatus::SetLedAlert(int n, int on) {
    LOCKED;
    gbl_mask_set(&m_ledAlert, static_cast<unsigned>(n), on);
    // Read under the same lock as the change, so the caller gets the mask exactly as this call
    // left it. A negative n such as -1 wraps to 255 and changes nothing.
    return m_ledAlert;
}
int CGlobalStatus::GetLedAlert(int n) {
    LOCKED;
    // Unlike the thread getters, 255 reads 0 here; GetLedStatus returns the whole mask.
    return gbl_mask_get(m_ledAlert, static_cast<unsigned>(n));
}
unsigned long long CGlobalStatus::GetLedStatus() {
    LOCKED;
    return m_ledAlert;
}
int CGlobalStatus::ClearBuzLed() {
    LOCKED;
    // Clears only the LED alerts; the separate buzzer-off state keeps its value.
    m_ledAlert = 0;
    return 0;
}
