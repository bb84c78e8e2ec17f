#include "sim_capture.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "board.h"
#include "sim_aew.h"
#include "sim_previewer.h"
#include "sim_trace.h"

namespace {

const char* const kPaths[] = {"/dev/video0", "/dev/video1"};
constexpr int kMaxBuffers = 32;
constexpr int kFullExposureLines = 1125;
constexpr uint32_t kCidHCenter = 0x980916;  // sensor window position, one step per set
constexpr uint32_t kCidVCenter = 0x980917;
constexpr int kWindowRange = 64;

struct Buffer {
    unsigned long userptr = 0;
    uint32_t length = 0;
    timeval stamp{};
    uint32_t sequence = 0;
};

struct Camera {
    sim_camera_config config;
    int fault = SIM_CAM_OK;
    int scene = 120, sr = 256, sg = 256, sb = 256;
    sim_capture_state st;
    v4l2_format fmt{};
    Buffer bufs[kMaxBuffers];
    std::deque<int> queued, filled;
    int memory = 0;
    int wfd = -1;  // write end of the readiness pipe; one byte per filled buffer
    int64_t next_due = 0;
    int64_t period_us = 33333;
    // Frame times the pacer itself missed (the host did not run it for over a second), and
    // frames it dropped for want of a free buffer when the host ran it late or held a thread
    // that gives this camera's buffers back off its processors lately (it could not give them
    // back in time): the pacer reports them, so that a gap they leave in the recordings is known
    // to be the host's. A frame dropped while the pacer ran on time and those threads got their
    // processors is the recorder's and is not reported, however long its other threads wait.
    int64_t missed_from = 0, missed_to = 0;
    // The threads that queued buffers lately (the newest last), and the starvation verdict
    // about them with its time.
    std::vector<pid_t> returners;
    int64_t verdict_at = 0;
    bool verdict = false;
    // Frame times dropped with no excuse when they were dropped, and the time of the first: the
    // lately before a drop may not yet hold the starvation that caused it (nor, at the stream's
    // start, a second at all). They are judged again once the returners' marks bracket them,
    // by the second they fell in, and reported then when the host held a returner in it.
    int64_t unexcused_from = 0, unexcused_to = 0, unexcused_at = 0;
    int64_t late_from = 0, late_to = 0;  // reported after that second judgement
    int64_t held_from = 0, held_to = 0;  // judged the recorder's: reported too, as its own
    std::thread pacer;
    std::atomic<bool> pacing{false};
};

std::mutex g_mutex;
std::function<int64_t()> g_clock;

std::map<std::string, Camera>& cameras() {
    static auto* m = new std::map<std::string, Camera>;
    return *m;
}

int64_t real_now_us() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

int64_t now_us_locked() {
    return g_clock ? g_clock() : real_now_us();
}

// Whether the host held a thread that gives the buffers back off its processors lately: its wait
// in the run queue since a mark at least a second old, per second, at or over this. A recorder
// that holds its buffers itself (blocked, sleeping, slow on a free host) waits in no run queue,
// and the wait of its other threads says nothing of the buffers.
constexpr int64_t kStarvedMicrosPerSecond = 200000;
constexpr size_t kMaxReturners = 8;

// The run-queue wait of a thread: the kernel's, or a test's readings (under g_mutex; copied by
// whoever reads outside it).
using DelayReader = std::function<int64_t(pid_t)>;
DelayReader g_delay_reader;

int64_t read_delay(const DelayReader& reader, pid_t tid) {
    return reader ? reader(tid) : sim_thread_run_delay_us(tid);
}

struct RunDelayMark {
    int64_t at_us = 0;
    int64_t delay_us = -1;
};
struct ThreadMarks {
    RunDelayMark m[2];  // the newest once-a-second mark first
};
std::mutex g_delay_mutex;
std::map<pid_t, ThreadMarks> g_delay_marks;

int64_t steady_now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Holds g_mutex. The time the marks and verdicts are taken on: the steady clock, or the test
// clock where a test drives the camera.
int64_t judge_now_locked() {
    return g_clock ? g_clock() : steady_now_us();
}

// Takes a mark for each thread whose newest is a second old (any pacer may call it).
void mark_run_delay(const std::vector<pid_t>& tids, int64_t now, const DelayReader& reader) {
    for (pid_t tid : tids) {
        {
            std::lock_guard<std::mutex> lock(g_delay_mutex);
            if (now - g_delay_marks[tid].m[0].at_us < 1000000) continue;
        }
        const int64_t delay = read_delay(reader, tid);
        std::lock_guard<std::mutex> lock(g_delay_mutex);
        ThreadMarks& t = g_delay_marks[tid];
        if (now - t.m[0].at_us < 1000000) continue;
        t.m[1] = t.m[0];
        t.m[0] = {now, delay};
    }
}

// Holds g_mutex. Marks and verdicts taken on another clock or of other readings compare with
// none of the next ones.
void forget_marks_locked() {
    for (auto& [path, c] : cameras()) c.verdict_at = 0;
    std::lock_guard<std::mutex> lock(g_delay_mutex);
    g_delay_marks.clear();
}

// Holds g_mutex. The verdict is kept a fifth of a second: frames dropped one after another ask
// again and again.
bool host_starved_lately(Camera& c) {
    const int64_t now = judge_now_locked();
    if (c.verdict_at && now - c.verdict_at < 200000) return c.verdict;
    int64_t worst = -1;
    for (pid_t tid : c.returners) {
        RunDelayMark since;
        {
            std::lock_guard<std::mutex> lock(g_delay_mutex);
            auto it = g_delay_marks.find(tid);
            if (it == g_delay_marks.end()) continue;
            const ThreadMarks& t = it->second;
            since = now - t.m[0].at_us >= 1000000 ? t.m[0] : t.m[1];
        }
        // A mark over three seconds old is from before the pacers last ran: no verdict.
        if (since.delay_us < 0 || now - since.at_us < 1000000 || now - since.at_us > 3000000) continue;
        const int64_t delay = read_delay(g_delay_reader, tid);
        if (delay < 0) continue;  // the thread ended
        worst = std::max(worst, (delay - since.delay_us) * 1000000 / (now - since.at_us));
    }
    c.verdict_at = now;
    c.verdict = worst >= kStarvedMicrosPerSecond;
    return c.verdict;
}

// Holds g_mutex. Judges the drops kept unexcused by the second they fell in: the run-queue wait
// of a returner between its two newest marks (a second apart) that bracket the first of them.
// Excused, they go to late_from/late_to to be reported; not, they are forgotten once every
// returner has a mark after them (or after three seconds).
void judge_unexcused_locked(Camera& c) {
    if (c.unexcused_to == 0) return;
    const int64_t at = c.unexcused_at;
    bool starved = false, all_marked = true;
    for (pid_t tid : c.returners) {
        ThreadMarks t;
        {
            std::lock_guard<std::mutex> lock(g_delay_mutex);
            auto it = g_delay_marks.find(tid);
            if (it != g_delay_marks.end()) t = it->second;
        }
        if (t.m[0].at_us <= at) {
            all_marked = false;
            continue;
        }
        const RunDelayMark &from = t.m[1], &to = t.m[0];
        if (from.delay_us < 0 || to.delay_us < 0 || from.at_us > at || to.at_us - from.at_us <= 0) continue;
        starved |=
            (to.delay_us - from.delay_us) * 1000000 / (to.at_us - from.at_us) >= kStarvedMicrosPerSecond;
    }
    if (!starved && !all_marked && judge_now_locked() - at < 3000000) return;
    if (starved) {
        if (c.late_to == 0) c.late_from = c.unexcused_from;
        c.late_to = c.unexcused_to;
    } else {
        if (c.held_to == 0) c.held_from = c.unexcused_from;
        c.held_to = c.unexcused_to;
    }
    c.unexcused_from = c.unexcused_to = c.unexcused_at = 0;
}

// Holds g_mutex. The calling thread gives this camera's buffers back.
void note_returner(Camera& c) {
    const pid_t tid = (pid_t)syscall(SYS_gettid);
    auto it = std::find(c.returners.begin(), c.returners.end(), tid);
    if (it != c.returners.end()) {
        if (it + 1 == c.returners.end()) return;
        c.returners.erase(it);
    } else if (c.returners.size() >= kMaxReturners) {
        c.returners.erase(c.returners.begin());
    }
    c.returners.push_back(tid);
}

int clamp255(int v) {
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// Luma level from the scene, the exposure lines and the gain (analog code with 128 = 1.0 in the
// low 16 bits, an extra digital gain in the high 16 bits).
int level_of(const Camera& c) {
    int lines = c.st.exposure > 0 ? c.st.exposure : 1;
    int code = c.st.gain & 0xFFFF;
    if (code < 128) code = 128;
    double digital = 1.0 + (double)((uint32_t)c.st.gain >> 16) / 8192.0;
    double v = (double)c.scene * lines / kFullExposureLines * code / 128.0 * digital;
    return v > 65535 ? 65535 : (int)v;
}

void put_stamp(uint8_t* y, int width, int pitch, int height, uint32_t frame, uint32_t ms) {
    int bw = width / 64;
    if (bw < 1 || height < 8) return;
    uint64_t bits = (uint64_t)frame | (uint64_t)ms << 32;
    for (int row = 0; row < 8; ++row)
        for (int b = 0; b < 64; ++b) memset(y + row * pitch + b * bw, (bits >> b) & 1 ? 235 : 16, bw);
}

// Lines are `pitch` bytes apart, as the image pipe writes them; the bytes past the width of each
// line hold `pad`.
void render(uint8_t* dst, int width, int pitch, int height, int level, int u, int v, uint32_t frame,
            uint32_t ms, int pad) {
    int shift = (int)(frame * 4);
    for (int row = 0; row < height; ++row) {
        uint8_t* line = dst + (size_t)row * pitch;
        for (int x = 0; x < width; ++x)
            line[x] = (uint8_t)clamp255(level + ((((x + shift) >> 4) + (row >> 4)) & 1 ? 12 : -12));
        memset(line + width, pad, (size_t)(pitch - width));
    }
    uint8_t* uv = dst + (size_t)pitch * height;
    for (int row = 0; row < height / 2; ++row) {
        uint8_t* line = uv + (size_t)row * pitch;
        for (int i = 0; i < width; i += 2) {
            line[i] = (uint8_t)u;
            line[i + 1] = (uint8_t)v;
        }
        memset(line + width, pad, (size_t)(pitch - width));
    }
    put_stamp(dst, width, pitch, height, frame, ms);
}

// Holds g_mutex. Fills the next queued buffer with the frame due at c.next_due.
bool make_frame(Camera& c) {
    if (c.queued.empty()) {
        c.st.dropped++;
        return false;
    }
    int i = c.queued.front();
    c.queued.pop_front();
    Buffer& b = c.bufs[i];
    int w = c.st.width, h = c.st.height;
    int level = clamp255(level_of(c));
    int u = clamp255(128 + (c.sb - c.sg) / 8), v = clamp255(128 + (c.sr - c.sg) / 8);
    uint32_t ms = (uint32_t)(c.next_due / 1000);
    int pitch = (int)c.fmt.fmt.pix.bytesperline >= w ? (int)c.fmt.fmt.pix.bytesperline : w;
    size_t main = (size_t)pitch * h * 3 / 2;
    if (b.userptr && b.length >= main) {
        render(reinterpret_cast<uint8_t*>(b.userptr), w, pitch, h, level, u, v, c.st.frames, ms,
               c.config.pad_byte);
        int w2 = 0, h2 = 0;
        sim_resizer_output(&w2, &h2);
        if (w2 > 0 && h2 > 0 && b.length >= main + (size_t)w2 * h2 * 3 / 2)
            render(reinterpret_cast<uint8_t*>(b.userptr) + main, w2, w2, h2, level, u, v, c.st.frames, ms, 0);
    }
    b.stamp.tv_sec = (time_t)(c.next_due / 1000000);
    b.stamp.tv_usec = (suseconds_t)(c.next_due % 1000000);
    b.sequence = c.st.frames++;
    c.filled.push_back(i);
    char one = 1;
    if (c.wfd >= 0 && write(c.wfd, &one, 1) != 1) return false;
    return true;
}

// Holds g_mutex. Returns the frames made; `seen` counts the frame times the sensor delivered,
// whether or not a buffer was there to take them (the statistics engine sees them all).
int pump_locked(Camera& c, int* seen) {
    *seen = 0;
    if (!c.st.streaming || c.fault == SIM_CAM_UNPLUGGED) return 0;
    int64_t now = now_us_locked();
    if (c.next_due == 0) c.next_due = now;
    // A clock that jumped far ahead does not make a burst of old frames.
    if (now - c.next_due > 1000000) {
        if (!g_clock) c.missed_from = c.next_due;
        c.next_due = now - now % c.period_us;
        if (!g_clock) c.missed_to = c.next_due;
    }
    // Late by more than two frames: the host did not run the pacer in time. Or the pacer ran in
    // time but the host held the recorder's threads off its processors, so that they could not
    // give the buffers back (asked once, at the first frame without a buffer).
    const bool late = !g_clock && now - c.next_due > 2 * c.period_us;
    int starved = g_clock && !g_delay_reader ? 0 : -1;
    int made = 0;
    while (c.next_due <= now) {
        if (c.fault != SIM_CAM_NO_SIGNAL) {
            ++*seen;
            if (make_frame(c)) {
                made++;
            } else if (late || (starved < 0 ? (starved = host_starved_lately(c)) : starved)) {
                if (c.missed_to == 0) c.missed_from = c.next_due;
                c.missed_to = c.next_due + c.period_us;
            } else if (!g_clock || g_delay_reader) {
                if (c.unexcused_to == 0) {
                    c.unexcused_from = c.next_due;
                    c.unexcused_at = judge_now_locked();
                }
                c.unexcused_to = c.next_due + c.period_us;
            }
        }
        c.next_due += c.period_us;
    }
    return made;
}

// Marks the run-queue wait of the camera's buffer returners, makes the frames whose time has
// come and reports the frame times the host's stall cost (see Camera). Returns the frames made.
int pump_and_report(const std::string& path, Camera& c, int* seen) {
    std::vector<pid_t> returners;
    DelayReader reader;
    int64_t now;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        returners = c.returners;
        reader = g_delay_reader;
        now = judge_now_locked();
    }
    // Outside the camera's lock: the kernel's readings are files.
    mark_run_delay(returners, now, reader);
    int made;
    int64_t spans[2][2], held[2];
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        judge_unexcused_locked(c);  // before the pump: the drops kept lie before the newest marks
        made = pump_locked(c, seen);
        spans[0][0] = c.late_from;
        spans[0][1] = c.late_to;
        spans[1][0] = c.missed_from;
        spans[1][1] = c.missed_to;
        held[0] = c.held_from;
        held[1] = c.held_to;
        c.late_from = c.late_to = c.missed_from = c.missed_to = c.held_from = c.held_to = 0;
    }
    for (const auto& span : spans)
        if (span[1] > 0)
            fprintf(stderr, "sim camera %s: host stall, no frames from %lld.%06lld to %lld.%06lld\n",
                    path.c_str(), (long long)(span[0] / 1000000), (long long)(span[0] % 1000000),
                    (long long)(span[1] / 1000000), (long long)(span[1] % 1000000));
    // Not the host's: named all the same, so that a gap in a recording says where it came from.
    if (held[1] > 0)
        fprintf(stderr, "sim camera %s: no free buffer, frames dropped from %lld.%06lld to %lld.%06lld\n",
                path.c_str(), (long long)(held[0] / 1000000), (long long)(held[0] % 1000000),
                (long long)(held[1] / 1000000), (long long)(held[1] % 1000000));
    return made;
}

