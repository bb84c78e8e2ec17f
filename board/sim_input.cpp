/*
 * Key events come from a test's call or from a FIFO thread, change one shared key bitmap and are
 * then copied into a pipe for each open reader. An instance's descriptor is the read end of its
 * pipe, and the shared list holds the write ends. One mutex guards the bitmap and the list; the
 * bitmap changes before the record is sent, so a reader that receives an event finds it already
 * counted there.
 */
#include "sim_input.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "board.h"

namespace {
constexpr const char* kPath = "/dev/input/event0";
constexpr int kKeyBits = 16;  // the driver reports 16 key bits (2 bytes)

std::mutex g_mutex;
unsigned g_keys = 0;              // bit n: key code n held
std::vector<int>& writers() {     // write ends of the open readers' pipes
    static auto* w = new std::vector<int>;
    return *w;
}

// Under g_mutex: one record to every reader. A reader that does not read loses events, as an
// input device's full buffer does.
void broadcast_locked(const struct input_event& ev) {
    for (int w : writers()) (void)!write(w, &ev, sizeof ev);
}

// Codes of 16 and up still reach the readers but have no bit in the map. Any value but 0 counts as
// held, so a key repeat (2) keeps the bit set.
void apply_locked(const struct input_event& ev) {
    if (ev.type == EV_KEY && ev.code < kKeyBits) {
        if (ev.value)
            g_keys |= 1u << ev.code;
        else
            g_keys &= ~(1u << ev.code);
    }
    broadcast_locked(ev);
}

// The simulated board's FIFO: opened for reading and writing, so the feeder never sees a hang-up
// when the board closes its end.
void feed_from_fifo(int fd) {
    unsigned char buf[sizeof(struct input_event) * 8];
    size_t have = 0;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Less than one record is left in buf after each round, so there is always room; a read of
        // length 0 would return 0 and end the thread.
        ssize_t got = read(fd, buf + have, sizeof buf - have);
        if (got <= 0) {
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            return;
        }
        have += (size_t)got;
        // A read may end inside a record: of 60 bytes with 24-byte records, two are applied and 12
        // bytes are kept for the next read.
        size_t used = 0;
        std::lock_guard<std::mutex> lock(g_mutex);
        while (have - used >= sizeof(struct input_event)) {
            struct input_event ev;
            memcpy(&ev, buf + used, sizeof ev);
            apply_locked(ev);
            used += sizeof ev;
        }
        memmove(buf, buf + used, have - used);
        have -= used;
    }
}

// One feeder per board root whose FIFO exists (a test process may make several roots).
void start_fifo_feeder() {
    std::string host = board_path(kPath);
    struct stat st;
    if (host.empty() || stat(host.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    static std::mutex started_mutex;
    static auto* started = new std::set<std::string>;
    std::lock_guard<std::mutex> lock(started_mutex);
    // A second thread on the same FIFO would take part of its bytes, and records could be torn
    // between the two.
    if (!started->insert(host).second) return;
    int fd = open(host.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    std::thread(feed_from_fifo, fd).detach();
}

class CSimInput : public CBspDevice {
public:
    CSimInput(int rd, int wr) : m_wr(wr) { m_fd = rd; }
    ~CSimInput() override { close(m_wr); }

    int Ioctl(unsigned long request, void* arg) override {
        // The caller's buffer size is part of the request number, so the request is matched
        // without it.
        if (_IOC_TYPE(request) == 'E' && _IOC_NR(request) == _IOC_NR(EVIOCGKEY(0)) &&
            _IOC_DIR(request) == _IOC_READ) {
            size_t len = _IOC_SIZE(request);
            if (!arg) {
                errno = EFAULT;
                return -1;
            }
            unsigned char bits[2];
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                bits[0] = (unsigned char)(g_keys & 0xFF);
                bits[1] = (unsigned char)((g_keys >> 8) & 0xFF);
            }
            // With keys 2 and 4 held the first byte is 0x14. A larger buffer is zeroed past the
            // two key bytes, and the result counts only the key bytes copied.
            size_t n = len < sizeof bits ? len : sizeof bits;
            memset(arg, 0, len);
            memcpy(arg, bits, n);
            return (int)n;
        }
        errno = ENOTTY;
        return -1;
    }
    // Has to run before the destructor closes m_wr: a number left in the list could later belong
    // to another file, and broadcasts would be written into it.
    void Close() override {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto& w = writers();
        for (size_t i = 0; i < w.size(); i++)
            if (w[i] == m_wr) {
                w.erase(w.begin() + (long)i);
                break;
            }
    }

private:
    int m_wr;
};

struct timeval now_tv() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv;
}
}  // namespace

void sim_input_register() {
    bsp_register_device(kPath, [](const char*, int flags) -> std::unique_ptr<CBspDevice> {
        if ((flags & O_ACCMODE) != O_RDONLY) {
            errno = EACCES;
            return nullptr;
        }
        start_fifo_feeder();
        int p[2];
        // Non-blocking, so a full pipe cannot hold up a broadcast under the mutex. The pipe starts
        // empty: a key already down shows only in the bitmap.
        if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
        std::lock_guard<std::mutex> lock(g_mutex);
        writers().push_back(p[1]);
        return std::unique_ptr<CBspDevice>(new CSimInput(p[0], p[1]));
    });
}

void sim_input_key(int code, int value) {
    struct input_event ev;
    memset(&ev, 0, sizeof ev);
    struct timeval tv = now_tv();
    ev.input_event_sec = tv.tv_sec;
    ev.input_event_usec = tv.tv_usec;
    ev.type = EV_KEY;
    ev.code = (unsigned short)code;
    ev.value = value;
    struct input_event syn;
    memset(&syn, 0, sizeof syn);
    syn.input_event_sec = tv.tv_sec;
    syn.input_event_usec = tv.tv_usec;
    // One lock for both records, so no event from the FIFO gets between the key and its sync.
    std::lock_guard<std::mutex> lock(g_mutex);
    apply_locked(ev);
    apply_locked(syn);
}

int sim_input_key_state(int code) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return code >= 0 && code < kKeyBits && (g_keys >> code) & 1 ? 1 : 0;
}

void sim_input_reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_keys = 0;
}
