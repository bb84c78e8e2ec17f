/*
 * Supervises the recorder from the main thread in passes of about 200 ms. A pass feeds the
 * watchdog, runs PassBody, reads a console key and, on a quit condition, runs the shutdown before
 * testing the thread quit flag again. PassBody leads through CheckNetwork and DrainMessages to
 * Dispatch, which either acts on a message itself or hands it to the remote command queue. Network
 * log codes go on to OnNetLogCode, which keeps the LED state between messages. Card errors take a
 * separate path through ManageSDErrCode, whose remembered bits are shared by the whole process.
 */
#include "main_loop.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "board.h"
#include "boot_mgr.h"
#include "console_key.h"
#include "dr_log.h"
#include "event.h"
#include "force_unmount.h"
#include "global_data.h"
#include "ipc.h"
#include "log_records.h"
#include "micom.h"
#include "model.h"
#include "net_cmd_api.h"
#include "net_modem.h"
#include "net_process.h"
#include "net_restart.h"
#include "record_ctrl.h"
#include "record_thread.h"
#include "sd_card.h"
#include "shutdown.h"
#include "signals.h"
#include "sound.h"
#include "sys_log.h"
#include "system_config.h"
#include "thread.h"
#include "timer.h"
#include "version.h"
#include "watchdog.h"

namespace {
// Card error bits whose records were already taken. ManageSDErrCode compares the current card code
// with it, so a lasting error is logged once and not on each pass.
std::atomic<unsigned> g_sd_err_code{0};

// Models without the network sounds and with their own handling of log code 6.
bool quiet_network_model() {
    return model_check_kl6100() || model_check_rz5() || model_check_mw4200d();
}

// Any stage above 0 counts as running. While it does, OnNetLogCode leaves the network LED alerts
// alone, and PassBody starts the forced reboot at stage 2.
bool force_unmount_running() {
    return GetGlobalStatus()->GetForceUnmount() > 0;
}

// Builds the value byte by byte from the highest address down, so neither the alignment of p nor
// the byte order of the host matters. Bytes 01 02 followed by six zeros give 0x0201. The caller
// must supply eight readable bytes.
uint64_t read_le64(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | b[i];
    return v;
}

void remount_all_cards() {
    int count = GetGlobalSystem()->GetSD_count();
    for (int i = 0; i < count; i++) SD_remount(i, 0);
}
}  // namespace

// The flag word collects conditions that can hold at the same time, and the LED state is the most
// urgent of them. Starting from 1, an active dongle gives 0x5 and LINK, network active gives 0x15
// and ACTIVE, a network error gives 0x105 and ERROR, and a success returns to 0x5 and LINK.
int GetNextNetLedStatus(unsigned* flags, int code) {
    // On these models a missing phone number must not raise the device flag, so the code is
    // replaced before the switch sees it. WriteNetErrLog makes the same exception for the log
    // record.
    if (code == IPC_LOG_NO_PHONE_NUMBER && quiet_network_model()) code = IPC_LOG_NONE;
    unsigned f = *flags;
    switch (code) {
        case IPC_LOG_NETWORK_ERROR:
        case IPC_LOG_NETWORK_FAIL:
            // Error and active exclude each other here: a failure ends the activity, so the next
            // success falls back to the link state if the link flag is still set.
            f = (f | NET_FLAG_ERROR) & ~NET_FLAG_ACTIVE;
            break;
        case IPC_LOG_NO_DONGLE:
        case IPC_LOG_NO_SIM:
        case IPC_LOG_NO_PHONE_NUMBER:
        case IPC_LOG_3G_NON_ACTIVATE:
        case IPC_LOG_PPPD_ERROR:
            f |= NET_FLAG_DEVICE;
            break;
        case IPC_LOG_ACTIVE_DONGLE:
        case IPC_LOG_PPPD_ACTIVE:
            // A working dongle or pppd clears the device fault but leaves an earlier network error
            // in place; that goes with a network success or an inactive dongle.
            f = (f | NET_FLAG_LINK) & ~NET_FLAG_DEVICE;
            break;
        case IPC_LOG_INACTIVE_DONGLE:
            f &= ~(NET_FLAG_LINK | NET_FLAG_ACTIVE | NET_FLAG_ERROR | NET_FLAG_DEVICE);
            break;
        case IPC_LOG_NETWORK_ACTIVE:
            f |= NET_FLAG_ACTIVE;
            break;
        case IPC_LOG_NETWORK_SUCCESS:
            f &= ~(NET_FLAG_ACTIVE | NET_FLAG_ERROR);
            break;
        default:
            break;
    }
    *flags = f;
    // The order of these tests is the priority: a device fault hides a network error, which hides
    // activity, which hides the plain link.
    if (f & NET_FLAG_DEVICE) return NET_LED_DEVICE;
    if (f & NET_FLAG_ERROR) return NET_LED_ERROR;
    if (f & NET_FLAG_ACTIVE) return NET_LED_ACTIVE;
    if (f & NET_FLAG_LINK) return NET_LED_LINK;
    return NET_LED_NONE;
}