class CSimCapture : public CBspDevice {
public:
    CSimCapture(std::string path, int rfd) : m_path(std::move(path)) { m_fd = rfd; }

    void Close() override {
        std::thread pacer;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            Camera& c = cameras()[m_path];
            c.pacing = false;
            pacer = std::move(c.pacer);
            stop_locked(c);
            if (c.wfd >= 0) close(c.wfd);
            c.wfd = -1;
            c.st.open = false;
        }
        if (pacer.joinable()) pacer.join();
    }

    int Ioctl(unsigned long request, void* arg) override {
        std::thread pacer;
        int rc;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            Camera& c = cameras()[m_path];
            sim_trace_add(c.st.requests, request);
            if (c.fault == SIM_CAM_UNPLUGGED) {
                errno = ENODEV;
                return -1;
            }
            if (!arg) {
                errno = EFAULT;
                return -1;
            }
            rc = request_locked(c, request, arg, &pacer);
        }
        if (pacer.joinable()) pacer.join();
        return rc;
    }

private:
    static int fail(int e) {
        errno = e;
        return -1;
    }

    void stop_locked(Camera& c) {
        c.st.streaming = false;
        c.unexcused_from = c.unexcused_to = c.unexcused_at = 0;
        c.queued.clear();
        c.filled.clear();
        char drain[64];
        while (read(m_fd, drain, sizeof drain) > 0) {
        }
    }

    int request_locked(Camera& c, unsigned long request, void* arg, std::thread* pacer) {
        switch (request) {
            case VIDIOC_QUERYCAP: {
                auto* cap = static_cast<v4l2_capability*>(arg);
                memset(cap, 0, sizeof *cap);
                snprintf((char*)cap->driver, sizeof cap->driver, "vpfe-capture");
                snprintf((char*)cap->card, sizeof cap->card, "sim camera");
                cap->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
                return 0;
            }
            case VIDIOC_ENUMINPUT: {
                auto* in = static_cast<v4l2_input*>(arg);
                if (in->index != 0 || !c.config.camera_input) return fail(EINVAL);
                memset(in->name, 0, sizeof in->name);
                snprintf((char*)in->name, sizeof in->name, "Camera");
                in->type = V4L2_INPUT_TYPE_CAMERA;
                return 0;
            }
            case VIDIOC_S_INPUT: {
                int index = *static_cast<int*>(arg);
                if (index != 0 || !c.config.camera_input) return fail(EINVAL);
                c.st.input = index;
                return 0;
            }
            case VIDIOC_G_INPUT:
                *static_cast<int*>(arg) = c.st.input;
                return 0;
            case VIDIOC_S_STD:
                c.st.standard = *static_cast<v4l2_std_id*>(arg);
                return 0;
            case VIDIOC_S_CTRL:
            case VIDIOC_G_CTRL: {
                auto* ctrl = static_cast<v4l2_control*>(arg);
                if (ctrl->id == kCidHCenter || ctrl->id == kCidVCenter) {
                    // The sensor window moves one step per set, within its range.
                    int* pos = ctrl->id == kCidHCenter ? &c.st.h_offset : &c.st.v_offset;
                    if (request == VIDIOC_G_CTRL) {
                        ctrl->value = *pos;
                    } else {
                        int next = *pos + (ctrl->value ? 1 : -1);
                        if (next >= -kWindowRange && next <= kWindowRange) *pos = next;
                    }
                    return 0;
                }
                int* value = ctrl->id == V4L2_CID_EXPOSURE ? &c.st.exposure
                             : ctrl->id == V4L2_CID_GAIN   ? &c.st.gain
                                                           : nullptr;
                if (!value) return fail(EINVAL);
                if (request == VIDIOC_S_CTRL)
                    *value = ctrl->value;
                else
                    ctrl->value = *value;
                return 0;
            }
            case VIDIOC_G_FMT: {
                auto* f = static_cast<v4l2_format*>(arg);
                if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
                *f = c.fmt;
                return 0;
            }
            case VIDIOC_TRY_FMT:
            case VIDIOC_S_FMT: {
                auto* f = static_cast<v4l2_format*>(arg);
                if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || c.st.streaming) return fail(EINVAL);
                if (f->fmt.pix.pixelformat != V4L2_PIX_FMT_NV12) return fail(EINVAL);
                if (c.config.try_fmt_width) {
                    f->fmt.pix.width = c.config.try_fmt_width;
                    f->fmt.pix.height = c.config.try_fmt_height;
                }
                f->fmt.pix.bytesperline = (f->fmt.pix.width + 31) / 32 * 32;
                f->fmt.pix.sizeimage = f->fmt.pix.bytesperline * f->fmt.pix.height * 3 / 2;
                if (request == VIDIOC_S_FMT) {
                    c.fmt = *f;
                    c.st.width = (int)f->fmt.pix.width;
                    c.st.height = (int)f->fmt.pix.height;
                    c.st.pixelformat = f->fmt.pix.pixelformat;
                }
                return 0;
            }
            case VIDIOC_CROPCAP: {
                auto* cc = static_cast<v4l2_cropcap*>(arg);
                if (cc->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
                cc->bounds = {0, 0, (uint32_t)c.config.sensor_width, (uint32_t)c.config.sensor_height};
                cc->defrect = cc->bounds;
                cc->pixelaspect = {1, 1};
                return 0;
            }
            case VIDIOC_G_CROP:
            case VIDIOC_S_CROP: {
                auto* cr = static_cast<v4l2_crop*>(arg);
                if (cr->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
                if (request == VIDIOC_G_CROP) {
                    cr->c = {c.st.crop_left, c.st.crop_top, (uint32_t)c.st.crop_width,
                             (uint32_t)c.st.crop_height};
                    return 0;
                }
                if (cr->c.left < 0 || cr->c.top < 0 ||
                    cr->c.left + (int)cr->c.width > c.config.sensor_width ||
                    cr->c.top + (int)cr->c.height > c.config.sensor_height)
                    return fail(EINVAL);
                c.st.crop_left = cr->c.left;
                c.st.crop_top = cr->c.top;
                c.st.crop_width = (int)cr->c.width;
                c.st.crop_height = (int)cr->c.height;
                return 0;
            }
            case VIDIOC_REQBUFS: {
                auto* rb = static_cast<v4l2_requestbuffers*>(arg);
                if (rb->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || rb->memory != V4L2_MEMORY_USERPTR ||
                    c.st.streaming)
                    return fail(EINVAL);
                uint32_t granted = c.config.grant_buffers ? (uint32_t)c.config.grant_buffers : rb->count;
                if (granted > kMaxBuffers) granted = kMaxBuffers;
                rb->count = granted;
                c.memory = (int)rb->memory;
                c.st.buffers = (int)granted;
                c.queued.clear();
                c.filled.clear();
                c.returners.clear();  // the new buffers are given back by whoever queues them
                for (Buffer& b : c.bufs) b = Buffer{};
                return 0;
            }
            case VIDIOC_QBUF: {
                auto* b = static_cast<v4l2_buffer*>(arg);
                if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_USERPTR ||
                    b->index >= (uint32_t)c.st.buffers || !b->m.userptr ||
                    b->length < c.fmt.fmt.pix.sizeimage)
                    return fail(EINVAL);
                for (int q : c.queued)
                    if (q == (int)b->index) return fail(EINVAL);
                for (int q : c.filled)
                    if (q == (int)b->index) return fail(EINVAL);
                c.bufs[b->index].userptr = b->m.userptr;
                c.bufs[b->index].length = b->length;
                c.queued.push_back((int)b->index);
                note_returner(c);
                c.st.queued = (int)c.queued.size();
                return 0;
            }
            case VIDIOC_DQBUF: {
                auto* b = static_cast<v4l2_buffer*>(arg);
                if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
                if (c.fault == SIM_CAM_DQBUF_TIMEOUT) return fail(ETIMEDOUT);
                if (c.filled.empty()) return fail(EAGAIN);
                int i = c.filled.front();
                c.filled.pop_front();
                char one;
                if (read(m_fd, &one, 1) != 1) return fail(EIO);
                b->index = (uint32_t)i;
                b->memory = V4L2_MEMORY_USERPTR;
                b->m.userptr = c.bufs[i].userptr;
                b->length = c.bufs[i].length;
                b->bytesused = c.fmt.fmt.pix.sizeimage;
                b->timestamp = c.bufs[i].stamp;
                b->sequence = c.bufs[i].sequence;
                b->field = V4L2_FIELD_NONE;
                b->flags = V4L2_BUF_FLAG_DONE;
                c.st.queued = (int)c.queued.size();
                return 0;
            }
            case VIDIOC_STREAMON: {
                if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE || c.st.buffers == 0)
                    return fail(EINVAL);
                if (c.st.streaming) return 0;
                c.st.streaming = true;
                c.unexcused_from = c.unexcused_to = c.unexcused_at = 0;
                c.st.frames = 0;
                c.st.dropped = 0;
                int fps = c.config.fps ? c.config.fps : (c.st.height == 288 || c.st.height == 576) ? 25 : 30;
                c.period_us = 1000000 / fps;
                c.next_due = 0;
                if (!g_clock) start_pacer(c);
                return 0;
            }
            case VIDIOC_STREAMOFF: {
                if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
                c.pacing = false;
                *pacer = std::move(c.pacer);
                stop_locked(c);
                return 0;
            }
            default:
                return fail(ENOTTY);
        }
    }

    void start_pacer(Camera& c) {
        c.pacing = true;
        std::string path = m_path;
        Camera* cam = &c;  // map nodes are stable
        c.pacer = std::thread([path, cam] {
            while (cam->pacing) {
                int seen;
                pump_and_report(path, *cam, &seen);
                for (int i = 0; i < seen; ++i) sim_aew_on_frame(path.c_str());
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }

    std::string m_path;
};

}  // namespace

int64_t sim_thread_run_delay_us(pid_t tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", (int)tid);
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    unsigned long long run_ns = 0, wait_ns = 0;
    const bool ok = fscanf(f, "%llu %llu", &run_ns, &wait_ns) == 2;
    fclose(f);
    return ok ? (int64_t)(wait_ns / 1000) : -1;
}

int64_t sim_process_run_delay_us() {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    int64_t total = 0;
    bool any = false;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/self/task/%.20s/schedstat", e->d_name);
        FILE* f = fopen(path, "r");
        if (!f) continue;  // the thread ended meanwhile
        unsigned long long run_ns = 0, wait_ns = 0;
        if (fscanf(f, "%llu %llu", &run_ns, &wait_ns) == 2) {
            total += (int64_t)(wait_ns / 1000);
            any = true;
        }
        fclose(f);
    }
    closedir(dir);
    return any ? total : -1;
}

