/*
 * Switches the access point of a Wi-Fi SD card on and off from a control thread, and keeps the
 * global register words, the members and the card's own report in step. ThreadStart sets up the
 * state, then OnThread ticks about every 10 ms and calls Cycle when the wall-clock second changes;
 * once quit is requested, QuitTick takes over. Cycle is a chain of guards, each of which may end
 * the pass, and ends by establishing or dropping the access point or by running HandOverStep.
 * Clock, watchdog, recorder and mount calls go through the IVantileHost interface.
 */
#include "vantile_control.h"

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "boot_mgr.h"
#include "card_unmount.h"
#include "dr_log.h"
#include "drv_packet.h"
#include "global_data.h"
#include "model.h"
#include "record_ctrl.h"
#include "sd_card.h"
#include "system_config.h"
#include "watchdog.h"

namespace {
constexpr int kThreadId = 30;  // VANTILE_CONTROL in the thread table
constexpr int kLogFlushMs = 2000;
// A plain function, because the unmount calls below take it as a callback. It feeds the same
// watchdog slot as WdtUpdate, so a long unmount can keep this thread's entry alive.
void feed() {
    thread_wdt_update(kThreadId);
}

// Joins the host interface to the real clocks, watchdog, recorder and card functions of the board.
// The control class calls these through m_host, so another host can be passed to its constructor
// in place of this one.
class CVantileBoardHost : public IVantileHost {
public:
    // Wall-clock seconds, which may jump when the clock is set; Cycle and its pacing have to allow
    // for that. Durations are measured with UptimeMs instead.
    time_t Now() override { return time(nullptr); }
    long UptimeMs() override {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Seconds and nanoseconds are joined into milliseconds: 5 s and 250000000 ns give 5250.
        return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    }
    int PowerOnSec() override { return boot_mgr_get_on_time(); }
    int WriteOngoingSec() override { return boot_mgr_get_write_ongoing_time(); }
    void SleepMs(int ms) override { usleep((useconds_t)ms * 1000); }
    void WdtUpdate() override { thread_wdt_update(kThreadId); }
    void WdtRegister(int on) override { thread_wdt_register(kThreadId, on); }
    // The :: is required here and on the next line. Without it the name would find the member
    // itself: RecordOn() would call itself without end, and RecordOff(1) would not compile.
    void RecordOff() override { ::RecordOff(1); }
    void RecordOn() override { ::RecordOn(); }
    int RecordOffComplete() override { return Check_RecordOff_Complete(); }
    void ResetDrvQueue() override { reset_drv_data_queue(); }
    int Mount(int slot) override { return card_mount(slot, 0); }
    int Unmount(int slot) override { return card_unmount(slot, feed); }
    void UnmountCards() override { card_unmount_all(kLogFlushMs, feed); }
    int Probe() override { return SD_reprobe(); }
};
}  // namespace

IVantileHost* vantile_board_host() {
    // Built on the first call. When the constructor of a static control object asks for it, this
    // host finishes construction first and so is destroyed last, which leaves it usable while that
    // control object is being terminated.
    static CVantileBoardHost host;
    return &host;
}

// A null host selects the board host. The pointer is kept but not owned: the destructor does not
// delete it.
CVantileConrtol::CVantileConrtol(IVantileHost* host) : CThread(128 * 1024), m_host(host ? host : vantile_board_host()) {}

// Terminate is called here because, by the time the base destructor runs, the members that
// OnThread works on are already gone.
CVantileConrtol::~CVantileConrtol() { Terminate(); }

// Returns 1 when no error bit other than 0x20 is set. Bits 0x20 give 1; bits 0x21 leave 0x01 after
// the mask, so the result is 0 and the log shows the full 0x00000021.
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

// Switches off without losing a permanent off: a mode of -1 is ordered again as -1, and any other
// mode becomes 0. The prefix changes nothing but the log line.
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

