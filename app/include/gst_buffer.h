// Reference-counted data buffer: one heap block holding a header and the payload, counted
// against one process-wide byte budget. Not the GStreamer library.
#pragma once

#include <stddef.h>

struct GstBuffer {
    unsigned char* data;  // start of the payload (the byte after the header)
    int size;             // payload size in bytes
    int ref_count;        // 1 on creation; changed only atomically
    int spare;            // always 0
    void* block;          // the block itself (the address to free)
    int block_size;       // bytes allocated for header and payload
};

// The header is sized by the host's pointers, so the block size is computed from it.
constexpr int GST_BUFFER_HEADER_SIZE = (int)sizeof(GstBuffer);
// Bytes allocated for a payload of `size` bytes: header + payload rounded up to 64.
// -1 when the block would not fit an int.
long long gst_buffer_block_size(long long size);

// One piece of a new buffer's payload.
struct gst_piece_t {
    const void* data;
    int length;
};

// Sets the budget to mb MB (1,048,576 bytes each).
void gst_init(int mb);
// Logs what is still held; frees nothing.
void gst_uninit();

// New buffer whose payload is the pieces one after another; nullptr on refusal (budget reached,
// no memory, a negative or too large size).
GstBuffer* gst_buffer_new_and_alloc_ptr2(const gst_piece_t* pieces, int count);
GstBuffer* gst_buffer_new_and_alloc_ptr(int length, const void* data);
// New buffer with an uninitialised payload, checked against the fixed 35 MB budget.
GstBuffer* gst_buffer_new_and_alloc(int size);

// Adds one reference; returns the new count.
int gst_buffer_ref(GstBuffer* buffer);
// Drops one reference and frees the buffer at zero; returns the new count.
int gst_buffer_unref(GstBuffer* buffer);

// Payload bytes held x 100 / budget in bytes.
double gst_buffer_usage();
// Payload bytes held (saturates at INT_MAX).
int gst_buffer_size();
// Live buffers.
int gst_buffer_alloc_count();
// Budget in bytes.
long long gst_buffer_budget();

int gst_buffer_cache();
int gst_buffer_count();
int gst_buffer_margin(const void* buffer);
// The encoder offers the bytes its output memory leaves for buffers; nothing is done with them.
int gst_buffer_margin(int bytes);
