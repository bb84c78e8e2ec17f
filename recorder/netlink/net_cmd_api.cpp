/*
 * Queues the network program's requests in a ring of slots and carries out the oldest one a step
 * at a time, so the main loop is not held up while recording winds down. ProcessCmd asks CheckCmd
 * whether the oldest command may run, picks the state machine for its kind, and calls ClearCmd
 * once that reports the end. Both machines go from request through a bounded wait to the actual
 * change, then either ask for a reboot or let recording go on. Progress lives in the task's
 * status, retry and result, plus g_fw for a firmware upgrade. Calls into the recording engine go
 * through an st_NET_CMD_OPS table whose empty entries were filled beforehand.
 */
#include "net_cmd_api.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "board.h"
#include "config_paths.h"
#include "disk_check.h"
#include "dr_log.h"
#include "file_utils.h"
#include "global_data.h"
#include "identity_files.h"
#include "ini_file.h"
#include "ipc.h"
#include "log_records.h"
#include "model.h"
#include "record_ctrl.h"
#include "record_services.h"
#include "sd_format.h"

namespace {

// Firmware work record: kept between the passes of one upgrade.
struct FwWork {
    char old_version[61];  // the version text is up to 60 characters
    char new_version[61];
    char path[128];
    char program_dir[64];
    char name[64];
};
// One record serves all upgrades, so only one firmware upgrade may be under way at a time. The
// NONE step clears it, the REQUEST step fills it, and the PROCESS step reads path, folder and name
// from here rather than from the payload.
FwWork g_fw;

const char* status_word(int status) {
    switch (status) {
        case NET_CMD_STATUS_NONE:
            return "status(none)";
        case NET_CMD_STATUS_REQUEST:
            return "status(request)";
        case NET_CMD_STATUS_PREPARE:
            return "status(prepare)";
        case NET_CMD_STATUS_PROCESS:
            return "status(process)";
        case NET_CMD_STATUS_COMPLETE:
            return "status(complete)";
        default:
            return "status(unknown)";
    }
}

const char* kind_word(int kind) {
    switch (kind) {
        case NET_CMD_UPDATE_CONFIG:
            return "ipc_update_config";
        case NET_CMD_FW_UPGRADE:
            return "ipc_fw_upgrade";
        default:
            return "SIGNAL_UNKNOWN";
    }
}

int real_deque_stop() {
    return record_ctrl_notify_deque_stop();
}
void real_deque_run() {
    record_ctrl_notify_deque_run(0);
}
void real_record_off() {
    RecordOff(0);
}
void real_send_changed_config(uint32_t start) {
    ipc_send(ipc_changed_config, nullptr, 0, &start, (int)sizeof start);
}

void real_sleep_ms(int ms) {
    usleep((useconds_t)ms * 1000);
}
int real_event_change_status(int on) {
    return record_event_api()->event_change_status(on);
}

// Works on a copy and replaces only null entries, so a caller may override a single function. The
// step functions call their entries without a null test, which makes this filling a precondition
// for any table handed to them.
st_NET_CMD_OPS with_defaults(const st_NET_CMD_OPS& in) {
    st_NET_CMD_OPS ops = in;
    if (!ops.deque_stop) ops.deque_stop = real_deque_stop;
    if (!ops.deque_all_stop) ops.deque_all_stop = Check_DequeAllStop;
    if (!ops.deque_run) ops.deque_run = real_deque_run;
    if (!ops.record_off) ops.record_off = real_record_off;
    if (!ops.record_on) ops.record_on = RecordOn;
    if (!ops.record_off_complete) ops.record_off_complete = Check_RecordOff_Complete;
    if (!ops.send_changed_config) ops.send_changed_config = real_send_changed_config;
    if (!ops.log_fwupgrade) ops.log_fwupgrade = make_log_fwupgrade_3G;
    if (!ops.sleep_ms) ops.sleep_ms = real_sleep_ms;
    if (!ops.event_change_status) ops.event_change_status = real_event_change_status;
    return ops;
}

// Cuts a text that is too long and always terminates it. Where a cut text would mean something
// else, as with a path, the caller has to check the length first.
void copy_text(char* dst, size_t size, const char* src) {
    snprintf(dst, size, "%s", src);
}

void log_time(const char* what) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    LOG_D("%s.., %ld.%ld\n", what, (long)tv.tv_sec, (long)tv.tv_usec);
}

