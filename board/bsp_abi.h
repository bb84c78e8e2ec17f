// Request numbers and argument records of the board's drivers (message device, media queue,
// MTD flash, LED controller), shared by the code that uses them and by their simulated devices.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- message device "/dev/kv_msg" -------------------------------------------------------------
// Binds the endpoint; the id is passed as the argument value, not as a pointer.
constexpr unsigned long IOCTL_KV_MSG_SET_ID = 0xC0044400UL;
constexpr int KV_MSG_MAX_FRAME = 4096;  // whole frame, header included
constexpr int KV_MSG_HEADER_SIZE = 16;
constexpr int KV_MSG_MAX_PAYLOAD = KV_MSG_MAX_FRAME - KV_MSG_HEADER_SIZE;
constexpr int KV_MSG_MAX_ENDPOINTS = 32;  // one bit of a 32-bit mask each

// ---- media queue "/dev/multitarget_queue" ----------------------------------------------------
// Requests: type 'D', argument records of 264 bytes.
constexpr unsigned long MTQ_IOCTL_OPEN_STREAM = 0xC1084400UL;  // mtq_stream
constexpr unsigned long MTQ_IOCTL_CLOSE_STREAM = 0x4401UL;     // no argument
constexpr unsigned long MTQ_IOCTL_RESERVE = 0xC1084402UL;      // mtq_item (sender)
constexpr unsigned long MTQ_IOCTL_POST = 0xC1084403UL;         // mtq_item (sender)
constexpr unsigned long MTQ_IOCTL_GET = 0xC1084404UL;          // mtq_item (receiver)
constexpr unsigned long MTQ_IOCTL_RELEASE = 0x4405UL;          // no argument (receiver)

constexpr uint32_t MTQ_ROLE_SENDER = 1;
constexpr uint32_t MTQ_ROLE_RECEIVER = 2;

struct __attribute__((packed)) mtq_stream {
    char name[128];    // stream name, NUL-terminated
    char client[128];  // client name, NUL-terminated
    uint32_t role;     // MTQ_ROLE_SENDER or MTQ_ROLE_RECEIVER
    uint32_t depth;    // queue depth the receiver asks for; 0 from the sender
};
static_assert(sizeof(mtq_stream) == 264, "mtq_stream is 264 bytes");
static_assert(offsetof(mtq_stream, role) == 256, "role at 256");

struct __attribute__((packed)) mtq_item {
    uint32_t length;      // data length: set by the sender before a reserve, by the driver on a get
    uint32_t reserved;    // 0
    uint8_t header[256];  // item header, travels with the item
};
static_assert(sizeof(mtq_item) == 264, "mtq_item is 264 bytes");
static_assert(offsetof(mtq_item, header) == 8, "header at 8");

// ---- MTD character devices -------------------------------------------------------------------
#pragma pack(push, 1)
struct mtd_info_user {
    uint8_t type;  // MTD_NANDFLASH for NAND
    uint8_t pad0[3];
    uint32_t flags;
    uint32_t size;       // partition size in bytes
    uint32_t erasesize;  // erase-block size
    uint32_t writesize;  // page size
    uint32_t oobsize;
    uint64_t padding;
};
struct erase_info_user {
    uint32_t start;
    uint32_t length;
};
#pragma pack(pop)
static_assert(sizeof(mtd_info_user) == 32, "mtd_info_user is 32 bytes");
static_assert(sizeof(erase_info_user) == 8, "erase_info_user is 8 bytes");

constexpr uint8_t MTD_NANDFLASH = 4;
constexpr uint32_t MTD_WRITEABLE = 0x400;
// _IOR('M', 1, mtd_info_user), _IOW('M', 2, erase_info_user), _IOW('M', 11, int64 offset)
constexpr unsigned long MEMGETINFO = 0x80204D01UL;
constexpr unsigned long MEMERASE = 0x40084D02UL;
constexpr unsigned long MEMGETBADBLOCK = 0x40084D0BUL;

// ---- LED controller "/dev/led_ctrl" -----------------------------------------------------------
constexpr unsigned long IOCTL_LED_CTRL_HE910 = 0xC0044C00UL;    // value argument: power line on/off
constexpr unsigned long IOCTL_LED_CTRL_ORVA = 0xC0044C01UL;     // argument: st_LED_REQUEST*
constexpr unsigned long IOCTL_LED_CTRL_HE910_STATE = 0x4C02UL;  // no argument; result: power state
constexpr int LED_NAME_SIZE = 128;

#pragma pack(push, 1)
struct st_LED_REQUEST {
    char name[LED_NAME_SIZE];  // NUL-terminated
    int32_t on;                // ms on (1 with off 0: steadily on)
    int32_t off;               // ms off
    int32_t count;             // blinks, -1 endless
};
#pragma pack(pop)
static_assert(sizeof(st_LED_REQUEST) == 140, "LED request is 140 bytes");
