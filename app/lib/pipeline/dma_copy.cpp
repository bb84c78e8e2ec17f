/*
 * Copies memory by DMA through the /dev/dm365mmap driver, with optional quarter turns for NV12
 * pictures. Callers pass virtual addresses of CMEM buffers, which are translated to physical ones,
 * packed by transfer() and submitted by request(). All calls share one descriptor with a reference
 * count; the file's static object takes a reference at start-up and drops it at exit.
 */
#include "dma_copy.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "board.h"
#include "bsp_abi.h"
#include "cmem.h"
#include "dr_log.h"

namespace {
int g_fd = -1;
int g_refs = 0;
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;

int request(const edma_params& p) {
    // Lets one thread at a time submit a copy. A turned picture takes two requests, so another
    // thread's copy may run between them.
    pthread_mutex_lock(&g_mutex);
    int rc = bsp_ioctl(g_fd, DM365MMAP_IOCMEMCPY, const_cast<edma_params*>(&p));
    pthread_mutex_unlock(&g_mutex);
    if (rc < 0) {
        LOG_E("memcpy: Failed to do memcpy\n");
        return -1;
    }
    return 0;
}

// Describes ccnt frames of bcnt arrays of acnt bytes; the bidx values step between arrays and the
// cidx values between frames. Addresses are cut to 32 bits.
edma_params transfer(unsigned long src, unsigned long dst, uint32_t acnt, uint32_t bcnt, uint32_t ccnt,
                     int32_t srcbidx, int32_t srccidx, int32_t dstbidx, int32_t dstcidx, uint32_t bcntrld,
                     uint32_t sync) {
    edma_params p{};
    p.src = (uint32_t)src;
    p.dst = (uint32_t)dst;
    p.srcbidx = srcbidx;
    p.srccidx = srccidx;
    p.dstbidx = dstbidx;
    p.dstcidx = dstcidx;
    p.acnt = acnt;
    p.bcnt = bcnt;
    p.ccnt = ccnt;
    p.bcntrld = bcntrld;
    p.syncmode = sync;
    return p;
}

CTiDm365mm g_instance;
}  // namespace

int DM365MM_init() {
    if (g_refs == 0) {
        g_fd = bsp_open("/dev/dm365mmap", O_RDWR | O_SYNC);
        if (g_fd < 0) {
            LOG_E("init: Failed to open /dev/dm365mmap.\n");
            return -1;
        }
    }
    // Counted only after a successful open, so a failed one is tried again by the next call.
    g_refs++;
    printf("\r\n DM365MM Init Successful");
    fflush(stdout);
    return 0;
}

int DM365MM_exit() {
    if (g_fd < 0) {
        LOG_E("exit: You must initialize DM365MM before making API calls.\n");
        return -1;
    }
    if (--g_refs > 0) return 0;
    int rc = bsp_close(g_fd);
    g_fd = -1;
    g_refs = 0;
    return rc;
}

int DM365MM_refcount() {
    return g_refs;
}

int DM365MM_videocopy(void* dst, char* src, unsigned width, unsigned height, int rotation) {
    if (g_fd < 0) {
        LOG_E("memcpy: You must initialize DM365MM before making API calls.\n");
        return -1;
    }
    if (width % 32 != 0) {
        LOG_E("width %d is not multiple of 32\n", (int)width);
        return -1;
    }
    if (height % 32 != 0) {
        LOG_E("height %d is not multiple of 32\n", (int)height);
        return -1;
    }
    unsigned long s = CMEM_getPhys(src), d = CMEM_getPhys(dst);
    int32_t w = (int32_t)width, h = (int32_t)height;
    if (rotation == 0) {
        // Chroma lines are as wide as luma lines, so one transfer covers both: 704x480 is 720
        // lines of 704 bytes.
        uint32_t lines = height * 3 / 2;
        return request(transfer(s, d, width, lines, 1, w, w * h * 3 / 2, w, w * h * 3 / 2, lines, 1));
    }
    if (rotation == 90) {
        // The source's last line becomes the destination's first column, read top to bottom.
        if (request(transfer(s + (unsigned long)(h - 1) * width, d, 1, width, height, 1, -w, h, 1, 0, 2)) < 0)
            return -1;
        return request(transfer(s + (unsigned long)(h * 3 / 2 - 1) * width, d + (unsigned long)width * height,
                                2, width / 2, height / 2, 2, -w, h, 2, 0, 2));
    }
    if (rotation == -90) {
        // The source's first line, read right to left, becomes the destination's first column.
        if (request(transfer(s + width - 1, d, 1, width, height, -1, w, h, 1, 0, 2)) < 0) return -1;
        // Starts at the last pair of the first chroma line, hence width - 2.
        return request(transfer(s + (unsigned long)width * height + width - 2,
                                d + (unsigned long)width * height, 2, width / 2, height / 2, -2, w, h, 2, 0,
                                2));
    }
    return 0;
}

int DM365MM_memcpy(void* dst, void* src, int length) {
    if (g_fd < 0) {
        LOG_E("memcpy: You must initialize DM365MM before making API calls.\n");
        return -1;
    }
    char* s = static_cast<char*>(src);
    char* d = static_cast<char*>(dst);
    while (length > 0) {
        // The DMA's byte count is 16 bits wide, so 150000 bytes go as 65535, 65535 and 18930.
        int chunk = length < 65535 ? length : 65535;
        int32_t c = chunk;
        if (request(transfer(CMEM_getPhys(s), CMEM_getPhys(d), (uint32_t)chunk, 1, 1, c, c, c, c, 1, 1)) < 0)
            return -1;
        s += chunk;
        d += chunk;
        length -= chunk;
    }
    return 0;
}

// Does not take g_mutex, so a wait here does not hold up other threads' copies.
int DM365MM_waitForSequencer() {
    if (g_fd < 0) {
        LOG_E("waitForSequencer: invalid fd\n");
        return -1;
    }
    if (bsp_ioctl(g_fd, DM365MMAP_IOCWAIT, nullptr) < 0) {
        LOG_E("waitForSequencer: Wait failed, process interrupted in between.\n");
        return -1;
    }
    return 0;
}

int DM365MM_clearPending() {
    if (g_fd < 0) {
        LOG_E("clearPending: invalid fd\n");
        return -1;
    }
    if (bsp_ioctl(g_fd, DM365MMAP_IOCCLEAR_PENDING, nullptr) < 0) {
        LOG_E("clearPending: Clear Pending failed.\n");
        return -1;
    }
    return 0;
}

CTiDm365mm::CTiDm365mm() : mInit(DM365MM_init()) {}

CTiDm365mm::~CTiDm365mm() {
    // Only a reference that was really taken is given back.
    if (mInit == 0) DM365MM_exit();
}