// Logs the change before storing it, because the line needs the old status as well as the new one.
void SetStatus(NetCmdTask& t, int status) {
    LOG_T("NET CMD[%s] %s -> %s\n", kind_word(t.kind), status_word(t.status), status_word(status));
    t.status = status;
}

void EndLine(const NetCmdTask& t) {
    LOG_T("NET CMD[%s] %s -> command end\n", kind_word(t.kind), status_word(t.status));
}

// Ends an upgrade that fails in the REQUEST step, before recording has been told to stop, so there
// is nothing to switch back on. The failure still gets its log record, and the code kept in result
// makes the COMPLETE step skip the reboot.
void FirmwareFail(NetCmdTask& t, const st_NET_CMD_OPS& ops, const char* what, int code) {
    LOG_D("3g firmware upgrade :\t\t [FAIL]. %s !!(0x%02x)\n", what, code);
    ops.log_fwupgrade(reinterpret_cast<const unsigned char*>(g_fw.old_version),
                      reinterpret_cast<const unsigned char*>(g_fw.new_version), (unsigned char)code);
    t.result = code;
    SetStatus(t, NET_CMD_STATUS_COMPLETE);
}

// The image name as a remote update may give it: one plain component, no control characters.
bool plain_file_name(const char* name) {
    if (!name[0] || !strcmp(name, ".") || !strcmp(name, "..")) return false;
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from comparing as negative and being
    // taken for control characters.
    for (const char* p = name; *p; ++p)
        if ((unsigned char)*p < 0x20 || *p == 0x7F || *p == '/') return false;
    return true;
}

// A name directly inside `folder`.
bool name_in(const char* path, const char* folder) {
    // With folder "/tmp/network" n is 12: "/tmp/network/a.bin" passes, as path[12] is the slash
    // and "a.bin" holds no other. "/tmp/network2/a.bin" fails because path[12] is '2', and
    // "/tmp/network/x/a.bin" fails on the second slash. Only the text is compared; nothing is
    // looked up on disk.
    const size_t n = strlen(folder);
    return strncmp(path, folder, n) == 0 && path[n] == '/' && !strchr(path + n + 1, '/');
}

// A file handed over by the network program: a regular file (no link) directly inside `folder`.
bool regular_file_in(const char* path, const char* folder) {
    struct stat st;
    // lstat reports on a link itself instead of its target, so a link placed in the folder is
    // refused even when it points to a regular file.
    return name_in(path, folder) && bsp_lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The image must be a regular file directly inside the network program's folder.
bool image_in_fw_folder(const char* path) {
    return regular_file_in(path, NET_FW_FOLDER);
}

// A new settings file comes from the network programs' /tmp or their work folder, as an image
// does; what it is (a regular file within the loader's bound) the copy checks on its descriptor.
bool setting_in_tmp(const char* path) {
    // Both folders have to be named: name_in accepts direct entries only, so "/tmp" does not cover
    // a file in "/tmp/network".
    return name_in(path, "/tmp") || name_in(path, NET_FW_FOLDER);
}

}  // namespace

void net_cmd_clear_fw_work() {
    memset(&g_fw, 0, sizeof g_fw);
}

st_NET_CMD_OPS net_cmd_ops_with_defaults(const st_NET_CMD_OPS& ops) {
    return with_defaults(ops);
}

CNetCmdAPI::CNetCmdAPI() : m_ops(with_defaults(st_NET_CMD_OPS{})) {}

CNetCmdAPI::CNetCmdAPI(const st_NET_CMD_OPS& ops) : m_ops(with_defaults(ops)) {}

CNetCmdAPI::~CNetCmdAPI() {
    // Commands still queued own their payload copies. Free slots hold null, which free ignores.
    for (NetCmdTask& t : m_slots) free(t.payload);
}

