// Identity files: vehicle ID, driver ID (card-holder ID or driver file), recorder ID, firmware
// version and device information. Read once at start-up into the global system part and the
// device-information record, copied into the loading-info folder, and rewritten when the network
// program sends a new vehicle, card-holder or driver ID.
#pragma once

// Start-up read; does nothing once a stop was requested.
void load_ini_dr();

// Steps of load_ini_dr. `dir` is the P1 card's "/mnt/mmc%d/device_info/"; buf a 60-byte buffer.
int process_ini_drid(const char* dir, char* buf, int len);
int process_ini_vehicleid(char* buf, int len);
int process_ini_sdid(char* buf, int len);
int process_ini_driver(char* buf, int len);
int process_ini_version(const char* dir);
int process_ini_dmi(const char* dir);
int process_ini_setting(const char* dir);

// Reads a vehicle-ID or card-holder-ID file (UTF-16LE with FF FE, or UTF-8) into `out` as up to
// 30 UTF-16LE characters. 1 read; -1 missing; -2 cannot be opened; -3 fewer than 3 bytes.
int parse_ini_unicode_le(const char* path, char* out, int len);

// New IDs from the network program (UTF-8 text).
int update_ini_vehicle(const char* id);
int update_ini_sdid(const char* id);
// Bytes written to the card's driver file, 0 without a card, -1 when it could not be written.
int update_ini_driver(const char* id);

// "/mnt/mmc%d/" + name on the present cards in priority order; 1 with the path in out, else 0.
int find_ini_file(const char* name, char* out, int len);
