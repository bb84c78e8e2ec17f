// Parser of the setting.ini group DEVICE: cameras, TV out, G-sensor thresholds and sensitivity,
// e-call thresholds, Wi-Fi SD card timing, junction box, audio out and speed source.
#pragma once

#include "setting_ini.h"
#include "system_config.h"

// Name of a POWERTYPE value as the logs show it ("UNKNOWN" outside 0..4).
const char* settings_powertype_name(int powertype);

int parse_setting_ini_device(System_Config* cfg, CSettingIni* ini);
