// Parsers of the network service switches (groups 3G/LTE, PELINOR, TRAMO, ZLX, ZLX4) and of the
// developer switches (group DBG_DEV). The other keys of the network groups are handed to the
// network program as they stand in the file.
#pragma once

#include "setting_ini.h"
#include "system_config.h"

int parse_setting_ini_3glte(System_Config* cfg, CSettingIni* ini);
int parse_setting_ini_pelinor(System_Config* cfg, CSettingIni* ini);
int parse_setting_ini_tramo(System_Config* cfg, CSettingIni* ini);
int parse_setting_ini_zlx(System_Config* cfg, CSettingIni* ini);
int parse_setting_ini_zlx4(System_Config* cfg, CSettingIni* ini);
int parse_setting_ini_dev(System_Config* cfg, CSettingIni* ini);

// The boot-phase timing (kept by the recorder shell, which is built after this library) takes
// the developer buffer times DBG_DEV_BUFFER_TIME and DBG_DEV_BUFFER_ON_TIME. The shell installs
// kv_set_app_start_time and kv_set_buf_on_time here before the settings are loaded; a hook left
// unset is skipped. Non-zero values only are handed over.
using settings_timing_hook_t = void (*)(int seconds);
void settings_set_boot_timing_hooks(settings_timing_hook_t app_start_time,
                                    settings_timing_hook_t buf_on_time);
