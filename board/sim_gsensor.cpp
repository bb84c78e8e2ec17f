/*
 * Two motion sensors share this code, and each has one state block with a sample queue and an
 * eventfd that counts the whole blocks of ten in it. Samples come in from the clock thread or a
 * test's push and go out through the read requests, all under the sensor's mutex. Open instances
 * poll duplicates of one eventfd, so they compete for the same queue. The counter and the ready
 * field must move together: poll sees the one, the pending count reports the other.
 */
#include "sim_gsensor.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "board.h"
#include "sim_gyro.h"
#include "sim_trace.h"

namespace {
const char* const kPaths[2] = {"/dev/gsensor", "/dev/gyro"};
const char* const kConf[2] = {"/sim/motion/gsensor.conf", "/sim/motion/gyro.conf"};

struct Motion {
    std::mutex mutex;
    sim_motion_scenario scn;
    bool configured = false;  // by a test; else the conf file (if any) at the first open
    bool paced = true;
    bool started = false;
    std::deque<st_MOTION_SAMPLE> queue;
    int ready = 0;  // whole blocks in the queue
    int fail_reads = 0;
    int efd = -1;   // counts the ready blocks; every open instance polls a dup of it
    std::vector<std::string> trace;
    uint32_t start_sec = 0;    // pacing: second the scenario started at
    uint64_t paced_until = 0;  // pacing: samples made up to this time (ms since the epoch)
    std::thread pacer;
    std::atomic<bool> pacer_run{false};
};
// Never destroyed: a pacing thread may still run while the process exits.
Motion* const g_motion = new Motion[2];
std::atomic<int> g_range{-1};

Motion& motion(int dev) { return g_motion[dev == SIM_MOTION_GYRO ? 1 : 0]; }

int dev_of(const Motion& m) { return &m == &g_motion[1] ? SIM_MOTION_GYRO : SIM_MOTION_GSENSOR; }

// EFD_SEMAPHORE makes one read take one block off the counter instead of all of them; EFD_NONBLOCK
// lets a read under the mutex return at once when none is left.
void ensure_efd(Motion& m) {
    if (m.efd < 0) m.efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
}

// Caller holds the mutex.
void push_locked(Motion& m, const std::vector<st_MOTION_SAMPLE>& samples) {
    for (const st_MOTION_SAMPLE& s : samples) m.queue.push_back(s);
    // Only blocks not yet announced are added to the counter: 25 queued samples give 2 blocks with
    // 5 left over, and 5 more samples make it 3, so 1 is added.
    int blocks = (int)(m.queue.size() / 10);
    if (blocks > m.ready) {
        ensure_efd(m);
        uint64_t add = (uint64_t)(blocks - m.ready);
        // If the write fails, ready stays behind with the counter and the next push adds the
        // difference again.
        if (write(m.efd, &add, sizeof add) != (ssize_t)sizeof add) return;
        m.ready = blocks;
    }
}

// A small deterministic noise in -3..3.
int noise(uint32_t sec, int i, int axis) {
    uint32_t h = sec * 2654435761u ^ (uint32_t)(i * 40503 + axis * 977);
    h ^= h >> 13;
    return (int)(h % 7) - 3;
}

void sample_value(int dev, const sim_motion_scenario& scn, int rel_sec, uint32_t sec, int i, int16_t v[3]) {
    const bool gyro = dev == SIM_MOTION_GYRO;
    const int base[3] = {0, 0, gyro ? 0 : 1000};
    bool driving = scn.kind == SIM_MOTION_DRIVING || (scn.kind == SIM_MOTION_PARKING_QUIET && rel_sec < scn.drive_seconds);
    for (int a = 0; a < 3; ++a) {
        int value = base[a];
        if (driving) {
            double t = rel_sec + i / 100.0;
            const int amp[3] = {150, 80, 30};
            // Each axis has its own size and speed, and the gyro swings twice as wide. X of the
            // accelerometer one second in gets 150 * sin(0.7), cut to 96, before the noise.
            value += (int)(amp[a] * (gyro ? 2 : 1) * sin(t * (0.7 + a * 0.4)));
        }
        // Parking quiet drops the noise once the drive is over, so each sample then equals the
        // resting values exactly.
        if (scn.kind != SIM_MOTION_PARKING_QUIET || driving) value += noise(sec, i, a);
        // Indexes 30 to 39 are 300 to 390 ms into the second at 100 samples a second. The shock is
        // added to the resting value, so 500 on the accelerometer's Z reads about 1500.
        if (scn.kind == SIM_MOTION_SHOCK && a == scn.shock_axis && rel_sec == scn.shock_at && i >= 30 && i < 40)
            value += scn.shock_mg;
        v[a] = (int16_t)value;
    }
}
}  // namespace

