/*
 * Answers ADC requests from levels held in memory, which the test-side functions change. That
 * state is global rather than per device, so a change reaches every open instance and stays until
 * it is set again or reset. One mutex guards it.
 */
#include "sim_adc.h"

#include <errno.h>
#include <stdint.h>
#include <sys/eventfd.h>

#include <mutex>

#include "board.h"
#include "bsp_abi.h"

namespace {
constexpr int kMaxChannels = 8;
// 731 is 1866 mV behind the divider: 25 degrees on the LM26; 900 a charged capacitor.
constexpr int kStart[kMaxChannels] = {0, 0, 900, 0, 731, 0, 0, 0};

std::mutex g_mutex;
int g_channels = 5;
// Must match kStart, or a run before the first reset would differ from one after it.
int g_raw[kMaxChannels] = {0, 0, 900, 0, 731, 0, 0, 0};
int g_fail = 0;

class CSimAdc : public CBspDevice {
public:
    explicit CSimAdc(int fd) { m_fd = fd; }
    int Ioctl(unsigned long request, void* arg) override {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (request == ADC_IOCTL_CHANNELS) return g_channels;
        if (request == ADC_IOCTL_READ) {
            // The channel number travels in the pointer value itself, so a null argument reads
            // channel 0.
            intptr_t ch = (intptr_t)arg;
            if (g_fail) {
                errno = EIO;
                return -1;
            }
            // The count is stored unchecked: with 12 set, channel 9 passes the second test and
            // only the third keeps it inside g_raw.
            if (ch < 0 || ch >= g_channels || ch >= kMaxChannels) {
                errno = EINVAL;
                return -1;
            }
            return g_raw[ch];
        }
        errno = ENOTTY;
        return -1;
    }
};
}  // namespace

void sim_adc_register() {
    bsp_register_device("/dev/dm365_adc", [](const char*, int) -> std::unique_ptr<CBspDevice> {
        // The eventfd only supplies a real descriptor; readings never pass through it.
        int fd = eventfd(0, EFD_CLOEXEC);
        if (fd < 0) return nullptr;
        return std::unique_ptr<CBspDevice>(new CSimAdc(fd));
    });
}

void sim_adc_set(int channel, int raw) {
    if (channel < 0 || channel >= kMaxChannels) return;
    if (raw < 0) raw = 0;
    if (raw > ADC_RAW_MAX) raw = ADC_RAW_MAX;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_raw[channel] = raw;
}

void sim_adc_set_channels(int count) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_channels = count;
}

void sim_adc_fail_reads(int on) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fail = on;
}

void sim_adc_reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_channels = 5;
    g_fail = 0;
    for (int i = 0; i < kMaxChannels; i++) g_raw[i] = kStart[i];
}
