// Cost of one second of G-sensor processing for each detector kind: the trigger tables (every
// trigger keeps a 100-sample moving average) and the windowed detector.
#include <benchmark/benchmark.h>
#include <string.h>

#include <memory>

#include "global_data.h"
#include "gsnr_processors.h"
#include "gsnr_window.h"
#include "model.h"
#include "system_config.h"
#include "temp_root.h"

namespace {

// Builds a repeatable second from its number alone: ten samples 100 ms apart, X from -100 to 99, Y
// from -80 to 79, Z from 980 to 1019. The arithmetic is unsigned, so a value below zero wraps and
// the int16_t cast brings it back: for sec 100000 and i 0, 700000 % 200 is 0 and X becomes -100.
st_GsnrData10Hz_5P second_at(uint32_t sec) {
    st_GsnrData10Hz_5P s;
    memset(&s, 0, sizeof s);
    for (int i = 0; i < 10; ++i) {
        s.ts[i].sec = sec;
        s.ts[i].usec = (uint32_t)i * 100000;
        s.X[i] = (int16_t)((sec * 7 + i * 13) % 200 - 100);
        s.Y[i] = (int16_t)((sec * 11 + i * 5) % 160 - 80);
        s.Z[i] = (int16_t)(1000 + (sec + i) % 40 - 20);
    }
    // The neighbour slots repeat the edge samples, so the data shows no step where one second
    // meets the next slots.
    for (int i = 0; i < 2; ++i) {
        s.prevX[i] = s.X[0], s.prevY[i] = s.Y[0], s.prevZ[i] = s.Z[0];
        s.nextX[i] = s.X[9], s.nextY[i] = s.Y[9], s.nextZ[i] = s.Z[9];
    }
    return s;
}

struct Env {
    TempRoot root;
    std::unique_ptr<GlobalData> data{new GlobalData()};
    Env() {
        memset(&SYS, 0, sizeof SYS);
        gbl = data.get();
    }
    // The destructor body runs before the members are destroyed, so gbl is cleared before the
    // object it points to is freed.
    ~Env() { gbl = nullptr; }
};

// The event step of a processor chosen by model, one second per iteration.
void BM_ProcessorSecond(benchmark::State& state) {
    // Env zeroes SYS, so it has to exist before the settings below are written.
    Env env;
    model_ctx_set_type((int)state.range(0));
    SYS.usr_cfg.gsspeed = 1;
    SYS.usr_cfg.accsen_index_x = SYS.usr_cfg.accsen_index_y = SYS.usr_cfg.accsen_index_z = 4;
    SYS.usr_cfg.gsensor_t_ecall_x = SYS.usr_cfg.gsensor_t_ecall_y = SYS.usr_cfg.gsensor_t_ecall_z = 2500;
    SYS.usr_cfg.z_axis_use = 1;
    SYS.usr_cfg.gsensor_t_shock = 2000;
    SYS.usr_cfg.gsensor_t_accel = 600;
    SYS.usr_cfg.gsensor_t_brake = -510;
    SYS.usr_cfg.gsensor_t_steering_right = -570;
    SYS.usr_cfg.gsensor_t_steering_left = 600;
    IGsnrProc* proc = gsnr_proc_create(GetGSnrAlgorithm());
    proc->Initialize();
    // The cast is unchecked: a model added to the Arg list must also yield a processor derived
    // from CGsnrProc5P.
    auto* p = static_cast<CGsnrProc5P*>(proc);
    uint32_t sec = 100000;
    for (auto _ : state) {
        // Building the second is inside the timed loop; BM_CopySecond measures that share, to be
        // subtracted.
        p->CurrentSecond() = second_at(sec++);
        p->OnGsnrEvent();
    }
    state.SetItemsProcessed(state.iterations());
    gsnr_proc_release(proc);
}
BENCHMARK(BM_ProcessorSecond)->Arg(MODEL_ZN3300)->Arg(MODEL_KL6100)->Arg(MODEL_MW4200T)->Arg(MODEL_CORVIN_S);

// Baseline: copying the second alone.
void BM_CopySecond(benchmark::State& state) {
    st_GsnrData10Hz_5P dst;
    uint32_t sec = 100000;
    for (auto _ : state) {
        dst = second_at(sec++);
        benchmark::DoNotOptimize(dst);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopySecond);

}  // namespace

BENCHMARK_MAIN();
