/*
 * Talks to a wireless SD card through the iSDIO device node: it builds command blocks, writes them
 * to the card's command register, and reads back and prints the status registers. Commands are
 * assembled in m_buf by the put_ helpers and leave through Write. Status comes in through Read and
 * is kept as register images, from which the mode and connection queries answer without touching
 * the card. Those queries are therefore only as fresh as the last status read, and the
 * argument-less Establish needs one first because it builds the SSID from the MAC address taken
 * there. The device is opened and closed around each transfer. The support flag found at
 * construction turns the commands and status calls into early returns when it is 0.
 */
#include "isdio_access.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "board.h"
#include "dr_log.h"
#include "vantile_control.h"

namespace {
const char kDevice[] = "/dev/isdio0";

// Little-endian. The top byte is widened to unsigned before the shift, since shifting a value of
// 0x80 or more by 24 as an int would reach the sign bit.
uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t rd16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

// Offsets into the images, from their register addresses.
constexpr int R(uint32_t a) { return (int)(a - ISDIO_RESP_STATUS_ADDR); }
// W(0x0506) is 6, the same byte Network_Status reads directly as b[6]; an offset is only valid on
// a buffer that starts at the WLAN status block.
constexpr int W(uint32_t a) { return (int)(a - ISDIO_WLAN_STATUS_ADDR); }

// Null means a code outside the named ones; print_response then prints the raw code as a failure.
const char* response_name(int v) {
    switch (v) {
    case 0: return "Initial";
    case 1: return "Command Processing";
    case 2: return "Command Rejected";
    case 3: return "Process Succeeded";
    case 4: return "Process Terminated";
    default: return nullptr;
    }
}

// e points at one 20-byte entry and n counts from 1, so n = 3 is labelled 0440h + 40 = 0468h. Bit
// 0 of the first byte marks the entry as registered; without it the remaining fields are not
// printed.
void print_response(const uint8_t* e, int n) {
    printf("\n [%04xh] Response Status %d: ", (unsigned)(ISDIO_RESP_STATUS_ADDR + 20 * (n - 1)), n);
    if (!(e[0] & 1)) {
        printf("Not registered");
        return;
    }
    const char* name = response_name(e[8]);
    printf("id 0x%04x, seqid %u, ", rd16(e + 2), (unsigned)rd32(e + 4));
    if (name)
        printf("%s", name);
    else
        printf("Process Failed %x", e[8]);
}

void print_wlan(const uint8_t* w) {
    printf("\n == Wireless LAN Status Registers ==");
    printf("\n [0500h] DLNA: 0x%02x", w[0]);
    printf("\n [0501h] P2P: 0x%02x", w[1]);
    printf("\n [0502h] PTP: 0x%02x", w[2]);
    printf("\n [0504h] Application: 0x%02x", w[4]);
    // One byte packs several fields. For example 0xB0 has bit 4 set (AP), 0xB0 & 0x60 = 0x20
    // (infrastructure) and bit 7 set (connected), while the scan, WPS and group owner bits are 0.
    uint8_t s = w[W(0x0506)];
    printf("\n [0506h] WLAN: scan %d, WPS %d, group owner %d, %s, %s, %s", s & 1, (s >> 1) & 3, (s >> 3) & 1,
           (s & 0x10) ? "AP" : "STA", (s & 0x60) == 0x20 ? "infrastructure" : (s & 0x60) == 0x40 ? "Wi-Fi Direct" : "initial",
           (s & 0x80) ? "connected" : "not connected");
    // One byte more than the field, so an SSID that fills all 32 bytes still ends in a zero; the
    // ID below is handled the same way.
    char ssid[33] = {};
    memcpy(ssid, w + W(0x0508), 32);
    printf("\n [0508h] SSID: %s", ssid);
    int enc = w[W(0x0528)];
    const char* name = isdio_security_name(enc);
    // Compares with the exact text isdio_security_name returns for other modes, so the two strings
    // must change together.
    printf("\n [0528h] Encryption Mode: %s", strcmp(name, "UNKNOWN") == 0 ? "Unknown" : name);
    printf("\n [0529h] Signal Strength: %d", w[W(0x0529)]);
    printf("\n [052Ah] Channel: %d", w[W(0x052A)]);
    printf("\n [0530h] MAC Address: ");
    printBytes(w + W(0x0530), 6);
    char id[17] = {};
    memcpy(id, w + W(0x0540), 16);
    printf("\n [0540h] ID: %s", id);
    const char* labels[] = {"IP Address", "Subnet Mask", "Default Gateway", "Preferred DNS Server", "Alternate DNS Server"};
    for (int i = 0; i < 5; ++i) {
        printf("\n [%04xh] %s: ", 0x0550 + 4 * i, labels[i]);
        printIPAddress(w + W(0x0550) + 4 * i);
    }
    printf("\n [0564h] Proxy Server: %d\n", w[W(0x0564)] & 1);
}
}  // namespace

