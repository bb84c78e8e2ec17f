// The media queue "/dev/multitarget_queue": its driver interface (request numbers and argument
// records, as the board's driver has them; the code that uses the queue takes them from here)
// and the simulated device that stands in for it on the host. The queue carries media items (a
// 256-byte item header and a data buffer in shared memory) from one sender process to one
// receiver process.
//
// After a successful reserve or get the item's data is reached by mapping the device
// descriptor (offset 0, at most the item's length, shared): write access for the sender, read
// access for the receiver; the mapping is removed again before post or release.
//
// Rules of this stand-in:
// - Depth: items reserved or posted by the sender and not yet released by the receiver count
//   against the receiver's depth; a reserve beyond it fails with EAGAIN ("full"). A reserve
//   with no receiver attached fails too (ECONNREFUSED or ENOENT). Nothing ever blocks.
// - A get on an empty queue fails with EAGAIN; the descriptor polls readable while an item (or
//   a new sender) waits. A get while an item is held releases the held one first.
// - A reserve while an item is still reserved drops that item (its sender gave up on it).
// - The two ends meet on a local socket DR_ROOT/dev/multitarget_queue.<stream name>; a
//   restarted receiver starts with an empty queue and the sender reconnects on its next reserve.
#pragma once

#include <stddef.h>
#include <stdint.h>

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

// Registers "/dev/multitarget_queue" with the board layer (listed in board_sim_register_devices).
void sim_mq_register();
