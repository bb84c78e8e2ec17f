#include "ubx.h"

#include <stdio.h>
#include <string.h>

// Only the standard library: the fuzz build compiles this file alone.

namespace {
struct Parser {
    int state;
    uint16_t pos;
    uint8_t cls;
    uint16_t remaining;
    uint8_t ck_a, ck_b;
};
Parser g_ubx;
UbxPacketData_t g_frame;
int g_navBits;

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
}  // namespace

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

int UbxInit(void*) {
    memset(&g_ubx, 0, sizeof g_ubx);
    g_navBits = 0;
    return 1;
}

int ProcessClassNav(UbxPacketData_t* f, void* store, int dbg) {
    if (!store) return 0;
    struct Slot {
        uint8_t id;
        int size, offset, bit;
    };
    static const Slot kSlots[] = {{0x02, 36, 0, 0x01},    {0x03, 24, 36, 0x02}, {0x12, 44, 60, 0x04},
                                  {0x21, 28, 104, 0x08},  {0x30, 400, 132, 0x10}, {0x06, 60, 532, 0x20},
                                  {0x04, 26, 592, 0x40}};
    for (const Slot& s : kSlots) {
        if (f->data[3] != s.id) continue;
        copy(store, s.offset, f, s.size);
        if (dbg == 1) printf("UBX____%04d: NAV %02X len %d\n", __LINE__, s.id, f->data[4] | f->data[5] << 8);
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
            if (a == p.ck_a && b == p.ck_b) result = UbxProcessPacket(&g_frame, store, dbg);
            p.state = 0;
            break;
        }
        default:
            p.state = 0;
            break;
    }
    if (p.pos > UBX_FRAME_MAX - 1) p.state = 0;  // a frame is at most 4096 bytes
    return result;
}

int UbxDecode(const char* data, int len, void* store, int dbg) {
    for (int i = 0; i < len; ++i) {
        int r = UbxDecodeChar((uint8_t)data[i], store, dbg);
        if (g_ubx.state == 0 && g_frame.data[2] == 0x01) g_navBits |= r;
    }
    if ((g_navBits & 0x7F) != 0x7F) return 0;
    g_navBits = 0;
    return 1;
}