void sim_capture_register() {
    for (const char* p : kPaths) {
        bsp_register_device(p, [](const char* path, int) -> std::unique_ptr<CBspDevice> {
            std::lock_guard<std::mutex> lock(g_mutex);
            Camera& c = cameras()[path];
            if (c.fault == SIM_CAM_UNPLUGGED) {
                errno = ENODEV;
                return nullptr;
            }
            if (c.st.open) {
                errno = EBUSY;
                return nullptr;
            }
            int fds[2];
            if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
            sim_camera_config keep = c.config;
            int fault = c.fault;
            c.st = sim_capture_state{};
            c.st.open = true;
            c.config = keep;
            c.fault = fault;
            c.fmt = v4l2_format{};
            c.fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            c.fmt.fmt.pix.width = 1280;
            c.fmt.fmt.pix.height = 720;
            c.fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_NV12;
            c.fmt.fmt.pix.field = V4L2_FIELD_NONE;
            c.st.crop_width = c.config.sensor_width;
            c.st.crop_height = c.config.sensor_height;
            c.wfd = fds[1];
            return std::make_unique<CSimCapture>(path, fds[0]);
        });
    }
}

void sim_capture_reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& [path, c] : cameras()) {
        c.config = sim_camera_config{};
        c.fault = SIM_CAM_OK;
        c.scene = 120;
        c.sr = c.sg = c.sb = 256;
    }
    g_clock = nullptr;
    g_delay_reader = nullptr;
    forget_marks_locked();
}