// Brings members, card block and global registers to a known start before the first Cycle. Control
// is enabled only if the card supports iSDIO and shows no blocking error; otherwise
// m_nVantileEnable stays 0 and the card is not configured.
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
    // Resets the loop's counters and flags, so a second start does not inherit them. It has to
    // come before enable_time is filled in below.
    m_loop = Loop();

    if (m_niSDIO_Support && m_nSDCardOK) {
        const User_Config& u = SYS.usr_cfg;
        m_nVantileEnable = 1;
        m_loop.enable_time = u.vantile_enable_time;
        if (ReadVantileCONFIG() != 0) LOG_E("Invalid Vantile CONFIG\n");
        Initialize(u.vantile_param3, u.vantile_param4, u.vantile_param1, u.vantile_param2, u.vantile_param3,
                   u.vantile_param4, u.vantile_spaccess_mode);
        // The status register is read just before IsAPMODE here and at the other places that ask
        // for the access point state. Keep the two calls together and in this order.
        miSDIO.Read_Status_Register();
        m_nIsAPMODE = miSDIO.IsAPMODE();
        LOG_I("%s \n", vantile_ap_name(m_nIsAPMODE));
        if (m_nIsAPMODE == 1) {
            // An access point left on from before this start.
            LOG_T("Change APMODE :  %s -> %s\n", vantile_mode_name(m_nAPMODE), "VANTILE_MODE_OFF");
            dr_syslog_info("[vantile]*Change APMODE :  %s -> %s\n", vantile_mode_name(m_nAPMODE), "VANTILE_MODE_OFF");
            SetAPMODE(0);
        }
        // With both parameters zero there is nothing to switch on. The mode -1 makes Cycle return
        // early, at step 4 with the access point off or at step 17 while it is still on.
        if (u.vantile_param3 == 0 && u.vantile_param1 == 0) {
            m_nVantileEnable = 0;
            m_nAPMODE = -1;
            LOG_T("APMODE :  %s[0,0]\n", vantile_mode_name(m_nAPMODE));
            dr_syslog_info("[vantile]*APMODE :  %s[0,0]\n", vantile_mode_name(m_nAPMODE));
        }
        // Clearing also zeroes m_nSTATUS and m_nTCU_CONFIG, so it must come before the status and
        // configuration are set below; in the other order both would be lost.
        Clear_shared_memory();
        Change_STATUS(VANTILE_STATUS_NO_ACCESS);
        SetNetworkConfig();
        // The register holds the character '0' or '1', not the number. The member is set before
        // the write, so if the card refuses it, Check_shared_memory later finds the difference and
        // writes it again.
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
    // Published after both branches, so the global registers match the members whether or not
    // control was enabled.
    reg->vantile_enable = m_nVantileEnable;
    reg->vantile_apmode = m_nAPMODE;
    reg->vantile_access_mode = m_nSTATUS;
    reg->vantile_sp_access_type = m_nSPAccessMode;
    // Starting from the current second means the first Cycle runs when the second next changes,
    // not at once.
    m_loop.last_second = m_nLastChangeTime = m_host->Now();
}

