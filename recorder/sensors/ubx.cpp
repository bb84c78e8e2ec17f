/*
 * Collects UBX frames from single received bytes, files the NAV, ACK and CFG ones in a store the
 * caller supplies, and builds outgoing frames. UbxDecode feeds UbxDecodeChar, which gathers bytes
 * in g_frame and, on a good checksum, passes the frame through UbxProcessPacket to the handler for
 * its class. The handler's result comes back the same way, and UbxDecode gathers the NAV bits
 * until all seven are there. Parser, frame and bits are file-wide state, so one stream is decoded
 * at a time.
 */
#include "ubx.h"

#include <stdio.h>
#include <string.h>

// Only the standard library: the fuzz build compiles this file alone.

namespace {
struct Parser {
    // 0 and 1 wait for the two sync bytes, 2 for the class, 3 for the id, 4 and 5 for the length,
    // 6 for the payload, 7 and 8 for the checksum.
    int state;
    // Next write index in g_frame, which is also the number of bytes collected, so state 8 can
    // hand it to GetCheckSum as the frame length.
    uint16_t pos;
    uint8_t cls;
    uint16_t remaining;
    uint8_t ck_a, ck_b;
};
Parser g_ubx;
UbxPacketData_t g_frame;
int g_navBits;
bool g_frameDone;  // the last byte completed a frame with a good checksum
void (*g_debugSink)(const char*) = nullptr;

// Turning away other classes at the third byte sends the parser back to sync before it follows a
// length read from noise. Some accepted classes, such as 0x02, have no handler and give result 0.
bool accepted_class(uint8_t c) {
    switch (c) {
        case 0x01: case 0x02: case 0x04: case 0x05: case 0x06: case 0x0A: case 0x0B: case 0x0D: return true;
        default: return false;
    }
}

// Copies `n` bytes of the frame into the store, bounded by the frame buffer.
void copy(void* store, int offset, const UbxPacketData_t* f, int n) {
    memcpy(static_cast<uint8_t*>(store) + offset, f->data, (size_t)n);
}

const uint8_t kNavx5Payload[40] = {0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x03, 0x02,
                                   0x03, 0x10, 0x07, 0x00, 0x00, 0x01, 0x00, 0x00, 0x43, 0x06,
                                   0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01, 0x00, 0x64,
                                   0x78, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// NAV messages field by field (u-blox protocol layouts) for the debug print.
enum FieldType { U1, I1, X1, U2, I2, U4, I4 };
struct NavField {
    const char* name;
    // Counted from the start of the payload, or of one 12-byte block in kSvinfoCh. Offsets must
    // rise within a table, because print_fields stops at the first misfit.
    int offset;
    FieldType type;
};
struct NavLayout {
    uint8_t id;
    const char* name;
    const NavField* fields;
    int count;
};
const NavField kPosllh[] = {{"iTOW", 0, U4},  {"lon", 4, I4},  {"lat", 8, I4},  {"height", 12, I4},
                            {"hMSL", 16, I4}, {"hAcc", 20, U4}, {"vAcc", 24, U4}};
const NavField kStatus[] = {{"iTOW", 0, U4},    {"gpsFix", 4, U1}, {"flags", 5, X1}, {"fixStat", 6, X1},
                            {"flags2", 7, X1}, {"ttff", 8, U4},   {"msss", 12, U4}};
const NavField kVelned[] = {{"iTOW", 0, U4},   {"velN", 4, I4},    {"velE", 8, I4},
                            {"velD", 12, I4},  {"speed", 16, U4},  {"gSpeed", 20, U4},
                            {"heading", 24, I4}, {"sAcc", 28, U4}, {"cAcc", 32, U4}};
const NavField kTimeutc[] = {{"iTOW", 0, U4},  {"tAcc", 4, U4}, {"nano", 8, I4},  {"year", 12, U2},
                             {"month", 14, U1}, {"day", 15, U1}, {"hour", 16, U1}, {"min", 17, U1},
                             {"sec", 18, U1},   {"valid", 19, X1}};
const NavField kSvinfo[] = {{"iTOW", 0, U4}, {"numCh", 4, U1}, {"globalFlags", 5, X1}};
const NavField kSvinfoCh[] = {{"chn", 0, U1},     {"svid", 1, U1}, {"flags", 2, X1}, {"quality", 3, X1},
                              {"cno", 4, U1},     {"elev", 5, I1}, {"azim", 6, I2},  {"prRes", 8, I4}};
const NavField kSol[] = {{"iTOW", 0, U4},    {"fTOW", 4, I4},    {"week", 8, I2},    {"gpsFix", 10, U1},
                         {"flags", 11, X1},  {"ecefX", 12, I4},  {"ecefY", 16, I4},  {"ecefZ", 20, I4},
                         {"pAcc", 24, U4},   {"ecefVX", 28, I4}, {"ecefVY", 32, I4}, {"ecefVZ", 36, I4},
                         {"sAcc", 40, U4},   {"pDOP", 44, U2},   {"numSV", 47, U1}};
const NavField kDop[] = {{"iTOW", 0, U4}, {"gDOP", 4, U2}, {"pDOP", 6, U2}, {"tDOP", 8, U2},
                         {"vDOP", 10, U2}, {"hDOP", 12, U2}, {"nDOP", 14, U2}, {"eDOP", 16, U2}};
#define NAV_LAYOUT(id, name, f) {id, name, f, (int)(sizeof f / sizeof f[0])}
const NavLayout kNavLayouts[] = {
    NAV_LAYOUT(0x02, "NAV-POSLLH", kPosllh), NAV_LAYOUT(0x03, "NAV-STATUS", kStatus),
    NAV_LAYOUT(0x12, "NAV-VELNED", kVelned), NAV_LAYOUT(0x21, "NAV-TIMEUTC", kTimeutc),
    NAV_LAYOUT(0x30, "NAV-SVINFO", kSvinfo), NAV_LAYOUT(0x06, "NAV-SOL", kSol),
    NAV_LAYOUT(0x04, "NAV-DOP", kDop),
};
#undef NAV_LAYOUT

long field_value(const uint8_t* p, FieldType t) {
    switch (t) {
        case U1:
        case X1: return p[0];
        case I1: return (int8_t)p[0];
        case U2: return (long)(p[0] | p[1] << 8);
        // The 16-bit cast restores the sign: bytes FE FF make 0xFFFE, read as -2 here and as 65534
        // under U2.
        case I2: return (int16_t)(p[0] | p[1] << 8);
        case U4: return (long)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
        case I4: return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
    }
    return 0;
}

// One line: "<name> field value, ..." over the fields that lie inside the payload.
void print_fields(const char* name, const NavField* f, int count, const uint8_t* payload, int len) {
    char line[512];
    int at = snprintf(line, sizeof line, "%s:", name);
    for (int i = 0; i < count && at < (int)sizeof line; ++i) {
        int size = f[i].type == U4 || f[i].type == I4 ? 4 : f[i].type == U2 || f[i].type == I2 ? 2 : 1;
        // A short payload prints as far as it goes: 16 bytes of NAV-TIMEUTC reach day (15 + 1 =
        // 16) and leave out hour and what follows.
        if (f[i].offset + size > len) break;
        long v = field_value(payload + f[i].offset, f[i].type);
        at += snprintf(line + at, sizeof line - (size_t)at, f[i].type == X1 ? " %s=0x%02lX" : " %s=%ld", f[i].name, v);
    }
    if (at >= (int)sizeof line) at = (int)sizeof line - 2;
    line[at] = '\n';
    line[at + 1] = 0;
    fputs(line, stdout);
    if (g_debugSink) g_debugSink(line);
}

void print_nav(const UbxPacketData_t* frame) {
    const uint8_t* d = frame->data;
    int len = d[4] | d[5] << 8;
    if (len > UBX_FRAME_MAX - 8) len = UBX_FRAME_MAX - 8;
    for (const NavLayout& l : kNavLayouts) {
        if (l.id != d[3]) continue;
        print_fields(l.name, l.fields, l.count, d + 6, len);
        // Only 0x30 has repeated blocks. With numCh 3 and a length of 32, blocks 0 and 1 end at 20
        // and 32 and are printed; block 2 would end at 44 and is left out.
        if (l.id != 0x30) return;
        // One line per channel after the 8-byte head, as far as the message goes.
        for (int ch = 0; ch < d[6 + 4] && 8 + (ch + 1) * 12 <= len; ++ch)
            print_fields("NAV-SVINFO ch", kSvinfoCh, (int)(sizeof kSvinfoCh / sizeof kSvinfoCh[0]), d + 6 + 8 + ch * 12,
                         12);
        return;
    }
}
}  // namespace

void UbxSetDebugSink(void (*sink)(const char* line)) {
    g_debugSink = sink;
}

// The pointer is to the one static buffer and g_frameDone drops at the next byte, so ask after
// each UbxDecodeChar and use or copy the frame before feeding more.
const UbxPacketData_t* UbxCompletedFrame() {
    return g_frameDone ? &g_frame : nullptr;
}

// The length goes low byte first, and GetCheckSum gets the size of the whole frame: 3 payload
// bytes make 11, with the checksum at indexes 9 and 10. The payload may be null when len is 0.
int UbxMakeFrame(uint8_t cls, uint8_t id, const uint8_t* payload, int len, uint8_t* out) {
    out[0] = 0xB5;
    out[1] = 0x62;
    out[2] = cls;
    out[3] = id;
    out[4] = (uint8_t)(len & 0xFF);
    out[5] = (uint8_t)(len >> 8);
    if (len > 0) memcpy(out + 6, payload, (size_t)len);
    GetCheckSum(out, (unsigned short)(len + 8), &out[6 + len], &out[7 + len]);
    return len + 8;
}

int UbxEncode(char*, int, void*) {
    printf("UBX____%04d: ", __LINE__);
    printf("UbxEncode: frames are built by the set-up steps\n");
    return 0;
}

// Two running 8-bit sums that wrap at 256, the second adding up the first so that byte order
// counts too. The sync bytes and the two checksum places are left out: for B5 62 06 24 00 00 the
// first goes 06, 2A, 2A, 2A and the second 06, 30, 5A, 84.
void GetCheckSum(const uint8_t* frame, unsigned short len, uint8_t* ck_a, uint8_t* ck_b) {
    uint8_t a = 0, b = 0;
    for (int i = 2; i < (int)len - 2; ++i) {
        a = (uint8_t)(a + frame[i]);
        b = (uint8_t)(b + a);
    }
    *ck_a = a;
    *ck_b = b;
}

int UbxMakeNavx5Frame(uint8_t* out) {
    const uint8_t head[6] = {0xB5, 0x62, 0x06, 0x23, 0x28, 0x00};
    memcpy(out, head, sizeof head);
    memcpy(out + 6, kNavx5Payload, sizeof kNavx5Payload);
    GetCheckSum(out, UBX_NAVX5_FRAME_SIZE, &out[46], &out[47]);
    return UBX_NAVX5_FRAME_SIZE;
}

// Drops a half-collected frame and the NAV bits gathered so far, but keeps the debug sink.
// wait_frame in ubx_ack.cpp starts with this call, so a wait also restarts UbxDecode's set of
// seven.
int UbxInit(void*) {
    memset(&g_ubx, 0, sizeof g_ubx);
    g_navBits = 0;
    g_frameDone = false;
    return 1;
}

int ProcessClassNav(UbxPacketData_t* f, void* store, int dbg) {
    // Without a store no bit is returned, so UbxDecode cannot count the message.
    if (!store) return 0;
    struct Slot {
        uint8_t id;
        int size, offset, bit;
    };
    // Sizes are whole frames, header and checksum included, and the slots lie end to end: 0x03
    // starts at 36 and takes 24, so 0x12 starts at 60. The last ends at 592 + 26 = 618, which is
    // UBX_STORE_MIN, so a new or resized slot changes that too.
    static const Slot kSlots[] = {{0x02, 36, 0, 0x01},    {0x03, 24, 36, 0x02}, {0x12, 44, 60, 0x04},
                                  {0x21, 28, 104, 0x08},  {0x30, 400, 132, 0x10}, {0x06, 60, 532, 0x20},
                                  {0x04, 26, 592, 0x40}};
    for (const Slot& s : kSlots) {
        if (f->data[3] != s.id) continue;
        copy(store, s.offset, f, s.size);
        if (dbg == 1) print_nav(f);
        return s.bit;
    }
    printf("UBX____%04d: ", __LINE__);
    printf("@@@@@@@@@@@@ Unknown msg ID %X\n", f->data[3]);
    return 0;
}

int ProcessClassAck(UbxPacketData_t* f, void* store) {
    if (store) copy(store, 0, f, 10);
    return 1;
}

int ProcessClassCfg(UbxPacketData_t* f, void* store) {
    struct Row {
        uint8_t id;
        int size;
    };
    static const Row kRows[] = {{0x00, 28}, {0x01, 11}, {0x04, 12}, {0x06, 10},
                                {0x13, 12}, {0x16, 16}, {0x23, 48}, {0x24, 44}};
    for (const Row& r : kRows) {
        if (f->data[3] != r.id) continue;
        if (store) copy(store, 0, f, r.size);
        if (r.id == 0x23) {
            printf("UBX____%04d: ", __LINE__);
            printf("CFG_NAVX5");
        }
        return 1;
    }
    printf("UBX____%04d: ", __LINE__);
    printf("unknown msg(%02X %02X %02X %02X)\n", f->data[0], f->data[1], f->data[2], f->data[3]);
    return 0;
}

int UbxProcessPacket(UbxPacketData_t* f, void* store, int dbg) {
    switch (f->data[2]) {
        case 0x01: return ProcessClassNav(f, store, dbg);
        case 0x05: return ProcessClassAck(f, store);
        case 0x06: return ProcessClassCfg(f, store);
        case 0x0A: return 1;
        default: return 0;
    }
}

int UbxDecodeChar(uint8_t c, void* store, int dbg) {
    Parser& p = g_ubx;
    uint8_t* buf = g_frame.data;
    int result = 0;
    g_frameDone = false;
    switch (p.state) {
        case 0:
            if (c == 0xB5) {
                p.pos = 0;
                buf[p.pos++] = c;
                p.state = 1;
            }
            break;
        case 1:
            if (c == 0x62) {
                buf[p.pos++] = c;
                p.state = 2;
            } else {
                p.state = 0;
            }
            break;
        case 2:
            if (!accepted_class(c)) {
                p.state = 0;
                break;
            }
            p.cls = c;
            buf[p.pos++] = c;
            p.state = 3;
            break;
        case 3:
            buf[p.pos++] = c;
            p.state = 4;
            break;
        case 4:
            buf[p.pos++] = c;
            p.remaining = c;
            p.state = 5;
            break;
        case 5:
            buf[p.pos++] = c;
            p.remaining = (uint16_t)(p.remaining | c << 8);
            // An empty payload goes straight to the checksum; reading the checksum as payload
            // would swallow the frames that follow, up to 4 KiB of them.
            p.state = p.remaining ? 6 : 7;
            break;
        case 6:
            buf[p.pos++] = c;
            if (--p.remaining == 0) p.state = 7;
            break;
        case 7:
            buf[p.pos++] = c;
            p.ck_a = c;
            p.state = 8;
            break;
        case 8: {
            buf[p.pos++] = c;
            p.ck_b = c;
            uint8_t a, b;
            GetCheckSum(buf, p.pos, &a, &b);
            if (a == p.ck_a && b == p.ck_b) {
                // Set whatever the handler returns, so a frame with an unknown id still shows in
                // UbxCompletedFrame.
                g_frameDone = true;
                result = UbxProcessPacket(&g_frame, store, dbg);
            }
            p.state = 0;
            break;
        }
        default:
            p.state = 0;
            break;
    }
    // Comes after the switch, so a frame of exactly 4096 bytes is handled first. A longer one is
    // dropped when pos reaches 4096, before a write past the buffer; the next 0xB5 sets pos back
    // to 0.
    if (p.pos > UBX_FRAME_MAX - 1) p.state = 0;  // a frame is at most 4096 bytes
    return result;
}

int UbxDecode(const char* data, int len, void* store, int dbg) {
    for (int i = 0; i < len; ++i) {
        int r = UbxDecodeChar((uint8_t)data[i], store, dbg);
        // The class test matters because ACK, CFG and 0x0A frames can return 1, which would pass
        // for the bit of NAV message 0x02. Bytes that finish no frame give 0 and change nothing.
        if (g_ubx.state == 0 && g_frame.data[2] == 0x01) g_navBits |= r;
    }
    // An incomplete set is kept for the next call, as the seven may be spread over several
    // buffers.
    if ((g_navBits & 0x7F) != 0x7F) return 0;
    g_navBits = 0;
    return 1;
}
