// A fresh board root, global state and settings record for one G-sensor test, and builders of
// synthetic sample traces (whole seconds of ten samples each).
#pragma once

#include <string.h>

#include <memory>
#include <vector>

#include "global_data.h"
#include "model.h"
#include "sensor_records.h"
#include "system_config.h"
#include "temp_root.h"

class GsnrFixture {
public:
    GsnrFixture() : m_data(new GlobalData()) {
        memset(&SYS, 0, sizeof SYS);
        model_init();
        gbl = m_data.get();
    }
    ~GsnrFixture() {
        gbl = nullptr;
        memset(&SYS, 0, sizeof SYS);
        model_init();
    }
    GlobalData* data() { return m_data.get(); }
    const TempRoot& root() const { return m_root; }

private:
    TempRoot m_root;
    std::unique_ptr<GlobalData> m_data;
};

struct Sample {
    short x, y, z;
};

// One second of samples at `sec` with its two neighbours on each side.
inline st_GsnrData10Hz_5P make_second(uint32_t sec, const Sample* s10, Sample before, Sample after) {
    st_GsnrData10Hz_5P d;
    memset(&d, 0, sizeof d);
    for (int i = 0; i < 10; ++i) {
        d.ts[i].sec = sec;
        d.ts[i].usec = (uint32_t)i * 100000;
        d.X[i] = s10[i].x;
        d.Y[i] = s10[i].y;
        d.Z[i] = s10[i].z;
    }
    for (int i = 0; i < 2; ++i) {
        d.prevX[i] = before.x, d.prevY[i] = before.y, d.prevZ[i] = before.z;
        d.nextX[i] = after.x, d.nextY[i] = after.y, d.nextZ[i] = after.z;
    }
    return d;
}

// A trace as a step function: `seconds` seconds holding one value each, from `start` on.
// values[k] is the value of second k; the neighbours come from the adjacent seconds.
inline std::vector<st_GsnrData10Hz_5P> make_trace(uint32_t start, const std::vector<Sample>& values) {
    std::vector<st_GsnrData10Hz_5P> out;
    for (size_t k = 0; k < values.size(); ++k) {
        Sample s10[10];
        for (Sample& s : s10) s = values[k];
        Sample before = k ? values[k - 1] : values[k];
        Sample after = k + 1 < values.size() ? values[k + 1] : values[k];
        out.push_back(make_second(start + (uint32_t)k, s10, before, after));
    }
    return out;
}
