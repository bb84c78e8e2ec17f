// Wi-Fi SD card control of the MW4200T ("dr:vantilecontrol", thread id 30): the card's access
// point may be on only while the vehicle stands, no emergency trigger is held, the network
// program is idle and the board is not too hot; the recorder and a phone on that access point
// hand the card's files over through the card's shared memory.
#pragma once

#include <stdint.h>
#include <time.h>

#include <mutex>

#include "dr_log.h"
#include "gps_record.h"
#include "isdio_access.h"
#include "thread.h"

// What the control needs of the rest of the recorder: the clocks, the watchdog, recording and
// the card slots. The board's own is the default; tests give a fake clock and record control.
class IVantileHost {
public:
    virtual ~IVantileHost() = default;
    virtual time_t Now() = 0;         // wall-clock second
    virtual long UptimeMs() = 0;      // milliseconds since boot (log lines, time spent)
    virtual int PowerOnSec() = 0;     // seconds since power-on
    virtual int WriteOngoingSec() = 0;  // seconds since the write phase began
    virtual void SleepMs(int ms) = 0;
    virtual void WdtUpdate() = 0;
    virtual void WdtRegister(int on) = 0;
    virtual void RecordOff() = 0;
    virtual void RecordOn() = 0;
    virtual int RecordOffComplete() = 0;
    virtual void ResetDrvQueue() = 0;
    virtual int Mount(int slot) = 0;
    virtual int Unmount(int slot) = 0;
    // Both slots for the phone: the board's writes the card-log records first (bounded, fed).
    virtual void UnmountCards() {
        Unmount(0);
        Unmount(1);
    }
    virtual int Probe() = 0;
};
IVantileHost* vantile_board_host();

// Shared-memory registers (ASCII).
enum {
    VANTILE_STATUS_NO_ACCESS = '0',
    VANTILE_STATUS_TCU_ACCESS = '1',
    VANTILE_STATUS_SP_ACCESS = '2',
    VANTILE_STATUS_SP_READ = '3',
};
enum {
    VANTILE_REQ_SET_TCU_ACCESS = '0',
    VANTILE_REQ_NONE = '1',
    VANTILE_REQ_GET_SP_ACCESS = '2',
    VANTILE_REQ_GET_SP_READ = '3',
    VANTILE_REQ_SET_TCU_ACCESS_REBOOT = '4',
    VANTILE_REQ_CFG_ALERT_ON = '5',
    VANTILE_REQ_CFG_ALERT_OFF = '6',
};
enum { VANTILE_SHM_STATUS = 1, VANTILE_SHM_TCU_CMD = 2, VANTILE_SHM_SP_CMD = 4, VANTILE_SHM_SP_CMD2 = 6, VANTILE_SHM_TCU_CONFIG = 7 };

const char* vantile_mode_name(int apmode);     // m_nAPMODE
const char* vantile_ap_name(int isapmode);     // m_nIsAPMODE
const char* vantile_status_name(int status);   // STATUS
const char* vantile_request_name(int req);     // SP_CMD, SP_CMD2, TCU_CMD
const char* vantile_config_name(int cfg);      // TCU_CONFIG

// Provisioned file with the constant from which the card's network key is derived (a secret of
// the fleet: never in the code).
constexpr const char* VANTILE_KEY_FILE = "/opt/app/default_config/vantile.ini";
// The card's network key (eight lowercase hex digits) from its MAC address and the provisioned
// constant; false, with out untouched, when no constant is provisioned.
bool derive_key(const uint8_t mac[6], char out[9]);
// Slot of the card that holds the card's CONFIG file, program folder and settings: the first by
// priority, 0 when none is set.
int vantile_card_slot();

class CVantileConrtol : public CThread {
public:
    explicit CVantileConrtol(IVantileHost* host = nullptr);
    ~CVantileConrtol() override;

    // access-point control
    int Initialize(int driveSpeed, int driveSec, int stopSpeed, int stopSec, int accessSpeed, int accessSec,
                   int accessMode);
    int ReadVantileCONFIG();
    int ResetVantileCONFIG();
    int SetNetworkConfig();
    int Check_APON_Enable(int speed, int gpsStatus, time_t now);
    int Init_Check_APON_Enable();
    int Is_APON_Enable() const { return m_nDriving; }
    int OnEvent();
    // mode 1: 0 when the card took Establish, -1 when it refused (the mode is then unchanged);
    // `retry` keeps a paced retry's lines to the repeating-failure lines.
    int SetAPMODE(int mode, bool retry = false);
    // Seconds between Establish tries while the card refuses or does not bring its access point up.
    static constexpr int kEstablishRetrySec = 10;
    int DelayDisconnect();
    int NetworkReport();
    int SetSD_Attrib(int on);

