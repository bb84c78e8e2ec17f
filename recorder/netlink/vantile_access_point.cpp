/*
 * Works out when the Wi-Fi card's access point may be on, switches it, and publishes the result.
 * ReadVantileCONFIG takes the network name and key from the card, and SetNetworkConfig then fills
 * in a default name and replaces the key, so it belongs after that read and before SetAPMODE(1).
 * Check_APON_Enable turns speed and GPS validity into m_nDriving and OnEvent holds a trigger for
 * some passes, but SetAPMODE consults neither: its caller has to. m_nAPMODE is the commanded state
 * and m_nIsAPMODE the reported one; SyncApWord merges them into the global vantile_apmode word,
 * which NetworkReport reads.
 */
#include "vantile_control.h"

#include <stdio.h>
#include <stdlib.h>

#include <mutex>

#include "dr_log.h"
#include "file_utils.h"
#include "global_data.h"
#include "ini_file.h"
#include "ipc.h"
#include "model.h"
#include "system_config.h"

namespace {

// Event-word bits of the status report (both halves as the event word defines them).
constexpr uint32_t kLoRecNormal = 0x80000000u, kLoRecEvent = 0x40000000, kLoGpsValid = 0x10000000,
                   kLoAccOn = 0x08000000, kLoVideoLoss = 0x200;
constexpr uint32_t kHiVideoLoss = 0x20, kHiBootOn1Min = 0x40, kHiDcPowerLoss = 0x80, kHi3gOff = 0x200,
                   kHiApmodeOn = 0x800;

// Copies a text of the card's CONFIG file into a 32-byte field (longer texts are cut).
void take_text(char* dst, const char* src) {
    // A null source becomes an empty text, and at most 31 characters are kept so that the
    // terminator fits.
    snprintf(dst, 32, "%s", src ? src : "");
}

}  // namespace

int vantile_card_slot() {
    int idx = GetGlobalSystem()->GetSD_Priority_idx(1);
    return idx < 0 ? 0 : idx;
}

// FNV-1a over the constant and the address, so the same card always gets the same key.
bool derive_key(const uint8_t mac[6], char out[9]) {
    CIniFile ini;
    if (ini.Load(VANTILE_KEY_FILE) != 0) return false;
    const char* text = ini.Get("VANTILE", "KEY_SEED", "");
    if (!text || !*text) return false;
    char* end = nullptr;
    unsigned long seed = strtoul(text, &end, 16);
    // No hex digit at the start means no constant; without this check the key would be derived
    // from a seed of 0.
    if (end == text) return false;
    uint32_t h = 2166136261u;
    // The seed goes in lowest byte first and only its low 32 bits count: "01020304" is hashed as
    // 04, 03, 02, 01. Changing this order, or hashing the address first, would change the key of
    // every card.
    for (int i = 0; i < 4; ++i) h = (h ^ (uint8_t)(seed >> (8 * i))) * 16777619u;
    for (int i = 0; i < 6; ++i) h = (h ^ mac[i]) * 16777619u;
    // Zero padding makes this exactly eight digits, which with the terminator fills the nine bytes
    // of out.
    snprintf(out, 9, "%08x", h);
    return true;
}

const char* vantile_mode_name(int apmode) {
    switch (apmode) {
    case -1: return "VANTILE_MODE_PERMANENT_OFF";
    case 0: return "VANTILE_MODE_OFF";
    case 1: return "VANTILE_MODE_ON";
    default: return "UNKNOWN";
    }
}
const char* vantile_ap_name(int isapmode) {
    switch (isapmode) {
    case 0: return "AP MODE OFF";
    case 1: return "AP MODE ON";
    case 2: return "AP MODE PROCESSING";
    default: return "UNKNOWN";
    }
}

