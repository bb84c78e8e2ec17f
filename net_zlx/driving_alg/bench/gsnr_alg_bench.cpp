// Cost of the driving-feature algorithm per second of 100 Hz data, as a ratio to one summing
// pass over the same samples (the G-sensor samples, and the gyro samples for the kinds that
// take them). Counters: "x_sum" is the whole call (for the feature kinds the debug-trace probe
// included, an open() of a missing file each call), "x_sum_calc" the call without the probe,
// whose cost BM_TraceProbe measures alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "gsnr_alg.h"
#include "gsnr_alg_internal.h"
#include "temp_root.h"

namespace {

constexpr int kSeconds = 64;

struct st_DATA {
    std::vector<uint8_t> g, gyro, heads;
    st_DATA() : g(kSeconds * 600), gyro(kSeconds * 600), heads(kSeconds * 96) {
        std::mt19937 rng(1);
        std::uniform_int_distribution<int> d(-2500, 2500);
        for (size_t i = 0; i < g.size(); i += 2) {
            int16_t a = static_cast<int16_t>(d(rng)), b = static_cast<int16_t>(d(rng));
            memcpy(&g[i], &a, 2), memcpy(&gyro[i], &b, 2);
        }
        for (int s = 0; s < kSeconds; ++s) fill_dumy(&heads[96 * s], 96);
    }
};
const st_DATA& data() {
    static st_DATA d;
    return d;
}

using clock_type = std::chrono::steady_clock;

// One summing pass over a second's samples: three running sums, as plain as it gets.
inline int32_t sum_pass(const uint8_t* p, int bytes) {
    int32_t sx = 0, sy = 0, sz = 0;
    const int16_t* v = reinterpret_cast<const int16_t*>(p);
    for (int i = 0; i < bytes / 2; i += 3) sx += v[i], sy += v[i + 1], sz += v[i + 2];
    return sx ^ sy ^ sz;
}

// Nanoseconds of one summing pass over one second (G, or G and gyro).
double baseline_ns(bool gyro) {
    const st_DATA& d = data();
    const int rounds = 200000;
    int32_t acc = 0;
    auto t0 = clock_type::now();
    for (int r = 0; r < rounds; ++r) {
        int s = r % kSeconds;
        acc += sum_pass(&d.g[600 * s], 600);
        if (gyro) acc += sum_pass(&d.gyro[600 * s], 600);
        benchmark::DoNotOptimize(acc);
    }
    auto t1 = clock_type::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / rounds;
}

double probe_ns() {
    const int rounds = 20000;
    auto t0 = clock_type::now();
    for (int r = 0; r < rounds; ++r) {
        gsnr::CGsnrTrace t;
        benchmark::DoNotOptimize(t.is_open());
    }
    auto t1 = clock_type::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / rounds;
}

void BM_SumPass(benchmark::State& state) {
    const st_DATA& d = data();
    int s = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sum_pass(&d.g[600 * s], 600));
        s = (s + 1) % kSeconds;
    }
}
BENCHMARK(BM_SumPass);

void BM_TraceProbe(benchmark::State& state) {
    TempRoot root;
    for (auto _ : state) {
        gsnr::CGsnrTrace t;
        benchmark::DoNotOptimize(t.is_open());
    }
}
BENCHMARK(BM_TraceProbe);

void BM_Calc(benchmark::State& state) {
    TempRoot root;  // no trace file: the probe finds nothing
    const int kind = static_cast<int>(state.range(0));
    const bool gyro = kind == 2 || kind == 257 || kind == 258 || kind == 259;
    const st_DATA& d = data();
    st_GsnrCal* st = GsnrAlgCreate();
    GsnrAlgInit(st, 60, kind);
    std::vector<uint8_t> out(2048);
    std::vector<uint8_t> heads = d.heads;
    uint32_t t = 1000;
    int s = 0;
    auto t0 = clock_type::now();
    for (auto _ : state) {
        uint8_t* h = &heads[96 * s];
        memcpy(h + 8, &t, 4);
        benchmark::DoNotOptimize(GsnrAlgCalc(st, reinterpret_cast<const st_DRV_FRAME_INFO_EX_V2*>(h),
                                             out.data(), 2048, &d.g[600 * s],
                                             gyro ? &d.gyro[600 * s] : nullptr));
        ++t;
        s = (s + 1) % kSeconds;
    }
    auto t1 = clock_type::now();
    double per_call =
        std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(state.iterations());
    double base = baseline_ns(gyro);
    state.counters["x_sum"] = per_call / base;
    if (gsnr::kind_info(kind)->step)
        state.counters["x_sum_calc"] = (per_call - probe_ns()) / base;  // feature kinds probe
    GsnrAlgFree(st);
}
BENCHMARK(BM_Calc)
    ->ArgName("kind")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(10)
    ->Arg(11)
    ->Arg(20)
    ->Arg(21)
    ->Arg(257)
    ->Arg(258)
    ->Arg(259)
    ->Arg(260)
    ->Arg(261)
    ->Arg(262);

void BM_Flush(benchmark::State& state) {
    TempRoot root;
    const int kind = static_cast<int>(state.range(0));
    const st_DATA& d = data();
    st_GsnrCal* st = GsnrAlgCreate();
    GsnrAlgInit(st, 60, kind);
    std::vector<uint8_t> out(2048);
    std::vector<uint8_t> heads = d.heads;
    for (uint32_t t = 1; t < 4; ++t) {
        memcpy(&heads[96 * t] + 8, &t, 4);
        GsnrAlgCalc(st, reinterpret_cast<const st_DRV_FRAME_INFO_EX_V2*>(&heads[96 * t]), out.data(), 2048,
                    &d.g[600 * t], &d.gyro[600 * t]);
    }
    // A flush spends the state: each round restores it first (a 10 KB copy, part of the figure).
    st_GsnrCal saved = *st;
    for (auto _ : state) {
        memcpy(st, &saved, sizeof saved);
        benchmark::DoNotOptimize(GsnrAlgFlush(st, out.data(), 2048));
    }
    GsnrAlgFree(st);
}
BENCHMARK(BM_Flush)->ArgName("kind")->Arg(10)->Arg(11)->Arg(20)->Arg(21)->Arg(257)->Arg(258)->Arg(260)->Arg(
    261);

}  // namespace

BENCHMARK_MAIN();
