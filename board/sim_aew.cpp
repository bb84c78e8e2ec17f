#include "sim_aew.h"

#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "board.h"
#include "sim_capture.h"
#include "sim_codec.h"

namespace {

struct State {
    sim_aew_state st;
    std::string camera = "/dev/video0";
    bool fail_params = false;
    int short_reads = 0;
    int read_wait_ms = 200;
    int next_buffer = 0;
};

std::mutex g_mutex;
// Never destroyed: a camera pacer thread may still signal it while the process runs its exit
// handlers.
std::condition_variable& g_cond = *new std::condition_variable;
State& state() {
    static auto* s = new State;
    return *s;
}

void put16(uint8_t* p, int v) {
    if (v > 65535) v = 65535;
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

// Mean of a window's pixels after clipping at 255 and the share of saturated pixels, for a
// window whose pixels spread evenly from black to twice their mean `x` (a scene has contrast:
// overexposure saturates it gradually, not all at once).
void clip(double x, double* mean, double* saturated) {
    if (2 * x <= 255) {
        *mean = x;
        *saturated = 0;
        return;
    }
    *saturated = (2 * x - 255) / (2 * x);
    *mean = (255.0 * 255.0 / 2 + (2 * x - 255) * 255.0) / (2 * x);
}

// Window sums as the engine lays them out: per window sums of green, red, blue, green (two
// greens of each Bayer quad, so twice the level per sampled pixel) and eight reserved bytes;
// after each group of eight windows their eight unsaturated-pixel counts.
void fill_stats(uint8_t* out, const aew_configuration& cfg, int r, int g, int b) {
    int windows = (int)(cfg.hz_cnt * cfg.vt_cnt);
    int incr = (int)(cfg.hz_line_incr * cfg.vt_line_incr);
    int count = incr > 0 ? (int)(cfg.win_width * cfg.win_height) / incr : 1;
    if (count < 1) count = 1;
    double mr, mg, mb, sat, unused;
    clip(r, &mr, &unused);
    clip(g, &mg, &sat);
    clip(b, &mb, &unused);
    int unsat = (int)(count * (1 - sat) + 0.5);
    for (int i = 0; i < windows; ++i) {
        uint8_t* w = out + (i / 8) * 144 + (i % 8) * 16;
        put16(w + 0, (int)(2 * mg * count));
        put16(w + 2, (int)(2 * mr * count));
        put16(w + 4, (int)(2 * mb * count));
        put16(w + 6, (int)(2 * mg * count));
        memset(w + 8, 0, 8);
        put16(out + (i / 8) * 144 + 128 + (i % 8) * 2, unsat);
    }
}

class CSimAew : public CBspDevice {
public:
    explicit CSimAew(int fd) { m_fd = fd; }

    int Ioctl(unsigned long request, void* arg) override {
        std::lock_guard<std::mutex> lock(g_mutex);
        State& s = state();
        switch (request) {
            case AEW_S_PARAM: {
                if (!arg) return fail(EFAULT);
                if (s.fail_params || s.st.enabled) return fail(EBUSY);
                aew_configuration cfg;
                memcpy(&cfg, arg, sizeof cfg);
                if (cfg.hz_cnt == 0 || cfg.vt_cnt == 0 || cfg.hz_cnt * cfg.vt_cnt % 8 != 0 ||
                    cfg.win_width == 0 || cfg.win_height == 0 || (cfg.win_width & 1) ||
                    (cfg.win_height & 1) || cfg.hz_line_incr == 0 || cfg.vt_line_incr == 0)
                    return fail(EINVAL);
                s.st.config = cfg;
                s.st.set_params++;
                s.next_buffer = 0;
                return (int)(cfg.hz_cnt * cfg.vt_cnt / 8 * 144);
            }
            case AEW_ENABLE:
                if (s.st.set_params == 0) return fail(EINVAL);
                s.st.enabled = true;
                return 0;
            case AEW_DISABLE:
                s.st.enabled = false;
                s.st.pending = 0;
                return 0;
            default:
                return fail(ENOTTY);
        }
    }

    ssize_t Read(void* buf, size_t len) override {
        if (len < 4) return fail(EINVAL);
        aew_configuration cfg;
        std::string camera;
        int k;
        {
            std::unique_lock<std::mutex> lock(g_mutex);
            State& s = state();
            if (s.short_reads > 0) {
                s.short_reads--;
                memset(buf, 0, 2);
                return 2;
            }
            // The engine's blocking read, bounded so that a stopped camera cannot hold the
            // reader for ever.
            if (!g_cond.wait_for(lock, std::chrono::milliseconds(s.read_wait_ms),
                                 [&] { return s.st.enabled && s.st.pending > 0; }))
                return 0;
            s.st.pending--;
            s.st.reads++;
            cfg = s.st.config;
            camera = s.camera;
            k = s.next_buffer;
            s.next_buffer = (s.next_buffer + 1) % AEW_BUFFERS;
        }
        int r, g, b;
        sim_capture_levels(camera.c_str(), nullptr, &r, &g, &b);
        uint32_t phys = cfg.buf_phys + (uint32_t)(k * AEW_BUFFER_STRIDE);
        uint8_t* out = static_cast<uint8_t*>(sim_cmem_virt(phys));
        int size = (int)(cfg.hz_cnt * cfg.vt_cnt / 8 * 144);
        if (!out || !sim_cmem_virt(phys + size - 1)) return fail(EFAULT);
        fill_stats(out, cfg, r, g, b);
        memcpy(buf, &phys, 4);
        return 4;
    }

private:
    static int fail(int e) {
        errno = e;
        return -1;
    }
};

}  // namespace

void sim_aew_register() {
    bsp_register_device("/dev/dm365_aew", [](const char*, int) -> std::unique_ptr<CBspDevice> {
        int fd = eventfd(0, EFD_CLOEXEC);
        return fd < 0 ? nullptr : std::make_unique<CSimAew>(fd);
    });
}

void sim_aew_on_frame(const char* camera_path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    State& s = state();
    if (!s.st.enabled || s.camera != camera_path) return;
    if (s.st.pending < AEW_BUFFERS) s.st.pending++;
    g_cond.notify_all();
}

void sim_aew_reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    state() = State{};
}

void sim_aew_set_camera(const char* camera_path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    state().camera = camera_path;
}

void sim_aew_push(int n) {
    std::lock_guard<std::mutex> lock(g_mutex);
    State& s = state();
    s.st.pending += n;
    if (s.st.pending > AEW_BUFFERS) s.st.pending = AEW_BUFFERS;
    g_cond.notify_all();
}

void sim_aew_fail_params(bool fail) {
    std::lock_guard<std::mutex> lock(g_mutex);
    state().fail_params = fail;
}

void sim_aew_short_reads(int n) {
    std::lock_guard<std::mutex> lock(g_mutex);
    state().short_reads = n;
}

void sim_aew_set_read_wait_ms(int ms) {
    std::lock_guard<std::mutex> lock(g_mutex);
    state().read_wait_ms = ms;
}

sim_aew_state sim_aew_get() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return state().st;
}