// OnNetLogCode calls this before it sets an alert, so the alert of the previous state does not
// stay lit beside the new one.
void ClearNetworkLED() {
    CGlobalStatus* st = GetGlobalStatus();
    for (int n : {LED_ALERT_NET_LINK, LED_ALERT_NET_ACTIVE, LED_ALERT_NET_DEVICE, LED_ALERT_NET_ERROR,
                  LED_ALERT_NET_DATA})
        st->SetLedAlert(n, 0);
}

// Tries three sources in turn: the mail codes with their direct four-value record, the timing code
// range, then the table. A code found in none of them writes nothing.
void WriteNetErrLog(int code) {
    // Log code -> (error code, data1, data2) of its error record.
    static const struct {
        int code, err, data1, data2;
    } kRecords[] = {{IPC_LOG_NETWORK_ERROR, 7, 1, 2},   {IPC_LOG_NO_DONGLE, 6, 1, 1},
                    {IPC_LOG_NO_SIM, 6, 2, 1},          {IPC_LOG_NO_PHONE_NUMBER, 6, 2, 2},
                    {IPC_LOG_3G_NON_ACTIVATE, 6, 2, 3}, {IPC_LOG_PPPD_ERROR, 7, 1, 1}};
    if (code >= IPC_LOG_SMTP_LOGIN_FAIL && code <= IPC_LOG_POP3_FAIL) {
        // A direct error record into system.log with four values.
        static const int32_t values[4][4] = {{7, 33, 1, 1}, {7, 33, 1, 2}, {7, 33, 64, 1}, {7, 33, 64, 2}};
        // The distance from the first code of the range picks the row, so the range must stay four
        // consecutive codes in the order of the table. The first code takes {7, 33, 1, 1}.
        const int32_t* v = values[code - IPC_LOG_SMTP_LOGIN_FAIL];
        make_log_net_error((unsigned)v[0], (unsigned)v[1], (unsigned)v[2], (unsigned)v[3]);
        dr_log_printf("@@@@@@@@@ WriteLogEx... code:%d, data1:%d, data2:%d, data3:%d\n", v[0], v[1], v[2],
                      v[3]);
        return;
    }
    if (code >= IPC_LOG_PELINOR_INVALID_TIMING && code <= IPC_LOG_PELINOR_INVALID_TRANFER_TIME) {
        // The last value follows the code one for one, so renumbering these codes changes what the
        // log records say.
        WriteErrorLogEx(7, 2, code - 10);
        return;
    }
    if (code == IPC_LOG_NO_PHONE_NUMBER && quiet_network_model()) return;
    for (const auto& r : kRecords)
        if (r.code == code) WriteErrorLogEx(r.err, r.data1, r.data2);
}

int WriteSDErrLog(unsigned bit) {
    LOG_D("@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@ WriteSDErrLog(0x%X)\n", bit);
    // Card error bit -> (data1, data2) of its error record; bit 128 has none.
    static const struct {
        unsigned bit;
        int data1, data2;
    } kRecords[] = {{1, 1, 1}, {2, 1, 2}, {4, 1, 3}, {8, 1, 4}, {16, 1, 5}, {32, 2, 6}, {64, 2, 7}};
    // Expects a single bit: a combined value such as 3 matches no row and returns 0. Bit 32 writes
    // the pair (2, 6). The result of the writer is passed back because ManageSDErrCode decides by
    // it whether to try again.
    for (const auto& r : kRecords)
        if (r.bit == bit) return WriteErrorLogEx(LOG_ERR_SD, r.data1, r.data2, true);
    return 0;
}

