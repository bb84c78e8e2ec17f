// Modem facts reported by the network program.
#pragma once

// TODO(build-order): identity updates (device record, identity file, log records) not built yet.
void net_current_imei(const char* text);
void net_current_meid(const char* text);
void net_current_temperature(const char* text);
void net_current_id(const char* text);
// Stores the modem information text in the register record.
void net_modem_info(const char* text);
// TODO(build-order): the modem temperature last reported by the network program, degrees
// Celsius; 0 until the modem facts are kept.
int check_net_current_temperature();
