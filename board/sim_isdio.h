// Simulated Wi-Fi SD card behind "/dev/isdio0": the iSDIO driver's four requests ('L' 0-3) on a
// register space with the command write area (0x0000), the status block (0x0400-0x05FF) and the
// card's shared memory (0x1000). A command write of Establish (id 3) brings the card's access
// point up, Disconnect (id 7) takes it down; the response status of entry 1 reports them.
//
// Test side: the card's presence and support answer, its MAC address, the raw command writes it
// received, a number of status reads during which a command stays "processing", failures of the
// next reads or writes, and the phone: a peer that reaches the shared memory only while the
// access point is up, as it would over the card's Wi-Fi.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

void sim_isdio_register();

// Back to a present card with iSDIO support, access point down, shared memory zero, no commands.
void sim_isdio_reset();
// Absent: opening the device fails (ENODEV).
void sim_isdio_set_present(int on);
// The support query's answer (0: no iSDIO).
void sim_isdio_set_support(int word);
void sim_isdio_set_mac(const uint8_t mac[6]);
// Status reads after each command during which entry 1 reports "processing" (default 0).
void sim_isdio_set_processing_reads(int n);
// While on, Establish is accepted but the access point does not come up.
void sim_isdio_ignore_establish(int on);
// The next n register reads / writes fail (EIO).
void sim_isdio_fail_reads(int n);
void sim_isdio_fail_writes(int n);
// The access point's state, as the card would report it (also set from outside, e.g. left on
// from before a restart, or lost).
void sim_isdio_set_ap(int on);
int sim_isdio_ap_on();
// Every command write received, raw bytes as written to 0x0000.
std::vector<std::vector<uint8_t>> sim_isdio_commands();
// Fields of the last Establish the card accepted.
std::string sim_isdio_last_ssid();
std::string sim_isdio_last_key();
int sim_isdio_last_security();
// Number of open() calls and descriptors open now.
int sim_isdio_opens();
int sim_isdio_open_now();
// Shared memory as the card holds it (byte offset from 0x1000).
uint8_t sim_isdio_shared(int offset);
void sim_isdio_set_shared(int offset, uint8_t value);

// The phone on the card's access point: -1 while the access point is down.
int sim_isdio_phone_read(int offset);
int sim_isdio_phone_write(int offset, uint8_t value);