// Works on the difference to the remembered code, so a bit that went away writes a record as well
// as one that appeared. With 1 remembered and 3 reported, only bit 2 is written and 3 is
// remembered; a later report of 2 differs in bit 1 and writes that one.
void ManageSDErrCode(unsigned code) {
    unsigned last = g_sd_err_code;
    // Zero does not clear the remembered bits: the same error coming back after a zero is not
    // logged again unless sd_err_code_reset ran in between.
    if (code == 0 || code == last) return;
    unsigned diff = code ^ last;
    // A bit is taken as written only once its record is queued: one refused by a full queue is
    // tried again by the next pass.
    for (int i = 0; i < 8; i++)
        if ((diff & (1u << i)) && WriteSDErrLog(1u << i) == 0) g_sd_err_code ^= 1u << i;
}

unsigned sd_err_code_remembered() {
    return g_sd_err_code;
}
void sd_err_code_reset() {
    g_sd_err_code = 0;
}

CMainLoop::CMainLoop(st_MAIN_CTX* ctx) : m_ctx(ctx) {
    memset(&m_rec, 0, sizeof m_rec);
}

// Side effects that belong to a state, such as the LED alert and the device sound, happen only
// when the state changes. Those that belong to the code itself, below the switch, happen at each
// message.
void CMainLoop::OnNetLogCode(int c) {
    dr_log_printf("@@@@@@@@@@@@@@@ [SYSTEM_LOG] %d, %s\n", c, ipc_log_code_name(c));
    CGlobalStatus* st = GetGlobalStatus();
    bool forced = force_unmount_running();
    int s = GetNextNetLedStatus(&m_net_flags, c);
    if (s != m_net_led_status) {
        dr_log_printf("@@@@@ NET_LED_STATUS: %d -> %d\n", m_net_led_status, s);
        // The new state is stored even during a forced unmount, when the alerts are not touched,
        // so state tracking goes on without them.
        m_net_led_status = s;
        switch (s) {
            case NET_LED_NONE:
                if (!forced) ClearNetworkLED();
                break;
            case NET_LED_LINK:
            case NET_LED_ACTIVE:
            case NET_LED_ERROR:
                if (!forced) {
                    ClearNetworkLED();
                    st->SetLedAlert(s == NET_LED_LINK     ? LED_ALERT_NET_LINK
                                    : s == NET_LED_ACTIVE ? LED_ALERT_NET_ACTIVE
                                                          : LED_ALERT_NET_ERROR,
                                    1);
                }
                if (s == NET_LED_ERROR) dr_log_printf("@@@@@@@@ LED16_ERROR_NETWORK\n");
                break;
            case NET_LED_DEVICE:
                if (!forced) {
                    ClearNetworkLED();
                    st->SetLedAlert(LED_ALERT_NET_DEVICE, 1);
                    // Entering the device state plays the sound once; further device codes keep
                    // the state and stay silent. A pppd error lights the same alert without a
                    // sound.
                    if (c != IPC_LOG_PPPD_ERROR && !quiet_network_model()) sound_play_soundID(12);
                }
                dr_log_printf("@@@@@@@@ LED15_ERROR_DEVICE\n");
                break;
            default:
                break;
        }
    }
    if (c == IPC_LOG_INACTIVE_DONGLE) {
        // During a forced unmount the inactive dongle is the cue to end the network program. At
        // other times the code only changes the flags and the LED state.
        if (forced) {
            LOG_D("receive IPC_LOG_INACTIVE_DONGLE. now kill network process\n");
            net_process_signal_network(SIGTERM);
        }
    } else if (c >= IPC_LOG_PELINOR_INVALID_TIMING && c <= IPC_LOG_PELINOR_INVALID_TRANFER_TIME) {
        if (!forced) {
            if (!quiet_network_model()) sound_play_soundID(13);
            dr_log_printf("@@@@@@@@ LED17_ERROR_NETWORK_DATA\n");
        }
    } else if (c == IPC_LOG_ECALL_FAIL || c == IPC_LOG_BCALL_FAIL) {
        sound_play_soundID(22);
    }
    // Comes last and does not depend on the LED state, so a repeated error code still reaches the
    // log while the LED stays as it is.
    WriteNetErrLog(c);
}