int CVantileConrtol::Initialize(int driveSpeed, int driveSec, int stopSpeed, int stopSec, int accessSpeed,
                                int accessSec, int accessMode) {
    m_nOnDrivingSpeed = driveSpeed;
    m_nOnDrivingInterval = driveSec;
    m_nOnStopSpeed = stopSpeed;
    m_nOnStopInterval = stopSec;
    m_nSPAccessSpeed = accessSpeed;
    m_nSPAccessInterval = accessSec;
    m_nSPAccessMode = accessMode;
    m_nAttribEnable = 0;
    LOG_I("==============================================\n");
    LOG_I("Vantile GPS Speed Parameter\n");
    LOG_I("Driving %dkm/h,%dsec\n", m_nOnDrivingSpeed, m_nOnDrivingInterval);
    LOG_I("Stop %dkm/h,%dsec\n", m_nOnStopSpeed, m_nOnStopInterval);
    LOG_I("SPAccess Mode(%d) %dkm/h, %dsec\n", m_nSPAccessMode, m_nSPAccessSpeed, m_nSPAccessInterval);
    LOG_I("==============================================\n");
    return 0;
}

// Returns 0 only if every entry has its expected value. A wrong entry does not end the read, so
// name and key are still taken and all warnings appear in one go; a missing file returns earlier
// and leaves both fields as they were.
int CVantileConrtol::ReadVantileCONFIG() {
    char path[64];
    snprintf(path, sizeof path, "/mnt/mmc%d/SD_WLAN/CONFIG", vantile_card_slot());
    if (!file_exists(path)) {
        LOG_T("No Vantile_CONFIG file\n");
        return -1;
    }
    CIniFile ini;
    if (ini.Load(path) != 0) {
        LOG_T("No Vantile_CONFIG file\n");
        return -1;
    }
    int result = 0;
    // The default of -1 makes a missing entry fail the check just as a wrong value does.
    int v = ini.Get("Vendor", "APPMODE", -1);
    if (v == 0) {
        LOG_I("APMODE = %d\n", v);
    } else {
        LOG_I("[Warning]APMODE = %d\n", v);
        result = -1;
    }
    const char* ssid = ini.Get("Vendor", "APPSSID", "");
    if (ssid && *ssid) {
        LOG_I("APPSSID = %s\n", ssid);
    } else {
        LOG_I("[Warning]APPSSID = %s\n", ssid ? ssid : "");
        result = -1;
    }
    take_text(m_szSSID, ssid);
    const char* key = ini.Get("Vendor", "APPNETWORKKEY", "");
    // The key itself is never logged, only whether it passed.
    if (key && *key != '*') {
        LOG_I("APPNETWORKKEY = (set)\n");
    } else {
        LOG_I("[Warning]APPNETWORKKEY = (not usable)\n");
        result = -1;
    }
    take_text(m_szNetworkKey, key);
    const char* names[] = {"SHAREDMEMORY", "UPLOAD", "LOCK"};
    for (const char* name : names) {
        int n = ini.Get("Vendor", name, -1);
        if (n == 1) {
            LOG_I("%s = %d\n", name, n);
        } else {
            LOG_I("[Warning]%s = %d\n", name, n);
            result = -1;
        }
    }
    return result;
}

int CVantileConrtol::ResetVantileCONFIG() {
    char path[64];
    snprintf(path, sizeof path, "/mnt/mmc%d/SD_WLAN/CONFIG", vantile_card_slot());
    CIniFile ini;
    if (!file_exists(path) || ini.Load(path) != 0) {
        LOG_T("No Vantile_CONFIG file\n");
        return 0;
    }
    int v = ini.Get("Vendor", "APPMODE", -1);
    // A missing entry reads as -1 and so is written as 0 too. A file that already holds 0 is not
    // rewritten.
    if (v != 0) {
        ini.Set("Vendor", "APPMODE", 0);
        ini.Save(path);
        LOG_T("Vantile_CONFIG Changed :APMODE=%d -> 0\n", v);
    }
    return 0;
}

