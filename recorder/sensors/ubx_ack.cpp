// The acknowledgement wait of the UBX set-up, over the GPS serial port.
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "board.h"
#include "dr_log.h"
#include "global_data.h"
#include "global_status.h"
#include "sensor_sleep.h"
#include "serial.h"
#include "ubx.h"

namespace {
int write_all(CSerial* port, const uint8_t* data, int len) {
    int n = port->Write(data, len);
    return n < 0 ? 0 : n;
}

// The NAV debug lines are kept on the card's log folder as well as printed.
void append_debug_line(const char* line) {
    FILE* f = bsp_fopen(UBX_DEBUG_FILE, "a");
    if (!f) return;
    fputs(line, f);
    fclose(f);
}
const bool kDebugSinkSet = (UbxSetDebugSink(append_debug_line), true);

bool test_mode() {
    struct stat st;
    if (bsp_stat(UBX_ACK_SKIP_FILE, &st) != 0) return false;
    printf("UBX____%04d: ", __LINE__);
    printf("Configured GPS TEST MODE");
    return true;
}

// Sends one frame; true when all of it went out.
bool send_frame(CSerial* port, uint8_t cls, uint8_t id, const uint8_t* payload, int len) {
    uint8_t frame[8 + 64];
    if (len > 64) return false;
    int n = UbxMakeFrame(cls, id, payload, len, frame);
    return port && write_all(port, frame, n) == n;
}

// One set-up step: the frame sent and its acknowledgement; false (logged with the step) else.
bool step(CSerial* port, const char* what, uint8_t cls, uint8_t id, const uint8_t* payload, int len) {
    if (!send_frame(port, cls, id, payload, len)) {
        LOG_E("UbxConfig %s: send failed\n", what);
        return false;
    }
    if (UbxWaitAck(port, cls, id) != 0) {
        LOG_E("UbxConfig %s: not acknowledged\n", what);
        return false;
    }
    return true;
}

void put_u16(uint8_t* p, unsigned v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void put_u32(uint8_t* p, uint32_t v) {
    put_u16(p, v & 0xFFFF);
    put_u16(p + 2, v >> 16);
}
uint32_t get_u32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Up to ten reads of the port, the bytes fed to the decoder; each frame completed with a good
// checksum goes to `take`, which gives the wait's result or kLookOn. A read that brings nothing
// is followed by the next read at once, one that brings bytes by a 100 ms pause. -1 when the
// reads run out or the thread is to quit.
constexpr int kLookOn = INT_MIN;
template <class Take>
int wait_frame(CSerial* port, Take take) {
    std::vector<uint8_t> buf(UBX_FRAME_MAX), scratch(UBX_FRAME_MAX);
    UbxInit(nullptr);
    for (int round = 0; round < 10; ++round) {
        if (GetGlobalStatus()->GetThreadQuit()) return -1;
        int n = port ? port->Read(buf.data(), UBX_FRAME_MAX) : -1;
        if (n <= 0) continue;
        for (int i = 0; i < n; ++i) {
            UbxDecodeChar(buf[i], scratch.data(), 0);
            const UbxPacketData_t* f = UbxCompletedFrame();
            if (!f) continue;
            int result = take(f->data);
            if (result != kLookOn) return result;
        }
        sensors_msleep(100);
    }
    return -1;
}

// The first serial port: 9600 baud, 8 data bits, no parity, 1 stop bit, UBX in, NMEA out.
constexpr uint32_t kPrtMode8N1 = 0x000008D0;
constexpr uint32_t kPrtBaud = 9600;
constexpr unsigned kProtoUbx = 0x0001, kProtoNmea = 0x0002;
}  // namespace

int UbxWaitAck(CSerial* port, int cls, int id) {
    (void)kDebugSinkSet;
    if (test_mode()) return 0;
    return wait_frame(port, [cls, id](const uint8_t* d) {
        if (d[2] != 0x05 || d[6] != (uint8_t)cls || d[7] != (uint8_t)id) return kLookOn;
        if (d[3] == 0x01) return 0;
        if (d[3] == 0x00) return -1;
        return kLookOn;
    });
}

int UbxAGPSEnable(CSerial* port) {
    uint8_t frame[UBX_NAVX5_FRAME_SIZE];
    UbxMakeNavx5Frame(frame);
    if (!port || write_all(port, frame, sizeof frame) < (int)sizeof frame) return 0;
    sensors_msleep(500);
    return UbxWaitAck(port, 0x06, 0x23) == 0 ? 1 : 0;
}

int UbxProbe(CSerial* port) {
    uint8_t poll[8] = {0xB5, 0x62, 0x06, 0x24, 0x00, 0x00, 0, 0};
    GetCheckSum(poll, sizeof poll, &poll[6], &poll[7]);
    if (!port || write_all(port, poll, sizeof poll) < (int)sizeof poll) return 0;
    return UbxWaitAck(port, 0x06, 0x24) == 0 ? 1 : 0;
}

int UbxWaitPoll(CSerial* port, int cls, int id, uint8_t* store, int cap) {
    return wait_frame(port, [cls, id, store, cap](const uint8_t* d) {
        if (d[2] == 0x05 && d[3] == 0x00 && d[6] == (uint8_t)cls && d[7] == (uint8_t)id) return -1;
        if (d[2] != (uint8_t)cls || d[3] != (uint8_t)id) return kLookOn;
        int len = d[4] | d[5] << 8;
        if (store && cap > 0) memcpy(store, d, (size_t)(len + 8 < cap ? len + 8 : cap));
        return len;
    });
}

int UbxConfig(CSerial* port) {
    if (!port) return 0;
    if (!step(port, "CFG-NAV5 poll", 0x06, 0x24, nullptr, 0)) return 0;

    // Hot start, controlled software reset of the GNSS part only: the port stays up. The
    // receiver does not acknowledge a reset, so it is given time instead.
    const uint8_t rst[4] = {0x00, 0x00, 0x02, 0x00};
    if (!send_frame(port, 0x06, 0x04, rst, sizeof rst)) {
        LOG_E("UbxConfig CFG-RST: send failed\n");
        return 0;
    }
    sensors_msleep(500);

    uint8_t prt[20] = {};
    prt[0] = 1;  // the first serial port
    put_u32(prt + 4, kPrtMode8N1);
    put_u32(prt + 8, kPrtBaud);
    put_u16(prt + 12, kProtoUbx);
    put_u16(prt + 14, kProtoNmea);
    if (!step(port, "CFG-PRT", 0x06, 0x00, prt, sizeof prt)) return 0;
    const uint8_t which = 1;
    if (!send_frame(port, 0x06, 0x00, &which, 1)) return 0;
    uint8_t back[64];
    int len = UbxWaitPoll(port, 0x06, 0x00, back, sizeof back);
    const uint8_t* p = back + 6;
    if (len < 20 || p[0] != 1 || (get_u32(p + 4) & 0x3EC0) != (kPrtMode8N1 & 0x3EC0) || get_u32(p + 8) != kPrtBaud ||
        (p[12] | p[13] << 8) != kProtoUbx || (p[14] | p[15] << 8) != kProtoNmea) {
        LOG_E("UbxConfig CFG-PRT: port settings not taken (%d)\n", len);
        return 0;
    }

    // Antenna: supply voltage control with short and open circuit detection.
    const uint8_t ant[4] = {0x0B, 0x00, 0x00, 0x00};
    if (!step(port, "CFG-ANT", 0x06, 0x13, ant, sizeof ant)) return 0;
    // SBAS on for ranging, corrections and integrity, at most 3 channels, automatic scan.
    const uint8_t sbas[8] = {0x01, 0x07, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00};
    if (!step(port, "CFG-SBAS", 0x06, 0x16, sbas, sizeof sbas)) return 0;
    // Navigation engine: automotive dynamics, automatic 2D/3D fix.
    uint8_t nav5[36] = {};
    put_u16(nav5, 0x0005);
    nav5[2] = 4;
    nav5[3] = 3;
    if (!step(port, "CFG-NAV5", 0x06, 0x24, nav5, sizeof nav5)) return 0;
    uint8_t navx5[UBX_NAVX5_FRAME_SIZE];
    UbxMakeNavx5Frame(navx5);
    if (!step(port, "CFG-NAVX5", 0x06, 0x23, navx5 + 6, UBX_NAVX5_FRAME_SIZE - 8)) return 0;
    // The NAV messages the parser keeps, once per navigation solution.
    static const uint8_t kNav[] = {0x02, 0x03, 0x12, 0x21, 0x30, 0x06, 0x04};
    for (uint8_t id : kNav) {
        const uint8_t msg[3] = {0x01, id, 1};
        if (!step(port, "CFG-MSG", 0x06, 0x01, msg, sizeof msg)) return 0;
    }
    if (!send_frame(port, 0x0A, 0x04, nullptr, 0)) return 0;
    uint8_t ver[8 + 40] = {};
    len = UbxWaitPoll(port, 0x0A, 0x04, ver, sizeof ver);
    if (len < 40) {
        LOG_E("UbxConfig MON-VER: no answer\n");
        return 0;
    }
    char sw[31] = {}, hw[11] = {};
    memcpy(sw, ver + 6, 30);
    memcpy(hw, ver + 36, 10);
    LOG_I("UBX receiver configured: sw %s, hw %s\n", sw, hw);
    return 1;
}
