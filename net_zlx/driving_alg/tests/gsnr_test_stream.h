// A small driver for the algorithm's tests: one state, seconds of samples built from a few
// shapes, and the block values of the last output.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "gsnr_alg.h"
#include "temp_root.h"

using Second = std::array<st_DRV_SAMPLE, 100>;

inline Second constant_second(int16_t x, int16_t y, int16_t z) {
    Second s;
    s.fill({x, y, z});
    return s;
}
// x from a function of the sample number, y and z constant.
inline Second x_second(const std::function<int(int)>& fx, int16_t y = 0, int16_t z = 0) {
    Second s;
    for (int i = 0; i < 100; ++i) s[i] = {static_cast<int16_t>(fx(i)), y, z};
    return s;
}

// A head with distinct byte values everywhere (so carried bytes are checked) and the time.
inline std::array<uint8_t, 96> make_head(uint32_t t) {
    std::array<uint8_t, 96> h;
    fill_dumy(h.data(), 96);
    memcpy(h.data() + 8, &t, 4);
    return h;
}

class CTestStream {
public:
    // Runs under its own temporary root unless the test already set one (a CTraceRoot).
    explicit CTestStream(int kind, int seconds = 60) : m_root(own_root()), m_st(GsnrAlgCreate()) {
        m_init = GsnrAlgInit(m_st, seconds, kind);
    }
    ~CTestStream() { GsnrAlgFree(m_st); }
    CTestStream(const CTestStream&) = delete;
    CTestStream& operator=(const CTestStream&) = delete;

    st_GsnrCal* st() { return m_st; }
    int init_result() const { return m_init; }

    // One second; the output lands in out() (filled with 0xEE first).
    int calc(uint32_t t, const Second& g, const Second* gyro = nullptr, int room = 2048) {
        m_out.assign(2048, 0xEE);
        auto h = make_head(t);
        m_n = GsnrAlgCalc(m_st, reinterpret_cast<const st_DRV_FRAME_INFO_EX_V2*>(h.data()), m_out.data(),
                          room, g.data(), gyro ? gyro->data() : nullptr);
        return m_n;
    }
    int flush(int room = 2048) {
        m_out.assign(2048, 0xEE);
        m_n = GsnrAlgFlush(m_st, m_out.data(), room);
        return m_n;
    }
    void user(int type, const st_DRV_SAMPLE (&g)[2], const st_DRV_SAMPLE (&gyro)[2]) {
        st_DRV_SAMPLE d[4] = {g[0], g[1], gyro[0], gyro[1]};
        GsnrAlgUserData(m_st, d, type);
    }
    void user(int type, const st_DRV_SAMPLE (&g)[2]) {
        st_DRV_SAMPLE none[2] = {};
        user(type, g, none);
    }

    const std::vector<uint8_t>& out() const { return m_out; }
    // Block value i of the last output, as a signed 16-bit number.
    int value(int i) const { return static_cast<int16_t>(m_out[96 + 2 * i] | (m_out[97 + 2 * i] << 8)); }
    std::vector<int> values(int first, int count) const {
        std::vector<int> v;
        for (int i = 0; i < count; ++i) v.push_back(value(first + i));
        return v;
    }
    std::vector<uint8_t> block() const {
        return std::vector<uint8_t>(m_out.begin() + 96, m_out.begin() + m_n);
    }
    uint32_t out_time() const {
        uint32_t t;
        memcpy(&t, m_out.data() + 8, 4);
        return t;
    }

private:
    static std::unique_ptr<TempRoot> own_root() {
        const char* root = getenv("DR_ROOT");
        return root && *root ? nullptr : std::make_unique<TempRoot>();
    }
    std::unique_ptr<TempRoot> m_root;
    st_GsnrCal* m_st;
    int m_init = 0;
    int m_n = 0;
    std::vector<uint8_t> m_out;
};

// A fresh root whose debug trace file exists, so the algorithm appends to it.
class CTraceRoot {
public:
    CTraceRoot() { m_root.write(GSNR_ALG_TRACE_PATH, ""); }
    std::string text() const { return m_root.read(GSNR_ALG_TRACE_PATH); }

private:
    TempRoot m_root;
};
