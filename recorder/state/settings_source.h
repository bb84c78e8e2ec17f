// Which copy of setting.ini is loaded at start-up (a card, the NAND user partition, a read-only
// card or the firmware default for the vendor), the vendor and hardware class settled before
// that, the /tmp/system tree, and the [CONFIG] requests a card file may carry (store into NAND,
// clean the NAND copy, remove the card copy).
#pragma once

#include "setting_ini.h"
#include "system_config.h"

// Storage kinds of the old settings-path probe.
enum KV_CFG_PATH_TYPE {
    CFG_PATH_TYPE_MTD = 0,
    CFG_PATH_TYPE_HDD = 1,
    CFG_PATH_TYPE_SD = 2,
    CFG_PATH_TYPE_DEFAULT = 3,
};

// Vendor, hardware class, /tmp/system tree and default file: 0, or -1 without a default file.
int check_firmware_fixedVendor();
// "/tmp/system/default/setting.ini", or the firmware's own default file when the copy there
// could not be made.
const char* get_default_config_path();
// The settings load of start-up; returns the settings source (1 card, 2 NAND, 3 firmware
// default, also when no file could be read and every key took its default), also stored in the
// register's config_source. A file that is there but cannot be read (a read error, too large)
// counts as missing.
int load_config_dr(System_Config* cfg);
int dr_config_init2(System_Config* cfg);
int parse_setting_ini_config(System_Config* cfg, CSettingIni* ini);

int Config_SD_Check_Exist(int* mmc);
int Config_NAND_Check_Exist(int* user);
int Config_SD_ReadOnly_Check_Exist(int* mmc);
int Config_Check_Upload();
int Config_SD_Check_Remove();
int Config_NAND_Check_Clean();

// The NAND store step of the boot backup phase.
void Config_NAND_Update();
void Config_Do_Upload();
void Config_NAND_Do_Clean();
// Replaces the NAND settings file by `path` (settings sent by the network program).
int Config_Do_Upload_network(const char* path);
void Config_Download_SD();

int check_ini_storage(KV_CFG_PATH_TYPE kind);
int check_setting_ini(KV_CFG_PATH_TYPE kind, char* out);

// Name logged for a vendor number ("ORVA" for 0); null for an invalid number.
const char* settings_vendor_name(int vendor);
