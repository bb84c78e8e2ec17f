#include "vantile_control.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board.h"
#include "boot_mgr.h"
#include "dr_log.h"
#include "drv_packet.h"
#include "file_utils.h"
#include "global_data.h"
#include "ini_file.h"
#include "ipc.h"
#include "model.h"
#include "record_ctrl.h"
#include "sd_card.h"
#include "system_config.h"
#include "watchdog.h"

namespace {
constexpr int kThreadId = 30;  // VANTILE_CONTROL in the thread table

// Event-word bits of the status report (both halves as the event word defines them).
constexpr uint32_t kLoRecNormal = 0x80000000u, kLoRecEvent = 0x40000000, kLoGpsValid = 0x10000000,
                   kLoAccOn = 0x08000000, kLoVideoLoss = 0x200;
constexpr uint32_t kHiVideoLoss = 0x20, kHiBootOn1Min = 0x40, kHiDcPowerLoss = 0x80, kHi3gOff = 0x200,
                   kHiApmodeOn = 0x800;

class CVantileBoardHost : public IVantileHost {
public:
    time_t Now() override { return time(nullptr); }
    long UptimeMs() override {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    }
    int PowerOnSec() override { return boot_mgr_get_on_time(); }
    int WriteOngoingSec() override { return boot_mgr_get_write_ongoing_time(); }
    void SleepMs(int ms) override { usleep((useconds_t)ms * 1000); }
    void WdtUpdate() override { thread_wdt_update(kThreadId); }
    void WdtRegister(int on) override { thread_wdt_register(kThreadId, on); }
    void RecordOff() override { ::RecordOff(1); }
    void RecordOn() override { ::RecordOn(); }
    int RecordOffComplete() override { return Check_RecordOff_Complete(); }
    void ResetDrvQueue() override { reset_drv_data_queue(); }
    int Mount(int slot) override { return SD_mount(slot, 0); }
    int Unmount(int slot) override { return SD_unmount(slot); }
    int Probe() override { return SD_probe(); }
};

int first_card_slot() {
    int idx = GetGlobalSystem()->GetSD_Priority_idx(1);
    return idx < 0 ? 0 : idx;
}

// Copies a text of the card's CONFIG file into a 32-byte field (longer texts are cut).
void take_text(char* dst, const char* src) {
    snprintf(dst, 32, "%s", src ? src : "");
}

}  // namespace

// FNV-1a over the constant and the address, so the same card always gets the same key.
bool derive_key(const uint8_t mac[6], char out[9]) {
    CIniFile ini;
    if (ini.Load(VANTILE_KEY_FILE) != 0) return false;
    const char* text = ini.Get("VANTILE", "KEY_SEED", "");
    if (!text || !*text) return false;
    char* end = nullptr;
    unsigned long seed = strtoul(text, &end, 16);
    if (end == text) return false;
    uint32_t h = 2166136261u;
    for (int i = 0; i < 4; ++i) h = (h ^ (uint8_t)(seed >> (8 * i))) * 16777619u;
    for (int i = 0; i < 6; ++i) h = (h ^ mac[i]) * 16777619u;
    snprintf(out, 9, "%08x", h);
    return true;
}

