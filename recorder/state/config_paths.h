// The places where the settings file and the identity files live (loading info in /tmp, the
// NAND-store requests, the NAND user partition, the P1 card's device_info folder), the copies
// between them, and the card folders of the network program and the firmware update.
#pragma once

enum en_INI_NAME_TYPE {
    INI_NAME_TYPE_LDI = 0,         // "/tmp/system/loading_info/"
    INI_NAME_TYPE_NSR = 1,         // "/tmp/system/nand_store_req/"
    INI_NAME_TYPE_NAND = 2,        // "/mnt/user0"
    INI_NAME_TYPE_DEVICEINFO = 3,  // "/mnt/mmc%d" of the P1 card + "/device_info/"
};

// Each fills out (zeroed to len) with the file's path for the kind and returns out; a kind the
// file does not have leaves out empty (logged); a null out returns null.
char* get_path_vehicleid(en_INI_NAME_TYPE kind, char* out, int len);
char* get_path_setting(en_INI_NAME_TYPE kind, char* out, int len);
char* get_path_drid(en_INI_NAME_TYPE kind, char* out, int len);
char* get_path_dmi(en_INI_NAME_TYPE kind, char* out, int len);
char* get_path_phonenumber(en_INI_NAME_TYPE kind, char* out, int len);
char* get_path_driver(en_INI_NAME_TYPE kind, char* out, int len);
char* get_path_sdid(en_INI_NAME_TYPE kind, char* out, int len);
char* get_path_version(en_INI_NAME_TYPE kind, char* out, int len);
char* get_path_angleInfo(en_INI_NAME_TYPE kind, char* out, int len);
// "/mnt/mmc%d" of the P1 card.
char* get_deviceInfo_path(char* out, int len);
// "/tmp/system".
char* get_path_format_folder(char* out, int len);
// "/mnt/mmc%d/program" of the P1 card.
char* get_path_program_dir(char* out, int len);

// Copies; the target is replaced only once the copy is complete. 0 copied, -1 failed.
int config_backup_fileToSystem(const char* src, const char* dst);
int config_store_SystemToSD(const char* src, const char* dst);
// As above; 1 (nothing written) when the target already equals the source.
int config_store_SystemToNand(const char* src, const char* dst);

// 1 when the file exists, else 0.
int check_file_exist(const char* path);
// 0 removed, -2 no such file, -1 null name or failure.
int remove_file_exist(const char* path);
int remove_file_device_info(const char* path);

int make_folder_device_info();
int make_folder_net_tmp();
int make_folder_program(const char* path);
// The firmware image name ("fw.img") from a path; 0, or -1.
int get_str_parse_new_fw_name(const char* src, char* out, int len);
