// Frame buffers of a Video4Linux2 device, as the camera capture and the display output keep
// them: user pointers to contiguous memory, or the driver's own buffers mapped in.
#pragma once

#include <linux/videodev2.h>
#include <stddef.h>
#include <stdint.h>

struct video_frame_buf {
    void* start;
    unsigned length;
};

// A request on the device, repeated while a signal interrupts it; -1 with EBADF when the device
// is not open.
int video_xioctl(int fd, unsigned long request, void* arg);

// Asks the driver for `count` buffers of queue `type`; the count it granted, or -1 (logged).
int video_request_buffers(int fd, uint32_t type, int memory, int count);

// Makes buffer `buf->index` ready to be queued: for user pointers, `size` bytes of contiguous
// memory, named in `buf`; otherwise the driver's buffer, queried and mapped. 1 with the buffer
// in `out`, or 0 (logged).
int video_prepare_buffer(int fd, int memory, size_t size, v4l2_buffer* buf, video_frame_buf* out);

// Frees a table of buffers made by video_prepare_buffer with `memory`, and clears it.
void video_free_buffers(video_frame_buf* bufs, int n, int memory);
