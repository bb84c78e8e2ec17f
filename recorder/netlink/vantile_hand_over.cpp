/*
 * Passes the SD cards between the recorder and a phone, using a 16-byte block of registers on the
 * card as the meeting point. HandOverStep is the state machine: it compares the block with the
 * recorder's own state, reads the phone's request bytes, and stops or restarts recording around
 * each change of owner. The Change functions write a register and read it back through
 * ChangeRegister. RecallIfHandedOut and CardRecall take the cards back without waiting for a
 * request.
 */
#include "vantile_control.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "board.h"
#include "dr_log.h"
#include "file_utils.h"
#include "global_data.h"
#include "ini_file.h"
#include "system_config.h"

// The registers hold digit characters, so '1' (49) is a valid status and the number 1 is not. The
// plain 0 left by Clear_shared_memory prints as UNKNOWN.
const char* vantile_status_name(int status) {
    switch (status) {
    case '0': return "NO_ACCESS";
    case '1': return "TCU_ACCESS";
    case '2': return "SP_ACCESS";
    case '3': return "SP_READ";
    default: return "UNKNOWN";
    }
}
// One numbering serves both request bytes: '0' to '4' are used in SP_CMD, '5' and '6' in SP_CMD2,
// and '1' means no request in either.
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

// The recorder's own registers (STATUS, TCU_CMD, TCU_CONFIG) are what it intends, kept in memory:
// a write the card did not keep, or a read that failed, must not turn the card's stale byte into
// the recorder's state. Only the phone's request bytes are taken from the card.
int CVantileConrtol::Read_shared_memory() {
    // Zeroed first, so a failed read leaves no old bytes in the buffer. The two request members
    // are assigned only after a good read and keep their last values otherwise.
    memset(m_SharedMem, 0, sizeof m_SharedMem);
    if (miSDIO.Read(ISDIO_SHARED_MEM_ADDR, m_SharedMem, 16) != 0) {
        LOG_E("CVantileConrtol::Read_shared_memory()\n");
        return -1;
    }
    m_nSP_CMD = m_SharedMem[4];
    m_nSP_CMD2 = m_SharedMem[6];
    return 0;
}

// Returns -1 only when the block cannot be read. The masks with 0xFF are there because the members
// are ints and the registers are single bytes.
int CVantileConrtol::Check_shared_memory() {
    if (Read_shared_memory() != 0) return -1;
    // Each step writes the recorder's registers until the card keeps them. A write the card
    // refused does not end the step: the intended state is the recorder's own, and the phone's
    // request bytes just read are still good.
    if (m_SharedMem[1] != (m_nSTATUS & 0xFF)) {
        LOG_I("warning : changed m_nSTATUS(%d -> %d)\n", m_nSTATUS, m_SharedMem[1]);
        if (Write_shared_memory(VANTILE_SHM_STATUS, m_nSTATUS) != 0) LOG_E("STATUS write-back failed\n");
    }
    if (m_SharedMem[2] != (m_nTCU_CMD & 0xFF)) {
        LOG_I("warning : changed m_nTCU_CMD(%d -> %d)\n", m_nTCU_CMD, m_SharedMem[2]);
        if (Write_shared_memory(VANTILE_SHM_TCU_CMD, m_nTCU_CMD) != 0) LOG_E("TCU_CMD write-back failed\n");
    }
    if (m_SharedMem[7] != (m_nTCU_CONFIG & 0xFF) &&
        Write_shared_memory(VANTILE_SHM_TCU_CONFIG, m_nTCU_CONFIG) != 0)
        LOG_E("TCU_CONFIG write-back failed\n");
    return 0;
}

int CVantileConrtol::Write_shared_memory(int byte, int value) {
    // Only the five registers in use may be written: 1 STATUS, 2 TCU_CMD, 4 SP_CMD, 6 SP_CMD2 and
    // 7 TCU_CONFIG. Any other offset, such as 3 or 5, is refused before the card is touched.
    if (byte != 1 && byte != 2 && byte != 4 && byte != 6 && byte != 7) {
        LOG_I("%s value error: %d\n", __func__, byte);
        return -1;
    }
    return miSDIO.Write_shared_memory(byte, value) < 0 ? -1 : 0;
}