int CVantileConrtol::SetNetworkConfig() {
    uint8_t mac[6];
    // The status registers are read before the address is asked for, since both the default name
    // and the key depend on it.
    miSDIO.Read_Status_Register();
    miSDIO.GetMACAddress(mac);
    LOG_D("Establish Configuration\n");
    if (m_szSSID[0]) {
        LOG_D("SSID = %s\n", m_szSSID);
    } else {
        // The last three address bytes tell cards apart: an address ending in 0A 1B 2C gives a
        // name ending in 0A1B2C.
        snprintf(m_szSSID, sizeof m_szSSID, "Tarvique_%02X%02X%02X", mac[3], mac[4], mac[5]);
        LOG_D("[Default]SSID = %s\n", m_szSSID);
    }
    // The card's own key replaces whatever the CONFIG file held.
    char key[9];
    if (derive_key(mac, key)) {
        snprintf(m_szNetworkKey, sizeof m_szNetworkKey, "%s", key);
    } else {
        // Without the provisioned constant there is no key, and Establish refuses to start an
        // open access point.
        m_szNetworkKey[0] = 0;
        LOG_E("no network key seed in %s\n", VANTILE_KEY_FILE);
    }
    m_nSecurityMode = 6;
    LOG_D("SecurityMode = 0x%02x(%s)\n", m_nSecurityMode, isdio_security_name(m_nSecurityMode));
    return 0;
}

// Returns m_nDriving: 1 means the vehicle counts as driving and the access point has to stay off,
// 0 means it may be on. The counters advance once per call, so the intervals are seconds only if
// the caller runs this once a second.
int CVantileConrtol::Check_APON_Enable(int speed, int gpsStatus, time_t now) {
    // Holds back only the change from driving to standing with a valid GPS. With a guard of 20, a
    // switch-off at second 1000 allows that change from second 1020.
    const bool guardPassed = m_nLastChangeTime + m_nChangeGuard <= now;
    // Both speeds at 0 turn the function off for good: the commanded mode becomes -1 whatever the
    // GPS says.
    if (m_nOnDrivingSpeed == 0 && m_nOnStopSpeed == 0) {
        m_nDriving = 1;
        m_nAPMODE = -1;
        return 1;
    }
    // While the phone has full access, access modes 1 and 2 keep the vehicle counted as standing,
    // so speed cannot take the access point away in the middle of a transfer.
    if (m_nSTATUS == VANTILE_STATUS_SP_ACCESS && (m_nSPAccessMode == 1 || m_nSPAccessMode == 2)) {
        if (m_nDriving == 1) LOG_T("AP MODE ON Enble : %s \n", vantile_status_name(m_nSTATUS));
        m_nDriving = 0;
        m_nStopCnt = 0;
        // Mode 2 ends the phone's access by a reboot once the vehicle drives away. A slower
        // reading clears the count, while a call without valid GPS leaves it as it is.
        if (m_nSPAccessMode == 2 && gpsStatus == 1) {
            if (speed >= m_nSPAccessSpeed) {
                m_nSPAccessCnt++;
                LOG_T("gps_valid(%d) speed(%d), onspeed_cnt(%d/%d)\n", gpsStatus, speed, m_nSPAccessCnt,
                      m_nSPAccessInterval);
            } else {
                m_nSPAccessCnt = 0;
            }
            // The count is raised before this test, so an interval of 3 reboots on the fourth fast
            // call in a row.
            if (m_nSPAccessCnt > m_nSPAccessInterval) {
                LOG_T("gps_valid(%d) onspeed_cnt(%d/%d)\n", gpsStatus, m_nSPAccessCnt, m_nSPAccessInterval);
                RebootSystem();
                m_nSPAccessCnt = 0;
            }
        }
        return m_nDriving;
    }
    if (gpsStatus == 1) {
        m_nGPSValidCnt = 0;
        if (m_nDriving == 1) {
            m_nDriveCnt = 0;
            // The two speeds leave a gap that prevents flapping: with 4 and 10, a speed of 5 to 9
            // clears whichever count is running and keeps the present state.
            if (speed > m_nOnStopSpeed) {
                m_nStopCnt = 0;
            } else {
                // Tested before the count is raised, so an interval of 5 switches on the sixth
                // slow call in a row. While the guard still blocks, the count keeps growing and
                // the change comes on the first slow call after it.
                if (m_nStopCnt >= m_nOnStopInterval && guardPassed) {
                    LOG_T("AP MODE ON Enble : Stop : m_nStopCnt(%d)/m_nOnStopInterval(%d)\n", m_nStopCnt,
                          m_nOnStopInterval);
                    m_nDriving = 0;
                    m_nStopCnt = 0;
                }
                m_nStopCnt++;
            }
        } else {
            m_nStopCnt = 0;
            if (speed < m_nOnDrivingSpeed) {
                m_nDriveCnt = 0;
            } else {
                // As with stopping, the test precedes the increment: an interval of 3 means the
                // fourth fast call in a row. The guard plays no part here, so driving is
                // recognised without that delay.
                if (m_nDriveCnt >= m_nOnDrivingInterval) {
                    LOG_T("AP MODE OFF Enable : Driving : m_nDriveCnt(%d)/m_nOnDrivingInterval(%d)\n", m_nDriveCnt,
                          m_nOnDrivingInterval);
                    m_nDriving = 1;
                    m_nDriveCnt = 0;
                }
                m_nDriveCnt++;
            }
        }
    } else if (m_nDriving == 1) {
        // Without valid GPS a driving vehicle ends up counted as standing, otherwise lost
        // reception would block the access point indefinitely. A standing vehicle stays standing.
        m_nDriveCnt = 0;
        m_nStopCnt = 0;
        // m_nGPSValidCnt counts calls without valid GPS. The comparison is strict, so a stop
        // interval of 5 switches on the seventh such call, and the change guard is not applied.
        if (m_nGPSValidCnt > m_nOnStopInterval) {
            LOG_T("gps_valid(%d) m_nGPSValidCnt(%d)\n", gpsStatus, m_nGPSValidCnt);
            m_nDriving = 0;
            m_nGPSValidCnt = 0;
        }
        m_nGPSValidCnt++;
    }
    return m_nDriving;
}