// Only returns the samples; sim_motion_push() queues them. time_offset moves the stamps alone, so
// a shifted scenario keeps the same values.
std::vector<st_MOTION_SAMPLE> sim_motion_generate(int dev, const sim_motion_scenario& scn, uint32_t start_sec,
                                                  int seconds) {
    std::vector<st_MOTION_SAMPLE> out;
    int rate = scn.samples_per_second > 0 ? scn.samples_per_second : 100;
    for (int k = 0; k < seconds; ++k) {
        if (k == scn.missing_second) continue;
        uint32_t sec = start_sec + (uint32_t)k;
        for (int i = 0; i < rate; ++i) {
            st_MOTION_SAMPLE s;
            memset(&s, 0, sizeof s);
            s.sec = sec + (uint32_t)scn.time_offset;
            s.usec = (uint32_t)((int64_t)i * 1000000 / rate);
            int16_t v[3];
            sample_value(dev, scn, k, sec, i, v);
            s.x = v[0];
            s.y = v[1];
            s.z = v[2];
            out.push_back(s);
        }
    }
    return out;
}

namespace {
uint64_t now_ms() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return (uint64_t)tv.tv_sec * 1000 + (uint64_t)tv.tv_usec / 1000;
}

// Makes the samples of the time that passed since the last tick.
void pace_tick(Motion& m) {
    std::lock_guard<std::mutex> lock(m.mutex);
    if (!m.started || !m.paced) return;
    uint64_t now = now_ms();
    // paced_until holds the next sample as second * 1000 + index within the second.
    if (m.paced_until == 0) {
        // The first tick after a configure joins the running second: 250 ms into it the next
        // sample is index 25, and nothing is made for the time before.
        m.start_sec = (uint32_t)(now / 1000);
        m.paced_until = (uint64_t)m.start_sec * 1000 + (now % 1000) / 10;
    }
    int rate = m.scn.samples_per_second > 0 ? m.scn.samples_per_second : 100;
    std::vector<st_MOTION_SAMPLE> out;
    for (;;) {
        uint32_t sec = (uint32_t)(m.paced_until / 1000);
        int i = (int)(m.paced_until % 1000);  // sample index within the second
        // A sample waits for its time: at 100 a second index 26 is due at 260 ms. A late tick
        // catches up on all that are due.
        if ((uint64_t)sec * 1000 + (uint64_t)i * 1000 / (uint64_t)rate > now) break;
        // Moved on before the missing-second test below, or its continue would meet the same
        // sample forever. After the last index of a second (99 at a rate of 100) comes index 0 of
        // the next.
        m.paced_until = i + 1 >= rate ? (uint64_t)(sec + 1) * 1000 : m.paced_until + 1;
        int rel = (int)(sec - m.start_sec);
        if (rel == m.scn.missing_second) continue;
        st_MOTION_SAMPLE s;
        memset(&s, 0, sizeof s);
        s.sec = sec + (uint32_t)m.scn.time_offset;
        s.usec = (uint32_t)((int64_t)i * 1000000 / rate);
        int16_t v[3];
        sample_value(dev_of(m), m.scn, rel, sec, i, v);
        s.x = v[0];
        s.y = v[1];
        s.z = v[2];
        out.push_back(s);
    }
    push_locked(m, out);
}