// Which arguments carry a value depends on the id; the others are ignored. Messages for the
// command queue are only queued here, and PassBody has them processed later in the same pass,
// after the drain.
void CMainLoop::Dispatch(int id, int log_code, ipc_update_config_header* rec, int alarm_mask,
                         int alarm_duration, int calibration, int value) {
    (void)calibration;
    GlobalRegister* reg = GetGlobalRegister();
    // The same field serves several messages: it holds a path for an upgrade, a text for the modem
    // values, and eight raw bytes for the network status.
    const char* text = rec->setting_path;
    switch (id) {
        case ipc_system_log:
            OnNetLogCode(log_code);
            break;
        case ipc_update_config:
            if (CNetCmdAPI* cmd = m_ctx ? m_ctx->cmd : nullptr)
                cmd->AddCmd(5, rec, (int)sizeof *rec);
            else
                LOG_E("remote command queue is gone: message %d dropped\n", id);
            break;
        case ipc_alarm_out_control:
            LOG_D("[ALARMOUT CONTROL %08x, dur(%d)]\n", alarm_mask, alarm_duration);
            // The mask and duration go in before the event is raised, so the event finds the
            // values of this message and not the previous ones.
            update_event_config_network_alarmout(alarm_mask, alarm_duration);
            gblSetEventStatus_ex2(EVENT_ID_NETWORK_ALARM_OUT);
            break;
        case ipc_fw_upgrade:
            if (CNetCmdAPI* cmd = m_ctx ? m_ctx->cmd : nullptr)
                cmd->AddCmd(8, rec->setting_path, (int)strnlen(text, sizeof rec->setting_path - 1) + 1);
            else
                LOG_E("remote command queue is gone: message %d dropped\n", id);
            break;
        case ipc_remote_reboot:
            LOG_D("@@@@@@@@ RECV REMOTE_REBOOT\n");
            if (!reg_request_stop(0)) reg_log_stop_refused("remote reboot");
            break;
        case ipc_remote_calibration:
            LOG_D("@@@@@@@@ RECV REMOTE_CALIBRATION\n");
            // This only leaves a request in the shared register; no calibration runs inside the
            // message handling.
            reg->remote_calibration = 2;
            break;
        case ipc_remote_media_format: {
            LOG_D("@@@@@@@ RECV REMOTE_MEDIA_FORMAT %x\n", value);
            // The empty file is the request and its existence is all that counts here. It is
            // synced and closed before the stop is asked for, so it is on storage before the
            // restart.
            int fd = bsp_open("/mnt/user0/force_sd_format", O_RDWR | O_CREAT | O_SYNC | O_CLOEXEC, 0777);
            if (fd >= 0) {
                bsp_fsync(fd);
                bsp_close(fd);
            }
            // Refused, the format still comes at the next start: the request file is in place.
            if (!reg_request_stop(0)) reg_log_stop_refused("remote format reboot");
            break;
        }
        case ipc_current_imei:
            net_current_imei(text);
            break;
        case ipc_current_meid:
            net_current_meid(text);
            break;
        case ipc_current_temperature:
            net_current_temperature(text);
            break;
        case ipc_current_id:
            net_current_id(text);
            break;
        case ipc_current_status:
            GetGlobalStatus()->SetNetworkStatus(read_le64(rec->setting_path));
            break;
        case ipc_server_noti_wav:
            LOG_D("@@@@@@@@ RECV ZLXCMD_SERVERNOTIWAV, idx(%d)\n", value);
            if (value < 1 || value > 10) {
                LOG_E("ZLXCMD_SERVERNOTIWAV : invalid parameter (%d)\n", value);
            } else {
                LOG_I("Play ZLXCMD_SERVERNOTIWAV, idx(%d)\n", value);
                // The valid indexes 1 to 10 map to the sound ids 25 to 34. Without the range
                // check, an index from the network could select sounds that belong to other
                // events.
                sound_play_soundID(value + 24);
            }
            break;
        case ipc_modem_info:
            net_modem_info(text);
            break;
        case ipc_shutdown_mode:
            reg->fast_shutdown_support = 1;
            LOG_T("Support FASTSHDN\n");
            break;
        default:
            dr_log_printf("Invalid msgID\n");
            break;
    }
}