// Adds at the write end of the ring. A len of zero or less queues the command without a payload,
// while a positive len with null data, or a failed allocation, is refused. A refusal leaves the
// ring and its counters as they were.
int CNetCmdAPI::AddCmd(int kind, void* data, int len) {
    if (m_count >= NET_CMD_SLOTS) {
        LOG_T("task cmd queue full.  reject\n");
        return -1;
    }
    void* payload = nullptr;
    if (len > 0) {
        payload = data ? malloc((size_t)len) : nullptr;
        if (!payload) {
            LOG_T("task add fail: count(%d), idx(%d),type(%s)\n", m_count, m_write, kind_word(kind));
            return -1;
        }
        // The last byte copied is overwritten with NUL just below, so len has to count the text's
        // own terminator. "/tmp/network/a.bin" needs 19; with 18 the final 'n' would be lost.
        memcpy(payload, data, (size_t)len);
        // Texts in the payload end inside it, whatever the sender put there.
        static_cast<char*>(payload)[len - 1] = '\0';
    }
    NetCmdTask& t = m_slots[m_write];
    free(t.payload);
    t = NetCmdTask{kind, NET_CMD_STATUS_NONE, 0, 0, payload};
    const int slot = m_write;
    // After slot 9 the index returns to 0. Read and write index are equal both when the ring is
    // empty and when it is full, so m_count is what tells the two apart.
    m_write = (m_write + 1) % NET_CMD_SLOTS;
    m_count++;
    LOG_T("task add : count(%d), idx(%d),type(%s)\n", m_count, slot, kind_word(kind));
    return 0;
}

// Besides deciding whether the oldest command may run, this keeps the global "command in process"
// flag in step with the queue. The flag is raised as soon as a command waits, even one held back
// below, and drops on the first call that finds the queue empty.
int CNetCmdAPI::CheckCmd() {
    CGlobalStatus* st = GetGlobalStatus();
    if (m_count == 0) {
        if (st->GetNetAPICmdProcess()) st->SetNetAPICmdProcess(0);
        return 0;
    }
    // While set, the Wi-Fi SD card is not handed to a phone.
    if (!st->GetNetAPICmdProcess()) st->SetNetAPICmdProcess(1);
    // A command that has started is not held back again. Stopping it between two steps could leave
    // recording paused with nothing left to resume it.
    if (m_busy) return 1;
    // Only an access point that is on holds commands back: -1 is "permanently off".
    if (model_check_mw4200t() &&
        (st->GetEcallProcessStatus() || GetGlobalRegister()->vantile_apmode == 1))
        return 0;
    if (m_slots[m_read].kind != 0) {
        m_busy = 1;
        m_kind = m_slots[m_read].kind;
    }
    return m_busy;
}

void CNetCmdAPI::ProcessCmd() {
    if (!CheckCmd()) return;
    GlobalRegister* reg = GetGlobalRegister();
    // CheckCmd does not start a command on this model while the access point is on, so this
    // condition can hold only when the access point came on after the command had started. It is
    // logged and the command carries on.
    if (model_check_mw4200t() && reg->vantile_enable && reg->vantile_apmode == 1)
        LOG_E("NET CMD : vantile_enable(%d) && vantile_apmode(%d)\n", (int)reg->vantile_enable,
              (int)reg->vantile_apmode);
    switch (m_kind) {
        case NET_CMD_UPDATE_CONFIG:
            ProcessUpdateConfig();
            break;
        case NET_CMD_FW_UPGRADE:
            ProcessUpdateFirmware();
            break;
        default:
            LOG_E("unknown command(%d)\n", m_kind);
            // Without this an unknown kind would stay the oldest command and block those queued
            // behind it.
            ClearCmd();
            break;
    }
}

// Resetting the slot also nulls its payload pointer, so neither AddCmd nor the destructor frees it
// a second time. Clearing m_busy makes the next command pass the checks in CheckCmd before it
// starts.
void CNetCmdAPI::ClearCmd() {
    NetCmdTask& t = m_slots[m_read];
    const int slot = m_read;
    const int kind = t.kind;
    free(t.payload);
    t = NetCmdTask{};
    if (m_count > 0) m_count--;
    m_read = (m_read + 1) % NET_CMD_SLOTS;
    m_busy = 0;
    m_kind = 0;
    LOG_T("task clear : count(%d), idx(%d), type(%s)\n", m_count, slot, kind_word(kind));
}

