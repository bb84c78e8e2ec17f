// UBX binary protocol of u-blox receivers: frame parser with its NAV, ACK and CFG handlers, the
// CFG-NAVX5 frame that switches on autonomous orbit prediction, and the acknowledgement wait.
// GPS thread only; the parser state is static.
#pragma once

#include <stdint.h>

class CSerial;

constexpr int UBX_FRAME_MAX = 4096;
constexpr int UBX_STORE_MIN = 618;  // the NAV slots
constexpr int UBX_NAVX5_FRAME_SIZE = 48;
constexpr const char* UBX_ACK_SKIP_FILE = "/mnt/mmc0/ubx_ack_skip";

// A received frame as collected: sync, class, id, length, payload, checksum.
struct UbxPacketData_t {
    uint8_t data[UBX_FRAME_MAX];
};

// The 48-byte CFG-NAVX5 frame (header, 40-byte payload, checksum) into `out`; its size.
int UbxMakeNavx5Frame(uint8_t* out);
// Checksum over bytes 2 .. len-3 of a frame of `len` bytes.
void GetCheckSum(const uint8_t* frame, unsigned short len, uint8_t* ck_a, uint8_t* ck_b);

// A frame of class/id with `len` payload bytes into `out` (8 + len bytes, checksum made); its size.
int UbxMakeFrame(uint8_t cls, uint8_t id, const uint8_t* payload, int len, uint8_t* out);
// The frame the last UbxDecodeChar completed with a good checksum, else null.
const UbxPacketData_t* UbxCompletedFrame();
// UBX frames are built by the set-up steps themselves: writes a log line; 0.
int UbxEncode(char* buf, int len, void* unused);
// Where the NAV debug lines (ProcessClassNav with dbg 1) go besides standard output.
void UbxSetDebugSink(void (*sink)(const char* line));
constexpr const char* UBX_DEBUG_FILE = "/mnt/log/ubx_binary.txt";

// Resets the parser; 1.
int UbxInit(void* unused);
// One received byte: the handler's result when it completed a frame with a good checksum, else 0.
int UbxDecodeChar(uint8_t c, void* store, int dbg);
int UbxProcessPacket(UbxPacketData_t* frame, void* store, int dbg);
int ProcessClassNav(UbxPacketData_t* frame, void* store, int dbg);
int ProcessClassAck(UbxPacketData_t* frame, void* store);
int ProcessClassCfg(UbxPacketData_t* frame, void* store);
// Feeds a buffer; 1 once all seven NAV messages have arrived since its last 1, else 0.
int UbxDecode(const char* data, int len, void* store, int dbg);

// 0 ACK-ACK for class/id; -1 ACK-NAK, no answer in 10 rounds, or the recorder is quitting.
int UbxWaitAck(CSerial* port, int cls, int id);
// Sends CFG-NAVX5 and waits for its acknowledgement: 1 acknowledged, else 0.
int UbxAGPSEnable(CSerial* port);
// Sends the CFG-NAV5 poll: 1 acknowledged, else 0.
int UbxProbe(CSerial* port);
// Waits, as UbxWaitAck, for a message of class/id and copies the frame (at most `cap` bytes)
// into `store`: its payload length, or -1 (no answer, ACK-NAK for it, quitting).
int UbxWaitPoll(CSerial* port, int cls, int id, uint8_t* store, int cap);
// The receiver's full set-up: NAV5 poll, reset, first serial port 9600 8N1 (UBX in, NMEA out)
// checked by polling it back, antenna, SBAS, NAV5, NAVX5, the seven NAV messages, version poll.
// 1 when every step was answered, else 0 (the failing step is logged).
int UbxConfig(CSerial* port);
