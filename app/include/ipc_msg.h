// Records shared by the recorder and its network programs: the message ids of the message
// device, the message head, the configuration-update and event-file records, the network log
// codes, and what the media-queue items carry. All packed little-endian; the peer may be a
// program built elsewhere, so every size is fixed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bsp_abi.h"

// ---- message ids ---------------------------------------------------------------------------
enum ipc_message : uint32_t {
    // recorder -> network program
    ipc_new_sensor = 1,  // media queue
    ipc_new_image = 2,   // media queue
    ipc_new_drv = 3,
    // network program -> recorder
    ipc_system_log = 4,
    ipc_update_config = 5,
    // recorder -> network program
    ipc_new_event = 6,
    // network program -> recorder
    ipc_alarm_out_control = 7,
    ipc_fw_upgrade = 8,
    // recorder -> network program
    ipc_new_drv_file = 9,
    ipc_new_event_file = 10,
    ipc_changed_config = 11,
    ipc_net_event_notify = 12,
    ipc_net_event_file = 13,
    // network program -> recorder
    ipc_remote_reboot = 14,
    ipc_remote_calibration = 15,
    ipc_remote_media_format = 16,
    ipc_current_imei = 17,
    ipc_current_meid = 18,
    ipc_current_temperature = 19,
    ipc_current_id = 20,
    ipc_current_status = 21,
    // recorder -> network program
    ipc_command_snapshot = 22,
    ipc_new_first_mdt_time = 23,
    // network program -> recorder
    ipc_server_noti_wav = 24,
    ipc_modem_info = 25,
    ipc_shutdown_mode = 26,
};

// ---- message-device addressing and limits --------------------------------------------------
constexpr int IPC_ENDPOINT_RECORDER = 0;
constexpr int IPC_ENDPOINT_NETWORK = 1;
constexpr uint32_t IPC_MASK_RECORDER = 1u << IPC_ENDPOINT_RECORDER;
constexpr uint32_t IPC_MASK_NETWORK = 1u << IPC_ENDPOINT_NETWORK;
constexpr int IPC_FRAME_HEAD = 16;   // source, destination, reserved, body length
constexpr int IPC_FRAME_MAX = 4096;  // one read of the device
constexpr int IPC_BODY_MAX = IPC_FRAME_MAX - IPC_FRAME_HEAD - 1;  // room for the receiver's NUL
constexpr int IPC_DATA_MAX = IPC_BODY_MAX - 8;
constexpr int IPC_TEXT_MAX = 127;  // message texts, without their NUL

// First 8 bytes of every body.
struct __attribute__((packed)) ipc_header {
    uint32_t id;   // ipc_message
    uint32_t seq;  // recorder's running count; 0 from the network programs; informational
};
static_assert(sizeof(ipc_header) == 8, "ipc_header is 8 bytes");