void CNetCmdAPI::ProcessUpdateConfig() {
    if (net_cmd_step_update_config(m_slots[m_read], m_ops)) ClearCmd();
}

void CNetCmdAPI::ProcessUpdateFirmware() {
    // A step that returns 1 has ended the command, whether it succeeded or failed; only then may
    // the slot be released, since the steps read the payload in it.
    if (net_cmd_step_update_firmware(m_slots[m_read], m_ops, NET_CMD_FW_WAIT_PASSES)) ClearCmd();
}

int net_cmd_step_update_config(NetCmdTask& t, const st_NET_CMD_OPS& ops) {
    // The PREPARE step runs once per pass, so its status is logged here on the first pass only.
    if (t.status != NET_CMD_STATUS_PREPARE || t.retry == 0)
        LOG_T("NET CMD[%s] %s\n", kind_word(t.kind), status_word(t.status));
    // A command without payload works on this zeroed record: its item flags are all 0, so REQUEST
    // goes straight to COMPLETE and the stored IDs and settings stay untouched.
    ipc_update_config_header empty = {};
    ipc_update_config_header* rec = t.payload ? static_cast<ipc_update_config_header*>(t.payload) : &empty;
    switch (t.status) {
        case NET_CMD_STATUS_NONE:
            SetStatus(t, NET_CMD_STATUS_REQUEST);
            break;
        case NET_CMD_STATUS_REQUEST: {
            LOG_T("net update ini : status - request \n");
            // AddCmd terminates only the last byte of the whole payload. Each text field needs its
            // own end before it is tested, logged or stored, or reading it could run on into the
            // next field.
            rec->vehicle_id[sizeof rec->vehicle_id - 1] = '\0';
            rec->driver_id[sizeof rec->driver_id - 1] = '\0';
            rec->setting_path[sizeof rec->setting_path - 1] = '\0';
            // A flag whose text is empty is dropped, so a blank ID does not overwrite a stored
            // one. The same rule follows for the driver ID and the settings path.
            if (rec->vehicle_flag && !rec->vehicle_id[0]) {
                rec->vehicle_flag = 0;
                LOG_T("vehile request cancel.\n");
            }
            if (rec->driver_flag && !rec->driver_id[0]) {
                rec->driver_flag = 0;
                LOG_T("driver request cancel.\n");
            }
            if (rec->setting_flag && !rec->setting_path[0]) {
                rec->setting_flag = 0;
                LOG_T("setting request cancel.\n");
            }
            LOG_T("vehicle(%d), driver(%d), setting(%d)\n", rec->vehicle_flag, rec->driver_flag, rec->setting_flag);
            if (!rec->vehicle_flag && !rec->driver_flag && !rec->setting_flag) {
                SetStatus(t, NET_CMD_STATUS_COMPLETE);
                LOG_T("net update ini : status change complete cause by request item all zero.\n");
                break;
            }
            const int close_time = ops.deque_stop();
            // This is sent only when the request carries IDs alone. A settings flag cancelled
            // above for its empty path counts as absent.
            if (!rec->setting_flag) ops.send_changed_config((uint32_t)close_time);
            SetStatus(t, NET_CMD_STATUS_PREPARE);
            break;
        }
        case NET_CMD_STATUS_PREPARE:
            t.retry++;
            // The stop is tested before the limit, so queues that stop on the very last pass, the
            // 50th, still get the update.
            if (ops.deque_all_stop()) {
                SetStatus(t, NET_CMD_STATUS_PROCESS);
            } else if (t.retry >= NET_CMD_CFG_WAIT_PASSES) {
                // A stop that never comes would hold every later command behind this one.
                LOG_T("NET CMD[%s] queues not stopped after %d passes: not updated, result(%08x)\n",
                      kind_word(t.kind), t.retry, (unsigned)NET_CFG_QUEUES_NOT_STOPPED);
                t.result = NET_CFG_QUEUES_NOT_STOPPED;
                SetStatus(t, NET_CMD_STATUS_COMPLETE);
            } else if (t.retry % 10 == 0) {
                LOG_T("NET CMD[%s] %s, retryCount(%d)\n", kind_word(t.kind), status_word(t.status), t.retry);
            }
            break;
        case NET_CMD_STATUS_PROCESS:
            if (rec->vehicle_flag) {
                LOG_T("[VEHICLE_ID] [%s]\n", rec->vehicle_id);
                update_ini_vehicle(rec->vehicle_id);
            }
            if (rec->driver_flag) {
                LOG_T("[DRIVER_ID] [%s]\n", rec->driver_id);
                if (IsSupportDriverInf())
                    update_ini_driver(rec->driver_id);
                else
                    update_ini_sdid(rec->driver_id);
            }
            if (rec->setting_flag) {
                LOG_T("[SETTING] [%s]\n", rec->setting_path);
                // A refused file does not undo the IDs stored just above. The result is kept for
                // the COMPLETE step, which weighs it together with the flags when deciding on the
                // reboot.
                if (net_update_setting_ini(rec->setting_path) != 0) t.result = NET_CFG_SETTING_FAIL;
            }
            SetStatus(t, NET_CMD_STATUS_COMPLETE);
            break;
        case NET_CMD_STATUS_COMPLETE: {
            // Nothing was updated when the queues did not stop, nor when a settings file was refused
            // and asked alone: no reboot for either. A vehicle or driver ID stored beside a refused
            // file still takes the reboot: the network program is told of new IDs only by it (no
            // changed-configuration message goes with a settings file).
            const bool nothing_stored = t.result == NET_CFG_QUEUES_NOT_STOPPED ||
                                        (t.result == NET_CFG_SETTING_FAIL && !rec->vehicle_flag && !rec->driver_flag);
            if (rec->reboot_flag && !nothing_stored) {
                // A stop under way ends the run anyway: the new settings hold from the next start.
                if (reg_request_stop(0))
                    LOG_DBG("net ini Update complete.., now reboot\n");
                else
                    reg_log_stop_refused("settings update reboot");
            } else {
                // After a timeout the stop request is still standing, so the queues must be told
                // to run again here as well. The "complete" line is left out in that case because
                // nothing was updated.
                ops.deque_run();
                if (t.result != NET_CFG_QUEUES_NOT_STOPPED)
                    LOG_D("net ini Update complete.., record restart\n");
            }
            EndLine(t);
            return 1;
        }
        default:
            break;
    }
    return 0;
}

