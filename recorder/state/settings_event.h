// Parser of the setting.ini group EVENT: per event kind the recorded channels, buzzer, alarm
// outputs and the kind's own thresholds; alarm inputs and car signals on junction-box models.
#pragma once

#include "setting_ini.h"
#include "system_config.h"

// Runs after the DEVICE group: its power type chooses the alarm-input keys.
int parse_setting_ini_event(System_Config* cfg, CSettingIni* ini);
