/*
 * Covers the memory side of V4L2 streaming: asking the driver for buffers, giving each one memory
 * and releasing that memory. The `memory` kind chooses between CMEM blocks and mappings of the
 * driver's buffers, so a table must be freed with the kind it was prepared with. Queuing and
 * streaming are left to the caller.
 */
#include "video_buffers.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>

#include "board.h"
#include "cmem.h"
#include "dr_log.h"

int video_xioctl(int fd, unsigned long request, void* arg) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    int rc;
    do {
        rc = bsp_ioctl(fd, request, arg);
    } while (rc == -1 && errno == EINTR);
    return rc;
}

int video_request_buffers(int fd, uint32_t type, int memory, int count) {
    v4l2_requestbuffers req{};
    req.count = (uint32_t)count;
    req.type = type;
    req.memory = (uint32_t)memory;
    if (video_xioctl(fd, VIDIOC_REQBUFS, &req) != 0) {
        LOG_E("failed to VIDIOC_REQBUFS\n");
        return -1;
    }
    // The driver writes back what it granted, which can be more or fewer than asked, so the caller
    // has to compare.
    return (int)req.count;
}

int video_prepare_buffer(int fd, int memory, size_t size, v4l2_buffer* buf, video_frame_buf* out) {
    if (memory == V4L2_MEMORY_USERPTR) {
        CMEM_AllocParams params{CMEM_HEAP, CMEM_NONCACHED, 1};
        void* p = CMEM_alloc(size, &params);
        if (!p) {
            LOG_E("CMEM_alloc failed (%s)\n", strerror(errno));
            return 0;
        }
        *out = video_frame_buf{p, (unsigned)size};
        buf->m.userptr = (unsigned long)p;
        buf->length = (uint32_t)size;
        return 1;
    }
    if (video_xioctl(fd, VIDIOC_QUERYBUF, buf) != 0) {
        LOG_E("VIDIOC_QUERYBUF failed (%s)\n", strerror(errno));
        return 0;
    }
    // The query has just filled in length and offset; `size` counts only for user pointers.
    void* p = bsp_mmap(nullptr, buf->length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buf->m.offset);
    if (p == MAP_FAILED) {
        LOG_E("mmap failed (%s)\n", strerror(errno));
        return 0;
    }
    *out = video_frame_buf{p, buf->length};
    return 1;
}

void video_free_buffers(video_frame_buf* bufs, int n, int memory) {
    CMEM_AllocParams params{CMEM_HEAP, CMEM_NONCACHED, 1};
    for (int i = 0; i < n; ++i) {
        video_frame_buf& b = bufs[i];
        // Entries that were never prepared have a null start, so a partly filled table can be
        // passed whole.
        if (b.start) {
            if (memory == V4L2_MEMORY_USERPTR)
                CMEM_free(b.start, &params);
            else
                bsp_munmap(b.start, b.length);
        }
        b = video_frame_buf{};
    }
}