int net_cmd_step_update_firmware(NetCmdTask& t, const st_NET_CMD_OPS& ops, int max_wait) {
    if (t.status != NET_CMD_STATUS_PREPARE || t.retry == 0)
        LOG_T("NET CMD[%s] %s\n", kind_word(t.kind), status_word(t.status));
    // Points into the slot's payload, terminated by AddCmd, and is null when the command was
    // queued without data. REQUEST is the one step that uses it; later steps take the copy in
    // g_fw.
    const char* path = static_cast<const char*>(t.payload);
    switch (t.status) {
        case NET_CMD_STATUS_NONE:
            net_cmd_clear_fw_work();
            SetStatus(t, NET_CMD_STATUS_REQUEST);
            break;
        case NET_CMD_STATUS_REQUEST: {
            LOG_D(">>> receive 3g firmware upgrade %s\n", path ? path : "(null)");
            // The buffer starts zeroed, so a call that writes nothing leaves an empty text and
            // "unknown" is recorded instead.
            unsigned char version[61] = {};
            GetGlobalSystem()->GetVersion(version);
            copy_text(g_fw.old_version, sizeof g_fw.old_version,
                      version[0] ? reinterpret_cast<const char*>(version) : "unknown");
            // Stands until the file name has been parsed, so the log record of an earlier failure
            // still has a new-version text.
            copy_text(g_fw.new_version, sizeof g_fw.new_version, "unknown");
            LOG_D(">> old version : %s\n", g_fw.old_version);
            if (!path) {
                FirmwareFail(t, ops, "input path is NULL", NET_FW_PATH_NULL);
                break;
            }
            // The longest path taken is 127 characters plus NUL. A longer one is refused rather
            // than cut, since the cut text could name a different file. Empty and overlong paths
            // share one result code.
            if (!path[0] || strlen(path) >= sizeof g_fw.path) {
                FirmwareFail(t, ops, "input path is invalid", NET_FW_PATH_EMPTY);
                break;
            }
            copy_text(g_fw.path, sizeof g_fw.path, path);
            if (!CheckFileExist(g_fw.path)) {
                FirmwareFail(t, ops, "input path is not exist", NET_FW_PATH_NOT_EXIST);
                break;
            }
            // Gives the same code as a missing file; only the log text tells them apart.
            if (!image_in_fw_folder(g_fw.path)) {
                FirmwareFail(t, ops, "input path is not a file of /tmp/network", NET_FW_PATH_NOT_EXIST);
                break;
            }
            get_path_program_dir(g_fw.program_dir, sizeof g_fw.program_dir);
            // strrchr cannot return null here: the folder check above has proved that the path
            // contains a slash.
            const char* base = strrchr(g_fw.path, '/') + 1;
            if (!plain_file_name(base) ||
                get_str_parse_new_fw_name(g_fw.path, g_fw.name, sizeof g_fw.name) != 0) {
                FirmwareFail(t, ops, "input file name is invalid", NET_FW_NAME_INVALID);
                break;
            }
            const size_t n = strlen(g_fw.name);
            // The version text is the file name without its last four characters: "abcd.bin" has n
            // = 8, so 4 characters are printed and "abcd" remains. A name holds at most 63
            // characters, which leaves 59 and fits new_version uncut.
            snprintf(g_fw.new_version, sizeof g_fw.new_version, "%.*s", (int)(n - 4), g_fw.name);
            LOG_D("program dir  name : %s\n", g_fw.program_dir);
            LOG_D("program file name : %s\n", g_fw.name);
            LOG_D("INPUT PARAMETER :\t\t    [OK]\n");
            // All checks on the request come before this point, so a bad path or name never
            // interrupts recording. From here on, a failure has to withdraw this request and
            // switch recording on again, as the PROCESS step does.
            GetGlobalStatus()->SetRecordOffRequest(1);
            log_time("record-stop start");
            ops.record_off();
            SetStatus(t, NET_CMD_STATUS_PREPARE);
            break;
        }
        case NET_CMD_STATUS_PREPARE:
            // Counts this pass before testing. With max_wait 21 the 21st unsuccessful pass gives
            // up waiting, yet the upgrade goes on, whereas a configuration update in the same
            // position ends without its change.
            t.retry++;
            if (ops.record_off_complete()) {
                log_time("record-stop end");
                LOG_D("RECORD STOP :\t\t      [OK]\n");
                SetStatus(t, NET_CMD_STATUS_PROCESS);
            } else if (t.retry >= max_wait) {
                LOG_D("RECORD STOP :\t\t      [FAIL]\n");
                LOG_T("record-stop fail(%d). but try next-step\n", t.retry);
                SetStatus(t, NET_CMD_STATUS_PROCESS);
            } else if (t.retry % 10 != 0) {
                LOG_T("NET CMD[%s] %s, retryCount(%d)\n", kind_word(t.kind), status_word(t.status), t.retry);
            }
            break;
        case NET_CMD_STATUS_PROCESS: {
            int code;
            // The target folder has to exist before the image can be moved into it, and a failure
            // here skips the move. Each of the two failures has its own result code.
            if (make_folder_program(g_fw.program_dir) != 0) {
                code = NET_FW_FOLDER_FAIL;
                LOG_D("3g firmware upgrade :\t\t [FAIL]. SD/program create fail !!(0x%02x)\n", code);
            } else if (SD_fw_upgrade_backup_api(g_fw.path, g_fw.program_dir, g_fw.name) != 0) {
                code = NET_FW_MOVE_FAIL;
                LOG_D("3g firmware upgrade :\t\t [FAIL]. move fail %s to %s/%s\n", g_fw.path, g_fw.program_dir,
                      g_fw.name);
            } else {
                code = NET_FW_OK;
                LOG_D("3g firmware upgrade :\t\t [OK]. move success %s to %s/%s. now reboot\n", g_fw.path,
                      g_fw.program_dir, g_fw.name);
            }
            // Written for success and failure alike, and before the COMPLETE step asks for the
            // reboot that would end this run.
            ops.log_fwupgrade(reinterpret_cast<const unsigned char*>(g_fw.old_version),
                              reinterpret_cast<const unsigned char*>(g_fw.new_version), (unsigned char)code);
            if (code != NET_FW_OK) {
                // No reboot follows: recording must not stay off until the next start.
                GetGlobalStatus()->SetRecordOffRequest(0);
                ops.record_on();
            }
            t.result = code;
            SetStatus(t, NET_CMD_STATUS_COMPLETE);
            break;
        }
        case NET_CMD_STATUS_COMPLETE:
            // Failures from REQUEST and from PROCESS both arrive here with a code other than
            // NET_FW_OK. They need only the log line, since recording was either never stopped or
            // has been switched on again.
            if (t.result == NET_FW_OK) {
                // The new program is in place whatever ends this run.
                if (reg_request_stop(0))
                    LOG_DBG("net-cmd complete.., now reboot\n");
                else
                    reg_log_stop_refused("firmware reboot");
            } else {
                LOG_T("NET CMD[%s] fail result(%08x)\n", kind_word(t.kind), (unsigned)t.result);
            }
            EndLine(t);
            return 1;
        default:
            LOG_E("unknown state error(%d)\n", t.status);
            break;
    }
    return 0;
}