// The put_T family writes a value at p, low byte first, and returns the position after it, so
// calls can be chained. The argument's type selects the width: the casts at the call sites fix the
// layout, and a plain int would be ambiguous between the overloads. There is no bounds check; the
// caller must provide the room.
uint8_t* put_T(uint8_t* p, uint8_t v) {
    *p++ = v;
    return p;
}
uint8_t* put_T(uint8_t* p, uint16_t v) {
    *p++ = (uint8_t)v;
    *p++ = (uint8_t)(v >> 8);
    return p;
}
uint8_t* put_T(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) *p++ = (uint8_t)(v >> (8 * i));
    return p;
}
// Copies the characters without the terminating zero.
uint8_t* put_T(uint8_t* p, const char* text) {
    size_t n = strlen(text);
    memcpy(p, text, n);
    return p + n;
}
// Writes a command argument as a 4-byte length, the text, then zeros up to a multiple of 4. The
// length counts the text alone: "abcde" stores 5 and takes 4 + 8 = 12 bytes.
uint8_t* put_T_arg(uint8_t* p, const char* text) {
    uint32_t n = (uint32_t)strlen(text);
    uint8_t* start = p;
    p = put_T(p, n);
    p = put_T(p, text);
    while ((p - start) % 4) *p++ = 0;
    return p;
}
// A one-byte argument follows the same layout: length 1, the value and three zeros, 8 bytes in
// all.
uint8_t* put_T_arg(uint8_t* p, uint8_t v) {
    p = put_T(p, (uint32_t)1);
    p = put_T(p, v);
    for (int i = 0; i < 3; ++i) *p++ = 0;
    return p;
}
// Always 12 bytes. Because the length is fixed, a caller can write it first with size 0 and
// overwrite it in place once the total is known.
uint8_t* put_command_header(uint8_t* p, uint8_t count, uint32_t size) {
    p = put_T(p, (uint8_t)1);
    p = put_T(p, count);
    p = put_T(p, (uint16_t)0);
    p = put_T(p, size);
    return put_T(p, (uint32_t)0);
}
// Also 12 bytes, so the first argument starts at offset 24. argc must match the number of
// put_T_arg calls that follow.
uint8_t* put_command_info_header(uint8_t* p, uint16_t id, uint32_t seq, uint16_t argc) {
    p = put_T(p, (uint16_t)0);
    p = put_T(p, id);
    p = put_T(p, seq);
    p = put_T(p, argc);
    return put_T(p, (uint16_t)0);
}

void printByte(uint8_t b) { printf("%02x", b); }
void printBytes(const uint8_t* p, int n) {
    for (int i = 0; i < n; ++i) printByte(p[i]);
}
void printHex(const uint8_t* p, int n) {
    printBytes(p, n);
    printf("\n");
}
void printIPAddress(const uint8_t* p) { printf("%d.%d.%d.%d", p[0], p[1], p[2], p[3]); }

const char* isdio_security_name(int mode) {
    switch (mode) {
    case 0: return "Open System and no encryption";
    case 1: return "Open System and WEP";
    case 2: return "Shared Key and WEP";
    case 3: return "WPA-PSK and TKIP";
    case 4: return "WPA-PSK and AES";
    case 5: return "WPA2-PSK and TKIP";
    case 6: return "WPA2-PSK and AES";
    default: return "UNKNOWN";
    }
}

// Probes the card once, and m_support then gates most other methods. OpenDevice tests m_fd during
// this probe, so m_fd must already be negative here.
CISDIO::CISDIO() {
    memset(m_buf, 0, sizeof m_buf);
    memset(m_mac, 0, sizeof m_mac);
    memset(m_respStatus, 0, sizeof m_respStatus);
    memset(m_wlanStatus, 0, sizeof m_wlanStatus);
    IsSupport();
}

CISDIO::~CISDIO() { CloseDevice(); }

// Returns the descriptor already held if there is one; otherwise a failed open leaves m_fd at -1,
// so the next call tries again.
int CISDIO::OpenDevice() {
    if (m_fd >= 0) return m_fd;
    m_fd = bsp_open(kDevice, O_RDWR);
    if (m_fd < 0) {
        LOG_E("failed to open(%s)\n", kDevice);
        m_fd = -1;
    }
    return m_fd;
}

