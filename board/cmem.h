// Physically contiguous memory of the video processor, shared by the codec, the capture and
// display devices and the DMA engine. On the board it is the contiguous-memory driver; in the
// sim build an arena of host memory with fake 32-bit physical addresses stands in.
#pragma once

#include <stddef.h>

enum {
    CMEM_POOL = 0,  // from a pool of fixed-size buffers
    CMEM_HEAP = 1,  // from the free heap
};
enum {
    CMEM_NONCACHED = 0,
    CMEM_CACHED = 1,
};

struct CMEM_AllocParams {
    int type;          // CMEM_POOL or CMEM_HEAP
    int flags;         // CMEM_NONCACHED or CMEM_CACHED
    size_t alignment;  // power of two; 0 means the page size
};

// A contiguous block of `size` bytes, or nullptr when not that much is free in one piece
// (a failure report is printed unless reports are switched off).
void* CMEM_alloc(size_t size, const CMEM_AllocParams* params);
// Gives a block back; 0, or -1 for a pointer that is not the start of a block.
int CMEM_free(void* ptr, const CMEM_AllocParams* params);
// Physical address of a byte inside a block; 0 for memory that is not contiguous memory.
unsigned long CMEM_getPhys(void* ptr);
// 1 switches the allocator's failure reports off, 0 on again.
void CMEM_set_quite(int quiet);
