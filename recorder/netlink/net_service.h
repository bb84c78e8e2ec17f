// Choice of the network service and the settings file handed to the network program.
#pragma once

// The file the network program reads at its start, and the settings copy it is built from.
constexpr const char* NET_CONFIG_PATH = "/tmp/net_config.ini";
constexpr const char* NET_LOADED_SETTING_PATH = "/tmp/system/loading_info/setting.ini";

// Chooses the network service type from the settings and the model and stores it in the
// register word net_service_type (0 off, 1 ZLX, 2 Tramo, 3 VOSK, 4 ZLX4, 5 Velmor).
void update_vendor_info();
// Start state of the module: no firmware upgrade in progress.
void netSrv_load_StaticParam();
// Writes "/tmp/net_config.ini" (private, temporary name then rename) before the network program
// is started: the recorder's facts, then the settings groups of the chosen service.
void make_net_config();
// 1 when the service type is 1 (fleet server), 5 (insurer edition) or 4 (protocol version 4).
int Check_NetZLX_enable();
int Check_NetVelmor_enable();
int Check_NetZLX4_enable();