int CVantileConrtol::Init_Check_APON_Enable() {
    // Starting again as driving makes the vehicle prove a full stop interval before the access
    // point may come on.
    m_nDriving = 1;
    m_nStopCnt = 0;
    return 1;
}

int CVantileConrtol::OnEvent() {
    std::lock_guard<std::mutex> lock(m_eventLock);
    CGlobalCurData* cur = GetGlobalCurData();
    cur->GetGPSValue(&m_GPS);
    int gsnr = (int)(cur->GetGSNRTrig() & 0x80);
    int panic = cur->GetPanicBTNTrig() & 0x400;
    if (gsnr || panic) {
        // Bits add up during a hold, so a panic press after a shock reports both.
        m_nEventTrig |= gsnr | panic;
        m_nEventHold = 1;
        // Each new trigger restarts the hold. With a count of 4, the event is still reported on
        // the four passes after the last trigger and is cleared on the fifth.
        m_nEventHoldCnt = m_nEventHoldCount;
    } else if (m_nEventHold && m_nEventHoldCnt <= 0) {
        m_nEventHold = 0;
        m_nEventHoldCnt = m_nEventHoldCount;
    } else {
        m_nEventHoldCnt--;
    }
    if (m_nEventHold) {
        m_nEventDetect = m_nEventTrig;
    } else {
        m_nEventDetect = 0;
        m_nEventTrig = 0;
    }
    return 0;
}

int CVantileConrtol::EventDetect() {
    std::lock_guard<std::mutex> lock(m_eventLock);
    return m_nEventDetect;
}