// One pass of the control logic. The numbered steps are ordered guards: a later step may rely on
// what the earlier ones let through, so moving one changes what the rest can assume. Within a
// pass, HandOverStep is reached from step 18 or step 19, after all the guards.
void CVantileConrtol::Cycle(time_t now) {
    GlobalRegister* reg = GetGlobalRegister();
    CGlobalStatus* status = GetGlobalStatus();
    CGlobalSystem* sys = GetGlobalSystem();
    Loop& L = m_loop;

    // 1. register sync: the access-point word follows what the card reports
    if (m_nIsAPMODE != 2 &&
        !(reg->vantile_apmode == ApWord(reg->vantile_apmode) && reg->vantile_access_mode == m_nSTATUS)) {
        const bool bothOff = m_nAPMODE == 0 && m_nIsAPMODE == 0;
        SyncApWord();
        // The value -1 means off but ready: step 12 turns it into 1 as soon as the register word
        // is 1. A value of 0 would cost an extra pass there first.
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
        // Support is asked for again only while the register word is 1. When it is found lost, the
        // word is set to 0 below, so later passes stop asking.
        if (reg->vantile_enable == 1) {
            int s = miSDIO.IsSupport();
            if (s != m_niSDIO_Support) reg->vantile_state = s;
            m_niSDIO_Support = s;
            if (s == 0) {
                // The recall must come before m_nSTATUS is overwritten below. RecallIfHandedOut
                // decides by that member, and with NO_ACCESS already in it the cards would stay
                // unmounted.
                RecallIfHandedOut("iSDIO support lost");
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
    if (ApOff() && m_nAPMODE == -1) {
        // The return below keeps the later steps from running, so cards still with the phone have
        // to be taken back here. Once that is done the call does nothing in later passes.
        RecallIfHandedOut("Access point off for good");
        return;
    }
    // 5. card errors
    if (!SDCard_Check()) {
        // While the recorder holds the card, or nobody does, an error leads to a shutdown of the
        // control. While the phone holds it, the error is only logged and the pass goes on, so the
        // hand-over can still be finished by the later steps.
        if (m_nSTATUS == VANTILE_STATUS_NO_ACCESS || m_nSTATUS == VANTILE_STATUS_TCU_ACCESS) {
            if (m_nAPMODE == 1) {
                LOG_T("..Change APMODE : %s  %s -> %s\n", vantile_status_name(m_nSTATUS), vantile_mode_name(m_nAPMODE),
                      "VANTILE_MODE_PERMANENT_OFF");
                SetAPMODE(-1);
            }
            m_niSDIO_Support = miSDIO.IsSupport();
            miSDIO.Read_Status_Register();
            m_nIsAPMODE = miSDIO.IsAPMODE();
            // The shutdown is completed only when support is gone or the access point no longer
            // reads 1. Otherwise this pass ends and the next one checks the card again.
            if (!m_niSDIO_Support || m_nIsAPMODE != 1) {
                m_nVantileEnable = 0;
                m_nAPMODE = -1;
                reg->vantile_enable = 0;
                reg->vantile_apmode = -1;
                // This is what ends control for good: step 2 returns on it in later passes, and
                // QuitTick leaves the card alone because of it.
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
        // Both conditions are needed, and the time test is strict: with enable_time 60, a power-on
        // time of 60 still waits and 61 enables. The enabling pass itself also returns, so the
        // later steps begin one pass later.
        if (reg->boot_status == 2 && on > L.enable_time) {
            LOG_T("[vantile]Vantile Control Enable(%d/%d)\n", on, L.enable_time);
            L.control_enable = 1;
        } else {
            miSDIO.Read_Status_Register();
            int ap = miSDIO.IsAPMODE();
            // Until control is enabled, an access point found on is forced off. The reading 2 is
            // left alone; step 7 likewise only waits while the card reports it.
            if (ap != 0 && ap != 2) {
                dr_syslog_info("[vantile]Change APMODE : [by force] %s -> %s\n", vantile_ap_name(ap), "AP MODE OFF");
                SetAPMODE(0);
            }
        }
        return;
    }
    // 7.
    const int cardAp = ReadAPState();
    SyncApWord();
    if (cardAp == 2) {
        // Counts passes while the card reports 2 after an order to switch on. Step 19 loads the
        // counter with m_nModeOnWait, and step 18 works out the elapsed time from what is left.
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
        // The wait applies only while there is a valid card and a recording is running. Without
        // either there is no recording to wait for, so the pass is logged and goes on.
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
    // Heat clears the register word alone and leaves the switching to later steps. If
    // m_nVantileEnable is 1, step 12 then raises req_apmode_off and step 18 acts on it; otherwise
    // step 11 switches off. A nonzero spType overrides the heat stop.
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
        // Bits 1 and 2 of the network status count as busy: 0x2, 0x4 or 0x6 hold the access point
        // back, while 0x1 or 0x8 alone do not.
        if (cmdBusy || (netStatus & 0x6)) {
            Init_Check_APON_Enable();
            m_nLastChangeTime = now;
            if (spType != 0) {
                LOG_T("Vantile SP_ACESS STATUS , Network Process(%d,%llx) SKIPPED\n", cmdBusy, netStatus);
            } else if (ApOn()) {
                // Step 8 clears this flag in every pass that gets there, so the request must be
                // served in the same pass. m_nVantileEnable is not touched: when it is 1, step 11
                // lets the pass through and step 18 switches off and recalls the cards.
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
                // The access point is already off, so there is nothing to order. The state falls
                // back to ready (-1) and a pending switch-on count is dropped.
                m_nVantileEnable = -1;
                L.wait_set_mode_on = 0;
                reg->vantile_enable = 0;
            }
        } else if (reg->vantile_enable == 0) {
            // With no heat stop and no network traffic the word goes back to 1 by itself. Clearing
            // it elsewhere therefore lasts only until such a pass; a lasting stop needs a state
            // that an earlier step returns on, such as m_nSDCardOK 0.
            reg->vantile_enable = 1;
            LOG_T("GetGlobalRegister()->vantile_enable =0->%d,m_nVantileEnable(%d)\n", (int)reg->vantile_enable,
                  m_nVantileEnable);
            L.req_apmode_off = 0;
        }
    }
    // 11. disabled
    if (reg->vantile_enable == 0 && m_nVantileEnable != 1) {
        // Both sides agree that control is off, so the pass ends here. Handed-out cards are taken
        // back first, because step 18 will not be reached to do it.
        RecallIfHandedOut("Control disabled");
        if (ApOn()) {
            LOG_T("..Change APMODE :  %s -> %s\n", vantile_mode_name(m_nAPMODE), "VANTILE_MODE_OFF");
            SwitchOff("..");
        }
        return;
    }
    // 12. enable reconciliation
    const int gEnable = reg->vantile_enable;
    // Brings the member in line with the register word. After an event both are 0; step 10 raises
    // the word to 1, and once the access point is off this step sets the pair to 0 and -1 and
    // returns. In the next pass step 10 gives 1 again and the member goes from -1 to 1, so control
    // resumes.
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
            // With the access point on, the flag makes step 18 switch it off later in this pass.
            // With it already off there is nothing to switch, so the request is withdrawn and the
            // member goes to -1 at once.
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
        // The three values are copied under one lock so that they belong together, since OnEvent
        // can also be called through vantilecontrol_on_event. The lock is released before the slow
        // card and recorder work below.
        std::lock_guard<std::mutex> lock(m_eventLock);
        speed = m_GPS.wSpeed;
        gpsStatus = m_GPS.byStatus;
        eventDetect = m_nEventDetect;
    }
    Check_APON_Enable(speed, gpsStatus, now);
    // 14.
    if (!miSDIO.Read_Status_Register()) {
        // A failed register read may mean that the card no longer offers iSDIO. If support now
        // reads 0, step 3 deals with it in the next pass.
        m_niSDIO_Support = miSDIO.IsSupport();
        LOG_T("m_niSDIO_Support is changed %d\n", m_niSDIO_Support);
    }
    // 15.
    SetInit(1);
    // 16.
    if (L.wait_set_mode_on == 0 && ((ApOn() && m_nAPMODE != 1) || (ApOff() && m_nAPMODE == 1)))
        LOG_REPEAT(m_warnRep, LOG_E, "APMODE Warning :  m_nIsAPMODE(%d),m_nAPMODE(%d)\n", m_nIsAPMODE, m_nAPMODE);
    // 17.
    if (m_nInit == 0 || m_nAPMODE == -1) {
        // With mode -1, step 4 has already returned if the access point was off, so this is the
        // case of one that is still on. The cards come back first, then it is switched off.
        RecallIfHandedOut("Access point off for good");
        if (ApOn()) {
            SwitchOff(".");
            if (m_nAPMODE == -1) m_nVantileEnable = 0;
        }
        return;
    }
    // In these two states recording is stopped and the cards are unmounted. Each way of switching
    // off in step 18 must therefore bring them back, directly or through a request.
    const bool handedOut = m_nSTATUS == VANTILE_STATUS_SP_ACCESS || m_nSTATUS == VANTILE_STATUS_SP_READ;
    // 18. access point on
    if (ApOn()) {
        // Repeated attempts are logged through m_establishRep, so that series is closed only if
        // there was more than one attempt. Resetting the two fields below lets the next switch-on
        // start at once, as a first attempt.
        if (L.establish_tries > 1) LOG_REPEAT_END(m_establishRep, LOG_T, "establish %s -> %s\n", "OFF", "ON");
        L.establish_tries = 0;
        L.establish_next = 0;
        if (L.wait_set_mode_on > 0) {
            // The elapsed time comes from the countdown: if m_nModeOnWait were 30 and 25 were
            // left, the log would show 30 - 25 + 1 = 6 sec.
            LOG_T("VANTILE_MODE_CHANGE[FINISHED] : OFF-> ON [%dsec]\n", m_nModeOnWait - L.wait_set_mode_on + 1);
            dr_syslog_info("[vantile]Change APMODE :  OFF -> ON [%dsec]\n", m_nModeOnWait - L.wait_set_mode_on + 1);
            LOG_T("GetGlobalRegister()->vantile_enable %d, %s, %s, %s,%s,%s\n", (int)reg->vantile_enable,
                  vantile_ap_name(m_nIsAPMODE), vantile_mode_name(m_nAPMODE), vantile_status_name(m_nSTATUS),
                  vantile_request_name(m_nSP_CMD), vantile_request_name(m_nSP_CMD2));
            L.wait_set_mode_on = 0;
        }
        // A requested switch-off is tested before the event and driving cases, and each of the
        // three ends the pass. SetAPMODE(0) is issued before CardRecall, so the phone's way in is
        // ordered shut before the recorder mounts the cards again.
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
            // With mode 0 the switch-off has already been ordered and is not repeated, but the
            // cards are still recalled if they are handed out.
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
            // Driving does not remount here. It puts the give-back request into the phone's
            // command byte, and HandOverStep does the remount in a later pass, either on that
            // request or because the access point has gone off.
            if (handedOut) Change_SP_CMD(VANTILE_REQ_SET_TCU_ACCESS);
            return;
        }
        HandOverStep();
        return;
    }
    // 19. access point off
    if (Is_APON_Enable() == 0) {
        // A card that refuses Establish or never brings its access point up is asked again at a
        // paced interval, its lines through the repeating-failure lines.
        // (A clock stepped back leaves the pace further ahead than one interval: retry now.)
        if (now < L.establish_next && L.establish_next - now <= kEstablishRetrySec) return;
        // The first attempt is logged in full. Later ones go through the repeat log, and SetAPMODE
        // is told that they are retries.
        const bool retry = L.establish_tries > 0;
        if (!retry) {
            LOG_T("Stop moving[gps(%d)driving(%d)] :start to establish %s -> %s\n", gpsStatus, m_nDriving,
                  vantile_mode_name(m_nAPMODE), "VANTILE_MODE_ON");
            dr_syslog_info("[vantile]Stop moving[gps(%d)driving(%d)] :start to establish %s -> %s\n", gpsStatus,
                           m_nDriving, vantile_mode_name(m_nAPMODE), "VANTILE_MODE_ON");
        } else {
            LOG_REPEAT(m_establishRep, LOG_T, "Stop moving[gps(%d)driving(%d)] :start to establish %s -> %s\n",
                       gpsStatus, m_nDriving, vantile_mode_name(m_nAPMODE), "VANTILE_MODE_ON");
        }
        L.establish_tries++;
        // Set before the result is known, so a refused attempt is paced as well. If the interval
        // were 30 s, an attempt at second 100 would make the passes from 101 to 129 return above.
        L.establish_next = now + kEstablishRetrySec;
        if (SetAPMODE(1, retry) == 0) L.wait_set_mode_on = m_nModeOnWait;
    } else {
        // The access point is off and not wanted, so the pacing starts afresh next time.
        // HandOverStep then returns the cards if the phone still had them.
        L.establish_tries = 0;
        L.establish_next = 0;
        HandOverStep();
    }
}

// Runs in place of Cycle once the thread is told to quit, and returns 1 when the loop may end. The
// first call switches the access point off and reports ready; later calls wait in 100 ms steps
// until the shutdown count reaches 30.
int CVantileConrtol::QuitTick() {
    CGlobalStatus* status = GetGlobalStatus();
    if (!m_loop.quit_ready) {
        if (m_niSDIO_Support && m_nSDCardOK == 1) {
            miSDIO.Read_Status_Register();
            if (miSDIO.IsAPMODE() == 1) {
                long upMs = m_host->UptimeMs();
                int before = m_nAPMODE;
                SetAPMODE(0);
                // Waits for the card to confirm, with at most ten polls 10 ms apart, and then goes
                // on whether or not it did, so a card that does not answer cannot hold up the
                // shutdown.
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
        // Makes the work above happen once. Without it each tick would unregister the watchdog and
        // raise the shutdown bit again.
        m_loop.quit_ready = 1;
        return 0;
    }
    if (status->GetShutdown() >= 30) {
        LOG_D("%s GetGlobalStatus()->GetShutdown() -%d/%d\n", "dr:vantilecontrol", (int)status->GetShutdown(), 30);
        if (m_niSDIO_Support && m_nSDCardOK == 1) {
            miSDIO.Read_Status_Register();
            // Asked again because the first phase stops waiting after ten polls, even with the
            // access point still on.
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

// Sets up once, then loops until QuitTick returns 1. The watchdog is fed on every turn, so
// anything that blocks inside Cycle for long has to feed it itself, as OnStopRecord does.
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
        // Tests for a different second, not a later one, so a clock set back does not stop the
        // passes. Seconds missed during a long Cycle are not made up, so counters in Cycle count
        // passes rather than exact seconds.
        if (now != m_loop.last_second) {
            m_loop.last_second = now;
            Cycle(now);
        }
    }
    return 0;
}

// ---- module entry points ---------------------------------------------------------------------

CVantileConrtol* vantile_control() {
    // Created on the first call. The create and destroy functions below test the model before
    // calling this, so on other models they do not build the object.
    static CVantileConrtol control;
    return &control;
}

// Returns 0 whether the thread was started, the model does not match or termination is already
// under way, so a caller cannot tell these cases apart from the result.
int vantilecontrol_thread_create() {
    if (!model_check_mw4200t()) return 0;
    LOG_I("%s\n", __func__);
    if (GetGlobalRegister()->sys_status & SYS_STATUS_TERMINATE) return 0;
    vantile_control()->Execute("dr:vantilecontrol");
    return 0;
}

void vantilecontrol_thread_destroy() {
    if (!model_check_mw4200t()) return;
    vantile_control()->Terminate();
}

// Runs OnEvent on the caller's thread, not on the control thread. There is no model test here, so
// a first call builds the control object on any model.
void vantilecontrol_on_event() {
    vantile_control()->OnEvent();
}