// Writes one register, reads the whole block back and returns v only if the card kept it,
// otherwise -1. The read-back also refreshes m_nSP_CMD and m_nSP_CMD2, so a caller that still
// needs the earlier request must save it before calling.
int CVantileConrtol::ChangeRegister(const char* name, int byte, int v) {
    if (Write_shared_memory(byte, v) != 0) {
        LOG_I("%s write failed: %d\n", name, v);
        return -1;
    }
    if (Read_shared_memory() != 0) return -1;
    int read = m_SharedMem[byte];
    if (read != (v & 0xFF)) {
        LOG_I("%s error[w/r]: %d/%d\n", name, v, read);
        return -1;
    }
    return v;
}

int CVantileConrtol::Change_STATUS(int v) {
    if (!(v >= '0' && v <= '3')) {
        LOG_I("%s value error: %d\n", __func__, v);
        return -1;
    }
    // The recorder's state changes whether or not the card took it: the next step writes it again.
    m_nSTATUS = v;
    // On failure the global word below is left as it was. Step 1 of Cycle notices that it differs
    // from m_nSTATUS and corrects it there.
    if (ChangeRegister(__func__, VANTILE_SHM_STATUS, v) < 0) return -1;
    GetGlobalRegister()->vantile_access_mode = v;
    LOG_T("Current STATUS : %s\n", vantile_status_name(v));
    return v;
}
int CVantileConrtol::Change_TCU_CMD(int v) {
    if (!(v == '0' || v == '1' || v == '4')) {
        LOG_I("%s value error: %d\n", __func__, v);
        return -1;
    }
    m_nTCU_CMD = v;
    return ChangeRegister(__func__, VANTILE_SHM_TCU_CMD, v);
}
// Writes the byte that normally carries the phone's request, so that the recorder can replace it.
// The value '4' (reboot) is not accepted here and can only arrive by reading the card. m_nSP_CMD
// is not set directly; it follows from the read-back.
int CVantileConrtol::Change_SP_CMD(int v) {
    if (!(v >= '0' && v <= '3')) {
        LOG_I("%s value error: %d\n", __func__, v);
        return -1;
    }
    return ChangeRegister(__func__, VANTILE_SHM_SP_CMD, v);
}
int CVantileConrtol::Change_SP_CMD2(int v) {
    if (!(v == '1' || v == '5' || v == '6')) {
        LOG_I("%s value error: %d\n", __func__, v);
        return -1;
    }
    return ChangeRegister(__func__, VANTILE_SHM_SP_CMD2, v);
}
// The configuration follows the setting: it becomes the recorder's only once the card took it.
int CVantileConrtol::Change_TCU_CFG(int v) {
    if (ChangeRegister(__func__, VANTILE_SHM_TCU_CONFIG, v) < 0) return -1;
    m_nTCU_CONFIG = v;
    return v;
}

int CVantileConrtol::Init_shared_memory() {
    memset(m_SharedMem, 0, sizeof m_SharedMem);
    // The same '1' means TCU_ACCESS as a status and no request as a command, so the block starts
    // with the recorder owning the cards. The members are set before the write, so a refused write
    // leaves the intended state in place for Check_shared_memory to write again.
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
    // These become the number 0, not the character '0'. ThreadStart therefore sets the status and
    // configuration again right after clearing.
    m_nSTATUS = m_nTCU_CMD = m_nTCU_CONFIG = 0;
    if (miSDIO.Write(ISDIO_SHARED_MEM_ADDR, zero, 16) != 0) {
        LOG_E("CVantileConrtol::Clear_shared_memory()\n");
        return -1;
    }
    Read_shared_memory();
    return 0;
}

int CVantileConrtol::SetInit(int v) {
    // The block is initialised only when the flag changes to a nonzero value. Cycle calls
    // SetInit(1) in each pass that gets that far, and without the comparison every such pass would
    // wipe the phone's requests and reset the status.
    if (v != m_nInit && v) Init_shared_memory();
    m_nInit = v;
    return 0;
}

