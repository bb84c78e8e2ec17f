// Encoding cost of the recorder's configured streams on the codec-chip stand-in: the front
// camera (1280 x 720) and the rear camera (720 x 480) at 10 frames/s with an IDR each second,
// plus the two one-picture-a-second JPEG streams (480 x 270 and 352 x 240). One iteration
// encodes one second of video; the counter "encode_per_realtime" is the time that took divided
// by the second it covers (the baseline: real time). Run on two cores: taskset -c 0,1.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "encoder_config.h"
#include "ticodec.h"

namespace {

constexpr int kFps = 10;
constexpr int kPictures = 10;  // distinct pictures cycled per stream

// A moving scene with sensor noise, as a camera gives it (NV12).
std::vector<std::vector<uint8_t>> scene(int w, int h) {
    std::vector<std::vector<uint8_t>> pics;
    std::mt19937 rng(w * 31 + h);
    for (int n = 0; n < kPictures; ++n) {
        std::vector<uint8_t> p((size_t)w * h * 3 / 2);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                p[(size_t)y * w + x] = (uint8_t)(((x * 3 + y * 2 + n * 12) >> 2) +
                                                 (x / 40 + y / 30) % 2 * 40 + (int)(rng() % 9) - 4);
        for (size_t i = (size_t)w * h; i < p.size(); ++i) p[i] = (uint8_t)(128 + (int)(rng() % 5) - 2);
        pics.push_back(std::move(p));
    }
    return pics;
}

struct Stream {
    CTiEncoder* enc;
    std::vector<std::vector<uint8_t>> pics;
    int fps;
    unsigned bitrate;
    int frame = 0;

    // One second of this stream.
    void second(int sec) {
        for (int f = 0; f < fps; ++f) {
            if (f == 0) enc->Reset(bitrate);
            kv_video_frame_info in{};
            in.sec = (uint32_t)sec;
            in.frame_no = f;
            kv_enc_frame_info out{};
            auto& pic = pics[frame++ % pics.size()];
            unsigned char* data = enc->Encode(pic.data(), (int)pic.size(), &in, &out);
            benchmark::DoNotOptimize(data);
        }
    }
};

class Streams {
public:
    Streams() {
        CERunTime.OpenCodecEngine();
        int fw = config_getWidth(0, 0), fh = config_getHeight(0, 0);
        int rw = config_getWidth(1, 3), rh = 480;
        add(new CTiH264Enc(0, fw, fh, kFps, config_getBitrate(0, 0, kFps)), fw, fh, kFps,
            config_getBitrate(0, 0, kFps));
        add(new CTiH264Enc(0, rw, rh, kFps, config_getBitrate(0, 3, kFps)), rw, rh, kFps,
            config_getBitrate(0, 3, kFps));
        add(new CTiJpegEnc(0, 480, 270, 1, 122880, 3), 480, 270, 1, 0);
        add(new CTiJpegEnc(0, 352, 240, 1, 122880, 3), 352, 240, 1, 0);
    }
    ~Streams() {
        for (Stream& s : m_streams) delete s.enc;
        CERunTime.CloseCodecEngine();
    }
    std::vector<Stream>& streams() { return m_streams; }

private:
    void add(CTiEncoder* enc, int w, int h, int fps, unsigned bitrate) {
        if (enc->Open() != 0) abort();
        m_streams.push_back(Stream{enc, scene(w, h), fps, bitrate});
    }
    std::vector<Stream> m_streams;
};

// All four streams one after another on the calling thread: the whole encode work per second.
void BM_AllStreamsOneThread(benchmark::State& state) {
    Streams all;
    int sec = 1000;
    double spent = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (Stream& s : all.streams()) s.second(sec);
        spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        sec++;
    }
    state.counters["encode_per_realtime"] = spent / (double)state.iterations();
}
BENCHMARK(BM_AllStreamsOneThread)->Unit(benchmark::kMillisecond)->MinTime(5.0);

// Each stream on its own thread, as the pipelines run them: the wall time per second of video.
void BM_StreamsOnTheirThreads(benchmark::State& state) {
    Streams all;
    int sec = 1000;
    double spent = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (Stream& s : all.streams()) threads.emplace_back([&s, sec] { s.second(sec); });
        for (auto& t : threads) t.join();
        spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        sec++;
    }
    state.counters["encode_per_realtime"] = spent / (double)state.iterations();
}
BENCHMARK(BM_StreamsOnTheirThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// The front camera alone at the full HD size the settings also allow.
void BM_FullHdFront(benchmark::State& state) {
    CERunTime.OpenCodecEngine();
    {
        int w = config_getWidth(0, 6), h = config_getHeight(0, 6);
        CTiH264Enc enc(0, w, h, kFps, config_getBitrate(0, 6, kFps));
        if (enc.Open() != 0) abort();
        Stream s{&enc, scene(w, h), kFps, (unsigned)config_getBitrate(0, 6, kFps)};
        int sec = 1000;
        double spent = 0;
        for (auto _ : state) {
            auto t0 = std::chrono::steady_clock::now();
            s.second(sec++);
            spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        state.counters["encode_per_realtime"] = spent / (double)state.iterations();
    }
    CERunTime.CloseCodecEngine();
}
BENCHMARK(BM_FullHdFront)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
