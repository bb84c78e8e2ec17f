/*
 * Records LED and module power requests in one in-process trace instead of driving hardware. The
 * controller device handles ioctls and text words; the sysfs devices also keep their value in a
 * host file, so it can be read back. Both kinds of device build an event and pass it to add(),
 * which stamps and stores it. g_mutex guards the trace and the power flag, and since add() and
 * sim_led_he910_power() lock it themselves, it must be released before calling them.
 */
#include "sim_led.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "board.h"
#include "bsp_abi.h"
#include "sim_trace.h"

namespace {
const char* const kLeds[] = {"rec", "comm", "parking", "alarm-out1", "alarm-out2", "usb-power"};
const char* const kAttrs[] = {"trigger", "delay_on", "delay_off", "brightness"};

std::mutex g_mutex;
// Allocated once and not destroyed, so it stays usable while other static objects are torn down at
// exit. Callers hold g_mutex while they use the reference.
std::vector<sim_led_event_t>& trace() {
    static auto* t = new std::vector<sim_led_event_t>;
    return *t;
}
int g_he910 = 0;

// Microseconds: 2 s and 5,000,000 ns give 2,005,000.
int64_t now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

void add(sim_led_event_t e) {
    e.time_us = now_us();
    std::lock_guard<std::mutex> lock(g_mutex);
    sim_trace_add(trace(), std::move(e));
}

class CSimLedCtrl : public CBspDevice {
public:
    explicit CSimLedCtrl(int fd) { m_fd = fd; }

    // The power driver also takes words: the module type ("he910", "de910") and the module's
    // power ("he910 on", "he910 off", "he910 reboot").
    ssize_t Write(const void* buf, size_t len) override {
        // The buffer carries no terminator, so the length bounds the copy. Trailing line ends are
        // stripped so that "he910 on\n" matches "he910 on".
        std::string word(static_cast<const char*>(buf), len);
        while (!word.empty() && (word.back() == '\n' || word.back() == '\r')) word.pop_back();
        // Other words, "he910 reboot" among them, leave the flag as it is and are just traced.
        if (word == "he910 on" || word == "he910 off") {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_he910 = word == "he910 on" ? 1 : 0;
        }
        sim_led_event_t e;
        e.kind = SIM_LED_WORD;
        e.value = word;
        add(e);
        return (ssize_t)len;
    }

    // What arg means depends on the request: a pointer to a request structure, the power value
    // itself, or nothing for the state query.
    int Ioctl(unsigned long request, void* arg) override {
        sim_led_event_t e;
        if (request == IOCTL_LED_CTRL_ORVA) {
            if (!arg) {
                errno = EFAULT;
                return -1;
            }
            st_LED_REQUEST req;
            memcpy(&req, arg, sizeof req);
            // The name must end inside its array, because the assignment to e.name below reads up
            // to the terminator.
            if (memchr(req.name, 0, sizeof req.name) == nullptr || req.name[0] == 0) {
                errno = EINVAL;
                return -1;
            }
            e.kind = SIM_LED_SET;
            e.name = req.name;
            e.on = req.on;
            e.off = req.off;
            e.count = req.count;
            add(e);
            return 0;
        }
        if (request == IOCTL_LED_CTRL_HE910) {
            int on = (int)(intptr_t)arg;
            {
                // The inner scope releases the lock before add() takes it again; std::mutex is not
                // recursive, so holding it here would deadlock.
                std::lock_guard<std::mutex> lock(g_mutex);
                g_he910 = on ? 1 : 0;
            }
            e.kind = SIM_LED_HE910;
            // The trace keeps the value as passed while the flag is reduced to 0 or 1: a request
            // with 5 is traced as 5 and later queried as 1.
            e.on = on;
            add(e);
            return 0;
        }
        if (request == IOCTL_LED_CTRL_HE910_STATE) {
            e.kind = SIM_LED_HE910_STATE;
            // The answer travels as the ioctl's return value, 0 or 1, not through arg.
            e.on = sim_led_he910_power();
            add(e);
            return e.on;
        }
        errno = ENOTTY;
        return -1;
    }
};

// One sysfs attribute: the value lives in a host file under DR_ROOT; writes are traced.
class CSimLedAttr : public CBspDevice {
public:
    CSimLedAttr(int fd, std::string led, std::string attr) : m_led(std::move(led)), m_attr(std::move(attr)) {
        m_fd = fd;
    }

    ssize_t Write(const void* buf, size_t len) override {
        std::string value(static_cast<const char*>(buf), len);
        // An attribute holds one value: each write replaces it, as sysfs does.
        if (ftruncate(m_fd, 0) < 0 || pwrite(m_fd, buf, len, 0) != (ssize_t)len) return -1;
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
        // Reached after the file took the whole value, so a failed write leaves no event. The file
        // keeps a trailing newline that the traced value lacks.
        sim_led_event_t e;
        e.kind = SIM_LED_SYSFS;
        e.name = m_led;
        e.attr = m_attr;
        e.value = value;
        add(e);
        return (ssize_t)len;
    }

private:
    std::string m_led;
    std::string m_attr;
};

// Creates each prefix in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the empty
// prefix before the leading slash. Results are ignored because existing directories fail too; a
// real problem surfaces in the open that follows.
void make_dirs(const std::string& host_dir) {
    for (size_t i = 1; i <= host_dir.size(); i++)
        if (i == host_dir.size() || host_dir[i] == '/') mkdir(host_dir.substr(0, i).c_str(), 0755);
}
}  // namespace

void sim_led_register() {
    bsp_register_device("/dev/led_ctrl", [](const char*, int) -> std::unique_ptr<CBspDevice> {
        // The eventfd gives the device a real descriptor to hold; the controller's methods here do
        // not read or write it.
        int fd = eventfd(0, EFD_CLOEXEC);
        if (fd < 0) return nullptr;
        return std::unique_ptr<CBspDevice>(new CSimLedCtrl(fd));
    });
    for (const char* led : kLeds) {
        for (const char* attr : kAttrs) {
            std::string logical = std::string("/sys/class/leds/") + led + "/" + attr;
            std::string name = led, attribute = attr;
            bsp_register_device(
                logical.c_str(),
                [logical, name, attribute](const char*, int flags) -> std::unique_ptr<CBspDevice> {
                    // Resolved at each open, not at registration, so the host path follows
                    // whatever board_path returns at that time.
                    std::string host = board_path(logical);
                    if (host.empty()) {
                        errno = EACCES;
                        return nullptr;
                    }
                    make_dirs(host.substr(0, host.rfind('/')));
                    int mode = flags & O_ACCMODE;
                    int fd =
                        open(host.c_str(), (mode == O_RDONLY ? O_RDWR : mode) | O_CREAT | O_CLOEXEC, 0644);
                    if (fd < 0) return nullptr;
                    return std::unique_ptr<CBspDevice>(new CSimLedAttr(fd, name, attribute));
                });
        }
    }
}

std::vector<sim_led_event_t> sim_led_trace() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return trace();
}

void sim_led_clear_trace() {
    std::lock_guard<std::mutex> lock(g_mutex);
    trace().clear();
    g_he910 = 0;
}

int sim_led_he910_power() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_he910;
}
