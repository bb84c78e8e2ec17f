// Modem facts reported by the network program (version text, IMEI or MEID, phone number, module
// temperature): kept in the global state or written to the device-information record and the
// identity files. The report handlers run on the main thread.
#pragma once

// Keeps the modem version text in the register record.
void net_modem_info(const char* text);
// Corrects the device record's IMEI (clearing its MEID), writes both dmi.ini files and the IMEI
// log record (once a run, and again whenever the card's dmi.ini differs).
void net_current_imei(const char* text);
// The same for the MEID (clearing the IMEI).
void net_current_meid(const char* text);
// Writes the phone number files (MW4200T only).
void net_current_id(const char* text);
// Keeps the module temperature (leading decimal digits, sign allowed) and returns it; an empty
// text changes nothing and returns 0.
int net_current_temperature(const char* text);
// The module temperature last reported, 0 until the first report. Any thread.
int check_net_current_temperature();
// Start state of the module (temperature 0, neither identity logged yet); for tests.
void net_modem_reset();