int CVantileConrtol::SetAPMODE(int mode, bool retry) {
    if (mode == 0 || mode == -1) {
        LOG_I("----------------------------------------------\n");
        long upMs = m_host->UptimeMs();
        int before = m_nAPMODE;
        SetSD_Attrib(0);
        miSDIO.Disconnect();
        // Returns 0 only when the thread is quitting; the commanded mode and the guard time then
        // stay as they were, although the card has already been told to disconnect.
        if (!DelayDisconnect()) return 0;
        m_nAPMODE = mode;
        LOG_I("Command APMODE Change[Disconnect()] %s, %s\n", vantile_mode_name(mode), vantile_status_name(m_nSTATUS));
        LOG_I("----------------------------------------------\n");
        long spent = m_host->UptimeMs() - upMs;
        LOG_T("[%5ld]Change APMODE:  %s -> %s[%ld.%03ld sec] \n", upMs / 1000, vantile_mode_name(before),
              vantile_mode_name(mode), spent / 1000, spent % 1000);
        // Starts the guard used by Check_APON_Enable. Switching on does not touch this time.
        m_nLastChangeTime = m_host->Now();
    } else if (mode == 1) {
        // The published word waits for the card to report its access point on (SyncApWord):
        // a refused or unanswered Establish must not hold the remote commands back.
        if (!retry) LOG_I("----------------------------------------------\n");
        SetSD_Attrib(1);
        int r = miSDIO.Establish(m_szSSID, m_szNetworkKey, m_nSecurityMode, !retry);
        if (r != 0) {
            LOG_REPEAT(m_refusedRep, LOG_E, "Establish refused(%d): APMODE stays %s\n", r,
                       vantile_mode_name(m_nAPMODE));
            // m_nAPMODE is still the old mode here, so the caller can see that the command did not
            // take and try again.
            return -1;
        }
        m_nAPMODE = 1;
        if (!retry) {
            LOG_I("Command APMODE Change[Establish()] %s, %s\n", vantile_mode_name(mode),
                  vantile_status_name(m_nSTATUS));
            LOG_I("----------------------------------------------\n");
        }
    } else {
        LOG_I("SetAPMODE mode is not valid.(%d)\n", mode);
    }
    return 0;
}

int CVantileConrtol::ApWord(int current) const {
    // A reported state of -1 (not read yet) also gives 0, so the word is never 1 on the command
    // alone.
    if (m_nAPMODE == 1) return m_nIsAPMODE == 1 ? 1 : 0;
    // Switching off: the word holds until the card reports its access point off.
    if (m_nIsAPMODE == 0 && (current == 1 || m_nAPMODE == 0)) return m_nAPMODE;
    // Covers a switch-off not yet confirmed, and also mode -1 with a word of 0: the word stays 0,
    // since -1 is published only when coming from 1.
    return current;
}

void CVantileConrtol::SyncApWord() {
    // State 2 means the card is in between; acting on it would publish a change that may not last.
    if (m_nIsAPMODE == 2) return;
    GlobalRegister* reg = GetGlobalRegister();
    const int before = reg->vantile_apmode;
    const int word = ApWord(before);
    if (word == before) return;
    LOG_T("GetGlobalRegister()->vantile_apmode %d -> %d\n", before, word);
    // Has to be stored before NetworkReport, which takes its access-point bit from this word.
    reg->vantile_apmode = word;
    if (word == 1) NetworkReport();
}

int CVantileConrtol::DelayDisconnect() {
    // At least two "off" readings are wanted, not necessarily in a row, and twice that many polls
    // is the limit. With 2 the loop ends after four polls at the latest, with three pauses of 100
    // ms. Running out of polls also returns 1, so 1 does not prove that the access point is off.
    int want = m_nDisconnectCnt < 2 ? 2 : m_nDisconnectCnt;
    int off = 0, total = 0;
    for (;;) {
        miSDIO.Read_Status_Register();
        if (miSDIO.IsAPMODE() == 0) off++;
        total++;
        // Fed on each round because the caller's thread is held up for as long as this loop runs.
        m_host->WdtUpdate();
        if (GetGlobalStatus()->GetThreadQuit() == 1) return 0;
        if (off >= want || total >= 2 * want) break;
        m_host->SleepMs(100);
    }
    LOG_T("miSDIO.IsAPMODE()[%d], %d, %d \n", miSDIO.IsAPMODE(), off, total);
    return 1;
}