// Stops recording and unmounts the cards so that the phone can have them. Returns 1 when that is
// done; on a timeout or a thread quit it starts recording again, withdraws both requests and
// returns 0 with the cards still mounted.
int CVantileConrtol::OnStopRecord() {
    CGlobalStatus* status = GetGlobalStatus();
    LOG_T("\n");
    LOG_D("VANTILE-UMNT[%d] :            [START]\n", 0);
    // Both request flags go up before recording is stopped. After a success they stay up for as
    // long as the phone has the cards, and OnStartRecord lowers them.
    status->SetRecordOffRequest(1);
    status->SetVantileSDOffRequest(1);
    m_host->RecordOff();
    LOG_D("VANTILE-UMNT[%d]\n", 1);
    bool done = false;
    // At most 100 polls with 100 ms between them, so about 10 seconds. This blocks the control
    // thread's loop, which is why the watchdog is fed inside and a quit request is checked on each
    // turn.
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
    // Unmounted only after the recorder has reported that it finished; doing it sooner could pull
    // the card away from files still being written.
    m_host->UnmountCards();
    LOG_D("VANTILE-UMNT SD_unmount:            [OK]\n");
    GetGlobalSystem()->SetValidSD(0);
    LOG_D("VANTILE-UMNT[%d] :            [FINISH]\n", 2);
    return 1;
}

// The reverse of OnStopRecord. Both slots are mounted and probed before recording starts, and the
// driver queue is reset between the two, so recording does not begin with old queue contents. The
// off requests are lowered last.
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

// Prepares the program folder on the card: empties or creates it, then leaves the file remove_fw
// in it. It works on the mounted card, so HandOverStep must call it before OnStopRecord.
int CVantileConrtol::InitFOTAProcess() {
    if (GetGlobalRegister()->sys_status & SYS_STATUS_TERMINATE) return -1;
    char dir[64];
    snprintf(dir, sizeof dir, "/mnt/mmc%d/program/", vantile_card_slot());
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
    // The file is left empty; only its presence counts. An open that fails is not reported here
    // but by the file_exists test below, which decides the result.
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
    if (m_nIsAPMODE == 1) {
        long upMs = m_host->UptimeMs();
        int before = m_nAPMODE;
        // The mode is -1 rather than 0, so Cycle treats the access point as off for good and does
        // not establish it again while the reboot is pending.
        SetAPMODE(-1);
        // Up to ten polls 10 ms apart, cut short by a thread quit. The reboot request goes ahead
        // even if the card never reports the access point as off.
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
        // A further fixed pause after the polling, before the stop is requested. It is timed
        // separately from endMs so that the log shows both waits.
        m_host->SleepMs(200);
        long wait = m_host->UptimeMs() - endMs;
        LOG_T("[%5ld]Waiting for Vantile APMODE OFF[%ld.%03ld sec] \n", upMs / 1000, wait / 1000, wait % 1000);
        dr_syslog_info("[vantile][%5ld]Waiting for Vantile APMODE OFF[%ld.%03ld sec] \n", upMs / 1000, wait / 1000,
                       wait % 1000);
    }
    if (!reg_request_stop(0)) {
        reg_log_stop_refused("Wi-Fi SD card reboot");
        return 0;
    }
    LOG_T("********************************\n");
    LOG_T("Rebooting...\n");
    LOG_T("********************************\n");
    return 0;
}

void CVantileConrtol::SetBuzzer(int on) {
    const int want = on ? '1' : '0';
    const int req = on ? VANTILE_REQ_CFG_ALERT_ON : VANTILE_REQ_CFG_ALERT_OFF;
    LOG_T("SP_CMD2[%s], TCU_CONFIG[%s -> %s]\n", vantile_request_name(req), vantile_config_name(m_nTCU_CONFIG),
          vantile_config_name(want));
    dr_syslog_info("[vantile]SP_CMD2[%s], TCU_CONFIG[%s -> %s]\n", vantile_request_name(req),
                   vantile_config_name(m_nTCU_CONFIG), vantile_config_name(want));
    // The card goes first: if it refuses, neither the setting nor the file changes. The phone's
    // request and m_nTCU_CONFIG still disagree then, so HandOverStep tries again in a later pass.
    if (Change_TCU_CFG(want) < 0) return;
    m_nTCU_CONFIG = want;
    SYS.usr_cfg.gsensor_event.buzzer_on = on ? 1 : 0;
    if (on)
        LOG_T("Change Config : Off -> On\n");
    else
        LOG_T("Change Config: On -> Off\n");
    char path[64];
    snprintf(path, sizeof path, "/mnt/mmc%d/config/setting.ini", vantile_card_slot());
    CIniFile ini;
    // The file is loaded, one key is changed and the whole is saved, which keeps the other
    // settings. If loading fails nothing is saved, so the file is not replaced by one with a
    // single key; the new setting then holds in memory only.
    if (ini.Load(path) == 0) {
        ini.Set("EVENT", "GSENSOR_BUZZERON", on ? 1 : 0);
        if (ini.Save(path) != 0) LOG_E("cannot save %s\n", path);
    }
}

