// One endpoint of the board's message device "/dev/kv_msg": whole framed messages between
// numbered endpoints (the recorder binds 0, a network program 1).
#pragma once

#include <stdint.h>

#include "bsp_abi.h"

#pragma pack(push, 1)
struct kv_msgbuf {
    uint32_t src;       // 1 << sending endpoint id
    uint32_t dst;       // bit mask of the receiving endpoints
    uint32_t reserved;  // 0
    uint32_t length;    // payload bytes
    unsigned char data[KV_MSG_MAX_PAYLOAD];
};
#pragma pack(pop)
static_assert(sizeof(kv_msgbuf) == KV_MSG_MAX_FRAME, "kv_msgbuf is the 4096-byte frame limit");

class CKvMsg {
public:
    CKvMsg();
    ~CKvMsg();
    CKvMsg(const CKvMsg&) = delete;
    CKvMsg& operator=(const CKvMsg&) = delete;

    // Opens the device and binds endpoint `id`; 0 at once when already open. 0 or -1.
    int Init(int id);
    // Closes the endpoint; returns 0.
    int Clean();
    // One write of `length` bytes (16 + payload length); returns the bytes written.
    int Send(kv_msgbuf* frame, int length);
    // Zero-fills `length` bytes and blocks in one read; returns the bytes read.
    int Receive(kv_msgbuf* frame, int length);
    int GetFd() const { return m_fd; }
    int GetId() const { return m_id; }

private:
    int m_fd;
    int m_id;
};

// Receiver check of a frame read from the device: at least the header, the length field equal to
// the bytes after it, a single-bit source among `allowed_src`, and `own_mask` among the
// destinations. 0 when sound, -1 (logged) otherwise.
int kv_msg_check_frame(const kv_msgbuf* frame, int bytes, uint32_t allowed_src, uint32_t own_mask);
