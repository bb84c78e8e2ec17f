// Cost of the simulated capture path per frame against the frame period it must keep up with:
// one 30 fps camera frame (main picture and second picture rendered by the camera stand-in,
// dequeued and queued back through V4L2Capture), and the display's DMA copy of a picture
// straight and turned. The counter "per_frame_period" is the time per frame divided by 1/30 s
// (the baseline: the camera's frame period); plain memcpy of the same bytes is given alongside.
#include <benchmark/benchmark.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "capture.h"
#include "cmem.h"
#include "dma_copy.h"
#include "sim_capture.h"

namespace {

std::atomic<int64_t> g_now{1700000000000000ll};
const CMEM_AllocParams kParams{CMEM_HEAP, CMEM_NONCACHED, 1};

void BM_CaptureFrame(benchmark::State& state) {
    int w = (int)state.range(0), h = (int)state.range(1);
    sim_capture_set_clock([] { return g_now.load(); });
    V4L2Capture cap;
    if (!cap.Open("/dev/video0") || !cap.Init(w, h, 640, 352) || !cap.StreamOn()) {
        state.SkipWithError("capture set-up failed");
        return;
    }
    for (auto _ : state) {
        g_now += 33334;
        sim_capture_pump("/dev/video0");
        if (!cap.DQbuf(0)) {
            state.SkipWithError("no frame");
            break;
        }
        cap.Qbuf();
    }
    cap.StreamOff();
    cap.DeInit();
    cap.Close();
    state.counters["per_frame_period"] = benchmark::Counter(
        (double)state.iterations() / 30.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed((int64_t)state.iterations() * w * h * 3 / 2);
}
BENCHMARK(BM_CaptureFrame)->Args({1280, 720})->Args({1920, 1088})->Unit(benchmark::kMillisecond);

void BM_DisplayCopy(benchmark::State& state) {
    int w = (int)state.range(0), h = (int)state.range(1), rotation = (int)state.range(2);
    size_t size = (size_t)w * h * 3 / 2;
    auto* src = static_cast<char*>(CMEM_alloc(size, &kParams));
    auto* dst = CMEM_alloc(size, &kParams);
    memset(src, 77, size);
    for (auto _ : state) {
        if (rotation == 1000) {
            memcpy(dst, src, size);  // the baseline
        } else {
            DM365MM_videocopy(dst, src, (unsigned)w, (unsigned)h, rotation);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
    CMEM_free(src, &kParams);
    CMEM_free(dst, &kParams);
}
BENCHMARK(BM_DisplayCopy)
    ->Args({704, 480, 1000})
    ->Args({704, 480, 0})
    ->Args({704, 480, 90})
    ->Args({704, 480, -90})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