    // shared-memory hand-over
    int Read_shared_memory();
    int Check_shared_memory();
    int Write_shared_memory(int byte, int value);
    int Change_STATUS(int v);
    int Change_TCU_CMD(int v);
    int Change_SP_CMD(int v);
    int Change_SP_CMD2(int v);
    int Change_TCU_CFG(int v);
    int Init_shared_memory();
    int Clear_shared_memory();
    int SetInit(int v);
    int OnStopRecord();
    int OnStartRecord();
    int InitFOTAProcess();
    int RebootSystem();
    void HandOverStep();
    // Reads the status registers and takes the card's AP state (m_nIsAPMODE); returns it.
    int ReadAPState();
    void CardRecall();

    // control thread
    int SDCard_Check();
    // Start of the thread body, the per-second cycle for the wall-clock second `now`, and one
    // tick of the quit handling (1 once the body may end). The body calls them; tests drive them.
    void ThreadStart();
    void Cycle(time_t now);
    int QuitTick();

    // test view
    CISDIO& Card() { return miSDIO; }
    int APMODE() const { return m_nAPMODE; }
    int IsAPMODEState() const { return m_nIsAPMODE; }
    int VantileEnable() const { return m_nVantileEnable; }
    int STATUS() const { return m_nSTATUS; }
    int EventDetect();
    int WaitSetModeOn() const { return m_loop.wait_set_mode_on; }
    int ControlEnable() const { return m_loop.control_enable; }
    const char* SSID() const { return m_szSSID; }
    const char* NetworkKey() const { return m_szNetworkKey; }
    int SecurityMode() const { return m_nSecurityMode; }
    int SDCardOK() const { return m_nSDCardOK; }
    unsigned long long NetStatus() const { return m_nNetStatus; }

protected:
    int OnThread() override;

private:
    int ChangeRegister(const char* name, int byte, int v);
    void SwitchOff(const char* why);
    bool ApOn() const { return m_nIsAPMODE == 1; }
    bool ApOff() const { return m_nIsAPMODE == 0; }
    void LogStateLines();
    // The published access-point word for the current one: 1 only while the card reports its
    // access point on as commanded, never 1 while the card reports it off.
    int ApWord(int current) const;
    // Publishes ApWord (not while the card is changing state); a new "on" is reported.
    void SyncApWord();
    void SetBuzzer(int on);
    // Control that stops while the phone holds the card gives it back first (cards mounted,
    // recording on): nothing else would mount them again.
    void RecallIfHandedOut(const char* why);

    IVantileHost* m_host;
    CISDIO miSDIO;
    int m_nInit = 0;
    int m_niSDIO_Support = 0;
    int m_nSDCardOK = 0;
    int m_nVantileEnable = 0;
    int m_nIsAPMODE = -1;
    int m_nModeOnWait = 60;
    time_t m_nLastChangeTime = 0;
    int m_nChangeGuard = 20;
    int m_nAttribEnable = 0;
    int m_nOnDrivingSpeed = 10;
    int m_nOnDrivingInterval = 3;
    int m_nOnStopSpeed = 4;
    int m_nOnStopInterval = 5;
    int m_nDriveCnt = 0;
    int m_nStopCnt = 0;
    int m_nGPSValidCnt = 0;
    int m_nAPMODE = 0;
    int m_nDriving = 1;
    st_GPS m_GPS = {};
    int m_nEventHoldCount = 4;
    int m_nEventDetect = 0;
    int m_nEventTrig = 0;
    int m_nEventHoldCnt = 2;
    int m_nEventHold = 0;
    uint8_t m_SharedMem[256] = {};
    int m_nSTATUS = 0, m_nTCU_CMD = 0, m_nSP_CMD = 0, m_nSP_CMD2 = 0, m_nTCU_CONFIG = 0;
    char m_szSSID[32] = {};
    char m_szNetworkKey[32] = {};
    uint8_t m_nSecurityMode = 0;
    int m_nNetService = 0;
    unsigned long long m_nNetStatus = 0;
    int m_nDisconnectCnt = 2;
    int m_nSPAccessMode = 2;
    int m_nSPAccessSpeed = 10;
    int m_nSPAccessInterval = 3;
    int m_nSPAccessCnt = 0;  // drive-away seconds while the phone holds the card
    int m_bootOnLatch = 0;   // IPC_EVENT_BOOTON_1MIN with a delay setting
    std::mutex m_eventLock;  // OnEvent runs on the event thread too
    CLogRepeat m_establishRep;  // a standing vehicle whose card keeps its access point off
    CLogRepeat m_refusedRep;
    CLogRepeat m_warnRep;

    struct Loop {
        int wait_set_mode_on = 0;
        int req_apmode_off = 0;
        int control_enable = 0;
        int enable_time = 120;
        time_t last_second = 0;
        int quit_ready = 0;  // alive bit cleared, waiting for the shutdown counter
        int establish_tries = 0;    // since the card last confirmed its access point (or driving)
        time_t establish_next = 0;  // no new Establish before this second
    } m_loop;
};

// The one control object (built on first use, so that the board layer's root is known).
CVantileConrtol* vantile_control();

// MW4200T only; 0 in every case.
int vantilecontrol_thread_create();
void vantilecontrol_thread_destroy();
// The event thread's per-pass call into the card control's event hold.
void vantilecontrol_on_event();
