// DMA copier: moves pictures between contiguous buffers with the video processor's DMA engine
// through the memory-copy driver "/dev/dm365mmap". One reference-counted connection per
// process, opened by a static object before main and released after it.
#pragma once

int DM365MM_init();
int DM365MM_exit();
// An NV12 frame of width x height; rotation 0, 90 (clockwise) or -90. Both buffers must come
// from the contiguous-memory allocator; width and height must be multiples of 32. Returns
// once the copy is complete.
int DM365MM_videocopy(void* dst, char* src, unsigned width, unsigned height, int rotation);
int DM365MM_memcpy(void* dst, void* src, int length);
int DM365MM_waitForSequencer();
int DM365MM_clearPending();

class CTiDm365mm {
public:
    CTiDm365mm();
    ~CTiDm365mm();
    CTiDm365mm(const CTiDm365mm&) = delete;
    CTiDm365mm& operator=(const CTiDm365mm&) = delete;

private:
    int mInit;
};

// Test side: the connection's reference count.
int DM365MM_refcount();
