// Access to an iSDIO Wi-Fi SD card through the board's iSDIO driver "/dev/isdio0": the support
// query, register reads and writes, the two wireless-LAN commands the recorder issues
// (Establish starts the card's access point, Disconnect stops it), the status registers it
// relies on, and byte access to the card's shared memory. Only the card control thread uses
// an instance: not safe for concurrent use.
#pragma once

#include <stdint.h>

// Driver records (little-endian, packed).
#pragma pack(push, 1)
struct isdio_rw_t {
    uint32_t address;
    uint32_t length;  // at most 512
    uint8_t data[512];
};
struct isdio_cid_t {
    uint32_t mid;
    char oid[8];
    uint32_t psn;
    uint16_t mdt_year;
    uint16_t prv;
    uint8_t mdt_month;
    uint8_t crc;
    uint8_t spare;
    uint8_t reserved;
};
#pragma pack(pop)
static_assert(sizeof(isdio_rw_t) == 520, "isdio_rw_t is 520 bytes");
static_assert(sizeof(isdio_cid_t) == 24, "isdio_cid_t is 24 bytes");

// Requests on "/dev/isdio0" (ioctl type 'L').
constexpr unsigned long IOCTL_ISDIO_SUPPORT = 0x4C00;
constexpr unsigned long IOCTL_ISDIO_READ = 0xC2084C01;
constexpr unsigned long IOCTL_ISDIO_WRITE = 0xC2084C02;
constexpr unsigned long IOCTL_ISDIO_GET_CID = 0xC0184C03;

// Register space.
constexpr uint32_t ISDIO_CMD_WRITE_ADDR = 0x0000;
constexpr uint32_t ISDIO_STATUS_ADDR = 0x0400;
constexpr uint32_t ISDIO_RESP_STATUS_ADDR = 0x0440;
constexpr uint32_t ISDIO_WLAN_STATUS_ADDR = 0x0500;
constexpr uint32_t ISDIO_SHARED_MEM_ADDR = 0x1000;

constexpr uint16_t ISDIO_CMD_ESTABLISH = 3;
constexpr uint16_t ISDIO_CMD_DISCONNECT = 7;

// Command writer: each appends at p and returns the pointer behind what it wrote.
uint8_t* put_T(uint8_t* p, uint8_t v);
uint8_t* put_T(uint8_t* p, uint16_t v);
uint8_t* put_T(uint8_t* p, uint32_t v);
uint8_t* put_T(uint8_t* p, const char* text);      // the bytes without NUL
uint8_t* put_T_arg(uint8_t* p, const char* text);  // length, bytes, zero fill to 4
uint8_t* put_T_arg(uint8_t* p, uint8_t v);         // 1, the byte, 3 zero bytes
uint8_t* put_command_header(uint8_t* p, uint8_t count, uint32_t size);
uint8_t* put_command_info_header(uint8_t* p, uint16_t id, uint32_t seq, uint16_t argc);

// Printers (standard output).
void printByte(uint8_t b);
void printBytes(const uint8_t* p, int n);
void printHex(const uint8_t* p, int n);
void printIPAddress(const uint8_t* p);

// Name of a security mode ("UNKNOWN" for others).
const char* isdio_security_name(int mode);

class CISDIO {
public:
    CISDIO();
    ~CISDIO();
    CISDIO(const CISDIO&) = delete;
    CISDIO& operator=(const CISDIO&) = delete;

    int OpenDevice();
    int CloseDevice();
    int IsSupport();
    int Read(uint32_t address, uint8_t* buffer, uint32_t length);
    int Write(uint32_t address, const uint8_t* buffer, uint32_t length);
    int GetCID(uint32_t& mid, char* oid /* 8 bytes */, uint32_t& psn, uint16_t& year, uint16_t& prv,
               uint8_t& month, uint8_t& crc, uint8_t& spare);
    // `echo` false: a paced retry of a refused one; the caller reports the refusals (its
    // argument and write errors are not logged again).
    int Establish(const char* ssid, const char* key, uint8_t mode, bool echo = true);
    // The card's own access point: "vantile_" and its MAC address, the provisioned key, WPA2-PSK
    // and AES. Refused like any Establish without a key when none is provisioned.
    int Establish();
    int GetMACAddress(uint8_t* out);
    int Disconnect();
    int Read_Status_Register();
    int IsAPMODE();
    // The byte written, -1 when the card did not take the write.
    int Write_shared_memory(int offset, int value);
    int Read_shared_memory(int offset);
    int IsConnected();
    int Status_Register();
    int Response_Status();
    int Network_Status();

    int SupportWord() const { return m_support; }
    uint32_t SequenceId() const { return m_seqId; }

private:
    void TakeImages();

    int m_fd = -1;
    int m_support = 0;
    uint8_t m_buf[512];
    uint32_t m_seqId = 0;
    uint8_t m_mac[6];
    uint8_t m_respStatus[160];
    uint8_t m_wlanStatus[102];
    int m_lastAPMode = 0;
    bool m_quiet = false;  // a write error is reported by the caller
};
