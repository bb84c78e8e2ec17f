#include "adc.h"

#include <fcntl.h>
#include <stdint.h>

#include <array>

#include "board.h"
#include "bsp_abi.h"
#include "dr_log.h"

namespace {
// LM26 output voltage per degree from -50 to 150, -40 left out (200 rows). The sensor's
// characteristic is held by its known points; the degrees between two of them follow the
// straight line between them, rounded to whole millivolts.
struct st_LM26_ROW {
    int32_t mv;
    float deg;
};
constexpr int kRows = 200;
constexpr int kFallbackRow = 100;

struct st_POINT {
    int deg;
    int mv;
};
constexpr st_POINT kPoints[] = {{-50, 2623}, {-29, 2413}, {0, 2121},   {25, 1866},  {50, 1608},
                                {51, 1598},  {85, 1243}, {100, 1085}, {125, 820}, {150, 552}};

constexpr int mv_at(int deg) {
    for (size_t i = 1; i < sizeof kPoints / sizeof kPoints[0]; i++) {
        const st_POINT a = kPoints[i - 1], b = kPoints[i];
        if (deg <= b.deg) {
            // Round half away from zero of a + (b - a) * (deg - a.deg) / (b.deg - a.deg).
            int num = (b.mv - a.mv) * (deg - a.deg);
            int den = b.deg - a.deg;
            int q = num >= 0 ? (2 * num + den) / (2 * den) : -((-2 * num + den) / (2 * den));
            return a.mv + q;
        }
    }
    return kPoints[sizeof kPoints / sizeof kPoints[0] - 1].mv;
}

constexpr std::array<st_LM26_ROW, kRows> make_table() {
    std::array<st_LM26_ROW, kRows> t{};
    int i = 0;
    for (int deg = -50; deg <= 150; deg++) {
        if (deg == -40) continue;
        t[(size_t)i].mv = mv_at(deg);
        t[(size_t)i].deg = (float)deg;
        i++;
    }
    return t;
}
constexpr std::array<st_LM26_ROW, kRows> mEntries = make_table();
static_assert(mEntries[0].mv == 2623 && mEntries[kRows - 1].mv == 552, "table ends");
static_assert(mEntries[kFallbackRow].mv == 1598 && mEntries[kFallbackRow].deg == 51.0f, "fallback row");
static_assert(mEntries[9].mv == 2533 && mEntries[10].mv == 2513, "-41 is followed by -39");

#define ADC_ERR(src, fmt, ...) dr_log_printf("\33[32mErr (%s/%s:%d) " fmt "\33[39m\n", GetThreadName2(), src, __LINE__, ##__VA_ARGS__)
}  // namespace

CAdc::CAdc(int channel, int (*convert)(int)) : m_convert(convert), m_channel(channel) {
    int fd = bsp_open("/dev/dm365_adc", O_RDWR | O_CLOEXEC);
    // A descriptor of 0 is valid (a daemon runs with stdin closed).
    if (fd < 0) {
        ADC_ERR("adc", "failed to open()");
        return;
    }
    m_fd = fd;
    m_channels = bsp_ioctl(fd, ADC_IOCTL_CHANNELS, nullptr);
    if (m_channels < 0) m_channels = 0;
    if (m_channel < 0 || m_channel >= m_channels)
        ADC_ERR("adc", "%d is not supported channel. Max Channels(%d)", m_channel, m_channels);
}

CAdc::~CAdc() {
    if (m_fd >= 0) bsp_close(m_fd);
}

int CAdc::Read(int& value) {
    if (m_fd < 0) {
        ADC_ERR("adc", "device is not opened");
        return -1;
    }
    if (m_channel < 0 || m_channel >= m_channels) {
        ADC_ERR("adc", "%d is not supported channel. mChannels(%d)", m_channel, m_channels);
        return -1;
    }
    int raw = bsp_ioctl(m_fd, ADC_IOCTL_READ, (void*)(intptr_t)m_channel);
    if (raw < 0) {
        ADC_ERR("adc", "failed to read(%d)", m_channel);
        return -1;
    }
    value = m_convert ? m_convert(raw) : raw;
    return 0;
}

int Adc2SensorMv(int raw) {
    float mv = (float)raw / 1023.0f * 1800.0f;
    mv = mv * 2640.0f / 1820.0f;
    return (int)mv;
}

float VTemp2Temp(int v) {
    int i = 0;
    for (; i < kRows; i++) {
        if (mEntries[(size_t)i].mv == v) return mEntries[(size_t)i].deg;
        if (mEntries[(size_t)i].mv < v) break;
    }
    if (i == kRows) {
        ADC_ERR("lm26", "vtemp(%d), vtemp[%d](%d)", v, kFallbackRow, mEntries[kFallbackRow].mv);
        return mEntries[kFallbackRow].deg;
    }
    // Above the first row there is no row before it; the hottest reading the divider can give
    // (2610 mV) stays below, so only a direct caller gets here: the coldest row answers.
    if (i == 0) return mEntries[0].deg;
    const st_LM26_ROW& lo = mEntries[(size_t)i];
    const st_LM26_ROW& hi = mEntries[(size_t)i - 1];
    return lo.deg - (float)(v - lo.mv) / (float)(hi.mv - lo.mv);
}

float Adc2Temp(int raw) {
    float t = VTemp2Temp(Adc2SensorMv(raw));
    if (t < -50.0f) t = -50.0f;
    if (t > 150.0f) t = 150.0f;
    return t;
}