// Can be called with nothing open, which lets the destructor call it unconditionally.
int CISDIO::CloseDevice() {
    if (m_fd >= 0) bsp_close(m_fd);
    m_fd = -1;
    return 0;
}

// An open or ioctl failure counts as unsupported, so m_support is never negative and the tests
// against 0 elsewhere are enough.
int CISDIO::IsSupport() {
    if (OpenDevice() < 0) {
        m_support = 0;
        return 0;
    }
    m_support = bsp_ioctl(m_fd, IOCTL_ISDIO_SUPPORT, nullptr);
    if (m_support < 0) m_support = 0;
    CloseDevice();
    return m_support;
}

// Returns 0 on success and a negative value on failure. The buffer is filled only on success, so
// on failure the caller keeps what it had there. Requests above 512 bytes are refused before the
// device is opened.
int CISDIO::Read(uint32_t address, uint8_t* buffer, uint32_t length) {
    if (length > 512) return -1;
    if (OpenDevice() < 0) return -1;
    isdio_rw_t rw;
    memset(&rw, 0, sizeof rw);
    rw.address = address;
    rw.length = length;
    int ret = bsp_ioctl(m_fd, IOCTL_ISDIO_READ, &rw);
    if (ret < 0) {
        LOG_E("failed to IOCTL_ISDIO_READ...ret(%d)\n", ret);
        CloseDevice();
        return ret;
    }
    memcpy(buffer, rw.data, length);
    CloseDevice();
    return 0;
}

int CISDIO::Write(uint32_t address, const uint8_t* buffer, uint32_t length) {
    if (length > 512) return -1;
    if (OpenDevice() < 0) return -1;
    isdio_rw_t rw;
    memset(&rw, 0, sizeof rw);
    rw.address = address;
    rw.length = length;
    memcpy(rw.data, buffer, length);
    int ret = bsp_ioctl(m_fd, IOCTL_ISDIO_WRITE, &rw);
    // m_quiet silences only this message; a failed open is still logged by OpenDevice.
    if (ret < 0 && !m_quiet) LOG_E("failed to IOCTL_ISDIO_WRITE...ret(%d)\n", ret);
    CloseDevice();
    return ret < 0 ? ret : 0;
}

// The outputs are set only when 0 is returned. oid needs room for 8 bytes, of which the last is
// forced to zero, leaving at most 7 characters.
int CISDIO::GetCID(uint32_t& mid, char* oid, uint32_t& psn, uint16_t& year, uint16_t& prv, uint8_t& month,
                   uint8_t& crc, uint8_t& spare) {
    if (OpenDevice() < 0) return -1;
    isdio_cid_t cid;
    memset(&cid, 0, sizeof cid);
    int ret = bsp_ioctl(m_fd, IOCTL_ISDIO_GET_CID, &cid);
    CloseDevice();
    if (ret < 0) return ret;
    mid = cid.mid;
    memcpy(oid, cid.oid, 8);
    oid[7] = 0;
    psn = cid.psn;
    year = cid.mdt_year;
    prv = cid.prv;
    month = cid.mdt_month;
    crc = cid.crc;
    spare = cid.spare;
    return 0;
}

// A return of 0 means the command was written, or that the card has no support. It does not mean
// the network is up: progress shows in the response status, which has to be read afterwards.
int CISDIO::Establish(const char* ssid, const char* key, uint8_t mode, bool echo) {
    if (m_support == 0) return 0;
    if (!ssid || !*ssid) {
        if (echo) LOG_E("ssid is not set\n");
        return -1;
    }
    if (!key || !*key) {
        if (echo) LOG_E("networkkey is not set\n");
        return -1;
    }
    // Both texts must fit the one 512-byte command write (they are at most 31 characters here).
    size_t need = 24 + (4 + (strlen(ssid) + 3) / 4 * 4) + (4 + (strlen(key) + 3) / 4 * 4) + 8;
    if (need > sizeof m_buf) {
        if (echo) LOG_E("ssid or networkkey too long\n");
        return -1;
    }
    if (echo) {
        printf("\n\tEstablish command[seqid:%d]: \n", (int)m_seqId);
        printf("\tssid : %s\n", ssid);
        printf("\tsecurity mode : 0x0%x (%s)\n", mode, isdio_security_name(mode));
        printf("\tMACAddress : ");
        printBytes(m_mac, 6);
        printf("\n");
    }

    memset(m_buf, 0, sizeof m_buf);
    uint8_t* p = put_command_header(m_buf, 1, 0);
    // The sequence number advances even if the write then fails, so a retry goes out under a new
    // one.
    p = put_command_info_header(p, ISDIO_CMD_ESTABLISH, m_seqId++, 3);
    p = put_T_arg(p, ssid);
    p = put_T_arg(p, key);
    p = put_T_arg(p, mode);
    uint32_t size = (uint32_t)(p - m_buf);
    // Rewrites the header at the start of the buffer, now with the real size; the arguments behind
    // it stay as they are.
    put_command_header(m_buf, 1, size);
    m_quiet = !echo;
    int r = Write(ISDIO_CMD_WRITE_ADDR, m_buf, size);
    m_quiet = false;
    return r;
}