// exchange() lets only the first start request create the thread. A stop does not end it: ticks
// return early while started is false.
void start_pacer(Motion& m) {
    if (m.pacer_run.exchange(true)) return;
    m.pacer = std::thread([&m] {
        while (m.pacer_run) {
            pace_tick(m);
            usleep(20 * 1000);
        }
    });
    m.pacer.detach();  // lives as long as the process: the device may be reopened at any time
}

// The conf file of the simulated board: "key value" lines (kind still|driving|shock|parking,
// shock MG AXIS AT, drive SECONDS, rate N, missing SEC, offset SEC).
void load_conf(Motion& m, int dev) {
    std::ifstream in(board_path(kConf[dev]));
    if (!in) return;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string key;
        ls >> key;
        if (key == "kind") {
            std::string k;
            ls >> k;
            m.scn.kind = k == "driving" ? SIM_MOTION_DRIVING
                         : k == "shock" ? SIM_MOTION_SHOCK
                         : k == "parking" ? SIM_MOTION_PARKING_QUIET
                                          : SIM_MOTION_STILL;
        } else if (key == "shock") {
            // These values take effect only with the shock kind: "shock 800 1 3" then adds 800 on
            // Y in the fourth second.
            ls >> m.scn.shock_mg >> m.scn.shock_axis >> m.scn.shock_at;
        } else if (key == "drive") {
            ls >> m.scn.drive_seconds;
        } else if (key == "rate") {
            ls >> m.scn.samples_per_second;
        } else if (key == "missing") {
            ls >> m.scn.missing_second;
        } else if (key == "offset") {
            ls >> m.scn.time_offset;
        }
    }
}

class CSimMotion : public CBspDevice {
public:
    CSimMotion(int fd, Motion& m) : m_m(m) { m_fd = fd; }

    ssize_t Read(void* buf, size_t len) override {
        // A plain read gives the newest sample's X, Y, Z.
        std::lock_guard<std::mutex> lock(m_m.mutex);
        if (m_m.queue.empty() || len < 6) {
            errno = EAGAIN;
            return -1;
        }
        const st_MOTION_SAMPLE& s = m_m.queue.back();
        int16_t v[3] = {s.x, s.y, s.z};
        memcpy(buf, v, 6);
        return 6;
    }

    int Ioctl(unsigned long request, void* arg) override {
        std::lock_guard<std::mutex> lock(m_m.mutex);
        char note[64];
        switch (request) {
            case MOTION_IOC_TIMER_START:
                m_m.started = true;
                sim_trace_add(m_m.trace, "start");
                if (m_m.paced) start_pacer(m_m);
                return 0;
            case MOTION_IOC_TIMER_STOP:
                m_m.started = false;
                sim_trace_add(m_m.trace, "stop");
                return 0;
            case GSNR_IOC_SET_RANGE:
                if (dev_of(m_m) != SIM_MOTION_GSENSOR) break;
                // The range code travels in the pointer value itself, not in memory it points to.
                g_range = (int)(intptr_t)arg;
                snprintf(note, sizeof note, "range %d", (int)(intptr_t)arg);
                sim_trace_add(m_m.trace, note);
                return 0;
            case MOTION_IOC_CONFIG: {
                if (!arg) break;
                int ab[2];
                memcpy(ab, arg, sizeof ab);
                snprintf(note, sizeof note, "config %d %d", ab[0], ab[1]);
                sim_trace_add(m_m.trace, note);
                return 0;
            }
            case MOTION_IOC_READ_9:
            case MOTION_IOC_READ_10: {
                int n = request == MOTION_IOC_READ_10 ? 10 : 9;
                sim_trace_add(m_m.trace, n == 10 ? "read10" : "read9");
                if (!arg) break;
                // An armed failure is used up before the counter is touched, so the block stays
                // ready for the next try.
                if (m_m.fail_reads > 0) {
                    m_m.fail_reads--;
                    errno = EIO;
                    return -1;
                }
                uint64_t one;
                if (m_m.ready <= 0 || read(m_m.efd, &one, sizeof one) != (ssize_t)sizeof one) {
                    errno = EAGAIN;
                    return -1;
                }
                m_m.ready--;
                st_MOTION_SAMPLE block[10];
                for (int i = 0; i < 10; ++i) {
                    block[i] = m_m.queue.front();
                    m_m.queue.pop_front();
                }
                // A 9-record read also uses up a whole block: its tenth record is dropped, which
                // keeps the queue in step with the counter.
                memcpy(arg, block, sizeof(st_MOTION_SAMPLE) * (size_t)n);
                return 0;
            }
            default:
                break;
        }
        // Every break above ends here: a null argument of READ_10 or CONFIG is EFAULT, a range
        // request on the gyro or an unknown request is ENOTTY.
        errno = request == MOTION_IOC_READ_10 || request == MOTION_IOC_CONFIG ? EFAULT : ENOTTY;
        return -1;
    }

private:
    Motion& m_m;
};
}  // namespace

