// Per-unit cost of the recorder's media hand-over against a plain copy of the same bytes
// (the baseline): the G.711 conversion of one 100 ms audio block (800 samples), and the glue's
// front-camera callback for one encoded frame (copy into a reference-counted buffer, frame
// record, hand-over to the engine; the engine's side replaced by a no-op), whose budget is
// 20 ms per frame. The counter "vs_memcpy" is the time per unit divided by memcpy's.
#include <benchmark/benchmark.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "encoder.h"
#include "g711.h"
#include "global_data.h"
#include "gst_buffer.h"
#include "rec_enque.h"
#include "ticodec.h"

namespace {

template <class F>
double seconds_per(F f, int n) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
}

void BM_G711Block(benchmark::State& state) {
    std::vector<short> in(800);
    for (int i = 0; i < 800; ++i) in[i] = (short)((i * 977) % 65536 - 32768);
    std::vector<unsigned char> out(800);
    std::vector<char> copy(1600);
    double base = seconds_per([&] { memcpy(copy.data(), in.data(), 1600); benchmark::DoNotOptimize(copy.data()); }, 20000);
    for (auto _ : state) {
        for (int i = 0; i < 800; ++i) out[i] = Lin2Mulaw(in[i]);
        benchmark::DoNotOptimize(out.data());
    }
    double per = seconds_per([&] {
        for (int i = 0; i < 800; ++i) out[i] = Lin2Mulaw(in[i]);
        benchmark::DoNotOptimize(out.data());
    }, 20000);
    state.counters["vs_memcpy"] = per / base;
    state.counters["block_us"] = per * 1e6;
}
BENCHMARK(BM_G711Block);

int null_sink(int, _st_VideoBuffer*) {
    return 1;
}

void BM_FrontCallback(benchmark::State& state) {
    const int size = (int)state.range(0);
    GlobalData global;
    gbl = &global;
    gbl_set_start_values(gbl);
    gst_init(35);
    gst_enc_set_sinks(null_sink, nullptr);
    st_VideoEncParam p{1, 0, 5, 1280, 720, 10, 4000000, 0, 1000};
    gst_video_enc_init_context(0, 0);
    st_VIDEO_HANDLE* h = gst_video_enc_init_channel(&p, 0);
    std::vector<unsigned char> frame(size, 0x5A);
    std::vector<unsigned char> copy(size);
    kv_enc_frame_info info{};
    info.sec = 1700000000;
    info.size = size;
    info.key_frame = 1;
    double base = seconds_per([&] { memcpy(copy.data(), frame.data(), size); benchmark::DoNotOptimize(copy.data()); }, 2000);
    for (auto _ : state) on_new_buffer_from_source_front_h264(h, &info, frame.data(), size);
    double per = seconds_per([&] { on_new_buffer_from_source_front_h264(h, &info, frame.data(), size); }, 2000);
    state.counters["vs_memcpy"] = per / base;
    state.counters["frame_us"] = per * 1e6;
    gst_enc_set_sinks(nullptr, nullptr);
    gbl = nullptr;
}
BENCHMARK(BM_FrontCallback)->Arg(40000)->Arg(250000);

}  // namespace