int CMainLoop::DrainMessages() {
    int handled = 0;
    GlobalRegister* reg = GetGlobalRegister();
    // A network program that sends faster than this loop handles must not keep the main thread
    // here: the pass takes a bounded share, and a stop or a decided power loss ends it at once
    // so the next steps (watchdog feed, the shutdown) are reached.
    for (int taken = 0; taken < kDrainPerPass && m_ctx && m_ctx->msg_fd >= 0; taken++) {
        if (reg->power_loss_decided == 1 || (reg->sys_status & SYS_STATUS_TERMINATE)) break;
        // Read again for each message, because handling the previous one may have changed the
        // endpoint.
        const int fd = m_ctx->msg_fd;
        struct pollfd p = {fd, POLLIN, 0};
        // A zero timeout makes this a plain test: with nothing waiting, the pass goes on without
        // blocking the watchdog feed.
        if (bsp_poll(&p, 1, 0) <= 0) break;
        // A hang-up or an error without data ends this pass's drain: nothing more will come.
        if (!(p.revents & POLLIN)) break;
        int code = 0, a = 0, b = 0, c = 0, d = 0;
        // Cleared before each receive, so a short message does not show text left from the one
        // before.
        memset(&m_rec, 0, sizeof m_rec);
        int id = RcvNetMessage(fd, &code, &m_rec, &a, &b, &c, &d);
        if (id < 0) {
            // A failed receive still goes through Dispatch, but it is not counted as handled and
            // it ends the drain.
            Dispatch(id, code, &m_rec, a, b, c, d);
            break;
        }
        if (id > 0) {  // 0: a malformed frame, already dropped with its log line
            Dispatch(id, code, &m_rec, a, b, c, d);
            handled++;
        }
        // Data that arrived together with a hang-up has been handled by now; a further poll would
        // report the same hang-up.
        if (p.revents & (POLLHUP | POLLERR)) break;
        usleep(1000);
    }
    return handled;
}

// Three cases end it early: a non-zero system status, a restart in progress, and no running
// network program. A restart in progress still drains messages but skips the reaping, and the
// other two return 0 without a drain.
int CMainLoop::CheckNetwork() {
    GlobalRegister* reg = GetGlobalRegister();
    if (reg->sys_status != 0) {
        // Going down, no later step of the restart runs: a move of its work ends here, not under
        // the shutdown's unmount.
        if (reg->power_loss_decided == 1 || (reg->sys_status & SYS_STATUS_TERMINATE))
            net_restart_going_down();
        return 0;
    }
    if (net_restart_step(thread_monotonic_ms())) return DrainMessages();
    if (pid_network.load() < 1) return 0;
    int status = 0;
    // The reap does not start a new program. The drain below still runs after it, so messages the
    // ended program left in the endpoint are handled.
    if (net_process_reap_network(&status)) {
        if (WIFEXITED(status))
            LOG_D_RED("Network Process check     [Exited, status=%d]", WEXITSTATUS(status));
        else if (WIFSIGNALED(status))
            LOG_D_RED("Network Process check     [Killed by signal %d(%s)]", WTERMSIG(status),
                      strsignal(WTERMSIG(status)));
        else
            LOG_D_RED("Network Process check     [Stopped by signal %d]", WSTOPSIG(status));
        if (force_unmount_running())
            LOG_D_RED("Network Process re-launch reject by force SD umount function.");
        else
            LOG_D("Network Process terminated\n");
    }
    return DrainMessages();
}

// Either the configured write age or, when that setting is 0, an on time of more than 120 decides
// the moment. A setting of 300 is lowered to 120 and stored so, and the remount then runs at a
// write age of 121.
bool CMainLoop::DelayedRemountStep(int write_age, int on_time) {
    if (!m_remount_pending) return false;
    check_hw_version();
    int r = SYS.usr_cfg.dbg_dev_sd_remount_time;
    if (r != 0) {
        if (r > 120) {
            r = 120;
            SYS.usr_cfg.dbg_dev_sd_remount_time = 120;
        }
        if (write_age <= r) return false;
        LOG_D("SD_remount delay [%d]!!\n", r);
    } else if (on_time <= 120) {
        return false;
    }
    remount_all_cards();
    // Cleared after the remount, which makes it happen once until set_remount_pending asks again.
    m_remount_pending = false;
    return true;
}

