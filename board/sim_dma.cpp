/*
 * Carries out DMA copy requests in software on the simulated arena. Ioctl copies the caller's
 * record, logs it and hands it to transfer(), which has side() and span() check both ranges before
 * a byte moves. One mutex guards the log and the two failure switches and is held through the
 * copy, so transfers run one at a time.
 */
#include "sim_dma.h"

#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>

#include <mutex>

#include "board.h"
#include "sim_codec.h"
#include "sim_trace.h"

namespace {

struct State {
    std::vector<edma_params> transfers;
    bool fail = false;
    bool fail_open = false;
};
std::mutex g_mutex;
// Callers hold g_mutex. The object is never freed, so code running during static destruction can
// still use it.
State& state() {
    static auto* s = new State;
    return *s;
}

// Host address of `len` bytes at a physical address, all inside one block; nullptr otherwise.
uint8_t* span(int64_t phys, uint32_t len) {
    // A negative index step can take the low corner below zero, which the cast would turn into a
    // large address.
    if (phys < 0 || phys > 0xFFFFFFFFll) return nullptr;
    auto* first = static_cast<uint8_t*>(sim_cmem_virt((unsigned long)phys));
    if (!first || len == 0) return first;
    auto* last = static_cast<uint8_t*>(sim_cmem_virt((unsigned long)(phys + len - 1)));
    return last == first + len - 1 ? first : nullptr;
}

// Host address of the lowest byte a side of the transfer touches, once the whole range it
// touches lies in one block; nullptr otherwise. Addresses are linear in the array and frame
// counters, so the extremes are at the corners.
uint8_t* side(const edma_params& p, uint32_t base, int32_t bidx, int32_t cidx, int64_t* low) {
    // With acnt 4, bcnt 3, bidx -8 and ccnt 1, lo is base - 16 and hi is base, so span() checks 16
    // + 4 = 20 bytes.
    int64_t lo = base, hi = base;
    for (int64_t b : {(int64_t)0, (int64_t)p.bcnt - 1})
        for (int64_t c : {(int64_t)0, (int64_t)p.ccnt - 1}) {
            int64_t a = (int64_t)base + b * bidx + c * cidx;
            lo = a < lo ? a : lo;
            hi = a > hi ? a : hi;
        }
    *low = lo;
    return span(lo, (uint32_t)(hi - lo + p.acnt));
}

int transfer(const edma_params& p) {
    // An empty transfer succeeds without its addresses being looked at.
    if (p.acnt == 0 || p.bcnt == 0 || p.ccnt == 0) return 0;
    int64_t slo, dlo;
    uint8_t* s = side(p, p.src, p.srcbidx, p.srccidx, &slo);
    uint8_t* d = side(p, p.dst, p.dstbidx, p.dstcidx, &dlo);
    if (!s || !d) {
        errno = EFAULT;  // nothing written
        return -1;
    }
    for (uint32_t c = 0; c < p.ccnt; ++c)
        for (uint32_t b = 0; b < p.bcnt; ++b) {
            // Offsets count from the lowest byte, so backward steps never go negative: three
            // arrays at step -8 start at 16, 8 and 0.
            int64_t so = (int64_t)p.src - slo + (int64_t)b * p.srcbidx + (int64_t)c * p.srccidx;
            int64_t dof = (int64_t)p.dst - dlo + (int64_t)b * p.dstbidx + (int64_t)c * p.dstcidx;
            if (p.acnt == 1)
                d[dof] = s[so];
            else
                memmove(d + dof, s + so, p.acnt);
        }
    return 0;
}

class CSimDma : public CBspDevice {
public:
    explicit CSimDma(int fd) { m_fd = fd; }
    int Ioctl(unsigned long request, void* arg) override {
        std::lock_guard<std::mutex> lock(g_mutex);
        State& s = state();
        if (request == DM365MMAP_IOCWAIT || request == DM365MMAP_IOCCLEAR_PENDING) return 0;
        if (request != DM365MMAP_IOCMEMCPY) {
            errno = ENOTTY;
            return -1;
        }
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        edma_params p;
        memcpy(&p, arg, sizeof p);
        // Logged before the outcome is known, so failed requests are recorded too.
        sim_trace_add(s.transfers, p);
        if (s.fail) {
            errno = EIO;
            return -1;
        }
        return transfer(p);
    }
};

}  // namespace

void sim_dma_register() {
    bsp_register_device("/dev/dm365mmap", [](const char*, int) -> std::unique_ptr<CBspDevice> {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (state().fail_open) {
                errno = ENODEV;
                return nullptr;
            }
        }
        int fd = eventfd(0, EFD_CLOEXEC);
        return fd < 0 ? nullptr : std::make_unique<CSimDma>(fd);
    });
}

void sim_dma_reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Switches both failures off as well as dropping the log.
    state() = State{};
}

std::vector<edma_params> sim_dma_transfers() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return state().transfers;
}

void sim_dma_fail(bool fail) {
    std::lock_guard<std::mutex> lock(g_mutex);
    state().fail = fail;
}

// Read only at open: devices already open keep working.
void sim_dma_fail_open(bool fail) {
    std::lock_guard<std::mutex> lock(g_mutex);
    state().fail_open = fail;
}
