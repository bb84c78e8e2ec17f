/*
 * Answers the requests of two device paths from one shared in-memory state, which lets tests see
 * what was set and make requests fail or wait. CSimIsp passes each ioctl to the previewer or the
 * resizer handler. Both handlers lock the same mutex and test the injected failures before the
 * null argument, so an injected EINVAL wins over EFAULT. The test-side functions change that state
 * or copy it out under the same lock, and a condition variable links the hold switch to the
 * parameter sets waiting on it.
 */
#include "sim_previewer.h"

#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "board.h"
#include "bsp_abi.h"
#include "sim_trace.h"

namespace {

struct Module {
    int id;
    const char* name;
};
// Enumeration goes by position here, not by id: index 0 is module 3 and index 6 is module 12. An
// id outside the table is refused.
const Module kModules[] = {{3, "NF1"},       {4, "NF2"},   {5, "WB"},       {6, "RGB2RGB-1"},
                           {7, "RGB2RGB-2"}, {8, "GAMMA"}, {12, "LUM-ADJ"}, {13, "YEE"}};

struct State {
    sim_previewer_state prev;
    sim_resizer_state rsz;
    std::set<unsigned long> fail;
    int fail_module = -1;
    int force_mode = -1;
    bool hold = false;
    // What a configuration read returns. It holds the pattern from the start, while cont_config in
    // the state above stays empty until a caller sets one.
    uint8_t prev_cont[PREV_CONT_CONFIG_SIZE];
    uint8_t rsz_cont[RSZ_CONT_CONFIG_SIZE];
    State() { reset(); }
    void reset() {
        prev = sim_previewer_state{};
        rsz = sim_resizer_state{};
        fail.clear();
        fail_module = -1;
        force_mode = -1;
        hold = false;
        // The drivers' own continuous configurations: a recognisable pattern, so tests see
        // that fields the code does not change are kept.
        for (int i = 0; i < PREV_CONT_CONFIG_SIZE; ++i) prev_cont[i] = (uint8_t)(0xA0 + i);
        for (int i = 0; i < RSZ_CONT_CONFIG_SIZE; ++i) rsz_cont[i] = (uint8_t)(0x40 + i);
    }
};

std::mutex g_mutex;
std::condition_variable g_released;
State& state() {
    static auto* s = new State;
    return *s;
}

int fail(int e) {
    errno = e;
    return -1;
}

// Holds the lock.
sim_prev_module* module_for(State& s, const prev_module_param* p) {
    // The map entry is made on first use, so even a read adds the module with zero counts. The
    // pointer is for use under the lock.
    for (const Module& m : kModules)
        if (m.id == p->module_id) return &s.prev.modules[m.id];
    return nullptr;
}

int previewer_request(unsigned long request, void* arg) {
    std::unique_lock<std::mutex> lock(g_mutex);
    State& s = state();
    if (request == PREV_S_PARAM_RT && s.hold) {
        // wait() gives up the mutex, so a test can read the held count and other requests go on
        // meanwhile. The request is traced only once it is let go.
        s.prev.held++;
        g_released.wait(lock, [&] { return !s.hold; });
        s.prev.held--;
    }
    // Traced before the checks below, so refused requests are passed to the trace too.
    sim_trace_add(s.prev.requests, request);
    if (s.fail.count(request)) return fail(EINVAL);
    if (!arg) return fail(EFAULT);
    switch (request) {
        case PREV_S_OPER_MODE:
            s.prev.mode = (int)*static_cast<uint32_t*>(arg);
            return 0;
        case PREV_G_OPER_MODE:
            *static_cast<uint32_t*>(arg) = (uint32_t)(s.force_mode >= 0 ? s.force_mode : s.prev.mode);
            return 0;
        case PREV_S_CONFIG:
        case PREV_G_CONFIG: {
            auto* cfg = static_cast<prev_channel_config*>(arg);
            if (cfg->oper_mode != IMP_MODE_CONTINUOUS) return fail(EINVAL);
            // No data on a set means the driver's defaults: only the flag is raised, and the
            // stored bytes stay. A read needs a buffer.
            if (cfg->len == 0 || !cfg->config) {
                if (request == PREV_G_CONFIG) return fail(EINVAL);
                s.prev.default_config = true;
                return 0;
            }
            if (cfg->len != PREV_CONT_CONFIG_SIZE) return fail(EINVAL);
            if (request == PREV_G_CONFIG) {
                memcpy(cfg->config, s.prev_cont, PREV_CONT_CONFIG_SIZE);
            } else {
                memcpy(s.prev_cont, cfg->config, PREV_CONT_CONFIG_SIZE);
                s.prev.cont_config.assign(s.prev_cont, s.prev_cont + PREV_CONT_CONFIG_SIZE);
            }
            return 0;
        }
        case PREV_ENUM_CAP: {
            auto* cap = static_cast<prev_cap*>(arg);
            // Callers can count up from 0 until EINVAL; with 8 modules, index 8 is the first
            // refused.
            if (cap->index >= sizeof kModules / sizeof kModules[0]) return fail(EINVAL);
            const Module& m = kModules[cap->index];
            memset(cap->version, 0, sizeof cap->version);
            snprintf(cap->version, sizeof cap->version, "5.1");
            cap->module_id = (uint16_t)m.id;
            memset(cap->module_name, 0, sizeof cap->module_name);
            snprintf(cap->module_name, sizeof cap->module_name, "%s", m.name);
            return 0;
        }
        case PREV_S_PARAM:
        case PREV_S_PARAM_RT:
        case PREV_G_PARAM_RT: {
            auto* p = static_cast<prev_module_param*>(arg);
            // Requires the same version string that PREV_ENUM_CAP hands out.
            if (strncmp(p->version, "5.1", sizeof p->version) != 0) return fail(EINVAL);
            sim_prev_module* m = module_for(s, p);
            if (!m) return fail(EINVAL);
            if (request == PREV_G_PARAM_RT) {
                if (!p->param || p->len == 0) return fail(EINVAL);
                // Copies the shorter of the two lengths after zeroing the caller's buffer: a
                // 10-byte block read into 16 bytes gives 10 bytes and 6 zeros.
                size_t n = m->block.size() < p->len ? m->block.size() : p->len;
                memset(p->param, 0, p->len);
                if (n) memcpy(p->param, m->block.data(), n);
                return 0;
            }
            // Comes before the counters, so a refused set leaves the module's record as it was;
            // reads have already returned.
            if (p->module_id == s.fail_module) return fail(EINVAL);
            m->sets++;
            m->last_request = request;
            if (p->len == 0 || !p->param) {
                m->defaults++;
                m->block.clear();
                return 0;
            }
            const uint8_t* data = static_cast<const uint8_t*>(p->param);
            m->block.assign(data, data + p->len);
            // Cleared so that a set with data but no table does not show the table of an earlier
            // one.
            m->table.clear();
            // The block holds only a pointer to the table, so the entries themselves are copied
            // now, while the call lasts.
            if (p->module_id == PREV_GAMMA && p->len == sizeof(prev_gamma)) {
                auto* g = static_cast<const prev_gamma*>(p->param);
                if (g->tbl_sel == 0 && g->table_r) {
                    // The low two bits pick 64, 128, 256 or 512 entries: a tbl_size of 2 gives 64
                    // << 2 = 256.
                    int n = 64 << (g->tbl_size & 3);
                    const uint8_t* t = reinterpret_cast<const uint8_t*>(g->table_r);
                    m->table.assign(t, t + n * sizeof(ipipe_gamma_entry));
                }
            } else if (p->module_id == PREV_YEE && p->len == sizeof(prev_yee)) {
                auto* y = static_cast<const prev_yee*>(p->param);
                if (y->table) {
                    const uint8_t* t = reinterpret_cast<const uint8_t*>(y->table);
                    m->table.assign(t, t + PREV_YEE_TABLE_SIZE * sizeof(int16_t));
                }
            }
            return 0;
        }
        default:
            return fail(ENOTTY);
    }
}

// Same order of checks as the previewer's, but nothing is traced and nothing waits on the hold, so
// a plain lock guard is enough.
int resizer_request(unsigned long request, void* arg) {
    std::lock_guard<std::mutex> lock(g_mutex);
    State& s = state();
    if (s.fail.count(request)) return fail(EINVAL);
    if (!arg) return fail(EFAULT);
    switch (request) {
        case RSZ_S_OPER_MODE:
            s.rsz.mode = (int)*static_cast<uint32_t*>(arg);
            return 0;
        case RSZ_G_OPER_MODE:
            *static_cast<uint32_t*>(arg) = (uint32_t)(s.force_mode >= 0 ? s.force_mode : s.rsz.mode);
            return 0;
        case RSZ_S_CONFIG:
        case RSZ_G_CONFIG: {
            auto* cfg = static_cast<rsz_channel_config*>(arg);
            if (cfg->oper_mode != IMP_MODE_CONTINUOUS) return fail(EINVAL);
            if (cfg->len == 0 || !cfg->config) {
                if (request == RSZ_G_CONFIG) return fail(EINVAL);
                s.rsz.default_config = true;
                s.rsz.chain = cfg->chain;
                return 0;
            }
            if (cfg->len != RSZ_CONT_CONFIG_SIZE) return fail(EINVAL);
            if (request == RSZ_G_CONFIG) {
                memcpy(cfg->config, s.rsz_cont, RSZ_CONT_CONFIG_SIZE);
            } else {
                // These bytes serve both later configuration reads and sim_resizer_output.
                memcpy(s.rsz_cont, cfg->config, RSZ_CONT_CONFIG_SIZE);
                s.rsz.cont_config.assign(s.rsz_cont, s.rsz_cont + RSZ_CONT_CONFIG_SIZE);
                s.rsz.chain = cfg->chain;
            }
            return 0;
        }
        default:
            return fail(ENOTTY);
    }
}

class CSimIsp : public CBspDevice {
public:
    CSimIsp(int fd, bool previewer) : m_previewer(previewer) { m_fd = fd; }
    int Ioctl(unsigned long request, void* arg) override {
        return m_previewer ? previewer_request(request, arg) : resizer_request(request, arg);
    }

private:
    bool m_previewer;
};

}  // namespace

