// The unlocked register record of the global state: plain words that every subsystem reads
// and writes directly. Each word is an atomic value (whole reads and writes, and atomic
// read-modify-write for bit changes such as `sys_status |= 0x10`); each text has one writer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

using reg_word_t = std::atomic<int32_t>;
using reg_byte_t = std::atomic<uint8_t>;
static_assert(sizeof(reg_word_t) == 4 && sizeof(reg_byte_t) == 1, "register words keep their widths");

// sys_status bits
enum { SYS_STATUS_FORMAT = 0x2, SYS_STATUS_TERMINATE = 0x10 };

// Wi-Fi SD card access modes
enum { VANTILE_NO_ACCESS = 48, VANTILE_TCU_ACCESS = 49, VANTILE_SP_ACCESS = 50, VANTILE_SP_READ = 51 };

struct GlobalRegister {
    reg_word_t first_word;        // 2 after start-up; nothing reads it
    reg_word_t config_source;     // 0 none, 1 card, 2 NAND, 3 firmware default
    reg_word_t sys_status;        // SYS_STATUS_* bits
    reg_word_t disk_full_normal;  // bit 0: that card space is full and cannot be overwritten
    reg_word_t disk_full_p1;
    reg_word_t disk_full_p2;
    reg_word_t drv_data_full;  // driving-data space on the card exhausted
    reg_word_t log_ready;      // log files set up
    // card space figures
    reg_word_t disk_free_kb;
    reg_word_t disk_total_kb;
    reg_word_t p1_total_kb;
    reg_word_t p1_free_kb;
    reg_word_t p1_used_percent;
    reg_word_t p2_total_kb;
    reg_word_t p2_free_kb;
    reg_word_t p2_used_percent;
    reg_word_t disk_used_percent;
    reg_word_t camera_mask;
    reg_byte_t drv_sd_usable;  // a card is usable for driving data
    uint8_t reserved_0[3];
    reg_word_t power_loss_decided;
    reg_word_t record_type;
    reg_word_t media_start_path;
    reg_word_t delete_thread_flag;
    reg_word_t delete_thread_timer;  // -1 after start-up
    reg_word_t ext_cam_video_loss;
    reg_word_t terminate_reason;  // 0 reboot/power-off, 3 user break, 5 junction-box off, 6 card
    reg_word_t drv_packet_msg;    // 4-byte data sent ahead of each driving packet
    reg_word_t boot_status;
    reg_word_t remote_calibration;  // 1 key, 2 remote message
    reg_word_t net_service_type;    // 0 off, 1..5 network program and protocol
    reg_word_t led_thread_flags;
    char load_vehicle_path[64];     // see regSetLoadVehiclePath
    reg_word_t record_off_sd_full;  // see regSet_recordOndisable_SDfull
    reg_word_t video_enc_bps_change;
    reg_word_t vantile_enable;
    reg_word_t vantile_apmode;
    reg_word_t vantile_access_mode;  // VANTILE_* access modes
    reg_word_t vantile_sp_access_type;
    reg_word_t vantile_state;
    reg_word_t fast_shutdown_support;
    char modem_info[128];
    reg_word_t last_drv_time;
    uint8_t reserved_1[16];
};
static_assert(sizeof(GlobalRegister) == 368, "register record is 368 bytes");

// Stop requests: bit 0x10 of sys_status and terminate_reason set together. A stop under way
// keeps its reason (what the program's exit tells the board): a later request is refused, with
// two exceptions. A user break (a signal, the console key) replaces a reboot request, as the
// operator's stop is the last word; and the DC power-loss decision replaces a reboot request or a
// user break, since the supply is gone and the board must power off. No request replaces a
// power-off (power loss, junction box, parking, heat). Lock-free and safe in a signal handler.
enum en_STOP_REQ {
    STOP_REQ_REBOOT,      // reboot, or another ending: only when no stop is under way
    STOP_REQ_POWER_OFF,   // a power-off: the same, and no user break replaces it later
    STOP_REQ_USER_BREAK,  // reason 3
    STOP_REQ_POWER_LOSS,  // the DC power-loss decision
};
// Returns whether the request took effect (false: the stop under way keeps its reason).
bool reg_request_stop(int reason, en_STOP_REQ req = STOP_REQ_REBOOT);
// One log line for a request refused by reg_request_stop, naming what was asked.
void reg_log_stop_refused(const char* what);
// Tests: called once, by the next request that is taken, between its claim and its stop bit.
void reg_set_stop_claim_hook(void (*hook)());

void regSetLoadVehiclePath(const char* path);
void regGetLoadVehiclePath(char* out);  // out holds at least 64 bytes
void regSet_recordOndisable_SDfull(int v);
int regGet_recordOndisable_SDfull();
int regGetVantileSPAccessType();

// Periodic CPU/load/memory/temperature report; mode 0-3 when DBG_DEV_PRINT_PERFORMANCE > 0,
// mode 4 (memory line) always. Returns the static mode-3 text, or nullptr (see source).
char* print_system_status(int mode);
