/*
 * Controls LEDs in two ways: ioctl requests on a control device that stays open for the life of
 * the object, and a write to a sysfs trigger attribute, for which InitTrig opens its own
 * short-lived descriptor. If the constructor cannot open the control device, the ioctl methods
 * return -1 from then on, because nothing tries the open again; InitTrig still works.
 */
#include "led.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "board.h"
#include "bsp_abi.h"
#include "dr_log.h"

namespace {
const char kDevice[] = "/dev/led_ctrl";

// A sysfs name or value taken into a path or a file: one plain path component, printable.
bool plain_word(const char* s, size_t max) {
    if (!s || !*s || strcmp(s, ".") == 0 || strcmp(s, "..") == 0) return false;
    // Looking one byte past max is enough to tell a name that is too long from one that just fits.
    size_t n = strnlen(s, max + 1);
    if (n > max) return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c == '/' || c <= ' ' || c >= 0x7F) return false;
    }
    return true;
}
}  // namespace

CLed::CLed() {
    m_fd = bsp_open(kDevice, O_RDWR | O_CLOEXEC);
    if (m_fd < 0) {
        LOG_E("failed to open(%s)\n", kDevice);
        m_fd = -1;
    }
}

CLed::~CLed() {
    if (m_fd >= 0) bsp_close(m_fd);
}

int CLed::SetLED(char const* name, int on, int off, int count) {
    if (m_fd < 0) {
        LOG_E("%s is not opened\n", kDevice);
        return -1;
    }
    // The longest name accepted is LED_NAME_SIZE - 1 bytes, which leaves room for the terminator
    // in req.name.
    if (!name || strnlen(name, LED_NAME_SIZE) >= (size_t)LED_NAME_SIZE) return -1;
    st_LED_REQUEST req;
    // Supplies the terminator that the memcpy below leaves out.
    memset(&req, 0, sizeof req);
    memcpy(req.name, name, strlen(name));
    req.on = on;
    req.off = off;
    req.count = count;
    int r = bsp_ioctl(m_fd, IOCTL_LED_CTRL_ORVA, &req);
    if (r < 0) {
        LOG_E("failed to IOCTL_LED_CTRL_ORVA...ret(%d)\n", r);
        return r;
    }
    return 0;
}

int CLed::SetHE910(int on) {
    if (m_fd < 0) {
        LOG_E("%s is not opened\n", kDevice);
        return -1;
    }
    // The value itself travels in the pointer argument; it is not an address.
    int r = bsp_ioctl(m_fd, IOCTL_LED_CTRL_HE910, (void*)(intptr_t)on);
    if (r < 0) {
        LOG_E("failed to IOCTL_LED_CTRL_HE910...ret(%d)\n", r);
        return r;
    }
    return 0;
}

int CLed::HE910PowerMonitor() {
    if (m_fd < 0) {
        LOG_E("%s is not opened\n", kDevice);
        return -1;
    }
    int r = bsp_ioctl(m_fd, IOCTL_LED_CTRL_HE910_STATE, nullptr);
    // A refused request is no answer: it must not read as a powered module.
    if (r < 0) {
        LOG_E("failed to IOCTL_LED_CTRL_HE910_STATE...ret(%d)\n", r);
        return -1;
    }
    return r != 0 ? 1 : 0;
}

int CLed::InitTrig(char const* led, char const* trigger) {
    // Written straight into the attribute: no shell, and the name cannot leave the LED folder.
    if (!plain_word(led, 64) || !plain_word(trigger, 64)) {
        LOG_E("bad LED trigger request\n");
        return -1;
    }
    std::string path = std::string("/sys/class/leds/") + led + "/trigger";
    int fd = bsp_open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        LOG_E("failed to open(%s)\n", path.c_str());
        return -1;
    }
    std::string value = std::string(trigger) + "\n";
    ssize_t w = bsp_write(fd, value.data(), value.size());
    // Closed before the result is checked, so both outcomes release the descriptor.
    bsp_close(fd);
    if (w != (ssize_t)value.size()) {
        LOG_E("failed to write(%s)\n", path.c_str());
        return -1;
    }
    return 0;
}