// ---- network log codes (data word 0 of ipc_system_log) -------------------------------------
enum ipc_log_code : int32_t {
    IPC_LOG_NONE = 0,
    IPC_LOG_NETWORK_ERROR = 1,
    IPC_LOG_NO_DONGLE = 2,
    IPC_LOG_ACTIVE_DONGLE = 3,
    IPC_LOG_INACTIVE_DONGLE = 4,
    IPC_LOG_NO_SIM = 5,
    IPC_LOG_NO_PHONE_NUMBER = 6,
    IPC_LOG_3G_NON_ACTIVATE = 7,
    IPC_LOG_PPPD_ACTIVE = 8,
    IPC_LOG_PPPD_INACTIVE = 9,
    IPC_LOG_PPPD_ERROR = 10,
    IPC_LOG_PELINOR_INVALID_TIMING = 11,
    IPC_LOG_PELINOR_INVALID_INTERVAL = 12,
    IPC_LOG_PELINOR_INVALID_IMAGE_COUNT = 13,
    IPC_LOG_PELINOR_INVALID_COMMAND = 14,
    IPC_LOG_PELINOR_INVALID_TRANFER_TIME = 15,
    IPC_LOG_NETWORK_ACTIVE = 16,
    IPC_LOG_NETWORK_FAIL = 17,
    IPC_LOG_NETWORK_SUCCESS = 18,
    IPC_LOG_SMTP_LOGIN_FAIL = 19,
    IPC_LOG_POP3_LOGIN_FAIL = 20,
    IPC_LOG_SMTP_FAIL = 21,
    IPC_LOG_POP3_FAIL = 22,
    IPC_LOG_ECALL_FAIL = 23,
    IPC_LOG_BCALL_FAIL = 24,
    IPC_LOG_SD_ERROR = 25,
};
// Name of a log code as the logs print it; "UNKNOWN" outside 0..25.
inline const char* ipc_log_code_name(int code) {
    static const char* const names[] = {"IPC_LOG_NONE",
                                        "IPC_LOG_NETWORK_ERROR",
                                        "IPC_LOG_NO_DONGLE",
                                        "IPC_LOG_ACTIVE_DONGLE",
                                        "IPC_LOG_INACTIVE_DONGLE",
                                        "IPC_LOG_NO_SIM",
                                        "IPC_LOG_NO_PHONE_NUMBER",
                                        "IPC_LOG_3G_NON_ACTIVATE",
                                        "IPC_LOG_PPPD_ACTIVE",
                                        "IPC_LOG_PPPD_INACTIVE",
                                        "IPC_LOG_PPPD_ERROR",
                                        "IPC_LOG_PELINOR_INVALID_TIMING",
                                        "IPC_LOG_PELINOR_INVALID_INTERVAL",
                                        "IPC_LOG_PELINOR_INVALID_IMAGE_COUNT",
                                        "IPC_LOG_PELINOR_INVALID_COMMAND",
                                        "IPC_LOG_PELINOR_INVALID_TRANFER_TIME",
                                        "IPC_LOG_NETWORK_ACTIVE",
                                        "IPC_LOG_NETWORK_FAIL",
                                        "IPC_LOG_NETWORK_SUCCESS",
                                        "IPC_LOG_SMTP_LOGIN_FAIL",
                                        "IPC_LOG_POP3_LOGIN_FAIL",
                                        "IPC_LOG_SMTP_FAIL",
                                        "IPC_LOG_POP3_FAIL",
                                        "IPC_LOG_ECALL_FAIL",
                                        "IPC_LOG_BCALL_FAIL",
                                        "IPC_LOG_SD_ERROR"};
    return (code >= 0 && code <= IPC_LOG_SD_ERROR) ? names[code] : "UNKNOWN";
}

// ---- data records --------------------------------------------------------------------------
// Data of ipc_update_config; also the recorder's receive buffer for texts (in setting_path).
struct __attribute__((packed)) ipc_update_config_header {
    int32_t vehicle_flag;    // 1: vehicle_id carries a new vehicle id
    int32_t driver_flag;     // 1: driver_id carries a new driver id
    int32_t setting_flag;    // 1: setting_path names a new settings file
    int32_t reboot_flag;     // non-zero: reboot after the update
    char vehicle_id[128];    // NUL-terminated UTF-8
    char driver_id[128];     // NUL-terminated UTF-8
    char setting_path[128];  // NUL-terminated path
};
static_assert(sizeof(ipc_update_config_header) == 400, "ipc_update_config_header is 400 bytes");
static_assert(offsetof(ipc_update_config_header, vehicle_id) == 16, "vehicle_id at 16");
static_assert(offsetof(ipc_update_config_header, driver_id) == 144, "driver_id at 144");
static_assert(offsetof(ipc_update_config_header, setting_path) == 272, "setting_path at 272");

// Data of ipc_net_event_file.
struct __attribute__((packed)) _net_event_file_info_t {
    char name[128];       // path of the closed network event clip, NUL-terminated
    uint32_t event_type;  // OR of the event-type words of the clip's G-sensor frames
    uint32_t event_time;  // seconds since the epoch
};
static_assert(sizeof(_net_event_file_info_t) == 136, "_net_event_file_info_t is 136 bytes");
static_assert(offsetof(_net_event_file_info_t, event_type) == 128, "event_type at 128");

// ---- media queue "/dev/multitarget_queue" ---------------------------------------------------
// Requests and records (mtq_stream, mtq_item) are the driver's: bsp_abi.h. What travels in them:
constexpr const char* MTQ_STREAM_NAME = "IPC_MEDIA";
constexpr const char* MTQ_CLIENT_RECORDER = "ZN3300";  // the same text on every model
constexpr uint32_t MTQ_RECEIVER_DEPTH = 100;
constexpr int MTQ_ITEM_HEADER_MAX = 256;  // a st_FRAME_INFO_V4 frame record in its first 117 bytes