IVantileHost* vantile_board_host() {
    static CVantileBoardHost host;
    return &host;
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
const char* vantile_status_name(int status) {
    switch (status) {
    case '0': return "NO_ACCESS";
    case '1': return "TCU_ACCESS";
    case '2': return "SP_ACCESS";
    case '3': return "SP_READ";
    default: return "UNKNOWN";
    }
}
const char* vantile_request_name(int req) {
    switch (req) {
    case '0': return "REQ_SET_TCU_ACCESS";
    case '1': return "REQ_NONE";
    case '2': return "REQ_GET_SP_ACCESS";
    case '3': return "REQ_GET_SP_READ";
    case '4': return "REQ_SET_TCU_ACCESS_REBOOT";
    case '5': return "REQ_CFG_ALERT_ON";
    case '6': return "REQ_CFG_ALERT_OFF";
    default: return "UNKNOWN";
    }
}
const char* vantile_config_name(int cfg) {
    switch (cfg) {
    case '0': return "GSNR_BUZZER_OFF";
    case '1': return "GSNR_BUZZER_ON";
    default: return "UNKNOWN";
    }
}

CVantileConrtol::CVantileConrtol(IVantileHost* host) : CThread(128 * 1024), m_host(host ? host : vantile_board_host()) {}

CVantileConrtol::~CVantileConrtol() { Terminate(); }

// ---- access-point control ------------------------------------------------------------------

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

int CVantileConrtol::ReadVantileCONFIG() {
    char path[64];
    snprintf(path, sizeof path, "/mnt/mmc%d/SD_WLAN/CONFIG", first_card_slot());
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
    snprintf(path, sizeof path, "/mnt/mmc%d/SD_WLAN/CONFIG", first_card_slot());
    CIniFile ini;
    if (!file_exists(path) || ini.Load(path) != 0) {
        LOG_T("No Vantile_CONFIG file\n");
        return 0;
    }
    int v = ini.Get("Vendor", "APPMODE", -1);
    if (v != 0) {
        ini.Set("Vendor", "APPMODE", 0);
        ini.Save(path);
        LOG_T("Vantile_CONFIG Changed :APMODE=%d -> 0\n", v);
    }
    return 0;
}

int CVantileConrtol::SetNetworkConfig() {
    uint8_t mac[6];
    miSDIO.Read_Status_Register();
    miSDIO.GetMACAddress(mac);
    LOG_D("Establish Configuration\n");
    if (m_szSSID[0]) {
        LOG_D("SSID = %s\n", m_szSSID);
    } else {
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

int CVantileConrtol::Check_APON_Enable(int speed, int gpsStatus, time_t now) {
    const bool guardPassed = m_nLastChangeTime + m_nChangeGuard <= now;
    if (m_nOnDrivingSpeed == 0 && m_nOnStopSpeed == 0) {
        m_nDriving = 1;
        m_nAPMODE = -1;
        return 1;
    }
    if (m_nSTATUS == VANTILE_STATUS_SP_ACCESS && (m_nSPAccessMode == 1 || m_nSPAccessMode == 2)) {
        if (m_nDriving == 1) LOG_T("AP MODE ON Enble : %s \n", vantile_status_name(m_nSTATUS));
        m_nDriving = 0;
        m_nStopCnt = 0;
        if (m_nSPAccessMode == 2 && gpsStatus == 1) {
            if (speed >= m_nSPAccessSpeed) {
                m_nSPAccessCnt++;
                LOG_T("gps_valid(%d) speed(%d), onspeed_cnt(%d/%d)\n", gpsStatus, speed, m_nSPAccessCnt,
                      m_nSPAccessInterval);
            } else {
                m_nSPAccessCnt = 0;
            }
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
            if (speed > m_nOnStopSpeed) {
                m_nStopCnt = 0;
            } else {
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
        m_nDriveCnt = 0;
        m_nStopCnt = 0;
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
        m_nEventTrig |= gsnr | panic;
        m_nEventHold = 1;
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

int CVantileConrtol::SetAPMODE(int mode) {
    GlobalRegister* reg = GetGlobalRegister();
    if (mode == 0 || mode == -1) {
        LOG_I("----------------------------------------------\n");
        long upMs = m_host->UptimeMs();
        int before = m_nAPMODE;
        SetSD_Attrib(0);
        miSDIO.Disconnect();
        if (!DelayDisconnect()) return 0;
        m_nAPMODE = mode;
        LOG_I("Command APMODE Change[Disconnect()] %s, %s\n", vantile_mode_name(mode), vantile_status_name(m_nSTATUS));
        LOG_I("----------------------------------------------\n");
        long spent = m_host->UptimeMs() - upMs;
        LOG_T("[%5ld]Change APMODE:  %s -> %s[%ld.%03ld sec] \n", upMs / 1000, vantile_mode_name(before),
              vantile_mode_name(mode), spent / 1000, spent % 1000);
        m_nLastChangeTime = m_host->Now();
    } else if (mode == 1) {
        LOG_I("----------------------------------------------\n");
        LOG_T("GetGlobalRegister()->vantile_apmode %d -> %d\n", (int)reg->vantile_apmode, 1);
        reg->vantile_apmode = 1;
        NetworkReport();
        SetSD_Attrib(1);
        miSDIO.Establish(m_szSSID, m_szNetworkKey, m_nSecurityMode);
        m_nAPMODE = 1;
        LOG_I("Command APMODE Change[Establish()] %s, %s\n", vantile_mode_name(mode), vantile_status_name(m_nSTATUS));
        LOG_I("----------------------------------------------\n");
    } else {
        LOG_I("SetAPMODE mode is not valid.(%d)\n", mode);
    }
    return 0;
}

int CVantileConrtol::DelayDisconnect() {
    int want = m_nDisconnectCnt < 2 ? 2 : m_nDisconnectCnt;
    int off = 0, total = 0;
    for (;;) {
        miSDIO.Read_Status_Register();
        if (miSDIO.IsAPMODE() == 0) off++;
        total++;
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
    m_nNetStatus = (unsigned long long)hi << 32 | lo;
    LOG_T("IPC_EVENT_APMODE_ON (%d)\n", (hi & kHiApmodeOn) ? 1 : 0);
    uint32_t when = (uint32_t)m_host->Now();
    uint8_t data[8];
    for (int i = 0; i < 8; ++i) data[i] = (uint8_t)(m_nNetStatus >> (8 * i));
    static CLogRepeat send_rep;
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

// ---- shared-memory hand-over ---------------------------------------------------------------

int CVantileConrtol::Read_shared_memory() {
    memset(m_SharedMem, 0, sizeof m_SharedMem);
    if (miSDIO.Read(ISDIO_SHARED_MEM_ADDR, m_SharedMem, 16) != 0) {
        LOG_E("CVantileConrtol::Read_shared_memory()\n");
        return -1;
    }
    m_nSTATUS = m_SharedMem[1];
    m_nTCU_CMD = m_SharedMem[2];
    m_nSP_CMD = m_SharedMem[4];
    m_nSP_CMD2 = m_SharedMem[6];
    m_nTCU_CONFIG = m_SharedMem[7];
    return 0;
}

int CVantileConrtol::Check_shared_memory() {
    memset(m_SharedMem, 0, sizeof m_SharedMem);
    if (miSDIO.Read(ISDIO_SHARED_MEM_ADDR, m_SharedMem, 16) != 0) {
        LOG_E("CVantileConrtol::Read_shared_memory()\n");
        return -1;
    }
    if (m_SharedMem[1] != m_nSTATUS) {
        LOG_I("warning : changed m_nSTATUS(%d -> %d)\n", m_nSTATUS, m_SharedMem[1]);
        Write_shared_memory(VANTILE_SHM_STATUS, m_nSTATUS);
    }
    if (m_SharedMem[2] != m_nTCU_CMD) {
        LOG_I("warning : changed m_nTCU_CMD(%d -> %d)\n", m_nTCU_CMD, m_SharedMem[2]);
        Write_shared_memory(VANTILE_SHM_TCU_CMD, m_nTCU_CMD);
    }
    m_nSP_CMD = m_SharedMem[4];
    m_nSP_CMD2 = m_SharedMem[6];
    if (m_SharedMem[7] != m_nTCU_CONFIG) Write_shared_memory(VANTILE_SHM_TCU_CONFIG, m_nTCU_CONFIG);
    return 0;
}

int CVantileConrtol::Write_shared_memory(int byte, int value) {
    if (byte != 1 && byte != 2 && byte != 4 && byte != 6 && byte != 7) {
        LOG_I("%s value error: %d\n", __func__, byte);
        return -1;
    }
    miSDIO.Write_shared_memory(byte, value);
    return 0;
}

int CVantileConrtol::ChangeRegister(const char* name, int byte, int v, bool accepted) {
    if (!accepted) {
        LOG_I("%s value error: %d\n", name, v);
        return -1;
    }
    Write_shared_memory(byte, v);
    if (Read_shared_memory() != 0) return -1;
    int read = m_SharedMem[byte];
    if (read != (v & 0xFF)) {
        LOG_I("%s error[w/r]: %d/%d\n", name, v, read);
        return -1;
    }
    return v;
}

int CVantileConrtol::Change_STATUS(int v) {
    int r = ChangeRegister(__func__, VANTILE_SHM_STATUS, v, v >= '0' && v <= '3');
    if (r < 0) return -1;
    GetGlobalRegister()->vantile_access_mode = v;
    LOG_T("Current STATUS : %s\n", vantile_status_name(v));
    return r;
}
int CVantileConrtol::Change_TCU_CMD(int v) {
    return ChangeRegister(__func__, VANTILE_SHM_TCU_CMD, v, v == '0' || v == '1' || v == '4');
}
int CVantileConrtol::Change_SP_CMD(int v) {
    return ChangeRegister(__func__, VANTILE_SHM_SP_CMD, v, v >= '0' && v <= '3');
}
int CVantileConrtol::Change_SP_CMD2(int v) {
    return ChangeRegister(__func__, VANTILE_SHM_SP_CMD2, v, v == '1' || v == '5' || v == '6');
}
int CVantileConrtol::Change_TCU_CFG(int v) {
    return ChangeRegister(__func__, VANTILE_SHM_TCU_CONFIG, v, true);
}

int CVantileConrtol::Init_shared_memory() {
    memset(m_SharedMem, 0, sizeof m_SharedMem);
    m_nSTATUS = m_nTCU_CMD = m_nSP_CMD = m_nSP_CMD2 = '1';
    m_SharedMem[1] = m_SharedMem[2] = m_SharedMem[4] = m_SharedMem[6] = '1';
    m_SharedMem[7] = (uint8_t)m_nTCU_CONFIG;
    if (miSDIO.Write(ISDIO_SHARED_MEM_ADDR, m_SharedMem, 16) != 0) {
        LOG_E("CVantileConrtol::Init_shared_memory()\n");
        return -1;
    }
    Read_shared_memory();
    LOG_I("m_nSTATUS:%c(%d)\n", m_nSTATUS, m_nSTATUS);
    LOG_I("m_nTCU_CMD:%c(%d)\n", m_nTCU_CMD, m_nTCU_CMD);
    LOG_I("m_nSP_CMD:%c(%d)\n", m_nSP_CMD, m_nSP_CMD);
    LOG_I("m_nSP_CMD2:%c(%d)\n", m_nSP_CMD2, m_nSP_CMD2);
    LOG_I("m_nTCU_CONFIG:%c(%d)\n", m_nTCU_CONFIG, m_nTCU_CONFIG);
    return 0;
}

int CVantileConrtol::Clear_shared_memory() {
    uint8_t zero[16] = {};
    if (miSDIO.Write(ISDIO_SHARED_MEM_ADDR, zero, 16) != 0) {
        LOG_E("CVantileConrtol::Clear_shared_memory()\n");
        return -1;
    }
    Read_shared_memory();
    return 0;
}

int CVantileConrtol::SetInit(int v) {
    if (v != m_nInit && v) Init_shared_memory();
    m_nInit = v;
    return 0;
}

int CVantileConrtol::OnStopRecord() {
    CGlobalStatus* status = GetGlobalStatus();
    LOG_T("\n");
    LOG_D("VANTILE-UMNT[%d] :            [START]\n", 0);
    status->SetRecordOffRequest(1);
    status->SetVantileSDOffRequest(1);
    m_host->RecordOff();
    LOG_D("VANTILE-UMNT[%d]\n", 1);
    bool done = false;
    for (int left = 100; left > 0; --left) {
        if (m_host->RecordOffComplete()) {
            done = true;
            break;
        }
        if (status->GetThreadQuit() == 1) break;
        if (left % 10 == 0) LOG_T("timeOut(%d)\n", left);
        m_host->SleepMs(100);
        m_host->WdtUpdate();
    }
    if (!done) {
        LOG_T("failed to RecordOff\n");
        m_host->RecordOn();
        status->SetRecordOffRequest(0);
        status->SetVantileSDOffRequest(0);
        return 0;
    }
    LOG_D("VANTILE-UMNT RECORD-OFF:            [OK]\n");
    m_host->Unmount(0);
    m_host->Unmount(1);
    LOG_D("VANTILE-UMNT SD_unmount:            [OK]\n");
    GetGlobalSystem()->SetValidSD(0);
    LOG_D("VANTILE-UMNT[%d] :            [FINISH]\n", 2);
    return 1;
}

int CVantileConrtol::OnStartRecord() {
    CGlobalStatus* status = GetGlobalStatus();
    LOG_D("VANTILE-MNT :            [START]\n");
    m_host->Mount(0);
    m_host->Mount(1);
    m_host->Probe();
    LOG_D("VANTILE-MNT :            [FINISH]\n");
    m_host->ResetDrvQueue();
    m_host->RecordOn();
    status->SetRecordOffRequest(0);
    status->SetVantileSDOffRequest(0);
    LOG_T("\n");
    return 0;
}

int CVantileConrtol::InitFOTAProcess() {
    if (GetGlobalRegister()->sys_status == 16) return -1;
    char dir[64];
    snprintf(dir, sizeof dir, "/mnt/mmc%d/program/", first_card_slot());
    LOG_T("file_dir : %s\n", dir);
    std::vector<std::string> before;
    file_list_dir(dir, &before);
    for (const std::string& e : before) LOG_I("before : %s\n", e.c_str());
    if (dir_exists(dir)) {
        // Empty the folder without following links (the phone may have left anything there).
        for (const std::string& e : before) {
            struct stat st;
            if (bsp_lstat(e.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                file_remove_tree(e.c_str());
            else
                file_unlink(e.c_str());
        }
    } else if (file_mkdir(dir, 0755) != 0) {
        LOG_E("cannot make directory : %s\n", dir);
        return -1;
    }
    char flag[80];
    snprintf(flag, sizeof flag, "%sremove_fw", dir);
    int fd = bsp_open(flag, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) bsp_close(fd);
    std::vector<std::string> after;
    file_list_dir(dir, &after);
    for (const std::string& e : after) LOG_I("after : %s\n", e.c_str());
    if (!file_exists(flag)) {
        LOG_E("%s is not exist\n", flag);
        return -1;
    }
    return 0;
}

int CVantileConrtol::RebootSystem() {
    GlobalRegister* reg = GetGlobalRegister();
    if (m_nIsAPMODE == 1) {
        long upMs = m_host->UptimeMs();
        int before = m_nAPMODE;
        SetAPMODE(-1);
        for (int i = 0; i < 10; ++i) {
            if (GetGlobalStatus()->GetThreadQuit() == 1) break;
            LOG_I("disconnect[%d]\n", i);
            miSDIO.Read_Status_Register();
            m_nIsAPMODE = miSDIO.IsAPMODE();
            if (m_nIsAPMODE == 0) break;
            m_host->SleepMs(10);
        }
        long endMs = m_host->UptimeMs();
        long spent = endMs - upMs;
        LOG_T("[%5ld]Change APMODE:  %s -> %s[%ld.%03ld sec] \n", upMs / 1000, vantile_mode_name(before),
              "VANTILE_MODE_OFF", spent / 1000, spent % 1000);
        dr_syslog_info("[vantile][%5ld]Change APMODE:  %s -> %s[%ld.%03ld sec] \n", upMs / 1000,
                       vantile_mode_name(before), "VANTILE_MODE_OFF", spent / 1000, spent % 1000);
        m_host->SleepMs(200);
        long wait = m_host->UptimeMs() - endMs;
        LOG_T("[%5ld]Waiting for Vantile APMODE OFF[%ld.%03ld sec] \n", upMs / 1000, wait / 1000, wait % 1000);
        dr_syslog_info("[vantile][%5ld]Waiting for Vantile APMODE OFF[%ld.%03ld sec] \n", upMs / 1000, wait / 1000,
                       wait % 1000);
    }
    LOG_T("********************************\n");
    LOG_T("Rebooting...\n");
    LOG_T("********************************\n");
    reg->sys_status |= SYS_STATUS_TERMINATE;
    reg->terminate_reason = 0;
    return 0;
}

void CVantileConrtol::SetBuzzer(int on) {
    const int want = on ? '1' : '0';
    const int req = on ? VANTILE_REQ_CFG_ALERT_ON : VANTILE_REQ_CFG_ALERT_OFF;
    LOG_T("SP_CMD2[%s], TCU_CONFIG[%s -> %s]\n", vantile_request_name(req), vantile_config_name(m_nTCU_CONFIG),
          vantile_config_name(want));
    dr_syslog_info("[vantile]SP_CMD2[%s], TCU_CONFIG[%s -> %s]\n", vantile_request_name(req),
                   vantile_config_name(m_nTCU_CONFIG), vantile_config_name(want));
    if (Change_TCU_CFG(want) < 0) return;
    m_nTCU_CONFIG = want;
    SYS.usr_cfg.gsensor_event.buzzer_on = on ? 1 : 0;
    if (on)
        LOG_T("Change Config : Off -> On\n");
    else
        LOG_T("Change Config: On -> Off\n");
    char path[64];
    snprintf(path, sizeof path, "/mnt/mmc%d/config/setting.ini", first_card_slot());
    CIniFile ini;
    if (ini.Load(path) == 0) {
        ini.Set("EVENT", "GSENSOR_BUZZERON", on ? 1 : 0);
        if (ini.Save(path) != 0) LOG_E("cannot save %s\n", path);
    }
}

void CVantileConrtol::HandOverStep() {
    if (Check_shared_memory() == -1) {
        LOG_E("error : Check_shared_memory() == -1\n");
        return;
    }
    if (Read_shared_memory() == -1) {
        LOG_E("error : Read_shared_memory() == -1\n");
        return;
    }
    const bool apOn = m_nIsAPMODE != 0;
    const char* cur = vantile_status_name(m_nSTATUS);
    switch (m_nSTATUS) {
    case VANTILE_STATUS_TCU_ACCESS:
        if (!apOn) return;
        if (m_nSP_CMD2 == VANTILE_REQ_CFG_ALERT_ON && m_nTCU_CONFIG == '0') {
            SetBuzzer(1);
            return;
        }
        if (m_nSP_CMD2 == VANTILE_REQ_CFG_ALERT_OFF && m_nTCU_CONFIG == '1') {
            SetBuzzer(0);
            return;
        }
        if (m_nSP_CMD == VANTILE_REQ_GET_SP_ACCESS || m_nSP_CMD == VANTILE_REQ_GET_SP_READ) {
            const bool full = m_nSP_CMD == VANTILE_REQ_GET_SP_ACCESS;
            const int target = full ? VANTILE_STATUS_SP_ACCESS : VANTILE_STATUS_SP_READ;
            LOG_T("STATUS[%s] SP_CMD[%s]\n", cur, vantile_request_name(m_nSP_CMD));
            dr_syslog_info("[vantile]STATUS[%s] SP_CMD[%s]\n", cur, vantile_request_name(m_nSP_CMD));
            dr_syslog_info("[vantile]STATUS %s -> %s\n", cur, vantile_status_name(target));
            Change_STATUS(VANTILE_STATUS_NO_ACCESS);
            LOG_T("Stop accessing SD Card\n");
            if (full) InitFOTAProcess();
            if (OnStopRecord()) {
                Change_STATUS(target);
            } else {
                LOG_E("failed to stop record\n");
                Change_STATUS(VANTILE_STATUS_TCU_ACCESS);
            }
        }
        return;
    case VANTILE_STATUS_SP_ACCESS:
    case VANTILE_STATUS_SP_READ: {
        const bool read = m_nSTATUS == VANTILE_STATUS_SP_READ;
        if (!apOn) {
            // The phone can no longer reach the card: it comes back to the recorder.
            dr_syslog_info("[vantile]STATUS %s -> %s\n", cur, "TCU_ACCESS");
            Change_STATUS(VANTILE_STATUS_NO_ACCESS);
            if (read) {
                LOG_T("Start accessing SD Card\n");
            } else {
                LOG_T("Start accessing SD Card( Remount , Record On)\n");
                LOG_T("Remounting SD Card\n");
            }
            OnStartRecord();
            Change_STATUS(VANTILE_STATUS_TCU_ACCESS);
            return;
        }
        if (m_nSP_CMD == VANTILE_REQ_SET_TCU_ACCESS) {
            LOG_T("STATUS[%s] SP_CMD[%s]\n", cur, vantile_request_name(m_nSP_CMD));
            dr_syslog_info("[vantile]STATUS[%s] SP_CMD[%s]\n", cur, vantile_request_name(m_nSP_CMD));
            dr_syslog_info("[vantile]STATUS %s -> %s\n", cur, "TCU_ACCESS");
            Change_STATUS(VANTILE_STATUS_NO_ACCESS);
            LOG_T("Start accessing SD Card\n");
            if (!read) LOG_T("Remounting SD Card\n");
            OnStartRecord();
            Change_STATUS(VANTILE_STATUS_TCU_ACCESS);
        } else if (!read && m_nSP_CMD == VANTILE_REQ_SET_TCU_ACCESS_REBOOT) {
            LOG_T("STATUS[%s] SP_CMD[%s]\n", cur, vantile_request_name(m_nSP_CMD));
            dr_syslog_info("[vantile]STATUS[%s] SP_CMD[%s]\n", cur, vantile_request_name(m_nSP_CMD));
            dr_syslog_info("[vantile]STATUS %s -> %s\n", cur, "NO_ACCESS");
            Change_STATUS(VANTILE_STATUS_NO_ACCESS);
            LOG_T("Start accessing SD Card\n");
            RebootSystem();
        }
        return;
    }
    default:
        return;  // NO_ACCESS: a hand-over is under way or control has not begun
    }
}

int CVantileConrtol::ReadAPState() {
    miSDIO.Read_Status_Register();
    m_nIsAPMODE = miSDIO.IsAPMODE();
    return m_nIsAPMODE;
}

void CVantileConrtol::CardRecall() {
    LOG_T("Remounting SD Card\n");
    Change_STATUS(VANTILE_STATUS_TCU_ACCESS);
    Change_SP_CMD(VANTILE_REQ_SET_TCU_ACCESS);
    Change_SP_CMD2(VANTILE_REQ_NONE);
    LOG_T("Start accessing SD Card( Record On)\n");
    OnStartRecord();
}

// ---- control thread --------------------------------------------------------------------------

int CVantileConrtol::SDCard_Check() {
    unsigned bits = GetGlobalSystem()->GetSDError();
    if ((bits & ~0x20u) == 0) return 1;
    LOG_T("[SDCard_Check] : detect SD Error(0x%08x)\n", bits);
    return 0;
}

void CVantileConrtol::LogStateLines() {
    GlobalRegister* reg = GetGlobalRegister();
    LOG_T("GetGlobalRegister()->vantile_enable %d,vantile_apmode %d,m_nVantileEnable %d \n", (int)reg->vantile_enable,
          (int)reg->vantile_apmode, m_nVantileEnable);
    LOG_T("%s, %s, %s,%s,%s, %s\n", vantile_ap_name(m_nIsAPMODE), vantile_mode_name(m_nAPMODE),
          vantile_status_name(m_nSTATUS), vantile_request_name(m_nSP_CMD), vantile_request_name(m_nSP_CMD2),
          vantile_config_name(m_nTCU_CONFIG));
}

void CVantileConrtol::SwitchOff(const char* prefix) {
    if (m_nAPMODE == -1) {
        dr_syslog_info("[vantile]%sChange APMODE :  %s -> %s\n", prefix, vantile_mode_name(m_nAPMODE),
                       "VANTILE_MODE_PERMANENT_OFF");
        SetAPMODE(-1);
    } else {
        dr_syslog_info("[vantile]%sChange APMODE :  %s -> %s\n", prefix, vantile_mode_name(m_nAPMODE),
                       "VANTILE_MODE_OFF");
        SetAPMODE(0);
    }
}

void CVantileConrtol::ThreadStart() {
    GlobalRegister* reg = GetGlobalRegister();
    CGlobalStatus* status = GetGlobalStatus();
    LOG_I("VantileControl Thread : Start\n");
    status->SetThreadB(kThreadId, 1);
    m_host->WdtRegister(1);

    m_niSDIO_Support = 0;
    m_nIsAPMODE = -1;
    m_niSDIO_Support = miSDIO.IsSupport();
    reg->vantile_state = m_niSDIO_Support;
    m_nSDCardOK = SDCard_Check();
    m_loop = Loop();

    if (m_niSDIO_Support && m_nSDCardOK) {
        const User_Config& u = SYS.usr_cfg;
        m_nVantileEnable = 1;
        m_loop.enable_time = u.vantile_enable_time;
        if (ReadVantileCONFIG() != 0) LOG_E("Invalid Vantile CONFIG\n");
        Initialize(u.vantile_param3, u.vantile_param4, u.vantile_param1, u.vantile_param2, u.vantile_param3,
                   u.vantile_param4, u.vantile_spaccess_mode);
        miSDIO.Read_Status_Register();
        m_nIsAPMODE = miSDIO.IsAPMODE();
        LOG_I("%s \n", vantile_ap_name(m_nIsAPMODE));
        if (m_nIsAPMODE == 1) {
            // An access point left on from before this start.
            LOG_T("Change APMODE :  %s -> %s\n", vantile_mode_name(m_nAPMODE), "VANTILE_MODE_OFF");
            dr_syslog_info("[vantile]*Change APMODE :  %s -> %s\n", vantile_mode_name(m_nAPMODE), "VANTILE_MODE_OFF");
            SetAPMODE(0);
        }
        if (u.vantile_param3 == 0 && u.vantile_param1 == 0) {
            m_nVantileEnable = 0;
            m_nAPMODE = -1;
            LOG_T("APMODE :  %s[0,0]\n", vantile_mode_name(m_nAPMODE));
            dr_syslog_info("[vantile]*APMODE :  %s[0,0]\n", vantile_mode_name(m_nAPMODE));
        }
        Clear_shared_memory();
        Change_STATUS(VANTILE_STATUS_NO_ACCESS);
        SetNetworkConfig();
        m_nTCU_CONFIG = u.gsensor_event.buzzer_on ? '1' : '0';
        if (Change_TCU_CFG(m_nTCU_CONFIG) < 0) LOG_T("Fail :Change_TCU_CFG(%d)\n", m_nTCU_CONFIG);
    } else {
        m_nVantileEnable = 0;
        if (!m_niSDIO_Support) {
            dr_syslog_info("[vantile]No Support miSDIO\n");
            LOG_I("No Support miSDIO\n");
        }
        if (!m_nSDCardOK) LOG_I("There is no available SD CARD.\n");
    }
    reg->vantile_enable = m_nVantileEnable;
    reg->vantile_apmode = m_nAPMODE;
    reg->vantile_access_mode = m_nSTATUS;
    reg->vantile_sp_access_type = m_nSPAccessMode;
    m_loop.last_second = m_nLastChangeTime = m_host->Now();
}

void CVantileConrtol::Cycle(time_t now) {
    GlobalRegister* reg = GetGlobalRegister();
    CGlobalStatus* status = GetGlobalStatus();
    CGlobalSystem* sys = GetGlobalSystem();
    Loop& L = m_loop;

    // 1. register sync
    if (m_nIsAPMODE != 2 && !(reg->vantile_apmode == m_nAPMODE && reg->vantile_access_mode == m_nSTATUS)) {
        const bool bothOff = m_nAPMODE == 0 && m_nIsAPMODE == 0;
        if (m_nAPMODE == 1 || bothOff) reg->vantile_apmode = m_nAPMODE;
        if (bothOff) m_nVantileEnable = -1;
        reg->vantile_access_mode = m_nSTATUS;
        LOG_T("change GetGlobalRegister vantile_apmode(%d), vantile_status(%s)\n", (int)reg->vantile_apmode,
              vantile_status_name(m_nSTATUS));
        LogStateLines();
    }
    // 2.
    if (!status->GetSystemInit() || m_nSDCardOK != 1) return;
    // 3. card without iSDIO
    if (m_niSDIO_Support == 0) {
        if (reg->vantile_enable == 1) {
            int s = miSDIO.IsSupport();
            if (s != m_niSDIO_Support) reg->vantile_state = s;
            m_niSDIO_Support = s;
            if (s == 0) {
                reg->vantile_enable = 0;
                m_nVantileEnable = -1;
                SetAPMODE(-1);
                m_nAPMODE = -1;
                m_nSTATUS = VANTILE_STATUS_NO_ACCESS;
                m_nIsAPMODE = 0;
                LOG_T("Vantile Conrtol is stopped. for iSDIOsupport is changed.[%d]\n", s);
            }
        }
        return;
    }
    // 4.
    if (ApOff() && m_nAPMODE == -1) return;
    // 5. card errors
    if (!SDCard_Check()) {
        if (m_nSTATUS == VANTILE_STATUS_NO_ACCESS || m_nSTATUS == VANTILE_STATUS_TCU_ACCESS) {
            if (m_nAPMODE == 1) {
                LOG_T("..Change APMODE : %s  %s -> %s\n", vantile_status_name(m_nSTATUS), vantile_mode_name(m_nAPMODE),
                      "VANTILE_MODE_PERMANENT_OFF");
                SetAPMODE(-1);
            }
            m_niSDIO_Support = miSDIO.IsSupport();
            miSDIO.Read_Status_Register();
            m_nIsAPMODE = miSDIO.IsAPMODE();
            if (!m_niSDIO_Support || m_nIsAPMODE != 1) {
                m_nVantileEnable = 0;
                m_nAPMODE = -1;
                reg->vantile_enable = 0;
                reg->vantile_apmode = -1;
                m_nSDCardOK = 0;
                miSDIO.CloseDevice();
                LOG_T("[Vantile] Finished SDCard Error Process\n");
            }
            return;
        }
        LOG_T("[Vantile] SDCard Error, But STATUS : %s\n", vantile_status_name(m_nSTATUS));
    }
    // 6. start-up delay
    if (!L.control_enable) {
        int on = m_host->PowerOnSec();
        if (reg->boot_status == 2 && on > L.enable_time) {
            LOG_T("[vantile]Vantile Control Enable(%d/%d)\n", on, L.enable_time);
            L.control_enable = 1;
        } else {
            miSDIO.Read_Status_Register();
            int ap = miSDIO.IsAPMODE();
            if (ap != 0 && ap != 2) {
                dr_syslog_info("[vantile]Change APMODE : [by force] %s -> %s\n", vantile_ap_name(ap), "AP MODE OFF");
                SetAPMODE(0);
            }
        }
        return;
    }
    // 7.
    if (ReadAPState() == 2) {
        if (m_nAPMODE == 1 && L.wait_set_mode_on > 0) {
            L.wait_set_mode_on--;
            LOG_T("VANTILE_MODE_CHANGE[on] : OFF-> ON[%d]\n", L.wait_set_mode_on);
        }
        return;
    }
    // 8.
    L.req_apmode_off = 0;
    // 9. e-call recording
    if (!ApOn() && reg->record_type == 4 && status->GetEcallProcessStatus()) {
        if (sys->GetValidSD() && sys->GetRecordStatus()) {
            LOG_T("Wait eCall Record End : GetGlobalStatus()->GetEcallProcessStatus()=%d, "
                  "GetGlobalRegister()->vantile_enable(%d)\n",
                  status->GetEcallProcessStatus(), (int)reg->vantile_enable);
            LogStateLines();
            Init_Check_APON_Enable();
            return;
        }
        LOG_T("Skip eCall Record End : GetGlobalStatus()->GetEcallProcessStatus()=%d, "
              "GetGlobalRegister()->vantile_enable(%d)\n",
              status->GetEcallProcessStatus(), (int)reg->vantile_enable);
        LOG_T("GetGlobalSystem()->GetValidSD()=%d, GetGlobalSystem()->GetRecordStatus()=%d\n", sys->GetValidSD(),
              sys->GetRecordStatus());
    }
    // 10. temperature and network
    const int spType = regGetVantileSPAccessType();
    if (spType == 0 && sys->GetTemperatue_ap_off() == 1) {
        if (reg->vantile_enable == 1) {
            Init_Check_APON_Enable();
            reg->vantile_enable = 0;
            LOG_T("GetGlobalRegister()->vantile_enable =1->%d, m_nVantileEnable(%d)\n", (int)reg->vantile_enable,
                  m_nVantileEnable);
        }
    } else {
        if (spType != 0 && sys->GetTemperatue_ap_off() == 1) LOG_T("Vantile SP_ACESS STATUS , Temperatue_ap_off SKIPPED\n");
        const int cmdBusy = status->GetNetAPICmdProcess();
        const unsigned long long netStatus = status->GetNetworkStatus();
        if (cmdBusy || (netStatus & 0x6)) {
            Init_Check_APON_Enable();
            m_nLastChangeTime = now;
            if (spType != 0) {
                LOG_T("Vantile SP_ACESS STATUS , Network Process(%d,%llx) SKIPPED\n", cmdBusy, netStatus);
            } else if (ApOn()) {
                L.req_apmode_off = 1;
                reg->vantile_enable = 0;
                LOG_T("[Network Transfer]..Request Change APMODE :  %s -> %s\n", vantile_mode_name(m_nAPMODE),
                      "VANTILE_MODE_OFF");
                LOG_T("[Network Transfer]..wait_set_mode_on(%d),m_nVantileEnable(%d),Glogal->vantile_enable(%d),"
                      "m_nIsAPMODE(%d)\n",
                      L.wait_set_mode_on, m_nVantileEnable, (int)reg->vantile_enable, m_nIsAPMODE);
                dr_syslog_info("[vantile][Network Transfer]..Request Change APMODE :  %s -> %s, wait_set_mode_on(%d),"
                               "m_nVantileEnable(%d->0)\n",
                               vantile_mode_name(m_nAPMODE), "VANTILE_MODE_OFF", L.wait_set_mode_on, m_nVantileEnable);
            } else if (reg->vantile_enable == 1 || m_nVantileEnable == 1 || L.wait_set_mode_on != 0) {
                LOG_T("GetGlobalRegister()->vantile_enable =%d->0, m_nVantileEnable(%d->0),wait_set_mode_on(%d->0)\n",
                      (int)reg->vantile_enable, m_nVantileEnable, L.wait_set_mode_on);
                m_nVantileEnable = -1;
                L.wait_set_mode_on = 0;
                reg->vantile_enable = 0;
            }
        } else if (reg->vantile_enable == 0) {
            reg->vantile_enable = 1;
            LOG_T("GetGlobalRegister()->vantile_enable =0->%d,m_nVantileEnable(%d)\n", (int)reg->vantile_enable,
                  m_nVantileEnable);
            L.req_apmode_off = 0;
        }
    }
    // 11. disabled
    if (reg->vantile_enable == 0 && m_nVantileEnable != 1) {
        if (ApOn()) {
            LOG_T("..Change APMODE :  %s -> %s\n", vantile_mode_name(m_nAPMODE), "VANTILE_MODE_OFF");
            SwitchOff("..");
        }
        return;
    }
    // 12. enable reconciliation
    const int gEnable = reg->vantile_enable;
    if (gEnable != m_nVantileEnable) {
        if (gEnable == 1 && m_nVantileEnable == 0) {
            if (ApOn()) {
                SwitchOff("..");
                return;
            }
            LOG_T("GetGlobalRegister()->vantile_enable(%d-> %d),m_nVantileEnable(%d -> -1)\n", gEnable, 0,
                  m_nVantileEnable);
            reg->vantile_enable = 0;
            m_nVantileEnable = -1;
            return;
        } else if (gEnable == 1 && m_nVantileEnable == -1) {
            LOG_T("GetGlobalRegister()->vantile_enable(%d),m_nVantileEnable(%d -> %d)\n", gEnable, m_nVantileEnable, 1);
            m_nVantileEnable = 1;
        } else if (gEnable == 0 && m_nVantileEnable == 1) {
            L.req_apmode_off = 1;
            LOG_T("(GetGlobalRegister()->vantile_enable == 0) && (m_nVantileEnable == 1)\n");
            if (ApOff()) {
                LOG_T("GetGlobalRegister()->vantile_enable(%d-> %d),m_nVantileEnable(%d -> -1)\n", gEnable, 0,
                      m_nVantileEnable);
                reg->vantile_enable = 0;
                m_nVantileEnable = -1;
                L.req_apmode_off = 0;
            }
        } else {
            LOG_E("unsupported situation GetGlobalRegister()->vantile_enable(%d),m_nVantileEnable(%d)\n", gEnable,
                  m_nVantileEnable);
        }
    }
    // 13. event hold and movement
    OnEvent();
    int speed, gpsStatus, eventDetect;
    {
        std::lock_guard<std::mutex> lock(m_eventLock);
        speed = m_GPS.wSpeed;
        gpsStatus = m_GPS.byStatus;
        eventDetect = m_nEventDetect;
    }
    Check_APON_Enable(speed, gpsStatus, now);
    // 14.
    if (!miSDIO.Read_Status_Register()) {
        m_niSDIO_Support = miSDIO.IsSupport();
        LOG_T("m_niSDIO_Support is changed %d\n", m_niSDIO_Support);
    }
    // 15.
    SetInit(1);
    // 16.
    if (L.wait_set_mode_on == 0 && ((ApOn() && m_nAPMODE != 1) || (ApOff() && m_nAPMODE == 1)))
        LOG_E("APMODE Warning :  m_nIsAPMODE(%d),m_nAPMODE(%d)\n", m_nIsAPMODE, m_nAPMODE);
    // 17.
    if (m_nInit == 0 || m_nAPMODE == -1) {
        if (ApOn()) {
            SwitchOff(".");
            if (m_nAPMODE == -1) m_nVantileEnable = 0;
        }
        return;
    }
    const bool handedOut = m_nSTATUS == VANTILE_STATUS_SP_ACCESS || m_nSTATUS == VANTILE_STATUS_SP_READ;
    // 18. access point on
    if (ApOn()) {
        if (L.wait_set_mode_on > 0) {
            LOG_T("VANTILE_MODE_CHANGE[FINISHED] : OFF-> ON [%dsec]\n", m_nModeOnWait - L.wait_set_mode_on + 1);
            dr_syslog_info("[vantile]Change APMODE :  OFF -> ON [%dsec]\n", m_nModeOnWait - L.wait_set_mode_on + 1);
            LOG_T("GetGlobalRegister()->vantile_enable %d, %s, %s, %s,%s,%s\n", (int)reg->vantile_enable,
                  vantile_ap_name(m_nIsAPMODE), vantile_mode_name(m_nAPMODE), vantile_status_name(m_nSTATUS),
                  vantile_request_name(m_nSP_CMD), vantile_request_name(m_nSP_CMD2));
            L.wait_set_mode_on = 0;
        }
        if (L.req_apmode_off == 1) {
            L.req_apmode_off = 0;
            LOG_T("Request APMODE OFF Change APMODE :  %s -> %s\n", vantile_mode_name(m_nAPMODE), "VANTILE_MODE_OFF");
            dr_syslog_info("[vantile %x]Change APMODE :  %s -> %s\n", eventDetect, vantile_mode_name(m_nAPMODE),
                           "VANTILE_MODE_OFF");
            SetAPMODE(0);
            m_nVantileEnable = 0;
            LOG_T("GetGlobalRegister()->vantile_enable : %d/%d\n", (int)reg->vantile_enable, m_nVantileEnable);
            if (handedOut) {
                LOG_T("Request APMODE OFF : STATUS %s -> %s\n", vantile_status_name(m_nSTATUS), "TCU_ACCESS");
                dr_syslog_info("[vantile]Request APMODE OFF : STATUS %s -> %s\n", vantile_status_name(m_nSTATUS),
                               "TCU_ACCESS");
                CardRecall();
            } else {
                LOG_T("Request APMODE OFF : STATUS[NO CHANGE] %s\n", vantile_status_name(m_nSTATUS));
            }
            return;
        }
        if (eventDetect != 0) {
            LOG_T("Event Detect [%x] Change APMODE :  %s -> %s\n", eventDetect, vantile_mode_name(m_nAPMODE),
                  "VANTILE_MODE_OFF");
            dr_syslog_info("[vantile %x]Change APMODE :  %s -> %s\n", eventDetect, vantile_mode_name(m_nAPMODE),
                           "VANTILE_MODE_OFF");
            if (m_nAPMODE != 0) SetAPMODE(0);
            m_nVantileEnable = 0;
            reg->vantile_enable = 0;
            LOG_T("GetGlobalRegister()->vantile_enable : %d\n", (int)reg->vantile_enable);
            if (handedOut) {
                LOG_T("Event Detect[%x] : STATUS %s -> %s\n", eventDetect, vantile_status_name(m_nSTATUS), "TCU_ACCESS");
                dr_syslog_info("[vantile]Event Detect[%x] : STATUS %s -> %s\n", eventDetect,
                               vantile_status_name(m_nSTATUS), "TCU_ACCESS");
                CardRecall();
            } else {
                LOG_T("Event Detect [%x] : STATUS[NO CHANGE] %s\n", eventDetect, vantile_status_name(m_nSTATUS));
            }
            return;
        }
        if (Is_APON_Enable() == 1) {
            LOG_T("Driving Mode : Change APMODE :  %s -> %s\n", vantile_mode_name(m_nAPMODE), "VANTILE_MODE_OFF");
            dr_syslog_info("[vantile]Driving Mode : Change APMODE :  %s -> %s\n", vantile_mode_name(m_nAPMODE),
                           "VANTILE_MODE_OFF");
            SetAPMODE(0);
            if (handedOut) Change_SP_CMD(VANTILE_REQ_SET_TCU_ACCESS);
            return;
        }
        HandOverStep();
        return;
    }
    // 19. access point off
    if (Is_APON_Enable() == 0) {
        LOG_T("Stop moving[gps(%d)driving(%d)] :start to establish %s -> %s\n", gpsStatus, m_nDriving,
              vantile_mode_name(m_nAPMODE), "VANTILE_MODE_ON");
        dr_syslog_info("[vantile]Stop moving[gps(%d)driving(%d)] :start to establish %s -> %s\n", gpsStatus,
                       m_nDriving, vantile_mode_name(m_nAPMODE), "VANTILE_MODE_ON");
        SetAPMODE(1);
        L.wait_set_mode_on = m_nModeOnWait;
    } else {
        HandOverStep();
    }
}

int CVantileConrtol::QuitTick() {
    CGlobalStatus* status = GetGlobalStatus();
    if (!m_loop.quit_ready) {
        if (m_niSDIO_Support && m_nSDCardOK == 1) {
            miSDIO.Read_Status_Register();
            if (miSDIO.IsAPMODE() == 1) {
                long upMs = m_host->UptimeMs();
                int before = m_nAPMODE;
                SetAPMODE(0);
                for (int i = 0; i < 10; ++i) {
                    LOG_I("disconnect[%d]\n", i);
                    miSDIO.Read_Status_Register();
                    if (miSDIO.IsAPMODE() == 0) break;
                    m_host->SleepMs(10);
                }
                long spent = m_host->UptimeMs() - upMs;
                LOG_T("[%5ld]Change APMODE:  %s -> %s[%ld.%03ld sec] \n", upMs / 1000, vantile_mode_name(before),
                      "VANTILE_MODE_OFF", spent / 1000, spent % 1000);
                dr_syslog_info("[vantile][%5ld]Change APMODE:  %s -> %s[%ld.%03ld sec] \n", upMs / 1000,
                               vantile_mode_name(before), "VANTILE_MODE_OFF", spent / 1000, spent % 1000);
            }
        }
        LOG_D("%s Thread Quit : Ready\n", "dr:vantilecontrol");
        m_host->WdtRegister(0);
        status->SetThreadB(kThreadId, 0);
        status->SetShutdownThreadB(kThreadId, 1);
        m_loop.quit_ready = 1;
        return 0;
    }
    if (status->GetShutdown() >= 30) {
        LOG_D("%s GetGlobalStatus()->GetShutdown() -%d/%d\n", "dr:vantilecontrol", (int)status->GetShutdown(), 30);
        if (m_niSDIO_Support && m_nSDCardOK == 1) {
            miSDIO.Read_Status_Register();
            if (miSDIO.IsAPMODE() == 1) {
                LOG_I("Change APMODE :  %s -> %s\n", vantile_mode_name(m_nAPMODE), "VANTILE_MODE_OFF");
                dr_syslog_info("[vantile]Change APMODE :  %s -> %s\n", vantile_mode_name(m_nAPMODE), "VANTILE_MODE_OFF");
                SetAPMODE(0);
            } else {
                LOG_I("APMODE : %s\n", "VANTILE_MODE_OFF");
                dr_syslog_info("[vantile]APMODE : %s\n", "VANTILE_MODE_OFF");
            }
        }
        status->SetShutdownThreadB(kThreadId, 0);
        LOG_D("%s Thread End\n", "dr:vantilecontrol");
        return 1;
    }
    m_host->SleepMs(100);
    return 0;
}

int CVantileConrtol::OnThread() {
    ThreadStart();
    for (;;) {
        m_host->SleepMs(10);
        m_host->WdtUpdate();
        if (GetGlobalStatus()->GetThreadQuit() == 1) {
            if (QuitTick()) break;
            continue;
        }
        time_t now = m_host->Now();
        if (now != m_loop.last_second) {
            m_loop.last_second = now;
            Cycle(now);
        }
    }
    return 0;
}

// ---- module entry points ---------------------------------------------------------------------

CVantileConrtol* vantile_control() {
    static CVantileConrtol control;
    return &control;
}

int vantilecontrol_thread_create() {
    if (!model_check_mw4200t()) return 0;
    LOG_I("%s\n", __func__);
    if (GetGlobalRegister()->sys_status == 16) return 0;
    vantile_control()->Execute("dr:vantilecontrol");
    return 0;
}

void vantilecontrol_thread_destroy() {
    if (!model_check_mw4200t()) return;
    vantile_control()->Terminate();
}

void vantilecontrol_on_event() {
    vantile_control()->OnEvent();
}