int CVantileConrtol::NetworkReport() {
    GlobalRegister* reg = GetGlobalRegister();
    if (reg->net_service_type <= 0) {
        m_nNetService = 0;
        return 0;
    }
    m_nNetService = 1;
    CGlobalStatus* status = GetGlobalStatus();
    CGlobalSystem* sys = GetGlobalSystem();
    CGlobalCurData* cur = GetGlobalCurData();
    // The card error bits form the base of the low half, and the other states are added on top.
    uint32_t lo = (uint32_t)status->GetSDErrorInfo(), hi = 0;
    if (!status->GetForceUnmount() && (!IsSupportNetworkByAccChange() || status->GetACCStatus())) lo |= kLoAccOn;
    st_GPS gps;
    cur->GetGPSValue(&gps);
    if (gps.byStatus == 1) lo |= kLoGpsValid;
    if (sys->GetRecordStatus()) {
        int type = reg->record_type;
        if (type == 1)
            lo |= kLoRecNormal;
        else if (type >= 2 && type <= 4)
            lo |= kLoRecEvent;
    }
    if (cur->GetVideoLoss() & 0xFFFF) {
        lo |= kLoVideoLoss;
        hi |= kHiVideoLoss;
    }
    const bool writePhase = reg->boot_status == 2;
    const int delay = SYS.usr_cfg.dbg_dev_net_delay_time;
    if (delay <= 0) {
        if (writePhase) hi |= kHiBootOn1Min;
    } else {
        if (!writePhase) {
            // Leaving the write phase clears the latch, so the delay applies afresh next time.
            // Once set, the bit stays without looking at the time again; with a delay of 60 it
            // first appears in a report made at second 61 or later.
            m_bootOnLatch = 0;
        } else if (!m_bootOnLatch && m_host->WriteOngoingSec() > delay) {
            m_bootOnLatch = 1;
            LOG_D("delay %d sec : IPC_EVENT_BOOTON_1MIN\n", delay);
        }
        if (m_bootOnLatch) hi |= kHiBootOn1Min;
    }
    if (status->GetDC_PowerLoss() == 1) hi |= kHiDcPowerLoss;
    if (sys->GetTemperatue_3g_off() == 1 && writePhase) hi |= kHi3gOff;
    if (reg->vantile_apmode == 1) hi |= kHiApmodeOn;
    // The cast comes first because shifting a 32-bit value by 32 is undefined.
    m_nNetStatus = (unsigned long long)hi << 32 | lo;
    LOG_T("IPC_EVENT_APMODE_ON (%d)\n", (hi & kHiApmodeOn) ? 1 : 0);
    uint32_t when = (uint32_t)m_host->Now();
    uint8_t data[8];
    // Lowest byte first whatever the processor's byte order: the ignition bit 0x08000000 of the
    // low half lands in data[3] as 0x08, the access-point bit 0x800 of the high half in data[5] as
    // 0x08.
    for (int i = 0; i < 8; ++i) data[i] = (uint8_t)(m_nNetStatus >> (8 * i));
    static CLogRepeat send_rep;
    // A failed send is only logged and not repeated here, and the function still returns 0.
    if (ipc_send(ipc_new_event, &when, sizeof when, data, sizeof data) < 0)
        LOG_REPEAT(send_rep, LOG_D, "gsnr IPC send error\n");
    else
        LOG_REPEAT_END(send_rep, LOG_D, "gsnr IPC send ok again\n");
    return 0;
}

int CVantileConrtol::SetSD_Attrib(int on) {
    // Folder hiding through mtools stays gated off: nothing opens the gate.
    (void)on;
    if (m_nAttribEnable == 0) return -1;
    return -1;
}