// The SSID is "vantile_" plus 12 hex digits, 20 characters. Before any status read m_mac is all
// zeros, and the name would be built from those.
int CISDIO::Establish() {
    if (m_support == 0) return 0;
    char ssid[32];
    snprintf(ssid, sizeof ssid, "vantile_%02x%02x%02x%02x%02x%02x", m_mac[0], m_mac[1], m_mac[2], m_mac[3],
             m_mac[4], m_mac[5]);
    char key[9] = "";
    if (!derive_key(m_mac, key)) LOG_E("no network key seed in %s\n", VANTILE_KEY_FILE);
    return Establish(ssid, key, 6);
}

int CISDIO::GetMACAddress(uint8_t* out) {
    memcpy(out, m_mac, 6);
    return 0;
}

// A command without arguments is just the two headers, hence the fixed 24 bytes.
int CISDIO::Disconnect() {
    if (m_support == 0) return 0;
    printf("\tDisconnect command[seqid:%d]: \n", (int)m_seqId);
    memset(m_buf, 0, sizeof m_buf);
    uint8_t* p = put_command_header(m_buf, 1, 0);
    put_command_info_header(p, ISDIO_CMD_DISCONNECT, m_seqId++, 0);
    put_command_header(m_buf, 1, 24);
    return Write(ISDIO_CMD_WRITE_ADDR, m_buf, 24);
}

// Expects m_buf to hold a full 512-byte read starting at ISDIO_STATUS_ADDR; the offsets are
// relative to that address.
void CISDIO::TakeImages() {
    memcpy(m_respStatus, m_buf + (ISDIO_RESP_STATUS_ADDR - ISDIO_STATUS_ADDR), sizeof m_respStatus);
    memcpy(m_wlanStatus, m_buf + (ISDIO_WLAN_STATUS_ADDR - ISDIO_STATUS_ADDR), sizeof m_wlanStatus);
    memcpy(m_mac, m_buf + (0x0530 - ISDIO_STATUS_ADDR), 6);
}

// Returns 1 on success and 0 on failure or without support. A failed read clears m_buf but leaves
// the images at their previous values.
int CISDIO::Read_Status_Register() {
    if (m_support == 0) return 0;
    memset(m_buf, 0, sizeof m_buf);
    if (Read(ISDIO_STATUS_ADDR, m_buf, 512) != 0) {
        printf("failed to CISDIO::Read()\n");
        return 0;
    }
    TakeImages();
    return 1;
}

// Answers from the images: -1 without support, 2 while the first response entry says a command is
// processing, otherwise 1 if the channel is non-zero and 0 if not. The processing case returns
// before the comparison, so m_lastAPMode keeps the last settled mode.
int CISDIO::IsAPMODE() {
    if (m_support == 0) return -1;
    if (m_respStatus[R(0x0448)] == 1) return 2;
    int mode = m_wlanStatus[W(0x052A)] != 0 ? 1 : 0;
    if (mode != m_lastAPMode) {
        printf("......APMODE is changed %d -> %d\n", m_lastAPMode, mode);
        m_lastAPMode = mode;
    }
    return mode;
}

// Only the low byte is stored, and that byte is returned: 300 writes and returns 44. A failed
// write gives -1.
int CISDIO::Write_shared_memory(int offset, int value) {
    if (m_support == 0) return 0;
    uint8_t b = (uint8_t)value;
    if (Write(ISDIO_SHARED_MEM_ADDR + (uint32_t)offset, &b, 1) != 0) {
        printf("failed to CISDIO::Write()\n");
        return -1;
    }
    printf("\nWrite [0%xh] : %d\n", (unsigned)(ISDIO_SHARED_MEM_ADDR + offset), b);
    return b;
}