void sim_previewer_register() {
    bsp_register_device("/dev/davinci_previewer", [](const char*, int) -> std::unique_ptr<CBspDevice> {
        // The eventfd only supplies a real descriptor for the device object; no data passes
        // through it here.
        int fd = eventfd(0, EFD_CLOEXEC);
        return fd < 0 ? nullptr : std::make_unique<CSimIsp>(fd, true);
    });
    bsp_register_device("/dev/davinci_resizer", [](const char*, int) -> std::unique_ptr<CBspDevice> {
        int fd = eventfd(0, EFD_CLOEXEC);
        return fd < 0 ? nullptr : std::make_unique<CSimIsp>(fd, false);
    });
}

void sim_previewer_reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    state().reset();
    // Reset turns the hold off, so waiting parameter sets must be woken or they would sleep on.
    g_released.notify_all();
}

void sim_previewer_fail_request(unsigned long request) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (request == 0)
        state().fail.clear();
    else
        state().fail.insert(request);
}

void sim_previewer_fail_module(int module_id) {
    std::lock_guard<std::mutex> lock(g_mutex);
    state().fail_module = module_id;
}

void sim_previewer_force_mode(int mode) {
    std::lock_guard<std::mutex> lock(g_mutex);
    state().force_mode = mode;
}

void sim_previewer_hold_param_sets(bool on) {
    std::lock_guard<std::mutex> lock(g_mutex);
    state().hold = on;
    if (!on) g_released.notify_all();
}

sim_previewer_state sim_previewer_get() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return state().prev;
}

sim_resizer_state sim_resizer_get() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return state().rsz;
}

void sim_resizer_output(int* width, int* height) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const State& s = state();
    uint32_t w = 0, h = 0;
    // Tests cont_config and not rsz_cont, which holds the reset pattern from the start and would
    // yield a meaningless size. Setting only the defaults still gives 0 x 0.
    if (!s.rsz.cont_config.empty()) {
        memcpy(&w, s.rsz_cont + RSZ_CONT_OUT2_WIDTH, 4);
        memcpy(&h, s.rsz_cont + RSZ_CONT_OUT2_HEIGHT, 4);
    }
    *width = (int)w;
    *height = (int)h;
}
