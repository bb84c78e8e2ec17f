// Supervision loop of the recorder's main thread: each pass feeds the software watchdog,
// advances the boot phases, performs the delayed card remount once, reaps the network program,
// drains and dispatches its messages, turns network log codes into the network LED state, the
// network error log and sounds, turns card error codes into error-log records, and reads the
// console. A quit condition runs the shutdown from inside the pass.
#pragma once

#include "ipc_msg.h"

class CShutdown;
struct st_MAIN_CTX;

// Flag bits of the network-LED flag word.
enum {
    NET_FLAG_LINK = 0x4,
    NET_FLAG_ACTIVE = 0x10,
    NET_FLAG_ERROR = 0x100,
    NET_FLAG_DEVICE = 0x10000,
};
// Network LED states.
enum { NET_LED_NONE = 1, NET_LED_LINK = 2, NET_LED_ACTIVE = 4, NET_LED_ERROR = 8, NET_LED_DEVICE = 16 };
// LED alerts driven by the network state.
enum {
    LED_ALERT_NET_LINK = 7,
    LED_ALERT_NET_ACTIVE = 8,
    LED_ALERT_NET_DEVICE = 16,
    LED_ALERT_NET_ERROR = 17,
    LED_ALERT_NET_DATA = 18
};

// Updates the flag word for one log code and returns the new network LED status.
int GetNextNetLedStatus(unsigned* flags, int code);
// Clears LED alerts 7, 8, 16, 17 and 18.
void ClearNetworkLED();
// Writes the network error record of one log code.
void WriteNetErrLog(int code);
// Writes card error records for the bits that changed since the remembered code; a bit is
// remembered once its record was taken (a full log writer's queue leaves it for the next call).
void ManageSDErrCode(unsigned code);
// The record of one card error bit (a card-error transition, kept by a full writer's queue):
// 0 when written or queued (or the bit has no record), -1 when refused.
int WriteSDErrLog(unsigned bit);
// The remembered card error code (process-wide; 0 at start) and its reset.
unsigned sd_err_code_remembered();
void sd_err_code_reset();

class CMainLoop {
public:
    // `ctx` owns the remote command queue and names the message endpoint to poll; the loop
    // reaches both through it at each use, so the shutdown may delete or close them.
    explicit CMainLoop(st_MAIN_CTX* ctx);

    // Handles one message as RcvNetMessage decoded it (id -1: a failed receive).
    void Dispatch(int id, int log_code, ipc_update_config_header* rec, int alarm_mask, int alarm_duration,
                  int calibration, int value);
    // Message 4: the network LED state, logs and sounds of one network log code.
    void OnNetLogCode(int code);
    // Reaps an ended network program and drains its messages (only while it runs and
    // sys_status is 0). Returns the number of messages handled.
    int CheckNetwork();
    // Pending messages of the endpoint, at most kDrainPerPass; the drain ends on a receive
    // error, a hang-up, a stop request (sys_status 0x10) or a decided power loss.
    int DrainMessages();
    static constexpr int kDrainPerPass = 32;
    // Delayed remount with the write-on age and on time as inputs; true when it ran now.
    bool DelayedRemountStep(int write_age, int on_time);
    // Steps between the watchdog feed and the console read.
    void PassBody();
    // DC power came back: asks the link for a new configuration.
    static void DCRecoveryStep();
    // Quit condition of a pass with its console key (255: none).
    static bool QuitRequested(int key);
    // Console key "t"/"T": lists the threads and asks the record thread for its stack.
    void Trace();
    // Runs passes until the thread quit flag is 1; the shutdown runs inside the last pass.
    void Run(CShutdown& shutdown);

    int net_led_status() const { return m_net_led_status; }
    unsigned net_led_flags() const { return m_net_flags; }
    bool remount_pending() const { return m_remount_pending; }
    void set_remount_pending(bool on) { m_remount_pending = on; }

private:
    st_MAIN_CTX* m_ctx;
    bool m_remount_pending = false;
    unsigned m_net_flags = 1;
    int m_net_led_status = NET_LED_NONE;
    ipc_update_config_header m_rec;
};
