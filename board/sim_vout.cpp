/*
 * Answers Video4Linux2 output ioctls from memory and records what was asked. A program sets the
 * format, requests buffers, queues them and starts the stream; show() puts each buffer on the
 * screen at once, with no frame timing, and moves the one before it to `done` for VIDIOC_DQBUF. A
 * pipe goes along with `done`: a byte is written for a finished buffer and read at its dequeue, so
 * the device's descriptor polls readable when one is waiting. One State behind g_mutex serves the
 * device, the sysfs attributes and the test calls.
 */
#include "sim_vout.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include "board.h"

namespace {

constexpr int kMaxBuffers = 16;

// `ptr` and `len` are indexed by buffer number. A number queued before the start waits in
// `queued`, then becomes `on_screen` (-1 for none), then goes to `done`. `wfd` is the pipe's write
// end, -1 while the device is closed.
struct State {
    sim_vout_state st;
    int grant = 0;
    v4l2_format fmt{};
    unsigned long ptr[kMaxBuffers] = {};
    uint32_t len[kMaxBuffers] = {};
    std::deque<int> queued, done;
    int on_screen = -1;
    int wfd = -1;
    State() {
        fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        fmt.fmt.pix.width = 1920;
        fmt.fmt.pix.height = 1080;
        fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_NV12;
    }
};
std::mutex g_mutex;
State& state() {
    static auto* s = new State;
    return *s;
}

int fail(int e) {
    errno = e;
    return -1;
}

// Holds the lock: `i` goes on the screen; the buffer it replaces can be dequeued.
void show(State& s, int i) {
    // The first buffer after a start replaces nothing, so nothing can be dequeued until a second
    // one is shown.
    if (s.on_screen >= 0) {
        s.done.push_back(s.on_screen);
        char one = 1;
        if (s.wfd >= 0 && write(s.wfd, &one, 1) != 1) {
        }
    }
    s.on_screen = i;
    s.st.shown++;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.ptr[i]);
    // NV12 takes one byte of luma per pixel and half as much chroma: 1920x1080 needs 3110400
    // bytes. A shorter buffer still counts as shown but leaves the old picture in `screen`. The
    // bytes are copied, so later changes to the program's memory do not reach the record.
    size_t n = (size_t)s.st.width * s.st.height * 3 / 2;
    if (p && s.len[i] >= n) s.st.screen.assign(p, p + n);
}

class CSimVout : public CBspDevice {
public:
    explicit CSimVout(int rfd) { m_fd = rfd; }

    // Frees the device for the next open; the recorded format, counts and picture stay for a test
    // to read.
    void Close() override {
        std::lock_guard<std::mutex> lock(g_mutex);
        State& s = state();
        if (s.wfd >= 0) close(s.wfd);
        s.wfd = -1;
        s.st.open = false;
        s.st.streaming = false;
    }

