// Parser of the setting.ini group RECORD: per-channel video, record type, event pre/post times,
// overwrite and card ratio, parking mode, audio, the video user password and driving data.
#pragma once

#include "setting_ini.h"
#include "system_config.h"

// Runs after the DEVICE group: it relies on the channel enable flags stored there.
int parse_setting_ini_record(System_Config* cfg, CSettingIni* ini);
