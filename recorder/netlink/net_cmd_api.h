// Remote command queue: the network program's requests to change identities and settings
// (ipc_update_config) or to install a downloaded firmware image (ipc_fw_upgrade). Both need
// recording to pause, so the main loop queues them here and advances the oldest by one step of
// its state machine on every pass. Main thread only; no lock.
#pragma once

#include <stdint.h>

// Command kinds are the message ids (keep the numbers).
enum { NET_CMD_UPDATE_CONFIG = 5, NET_CMD_FW_UPGRADE = 8 };

// Steps of a command (logged by name; keep the numbers).
enum NetCmdStatus {
    NET_CMD_STATUS_NONE = 0,
    NET_CMD_STATUS_REQUEST = 1,
    NET_CMD_STATUS_PREPARE = 2,
    NET_CMD_STATUS_PROCESS = 3,
    NET_CMD_STATUS_COMPLETE = 4,
};

// Firmware result codes, also the result byte of the firmware-upgrade log record (keep them).
enum {
    NET_FW_OK = 0x04,
    NET_FW_MOVE_FAIL = 0xE8,
    NET_FW_FOLDER_FAIL = 0xEC,
    NET_FW_NAME_INVALID = 0xF0,
    NET_FW_PATH_NOT_EXIST = 0xF4,
    NET_FW_PATH_EMPTY = 0xF8,
    NET_FW_PATH_NULL = 0xFC,
};

// Configuration update results (the task's result; 0 when the update was carried out).
enum {
    NET_CFG_OK = 0,
    NET_CFG_QUEUES_NOT_STOPPED = 0xE0,  // the recording queues did not stop within the bound
    NET_CFG_SETTING_FAIL = 0xE4,        // the settings file was refused or could not be stored
};

// Where the network program leaves a downloaded image; only a regular file directly inside it
// is installed.
constexpr const char* NET_FW_FOLDER = "/tmp/network";

constexpr int NET_CMD_SLOTS = 10;

struct NetCmdTask {
    int32_t kind;    // NET_CMD_*; 0 in a free slot
    int32_t status;  // NetCmdStatus
    int32_t retry;   // passes spent in status 2
    int32_t result;  // result code of a firmware upgrade or a configuration update
    void* payload;   // heap copy of the request's data, owned by the slot; null without data
};

// What the queue asks of the recording engine, the link and the system log. Empty entries use the
// real functions; tests install their own.
struct st_NET_CMD_OPS {
    int (*deque_stop)();           // record_ctrl_notify_deque_stop: the close time, 0 when pending
    int (*deque_all_stop)();       // Check_DequeAllStop
    void (*deque_run)();           // record_ctrl_notify_deque_run
    void (*record_off)();          // RecordOff(0)
    void (*record_on)();           // RecordOn
    int (*record_off_complete)();  // Check_RecordOff_Complete
    void (*send_changed_config)(uint32_t start);  // ipc_changed_config with the new file start time
    void (*log_fwupgrade)(const unsigned char* old_version, const unsigned char* new_version,
                          unsigned char code);
    void (*sleep_ms)(int ms);            // the one-call firmware upgrade's wait
    int (*event_change_status)(int on);  // events off and on around a one-call update
};

// What an empty entry of `ops` stands for: the real function.
st_NET_CMD_OPS net_cmd_ops_with_defaults(const st_NET_CMD_OPS& ops);

// The two state machines, one step per call on one command; the queue and the one-call forms
// both run them. 1 when the command ended (its end line written), else 0. A firmware upgrade
// waits `max_wait` steps in status 2 for recording to stop, then goes on regardless.
int net_cmd_step_update_config(NetCmdTask& t, const st_NET_CMD_OPS& ops);
int net_cmd_step_update_firmware(NetCmdTask& t, const st_NET_CMD_OPS& ops, int max_wait);
// Steps the queue's firmware upgrade waits for recording to stop (one per 200 ms pass).
constexpr int NET_CMD_FW_WAIT_PASSES = 21;
// Steps a configuration update waits for the recording queues to stop (the close target lies
// 2 s ahead; a slow card may need a few seconds more), then ends without the update.
constexpr int NET_CMD_CFG_WAIT_PASSES = 50;

class CNetCmdAPI {
public:
    CNetCmdAPI();
    explicit CNetCmdAPI(const st_NET_CMD_OPS& ops);
    ~CNetCmdAPI();
    CNetCmdAPI(const CNetCmdAPI&) = delete;
    CNetCmdAPI& operator=(const CNetCmdAPI&) = delete;

    // Queues command `kind` with a copy of `len` bytes of `data` (none when len <= 0): 5 with the
    // 400-byte update record, 8 with the NUL-terminated image path. 0, or -1 when refused.
    int AddCmd(int kind, void* data, int len);
    // One step of the oldest command; once per pass of the main loop.
    void ProcessCmd();
    // 1 when the oldest command may run now (it is then marked busy), else 0.
    int CheckCmd();
    // Drops the oldest command.
    void ClearCmd();
    void ProcessUpdateConfig();
    void ProcessUpdateFirmware();

    int Count() const { return m_count; }
    const NetCmdTask& Oldest() const { return m_slots[m_read]; }

private:
    st_NET_CMD_OPS m_ops;
    int32_t m_count = 0;
    int32_t m_read = 0;
    int32_t m_write = 0;
    int32_t m_busy = 0;
    int32_t m_kind = 0;
    NetCmdTask m_slots[NET_CMD_SLOTS] = {};
};

// Puts a new settings file on the primary card (taken at the next start) and writes the
// configuration-update log record. 0 when stored; -1 when the file is missing, is not a regular
// file directly in /tmp or /tmp/network, or could not be stored.
int net_update_setting_ini(const char* path);
// Clears the firmware work record (start-up).
void net_cmd_clear_fw_work();