void CMainLoop::PassBody() {
    Check_RecordOnoff_Status();
    boot_mgr_check_write_mode();
    if (m_remount_pending) DelayedRemountStep(boot_mgr_get_write_ongoing_time(), boot_mgr_get_on_time());
    CheckNetwork();
    GlobalRegister* reg = GetGlobalRegister();
    CGlobalSystem* sys = GetGlobalSystem();
    // With cards present but the configuration from neither source 1 nor 2, error 32 is raised. It
    // stands before ManageSDErrCode so that the record can go out in this same pass.
    if (reg->config_source != 1 && reg->config_source != 2 && sys->GetSD_count() > 0) sys->SetSDError(32);
    ManageSDErrCode(sys->GetSDError());
    DCRecoveryStep();
    CGlobalStatus* st = GetGlobalStatus();
    if (st->GetForceUnmount() == 2) AppIdle_forceUmnt_reboot();
    // The queue comes after the drain, so commands that just arrived are reached without waiting
    // for the next pass. The pointer is tested each time because the shutdown may have deleted the
    // queue.
    if (m_ctx && m_ctx->cmd) m_ctx->cmd->ProcessCmd();
}

void CMainLoop::DCRecoveryStep() {
    CGlobalStatus* st = GetGlobalStatus();
    if (!st->GetDCRecovery()) return;
    // Cleared before the request goes out, so a recovery reported from now on sets the flag anew
    // and is seen by the next pass.
    st->SetDCRecovery(0);
    // The state monitor's configuration step owns the link's context: it starts over itself.
    micom_request_reconfigure();
}

// The two register conditions hold whatever the key is, so a power loss or a requested stop needs
// no console.
bool CMainLoop::QuitRequested(int key) {
    GlobalRegister* reg = GetGlobalRegister();
    return key == 'q' || key == 'Q' || reg->power_loss_decided == 1 ||
           (reg->sys_status & SYS_STATUS_TERMINATE);
}

void CMainLoop::Trace() {
    LOG_D("Trace function\n");
    // The task folder of this process is the host's own, never a board file.
    struct dirent** names = nullptr;
    int n = scandir("/proc/self/task", &names, nullptr, alphasort);
    if (n < 0) {
        perror("scandir");
    } else {
        char line[1024];
        int used = snprintf(line, sizeof line, "child pid is : ");
        while (n--) {
            // snprintf returns the length it would have needed, so used can pass the buffer size.
            // The test then stops further writes, while the loop goes on to free the remaining
            // names.
            if (names[n]->d_name[0] != '.' && used < (int)sizeof line)
                used += snprintf(line + used, sizeof line - (size_t)used, "[%s] ", names[n]->d_name);
            free(names[n]);
        }
        free(names);
        dr_log_printf("%s\n", line);
    }
    pid_t rec = pid_record;
    LOG_D("Record pid is %d\n", (int)rec);
    // The record thread itself must take the signal, not any thread of the process.
    if (rec <= 0 || syscall(SYS_tgkill, getpid(), rec, SIGUSR1) != 0) perror("kill");
}

// The sleep comes first, so a pass takes 200 ms plus its work. That work must stay short, since
// the main thread feeds its watchdog entry once per pass.
void CMainLoop::Run(CShutdown& shutdown) {
    CGlobalStatus* st = GetGlobalStatus();
    GlobalRegister* reg = GetGlobalRegister();
    // The card's error records come exactly when the card fails: this loop must still act on a
    // power loss or a watchdog trip, so its records (and the shutdown's) go to the log's writer.
    sys_log_defer_this_thread(true);
    while (st->GetThreadQuit() != 1) {
        usleep(200 * 1000);
        g_cnt_main++;
        thread_wdt_update(THREAD_ID_MAIN);
        signal_log_pending();
        PassBody();
        int key = getch();
        signal_log_pending();
        if (QuitRequested(key)) {
            if (key == 'q' || key == 'Q') {
                // A stop of its own, so no later reboot request replaces it during the shutdown.
                if (!reg_request_stop(3, STOP_REQ_USER_BREAK) && reg->terminate_reason != 3)
                    reg_log_stop_refused("user break");
                LOG_D("user break 'q'.\n");
                usleep(100 * 1000);
            }
            // A stop that came after this pass's network step.
            net_restart_going_down();
            shutdown.Run();
            // Returns to the loop condition: the loop ends here if the shutdown has set the thread
            // quit flag, otherwise another pass follows.
            continue;
        }
        if (key == 't' || key == 'T') Trace();
    }
}
