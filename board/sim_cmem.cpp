// Contiguous memory on the host: blocks of host memory placed first-fit in a fake physical
// address range, so that the devices and the DMA stand-ins can translate addresses both ways.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>

#include "cmem.h"
#include "sim_codec.h"

namespace {

constexpr size_t kDefaultCapacity = 128u << 20;

struct Block {
    size_t size;
    void* host;
};

struct Arena {
    std::mutex mutex;
    size_t capacity = kDefaultCapacity;
    size_t used = 0;
    bool quiet = false;
    std::map<size_t, Block> by_offset;  // offset into the fake physical range
    std::map<uintptr_t, size_t> by_host;
};

Arena& arena() {
    static Arena* a = new Arena;  // never destroyed: devices may free blocks during exit
    return *a;
}

size_t round_up(size_t v, size_t align) {
    return (v + align - 1) / align * align;
}

// Holds the lock; the block holding a host address, or end().
std::map<uintptr_t, size_t>::iterator find_host(Arena& a, uintptr_t p) {
    auto it = a.by_host.upper_bound(p);
    if (it == a.by_host.begin()) return a.by_host.end();
    --it;
    const Block& b = a.by_offset[it->second];
    return p < it->first + b.size ? it : a.by_host.end();
}

std::atomic<void (*)()> g_zero_hook{nullptr};

}  // namespace

void sim_cmem_set_zero_hook(void (*hook)()) {
    g_zero_hook = hook;
}

void* CMEM_alloc(size_t size, const CMEM_AllocParams* params) {
    size_t align = params && params->alignment ? params->alignment : 4096;
    if (size == 0 || (align & (align - 1)) != 0) return nullptr;
    Arena& a = arena();
    size_t at = 0;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(a.mutex);
        for (auto& [off, b] : a.by_offset) {
            size_t start = round_up(at, align);
            if (start + size <= off) {
                at = start;
                found = true;
                break;
            }
            at = off + b.size;
        }
        if (!found) {
            at = round_up(at, align);
            found = at + size <= a.capacity;
        }
        // The range is taken now and the memory filled in below, without the lock: zeroing a
        // large block on a busy host takes seconds, and every other thread's look-up (each
        // captured frame's) would wait for it.
        if (found) a.by_offset[at] = Block{size, nullptr};
    }
    void* host = nullptr;
    if (found && posix_memalign(&host, align < sizeof(void*) ? sizeof(void*) : align, size) != 0)
        host = nullptr;
    // Contiguous memory is real memory from the moment it is given, as the board's reserved
    // region is: touching it now keeps the process's resident set from creeping up as a codec
    // buffer is first written, which would hide a real leak in a soak.
    if (host) {
        memset(host, 0, size);
        if (auto hook = g_zero_hook.load()) hook();
    }
    std::lock_guard<std::mutex> lock(a.mutex);
    if (!host) {
        if (found) a.by_offset.erase(at);
        if (!a.quiet) fprintf(stderr, "CMEM Error: allocate: failed to allocate %zu bytes\n", size);
        return nullptr;
    }
    a.by_offset[at].host = host;
    a.by_host[(uintptr_t)host] = at;
    a.used += size;
    return host;
}

int CMEM_free(void* ptr, const CMEM_AllocParams*) {
    Arena& a = arena();
    std::lock_guard<std::mutex> lock(a.mutex);
    auto it = a.by_host.find((uintptr_t)ptr);
    if (it == a.by_host.end()) return -1;
    auto b = a.by_offset.find(it->second);
    a.used -= b->second.size;
    free(b->second.host);
    a.by_offset.erase(b);
    a.by_host.erase(it);
    return 0;
}

unsigned long CMEM_getPhys(void* ptr) {
    Arena& a = arena();
    std::lock_guard<std::mutex> lock(a.mutex);
    auto it = find_host(a, (uintptr_t)ptr);
    if (it == a.by_host.end()) return 0;
    return SIM_CMEM_PHYS_BASE + it->second + ((uintptr_t)ptr - it->first);
}

void CMEM_set_quite(int quiet) {
    Arena& a = arena();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.quiet = quiet != 0;
}

void sim_cmem_set_capacity(size_t bytes) {
    Arena& a = arena();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.capacity = bytes ? bytes : kDefaultCapacity;
}

size_t sim_cmem_capacity() {
    Arena& a = arena();
    std::lock_guard<std::mutex> lock(a.mutex);
    return a.capacity;
}

size_t sim_cmem_used() {
    Arena& a = arena();
    std::lock_guard<std::mutex> lock(a.mutex);
    return a.used;
}

void* sim_cmem_virt(unsigned long phys) {
    if (phys < SIM_CMEM_PHYS_BASE) return nullptr;
    size_t off = phys - SIM_CMEM_PHYS_BASE;
    Arena& a = arena();
    std::lock_guard<std::mutex> lock(a.mutex);
    auto it = a.by_offset.upper_bound(off);
    if (it == a.by_offset.begin()) return nullptr;
    --it;
    if (off >= it->first + it->second.size || !it->second.host) return nullptr;  // not filled in yet
    return (char*)it->second.host + (off - it->first);
}