void sim_capture_configure(const char* path, const sim_camera_config& config) {
    std::lock_guard<std::mutex> lock(g_mutex);
    cameras()[path].config = config;
}

void sim_capture_set_fault(const char* path, int fault) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Camera& c = cameras()[path];
    c.fault = fault;
    if (fault == SIM_CAM_UNPLUGGED && c.wfd >= 0) {
        // Hang-up: the reader sees the pipe's end.
        close(c.wfd);
        c.wfd = -1;
    }
}

void sim_capture_set_scene(const char* path, int brightness, int r, int g, int b) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Camera& c = cameras()[path];
    c.scene = brightness;
    c.sr = r;
    c.sg = g;
    c.sb = b;
}

void sim_capture_set_clock(std::function<int64_t()> clock) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_clock = std::move(clock);
    forget_marks_locked();
}

void sim_capture_set_run_delay_reader(std::function<int64_t(pid_t tid)> reader) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_delay_reader = std::move(reader);
    forget_marks_locked();
}

int sim_capture_pump(const char* path) {
    Camera* c;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        c = &cameras()[path];  // map nodes are stable
    }
    int seen;
    const int made = pump_and_report(path, *c, &seen);
    for (int i = 0; i < seen; ++i) sim_aew_on_frame(path);
    return made;
}

sim_capture_state sim_capture_get(const char* path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Camera& c = cameras()[path];
    c.st.queued = (int)c.queued.size();
    c.st.filled = (int)c.filled.size();
    return c.st;
}

void sim_capture_levels(const char* path, int* y, int* r, int* g, int* b) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Camera& c = cameras()[path];
    int level = level_of(c);
    if (y) *y = level;
    if (r) *r = level * c.sr / 256;
    if (g) *g = level * c.sg / 256;
    if (b) *b = level * c.sb / 256;
}

bool sim_capture_read_stamp(const uint8_t* luma, int width, uint32_t* frame, uint32_t* ms, int pitch) {
    int bw = width / 64;
    if (bw < 1) return false;
    if (pitch < width) pitch = width;
    uint64_t bits = 0;
    for (int b = 0; b < 64; ++b)
        if (luma[4 * pitch + b * bw + bw / 2] > 128) bits |= (uint64_t)1 << b;
    if (frame) *frame = (uint32_t)bits;
    if (ms) *ms = (uint32_t)(bits >> 32);
    return true;
}
