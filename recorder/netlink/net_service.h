// Choice of the network service and the settings file handed to the network program.
#pragma once

#include "ipc_msg.h"
#include "net_cmd_api.h"

// The file the network program reads at its start, and the settings copy it is built from.
constexpr const char* NET_CONFIG_PATH = "/tmp/net_config.ini";
constexpr const char* NET_LOADED_SETTING_PATH = "/tmp/system/loading_info/setting.ini";

// Chooses the network service type from the settings and the model and stores it in the
// register word net_service_type (0 off, 1 ZLX, 2 Tramo, 3 VOSK, 4 ZLX4, 5 Velmor).
void update_vendor_info();
// Start state of the module: no firmware upgrade and no one-call settings update in progress.
void netSrv_load_StaticParam();

// One-call forms of the remote settings and firmware commands, run by the caller's thread on
// the same state machines as the command queue (net_cmd_api.h).
// Stores one settings update; -1 (refused) while another is stored and not yet complete.
int netSrv_notify_ini_update_request(const ipc_update_config_header* req);
// One step of the stored update, with events switched off from the recording stop to its end:
// 1 when the update ended with this step, 0 while it goes on, -1 when none is stored.
int net_update_ini_process();
// Status of the stored update (NetCmdStatus), -1 when none is stored.
int net_update_ini_status();
// Installs a firmware image in one blocking call that waits at most 100 x 100 ms for
// recording to stop: the firmware result code (NET_FW_*).
int net_update_firmware(const char* path);
// Test side: the recording engine, system log and clock the one-call forms use; null restores
// the real ones.
void netSrv_set_cmd_ops(const st_NET_CMD_OPS* ops);
// Writes "/tmp/net_config.ini" (private, temporary name then rename) before the network program
// is started: the recorder's facts, then the settings groups of the chosen service.
void make_net_config();
// 1 when the service type is 1 (fleet server), 5 (insurer edition) or 4 (protocol version 4).
int Check_NetZLX_enable();
int Check_NetVelmor_enable();
int Check_NetZLX4_enable();