// 0 is returned for a stored zero, a failed read and a card without support alike.
int CISDIO::Read_shared_memory(int offset) {
    if (m_support == 0) return 0;
    uint8_t b = 0;
    if (Read(ISDIO_SHARED_MEM_ADDR + (uint32_t)offset, &b, 1) != 0) {
        printf("failed to CISDIO::Read()\n");
        return 0;
    }
    printf("\nRead [0%xh] : %d\n", (unsigned)(ISDIO_SHARED_MEM_ADDR + offset), b);
    return b;
}

// Needs both a non-zero channel and the connected bit, taken from the last WLAN image.
int CISDIO::IsConnected() {
    if (m_support == 0) return -1;
    return (m_wlanStatus[W(0x052A)] != 0 && (m_wlanStatus[W(0x0506)] & 0x80)) ? 1 : 0;
}

int CISDIO::Status_Register() {
    if (m_support == 0) return 0;
    memset(m_buf, 0, sizeof m_buf);
    if (Read(ISDIO_STATUS_ADDR, m_buf, 512) != 0) {
        printf("failed to CISDIO::Read()\n");
        return 0;
    }
    TakeImages();
    const uint8_t* s = m_buf;
    printf("\n == iSDIO Status Registers == ");
    printf("\n [0400h] Command Write Status: CWU %d, CWA %d", s[0] & 1, (s[0] >> 1) & 1);
    printf("\n [0420h] iSDIO Status: CRU %d, ESU %d, MCU %d, ASU %d", s[0x20] & 1, (s[0x20] >> 1) & 1,
           (s[0x20] >> 2) & 1, (s[0x20] >> 3) & 1);
    printf("\n [0422h] iSDIO Int Enable: 0x%02x", s[0x22]);
    printf("\n [0424h] Error Status: CRE %d, CWE %d, RRE %d, APE %d", s[0x24] & 1, (s[0x24] >> 1) & 1,
           (s[0x24] >> 2) & 1, (s[0x24] >> 3) & 1);
    printf("\n [0426h] Memory Status: MEX %d, FAT %d", s[0x26] & 1, (s[0x26] >> 1) & 1);
    // Eight entries of 20 bytes fill 0x40 to 0xDF, below the WLAN block at 0x100.
    for (int n = 1; n <= 8; ++n) print_response(m_buf + 0x40 + 20 * (n - 1), n);
    print_wlan(m_buf + 0x100);
    // FAT-style packing: years from 1980 and seconds in steps of two. Date 0x5A21 prints
    // 2025-01-01, and time 0x6C4F prints 13:34:30.
    uint16_t date = rd16(m_buf + 0x170), tm = rd16(m_buf + 0x172);
    printf(" [0570h] Date: %04d-%02d-%02d", 1980 + (date >> 9), (date >> 5) & 0xF, date & 0x1F);
    printf("\n [0572h] Time: %02d:%02d:%02d", tm >> 11, (tm >> 5) & 0x3F, (tm & 0x1F) * 2);
    printf("\n [0574h] HTTP Status: %s", (m_buf[0x174] & 0x80) ? "processing" : "idle");
    printf("\n [0575h] Power Save Management: 0x%02x", m_buf[0x175]);
    printf("\n [0576h] File System Management: 0x%02x\n", m_buf[0x176]);
    return 1;
}

int CISDIO::Response_Status() {
    if (m_support == 0) return 0;
    uint8_t b[20];
    if (Read(ISDIO_RESP_STATUS_ADDR, b, sizeof b) != 0) {
        printf("failed to CISDIO::Read()\n");
        return 0;
    }
    // Refreshes only the first entry of the image, which is the one IsAPMODE looks at; later
    // entries keep their older contents.
    memcpy(m_respStatus, b, sizeof b);
    printf("\n seqid %u", (unsigned)rd32(b + 4));
    print_response(b, 1);
    printf("\n");
    return 1;
}

// Refreshes the WLAN image and the MAC address but not the response image, so IsAPMODE may still
// report 2 from an earlier response read.
int CISDIO::Network_Status() {
    if (m_support == 0) return 0;
    uint8_t b[256];
    if (Read(ISDIO_WLAN_STATUS_ADDR, b, sizeof b) != 0) {
        printf("failed to CISDIO::Read()\n");
        return 0;
    }
    memcpy(m_wlanStatus, b, sizeof m_wlanStatus);
    memcpy(m_mac, b + W(0x0530), 6);
    printf("\n network_status APMode(%d) Connected %d, channel %d\n", (b[6] >> 4) & 1, (b[6] >> 7) & 1, b[0x2A]);
    print_wlan(b);
    return 1;
}
