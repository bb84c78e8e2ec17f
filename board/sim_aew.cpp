#include "sim_aew.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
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
    int read_wait_ms = -1;  // the engine's read blocks until a frame completes
    int next_buffer = 0;
    bool hold = false;
};

std::mutex g_mutex;
std::condition_variable g_released;
State& state() {
    static auto* s = new State;
    return *s;
}
// Descriptors of the open engines: a completed frame wakes their readers.
std::set<int>& readers() {
    static auto* r = new std::set<int>;
    return *r;
}
void wake_readers_locked() {
    uint64_t one = 1;
    for (int fd : readers())
        if (write(fd, &one, sizeof one) < 0) {
        }
}

constexpr int kFullScale = 1023;  // the engine sums 10-bit samples
// The sensor's raw colour response: green strongest, as a Bayer sensor gives before white
// balance (a neutral scene needs gains near red 1.33 and blue 1.5).
constexpr double kRawRed = 0.75, kRawBlue = 0.68;

void put16(uint8_t* p, int v) {
    if (v > 65535) v = 65535;
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

// Mean of a window's samples after clipping at full scale, and the share above the saturation
// limit, for a window whose samples spread evenly from black to twice their mean `x` (a scene
// has contrast: overexposure saturates it gradually, not all at once).
double clipped_mean(double x) {
    if (2 * x <= kFullScale) return x;
    return ((double)kFullScale * kFullScale / 2 + (2 * x - kFullScale) * kFullScale) / (2 * x);
}
double saturated_share(double x, int limit) {
    return 2 * x <= limit ? 0 : (2 * x - limit) / (2 * x);
}

// Window sums as the engine lays them out: per window sums of green, red, blue, green over the
// window's samples (one every line increment, so ceil(width / increment) x ceil(height /
// increment) of them) and eight reserved bytes; after each group of eight windows their eight
// counts of samples below the saturation limit. The scene is darker at the top (rows of
// windows from 0.5 to 1.0 of its level), as a road under a sky gives.
void fill_stats(uint8_t* out, const aew_configuration& cfg, int r, int g, int b) {
    int windows = (int)(cfg.hz_cnt * cfg.vt_cnt);
    int hi = cfg.hz_line_incr ? (int)cfg.hz_line_incr : 1, vi = cfg.vt_line_incr ? (int)cfg.vt_line_incr : 1;
    int count = (((int)cfg.win_width + hi - 1) / hi) * (((int)cfg.win_height + vi - 1) / vi);
    if (count < 1) count = 1;
    int limit = cfg.saturation_limit ? (int)cfg.saturation_limit : kFullScale;
    int rows = cfg.vt_cnt > 1 ? (int)cfg.vt_cnt - 1 : 1;
    for (int i = 0; i < windows; ++i) {
        double f = 0.5 + 0.5 * (double)(i / (int)cfg.hz_cnt) / rows;
        double xg = 4.0 * g * f, xr = 4.0 * r * f * kRawRed, xb = 4.0 * b * f * kRawBlue;
        int unsat = (int)(count * (1 - saturated_share(xg, limit)) + 0.5);
        uint8_t* w = out + (i / 8) * 144 + (i % 8) * 16;
        put16(w + 0, (int)(clipped_mean(xg) * count));
        put16(w + 2, (int)(clipped_mean(xr) * count));
        put16(w + 4, (int)(clipped_mean(xb) * count));
        put16(w + 6, (int)(clipped_mean(xg) * count));
        memset(w + 8, 0, 8);
        put16(out + (i / 8) * 144 + 128 + (i % 8) * 2, unsat);
    }
}

class CSimAew : public CBspDevice {
public:
    explicit CSimAew(int fd) {
        m_fd = fd;
        std::lock_guard<std::mutex> lock(g_mutex);
        readers().insert(fd);
    }
    // Before the layer closes the descriptor: a completed frame must never write to a number
    // that another open may reuse.
    void Close() override {
        std::lock_guard<std::mutex> lock(g_mutex);
        readers().erase(m_fd);
    }

    int Ioctl(unsigned long request, void* arg) override {
        std::lock_guard<std::mutex> lock(g_mutex);
        State& s = state();
        s.st.ioctls++;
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
        {
            std::unique_lock<std::mutex> lock(g_mutex);
            if (state().hold) {
                state().st.held++;
                g_released.wait(lock, [] { return !state().hold; });
                state().st.held--;
            }
        }
        aew_configuration cfg;
        std::string camera;
        int k;
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            int wait_ms;
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                State& s = state();
                if (s.short_reads > 0) {
                    s.short_reads--;
                    memset(buf, 0, 2);
                    return 2;
                }
                if (s.st.enabled && s.st.pending > 0) {
                    s.st.pending--;
                    s.st.reads++;
                    cfg = s.st.config;
                    camera = s.camera;
                    k = s.next_buffer;
                    s.next_buffer = (s.next_buffer + 1) % AEW_BUFFERS;
                    break;
                }
                wait_ms = s.read_wait_ms;
            }
            // As the driver's read: it blocks until a frame completes, and a signal ends it
            // with EINTR. A test may bound it.
            int timeout = -1;
            if (wait_ms >= 0) {
                auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
                if (spent >= wait_ms) return 0;
                timeout = (int)(wait_ms - spent);
            }
            pollfd p{m_fd, POLLIN, 0};
            int rc = poll(&p, 1, timeout);
            if (rc < 0 && errno == EINTR) return fail(EINTR);
            uint64_t v;
            if (rc > 0 && read(m_fd, &v, sizeof v) < 0) {
            }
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
    wake_readers_locked();
}

void sim_aew_reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    int held = state().st.held;
    state() = State{};
    state().st.held = held;  // those readers still leave through the counter
    g_released.notify_all();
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
    wake_readers_locked();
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

void sim_aew_hold_reads(bool on) {
    std::lock_guard<std::mutex> lock(g_mutex);
    state().hold = on;
    if (!on) g_released.notify_all();
}

sim_aew_state sim_aew_get() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return state().st;
}