    int Ioctl(unsigned long request, void* arg) override {
        std::lock_guard<std::mutex> lock(g_mutex);
        State& s = state();
        if (!arg) return fail(EFAULT);
        switch (request) {
            case VIDIOC_G_FMT:
            case VIDIOC_S_FMT: {
                auto* f = static_cast<v4l2_format*>(arg);
                if (f->type != V4L2_BUF_TYPE_VIDEO_OUTPUT) return fail(EINVAL);
                if (request == VIDIOC_G_FMT) {
                    *f = s.fmt;
                    return 0;
                }
                // An unsuitable format is refused and the stored one kept; it is not adjusted to
                // the nearest fit.
                if (s.st.streaming || f->fmt.pix.pixelformat != V4L2_PIX_FMT_NV12 || f->fmt.pix.width == 0 ||
                    f->fmt.pix.height == 0 || f->fmt.pix.width > 1920 || f->fmt.pix.height > 1080)
                    return fail(EINVAL);
                s.fmt = *f;
                s.st.width = (int)f->fmt.pix.width;
                s.st.height = (int)f->fmt.pix.height;
                s.st.field = f->fmt.pix.field;
                s.st.bytesperline = f->fmt.pix.bytesperline;
                return 0;
            }
            case VIDIOC_CROPCAP: {
                auto* cc = static_cast<v4l2_cropcap*>(arg);
                if (cc->type != V4L2_BUF_TYPE_VIDEO_OUTPUT) return fail(EINVAL);
                cc->bounds = {0, 0, s.fmt.fmt.pix.width, s.fmt.fmt.pix.height};
                cc->defrect = cc->bounds;
                return 0;
            }
            case VIDIOC_G_CROP:
            case VIDIOC_S_CROP: {
                auto* cr = static_cast<v4l2_crop*>(arg);
                if (cr->type != V4L2_BUF_TYPE_VIDEO_OUTPUT) return fail(EINVAL);
                if (request == VIDIOC_G_CROP) {
                    cr->c = {s.st.crop_left, s.st.crop_top, (uint32_t)s.st.crop_width,
                             (uint32_t)s.st.crop_height};
                    return 0;
                }
                // Recorded as given, without a check against the bounds; show() copies the picture
                // without regard to the crop.
                s.st.crop_left = cr->c.left;
                s.st.crop_top = cr->c.top;
                s.st.crop_width = (int)cr->c.width;
                s.st.crop_height = (int)cr->c.height;
                return 0;
            }
            case VIDIOC_REQBUFS: {
                auto* rb = static_cast<v4l2_requestbuffers*>(arg);
                if (rb->type != V4L2_BUF_TYPE_VIDEO_OUTPUT || rb->memory != V4L2_MEMORY_USERPTR ||
                    s.st.streaming)
                    return fail(EINVAL);
                // A grant set by the test wins over the count asked for, and either is cut to the
                // size of `ptr` and `len`: 20 gives 16. The program learns the result from
                // `count`.
                uint32_t n = s.grant ? (uint32_t)s.grant : rb->count;
                if (n > kMaxBuffers) n = kMaxBuffers;
                rb->count = n;
                s.st.buffers = (int)n;
                s.queued.clear();
                s.done.clear();
                s.on_screen = -1;
                return 0;
            }
            case VIDIOC_QBUF: {
                auto* b = static_cast<v4l2_buffer*>(arg);
                // The index check keeps the writes below inside `ptr` and `len`, as VIDIOC_REQBUFS
                // holds st.buffers to kMaxBuffers.
                if (b->type != V4L2_BUF_TYPE_VIDEO_OUTPUT || b->index >= (uint32_t)s.st.buffers ||
                    !b->m.userptr)
                    return fail(EINVAL);
                s.ptr[b->index] = b->m.userptr;
                s.len[b->index] = b->length;
                if (s.st.streaming)
                    show(s, (int)b->index);
                else
                    s.queued.push_back((int)b->index);
                return 0;
            }
            case VIDIOC_DQBUF: {
                auto* b = static_cast<v4l2_buffer*>(arg);
                if (b->type != V4L2_BUF_TYPE_VIDEO_OUTPUT) return fail(EINVAL);
                // Does not wait for a buffer; a program can poll the descriptor for that.
                if (s.done.empty()) return fail(EAGAIN);
                int i = s.done.front();
                s.done.pop_front();
                char one;
                if (read(m_fd, &one, 1) != 1) return fail(EIO);
                b->index = (uint32_t)i;
                b->memory = V4L2_MEMORY_USERPTR;
                b->m.userptr = s.ptr[i];
                b->length = s.len[i];
                return 0;
            }
            case VIDIOC_STREAMON:
                if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_OUTPUT || s.st.buffers == 0)
                    return fail(EINVAL);
                s.st.streaming = true;
                // Buffers queued before the start are shown now, in order: of 0, 1 and 2, the
                // first two land in `done` and 2 stays on the screen.
                while (!s.queued.empty()) {
                    show(s, s.queued.front());
                    s.queued.pop_front();
                }
                return 0;
            case VIDIOC_STREAMOFF: {
                if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_OUTPUT) return fail(EINVAL);
                s.st.streaming = false;
                s.queued.clear();
                s.done.clear();
                s.on_screen = -1;
                char drain[64];
                // Empties the pipe along with `done`, or a poll would report buffers that are
                // gone. The read end is non-blocking, so the loop ends once the pipe is empty.
                while (read(m_fd, drain, sizeof drain) > 0) {
                }
                return 0;
            }
            default:
                return fail(ENOTTY);
        }
    }
};

// One sysfs attribute of the display channel: writes are recorded.
class CSimDisplayAttr : public CBspDevice {
public:
    CSimDisplayAttr(int fd, std::string attr) : m_attr(std::move(attr)) { m_fd = fd; }
    // Line ends at the end are left out of the record but counted in the result: "1" and a newline
    // written to `enable` records "enable=1" and returns 2.
    ssize_t Write(const void* buf, size_t len) override {
        std::string value(static_cast<const char*>(buf), len);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
        std::lock_guard<std::mutex> lock(g_mutex);
        state().st.sysfs.push_back(m_attr + "=" + value);
        return (ssize_t)len;
    }

private:
    std::string m_attr;
};

}  // namespace

void sim_vout_register() {
    bsp_register_device("/dev/video2", [](const char*, int) -> std::unique_ptr<CBspDevice> {
        std::lock_guard<std::mutex> lock(g_mutex);
        State& s = state();
        // One open at a time, since State holds a single write end.
        if (s.st.open) {
            errno = EBUSY;
            return nullptr;
        }
        int fds[2];
        // O_NONBLOCK matters because both ends are used with g_mutex held: a read or write that
        // blocked would stall the other calls too.
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
        s.wfd = fds[1];
        s.st.open = true;
        return std::make_unique<CSimVout>(fds[0]);
    });
    for (const char* attr : {"enable", "output", "mode"}) {
        std::string path = std::string("/sys/class/davinci_display/ch0/") + attr;
        std::string name = attr;
        bsp_register_device(path.c_str(), [name](const char*, int) -> std::unique_ptr<CBspDevice> {
            int fd = eventfd(0, EFD_CLOEXEC);
            return fd < 0 ? nullptr : std::make_unique<CSimDisplayAttr>(fd, name);
        });
    }
}

void sim_vout_reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    State& s = state();
    // An open device survives the reset. Without its flag and write end carried over, a second
    // open would be let in and finished buffers would no longer wake a poll. The grant does go
    // back to 0.
    bool open = s.st.open;
    int wfd = s.wfd;
    s = State{};
    s.st.open = open;
    s.wfd = wfd;
}

void sim_vout_grant_buffers(int count) {
    std::lock_guard<std::mutex> lock(g_mutex);
    state().grant = count;
}

// The copy is made under the lock, picture included, so it stays as it was while the device runs
// on.
sim_vout_state sim_vout_get() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return state().st;
}