int net_update_setting_ini(const char* path) {
    CGlobalSystem* sys = GetGlobalSystem();
    char primary[64];
    snprintf(primary, sizeof primary, "/mnt/mmc%d/config/setting.ini", sys->GetSD_P1_idx());
    // Stays 0 on every refusal, so all paths can run to the single log record and return at the
    // end.
    int ok = 0;
    if (!path || !CheckFileExist(path)) {
        LOG_D("network update request error. file not exist %s\n", path ? path : "(null)");
    } else if (!setting_in_tmp(path)) {
        LOG_D("network update request error. not a file of /tmp or /tmp/network %s\n", path);
    } else {
        // The new file replaces the primary card's in one rename, so a failed copy leaves the
        // old settings; the other card's copy goes only once the new one is in place and its
        // folder written to the card (a power cut must not undo the rename and keep the
        // removal: neither card would hold the new settings).
        LOG_D("check setting at %s\n", primary);
        // Only a file the next start will load: one it would refuse must not replace the
        // settings in force, nor cost the other card its copy.
        const int stored = copy_regular_file(path, primary, (size_t)CIniFile::kMaxFileBytes);
        // A negative result means the copy did not take the primary's place, and errno still tells
        // why, so no call that may change it belongs between the copy and this log line.
        if (stored < 0) {
            LOG_D("store fail. new setting at %s (%s)\n", primary, strerror(errno));
        } else if (stored == FILE_RENAMED_UNSYNCED) {
            // In place and read from now on, but a power cut may still bring the old file back:
            // the other card's copy stays so that the settings are never lost on both.
            ok = 1;
            LOG_E("new setting at %s not known to be on the card: the other card's copy kept\n", primary);
        } else {
            ok = 1;
            // Looks at no more than two cards, and at no more than are present. With the primary
            // at index 0 and the priorities giving 0 and 1, "/mnt/mmc0" is skipped by the
            // comparison below and the old file on "/mnt/mmc1" is removed.
            for (int priority = 1; priority <= 2 && priority <= sys->GetSD_count(); priority++) {
                char other[64];
                snprintf(other, sizeof other, "/mnt/mmc%d/config/setting.ini", sys->GetSD_Priority_idx(priority));
                if (!strcmp(other, primary)) continue;
                LOG_D("check setting at %s\n", other);
                if (file_exists(other)) {
                    LOG_D("remove old setting at %s\n", other);
                    file_unlink(other);
                }
            }
        }
    }
    // The update record is written for refused files too, with ok as its last value: 1 when the
    // new file is in place, including the case where the other card's copy was kept, and 0
    // otherwise.
    make_log_cfg_update(0, 4, 0, (char)ok);
    return ok ? 0 : -1;
}
