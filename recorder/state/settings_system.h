// Parser of the setting.ini groups SYSTEM (vendor option, GPS time sync, time zone and daylight
// saving, speed unit, card formatting, parking, temperature, power-off, G-sensor wake-up, record
// control, GPS filter) and INFO (the file's version text).
#pragma once

#include "setting_ini.h"
#include "system_config.h"

// Decodes "MM.WW.DD.HH" by fixed character positions into a daylight-saving rule. Each pair is
// (c1 - '0') * 10 + (c2 - '0') modulo 256; the text is not validated. `text` holds 12 bytes.
void settings_decode_dst_rule(const char (&text)[12], DST_Rule& rule);

int parse_setting_ini_system(System_Config* cfg, CSettingIni* ini);