void sim_motion_register_device(int dev) {
    bsp_register_device(kPaths[dev], [dev](const char*, int) -> std::unique_ptr<CBspDevice> {
        Motion& m = motion(dev);
        std::lock_guard<std::mutex> lock(m.mutex);
        // Read again at each open as long as no test has configured the device; after that the
        // test's scenario stands.
        if (!m.configured) load_conf(m, dev);
        ensure_efd(m);
        // A duplicate shares the counter, and closing it leaves m.efd and the other instances
        // usable.
        int fd = m.efd >= 0 ? fcntl(m.efd, F_DUPFD_CLOEXEC, 0) : -1;
        if (fd < 0) return nullptr;
        return std::unique_ptr<CBspDevice>(new CSimMotion(fd, m));
    });
}

void sim_gsensor_register() { sim_motion_register_device(SIM_MOTION_GSENSOR); }

// Also stops the sampling timer, so a paced scenario makes nothing until the next start request.
// The eventfd is emptied, not replaced, so instances already open keep working.
void sim_motion_configure(int dev, const sim_motion_scenario& scn, bool paced) {
    Motion& m = motion(dev);
    std::lock_guard<std::mutex> lock(m.mutex);
    m.scn = scn;
    m.configured = true;
    m.paced = paced;
    m.started = false;
    m.queue.clear();
    ensure_efd(m);
    uint64_t drain;
    while (read(m.efd, &drain, sizeof drain) == (ssize_t)sizeof drain) {
    }
    m.ready = 0;
    m.fail_reads = 0;
    m.trace.clear();
    m.paced_until = 0;
    if (dev == SIM_MOTION_GSENSOR) g_range = -1;
}

// Works whether or not the timer is started; samples short of a block of ten wait in the queue for
// more.
void sim_motion_push(int dev, const std::vector<st_MOTION_SAMPLE>& samples) {
    Motion& m = motion(dev);
    std::lock_guard<std::mutex> lock(m.mutex);
    push_locked(m, samples);
}

int sim_motion_pending_blocks(int dev) {
    Motion& m = motion(dev);
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.ready;
}

void sim_motion_fail_reads(int dev, int n) {
    Motion& m = motion(dev);
    std::lock_guard<std::mutex> lock(m.mutex);
    m.fail_reads = n;
}

bool sim_motion_started(int dev) {
    Motion& m = motion(dev);
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.started;
}

int sim_motion_range_code() { return g_range; }

std::vector<std::string> sim_motion_trace(int dev) {
    Motion& m = motion(dev);
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.trace;
}