// Moves the hand-over on by at most one change of owner per call. m_nSTATUS, the recorder's own
// state, selects the branch, and the phone's request bytes decide what happens in it.
void CVantileConrtol::HandOverStep() {
    const bool apOn = m_nIsAPMODE != 0;
    const char* cur = vantile_status_name(m_nSTATUS);
    if (!apOn && (m_nSTATUS == VANTILE_STATUS_SP_ACCESS || m_nSTATUS == VANTILE_STATUS_SP_READ)) {
        // The phone can no longer reach the card: it comes back to the recorder. Nothing of the
        // card is needed for that, so a card that refuses its registers cannot hold the cards
        // unmounted.
        const bool read = m_nSTATUS == VANTILE_STATUS_SP_READ;
        dr_syslog_info("[vantile]STATUS %s -> %s\n", cur, "TCU_ACCESS");
        // NO_ACCESS is shown while the owner is changing, and TCU_ACCESS only once OnStartRecord
        // has returned. The kind of access was saved above because this call overwrites m_nSTATUS.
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
    if (Check_shared_memory() == -1) {
        LOG_E("error : Check_shared_memory() == -1\n");
        return;
    }
    // Read a second time because Check_shared_memory reads the block before it writes its
    // corrections. The decisions below then use the request bytes as they stand now.
    if (Read_shared_memory() == -1) {
        LOG_E("error : Read_shared_memory() == -1\n");
        return;
    }
    switch (m_nSTATUS) {
    case VANTILE_STATUS_TCU_ACCESS:
        if (!apOn) return;
        // The comparison with the configuration makes a standing request act once. With request
        // '5' and configuration '0' the buzzer is switched on and the configuration becomes '1';
        // in the next pass the same '5' no longer matches and the access requests get their turn.
        if (m_nSP_CMD2 == VANTILE_REQ_CFG_ALERT_ON && m_nTCU_CONFIG == '0') {
            SetBuzzer(1);
            return;
        }
        if (m_nSP_CMD2 == VANTILE_REQ_CFG_ALERT_OFF && m_nTCU_CONFIG == '1') {
            SetBuzzer(0);
            return;
        }
        if (m_nSP_CMD == VANTILE_REQ_GET_SP_ACCESS || m_nSP_CMD == VANTILE_REQ_GET_SP_READ) {
            // Saved before Change_STATUS, whose read-back may replace m_nSP_CMD with a newer
            // request. The target and the folder preparation must both follow the request that was
            // accepted here.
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
                // Recording is running again, so the recorder is shown as the owner. The phone's
                // request is not cleared, so the next pass will try again if it still stands.
                Change_STATUS(VANTILE_STATUS_TCU_ACCESS);
            }
        }
        return;
    case VANTILE_STATUS_SP_ACCESS:
    case VANTILE_STATUS_SP_READ: {
        const bool read = m_nSTATUS == VANTILE_STATUS_SP_READ;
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

void CVantileConrtol::RecallIfHandedOut(const char* why) {
    // Makes the call harmless in any other state, so Cycle can repeat it in each pass. CardRecall
    // sets the status member to TCU_ACCESS even if the card refuses the write, so the next call
    // ends here.
    if (m_nSTATUS != VANTILE_STATUS_SP_ACCESS && m_nSTATUS != VANTILE_STATUS_SP_READ) return;
    LOG_T("%s : STATUS %s -> %s\n", why, vantile_status_name(m_nSTATUS), "TCU_ACCESS");
    dr_syslog_info("[vantile]%s : STATUS %s -> %s\n", why, vantile_status_name(m_nSTATUS), "TCU_ACCESS");
    CardRecall();
}

// Takes the cards back without asking the phone. Results of the register writes are not checked,
// so a card that refuses them cannot keep the recorder from mounting and recording again.
void CVantileConrtol::CardRecall() {
    LOG_T("Remounting SD Card\n");
    Change_STATUS(VANTILE_STATUS_TCU_ACCESS);
    // Replaces a standing access request. If a '2' or '3' were left in the byte, HandOverStep
    // would find it in state TCU_ACCESS and hand the cards straight out again.
    Change_SP_CMD(VANTILE_REQ_SET_TCU_ACCESS);
    Change_SP_CMD2(VANTILE_REQ_NONE);
    LOG_T("Start accessing SD Card( Record On)\n");
    OnStartRecord();
}
