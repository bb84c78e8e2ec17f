// Recording path: enqueue plus buffered write of one minute of a two-camera recording (2 x 30 fps
// at 4 Mbit/s, 8 kHz audio, ten G-sensor and ten gyro blocks a second), against raw write() of
// the same bytes to the same file system, both with a sync at each file close. Then the feed
// rate, as a multiple of the nominal data rate, up to which a writer thread keeps every item.
//
//   dr_record_bench [--benchmark_filter=...]   (run from a plain RelWithDebInfo build)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "dm_file_writer.h"
#include "global_data.h"
#include "mdt_format.h"
#include "model.h"
#include "rec_enque.h"
#include "record_ctrl.h"
#include "record_queue.h"
#include "system_config.h"
#include "temp_root.h"

namespace {

constexpr int kTicks = 600;        // 100 ms of stream time each: one minute
constexpr int kFramesPerTick = 3;  // 30 fps
constexpr int kChannels = 2;
constexpr int kFrameBytes = 4000000 / 8 / 30;  // 4 Mbit/s
constexpr int kAudioBytes = 800;               // 8 kHz, one byte a sample, ten blocks a second
constexpr int kPatternBytes = 1 << 20;

std::vector<uint8_t> g_pattern;
long long g_stream_bytes = 0;  // bytes of the .mdt and .mdx of one minute
double g_pool_copy_s = 0;      // time the producers spent copying pictures into the pool

double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// The recorder's state for the enqueue side: an RZ6 recording continuously, with the governor on.
struct Recorder {
    TempRoot root;
    GlobalData global;
    Recorder() {
        gbl = &global;
        model_ctx_set_type(MODEL_RZ6);
        SYS.usr_cfg.record_control = 1;
        global.m_register.record_type = 1;
        SYS.usr_cfg.record_channel[0].normal_fps = 30;
        gst_init(35);
        init_record_queue();
        global.m_system.SetRecordStatus(1);
        record_Set_record_mode(1);
        root.mkdirs("/mnt/mmc0/media");
    }
    ~Recorder() {
        cleanup_record_queue();
        record_Set_record_mode(0);
        gbl = nullptr;
    }
};

// Counts of one run.
struct Counts {
    std::atomic<long long> produced{0};
    std::atomic<long long> written{0};
};

// The producers of one 100 ms tick at stream time `base` + tick / 10.
void produce_tick(int tick, uint32_t base, Counts* c) {
    const int32_t sec = (int32_t)(base + tick / 10);
    const int32_t usec = (tick % 10) * 100000;
    for (int f = 0; f < kFramesPerTick; ++f) {
        const int n = tick * kFramesPerTick + f;
        for (int ch = 0; ch < kChannels; ++ch) {
            c->produced++;
            // The encoder callback's copy of the picture into the pool.
            const double a0 = now_s();
            GstBuffer* b =
                gst_buffer_new_and_alloc_ptr(kFrameBytes, g_pattern.data() + (n * 4099 + ch * 77) % 65536);
            g_pool_copy_s += now_s() - a0;
            if (!b) continue;  // pool full: the frame is lost
            _st_VideoBuffer v = {5, ch, kFrameBytes, 1280, 720, 0, n % 30 == 0, sec, usec + f * 33333, b};
            video_enque(0, &v);
            gst_buffer_unref(b);
        }
    }
    _st_AudioBuffer a = {0, 0, 0, kAudioBytes, 0, sec, usec, g_pattern.data() + tick * 13};
    c->produced++;
    audio_enque(0, &a);
    st_GsnrData10Hz_5P g;
    memset(&g, 0, sizeof(g));
    GyroData10Hz gy;
    memset(&gy, 0, sizeof(gy));
    for (int i = 0; i < 10; ++i) {
        g.ts[i] = gy.ts[i] = {(uint32_t)sec, (uint32_t)(usec + i * 10000)};
        g.X[i] = gy.Y[i] = (int16_t)(tick + i);
    }
    c->produced += 2;
    gsnr_enque(0, &g);
    gyro_enque(0, &gy);
}

// The record thread's side for the bench: the normal queues into one .mdt/.mdx pair.
class Sink {
public:
    void Open(const std::string& base, uint32_t start) {
        m_mdt = CreateDmFileWriter((base + ".mdt").c_str());
        m_mdx = CreateDmFileWriter((base + ".mdx").c_str());
        st_FILE_HEADER fh;
        mdt_fill_file_header(&fh, MDT_ID_DATA_FILE, MDT_KIND_DATA, start);
        st_DATA_HEADER dh;
        memset(&dh, 0, sizeof(dh));
        dh.dwIdentifier = MDT_ID_DATA_HEADER;
        dh.byVersion = MDT_DATA_HEADER_VERSION;
        IDmFileWriter_Write(m_mdt, &fh, sizeof(fh));
        IDmFileWriter_Write(m_mdt, &dh, sizeof(dh));
        mdt_fill_file_header(&fh, MDT_ID_INDEX_FILE, MDT_KIND_INDEX, start);
        IDmFileWriter_Write(m_mdx, &fh, sizeof(fh));
        m_pos = MDT_FIRST_RECORD_POS;
    }
    // Writes every waiting item; returns how many.
    long long Drain() {
        long long n = 0;
        _CORE_QUEUE* video[] = {rec_video_queue(0, REC_DIR_NORMAL), rec_video_queue(1, REC_DIR_NORMAL)};
        for (_CORE_QUEUE* q : video) {
            while (_REC_ITEM* it = rec_queue_first(q)) {
                GstBuffer* b = get_video_rawBuffer(it);
                Put(rec_item_frame(it), b ? b->data : nullptr, b ? b->size : 0);
                if (b) gst_buffer_unref(b);
                rec_queue_remove_head(q);
                ++n;
            }
        }
        _CORE_QUEUE* other[] = {rec_sensor_queue(REC_Q_AUDIO_NORMAL), rec_sensor_queue(REC_Q_GSNR_NORMAL),
                                rec_sensor_queue(REC_Q_GYRO_NORMAL)};
        for (_CORE_QUEUE* q : other) {
            while (_REC_ITEM* it = rec_queue_first(q)) {
                Put(rec_item_frame(it), rec_item_raw(it), rec_item_get_rawSize(it));
                rec_queue_remove_head(q);
                ++n;
            }
        }
        return n;
    }
    void Close(uint32_t end_time) {
        st_FRAME_INFO_V4 e;
        memset(&e, 0, sizeof(e));
        e.dwStructId = MDT_ID_FRAME_INFO;
        e.byVersion = MDT_FRAME_INFO_VERSION;
        e.byRecordType = MDT_REC_END;
        e.dwPayloadOffset = m_pos + MDT_FRAME_INFO_SIZE;
        e.dwTime = end_time;
        IDmFileWriter_Write(m_mdx, &e, sizeof(e));
        IDmFileWriter_Write(m_mdt, &e, sizeof(e));
        IDmFileWriter_Destroy(m_mdt);  // flush, sync, close
        IDmFileWriter_Destroy(m_mdx);
        m_mdt = m_mdx = nullptr;
    }

private:
    void Put(const uint8_t* frame, const uint8_t* payload, int len) {
        st_FRAME_INFO_V4 rec;
        memcpy(&rec, frame, sizeof(rec));
        rec.dwPayloadOffset = m_pos + MDT_FRAME_INFO_SIZE;
        IDmFileWriter_Write(m_mdx, &rec, sizeof(rec));  // index entry first
        IDmFileWriter_Write(m_mdt, &rec, sizeof(rec));
        if (len > 0) IDmFileWriter_Write(m_mdt, payload, len);
        m_pos += MDT_FRAME_INFO_SIZE + (uint32_t)len;
    }
    void* m_mdt = nullptr;
    void* m_mdx = nullptr;
    uint32_t m_pos = 0;
};

void remove_pair(const std::string& base) {
    bsp_unlink((base + ".mdt").c_str());
    bsp_unlink((base + ".mdx").c_str());
}

// One minute through enqueue, the queues and the buffered writer, on one thread: each tick's
// items are enqueued, then written.
double run_record_path(Recorder& r, const std::string& base, double* pool_copy = nullptr) {
    Counts c;
    g_pool_copy_s = 0;
    const uint32_t start = (uint32_t)time(nullptr);
    const double t0 = now_s();
    Sink sink;
    sink.Open(base, start);
    for (int tick = 0; tick < kTicks; ++tick) {
        produce_tick(tick, start, &c);
        c.written += sink.Drain();
    }
    sink.Close(start + kTicks / 10);
    const double t = now_s() - t0;
    if (c.written != c.produced) fprintf(stderr, "record path lost %lld items\n", c.produced - c.written);
    if (pool_copy) *pool_copy = g_pool_copy_s;
    (void)r;
    return t;
}

// The same bytes of both files, written by raw write(): `chunk` 0 writes each piece (record,
// payload, index entry) with its own call, otherwise pieces are gathered into chunks of that size.
double run_raw(const std::string& base, size_t chunk) {
    const std::string mdt_path = board_path(base + ".mdt"), mdx_path = board_path(base + ".mdx");
    const double t0 = now_s();
    const int mdt = open(mdt_path.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0644);
    const int mdx = open(mdx_path.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<uint8_t> gather_mdt, gather_mdx;
    gather_mdt.reserve(chunk + kPatternBytes);
    gather_mdx.reserve(chunk + 4096);
    auto put = [&](int fd, std::vector<uint8_t>& g, const void* p, size_t n) {
        if (chunk == 0) {
            if (write(fd, p, n) != (ssize_t)n) abort();
            return;
        }
        const uint8_t* b = static_cast<const uint8_t*>(p);
        g.insert(g.end(), b, b + n);
        if (g.size() >= chunk) {
            if (write(fd, g.data(), g.size()) != (ssize_t)g.size()) abort();
            g.clear();
        }
    };
    st_FILE_HEADER fh;
    memset(&fh, 0, sizeof(fh));
    st_DATA_HEADER dh;
    memset(&dh, 0, sizeof(dh));
    put(mdt, gather_mdt, &fh, sizeof(fh));
    put(mdt, gather_mdt, &dh, sizeof(dh));
    put(mdx, gather_mdx, &fh, sizeof(fh));
    st_FRAME_INFO_V4 rec;
    memset(&rec, 0, sizeof(rec));
    uint8_t sensor[MDT_SENSOR_PAYLOAD] = {};
    for (int tick = 0; tick < kTicks; ++tick) {
        for (int i = 0; i < kFramesPerTick * kChannels; ++i) {
            put(mdx, gather_mdx, &rec, sizeof(rec));
            put(mdt, gather_mdt, &rec, sizeof(rec));
            put(mdt, gather_mdt, g_pattern.data() + (tick * 6 + i) * 4099 % 65536, kFrameBytes);
        }
        const std::pair<const uint8_t*, size_t> others[] = {
            {g_pattern.data() + tick * 13, kAudioBytes}, {sensor, sizeof(sensor)}, {sensor, sizeof(sensor)}};
        for (const auto& o : others) {
            put(mdx, gather_mdx, &rec, sizeof(rec));
            put(mdt, gather_mdt, &rec, sizeof(rec));
            put(mdt, gather_mdt, o.first, o.second);
        }
    }
    put(mdx, gather_mdx, &rec, sizeof(rec));
    put(mdt, gather_mdt, &rec, sizeof(rec));
    for (auto fg : {std::make_pair(mdt, &gather_mdt), std::make_pair(mdx, &gather_mdx)}) {
        if (!fg.second->empty() &&
            write(fg.first, fg.second->data(), fg.second->size()) != (ssize_t)fg.second->size())
            abort();
        fsync(fg.first);
        close(fg.first);
    }
    return now_s() - t0;
}

long long file_bytes(const std::string& base) {
    struct stat a, b;
    if (bsp_stat((base + ".mdt").c_str(), &a) != 0 || bsp_stat((base + ".mdx").c_str(), &b) != 0) return 0;
    return (long long)a.st_size + b.st_size;
}

void BM_EnqueueAndBufferedWrite(benchmark::State& state) {
    Recorder r;
    const std::string base = "/mnt/mmc0/media/bench";
    for (auto _ : state) {
        remove_pair(base);
        const double t = run_record_path(r, base);
        state.SetIterationTime(t);
    }
    g_stream_bytes = file_bytes(base);
    state.SetBytesProcessed(state.iterations() * g_stream_bytes);
}
BENCHMARK(BM_EnqueueAndBufferedWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RawWrite(benchmark::State& state) {
    TempRoot root;
    root.mkdirs("/mnt/mmc0/media");
    const std::string base = "/mnt/mmc0/media/raw";
    const size_t chunk = (size_t)state.range(0);
    for (auto _ : state) {
        remove_pair(base);
        const double t = run_raw(base, chunk);
        state.SetIterationTime(t);
    }
    state.SetBytesProcessed(state.iterations() * file_bytes(base));
}
// 0: one write() per piece; 64 KiB and 1 MiB: the bytes gathered into writes of that size.
BENCHMARK(BM_RawWrite)
    ->Arg(0)
    ->Arg(1 << 16)
    ->Arg(1 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// One minute fed at `multiple` times real time (0: as fast as the producer can) while a writer
// thread drains the queues every millisecond, as the record thread does; items lost.
long long run_feed(double multiple, double* achieved) {
    Recorder r;
    enque_reset_state();
    const std::string base = "/mnt/mmc0/media/feed";
    Counts c;
    std::atomic<bool> done{false};
    const uint32_t start = (uint32_t)time(nullptr);
    Sink sink;
    sink.Open(base, start);
    std::thread writer([&] {
        for (;;) {
            const bool last = done.load();
            const long long n = sink.Drain();
            c.written += n;
            if (last) break;
            if (n == 0) usleep(1000);
        }
    });
    const double t0 = now_s();
    for (int tick = 0; tick < kTicks; ++tick) {
        if (multiple > 0) {
            const double due = t0 + tick * 0.1 / multiple;
            const double wait = due - now_s();
            if (wait > 0) usleep((useconds_t)(wait * 1e6));
        }
        produce_tick(tick, start, &c);
    }
    done = true;
    writer.join();
    sink.Close(start + kTicks / 10);
    *achieved = (kTicks / 10.0) / (now_s() - t0);
    remove_pair(base);
    return c.produced - c.written;
}

}  // namespace

int main(int argc, char** argv) {
    g_pattern.resize(kPatternBytes + 65536);
    uint32_t x = 12345;
    for (auto& b : g_pattern) {
        x = x * 1103515245u + 12345u;
        b = (uint8_t)(x >> 24);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    // Paired rounds for the ratio: the card is shared with other work, so each round runs both
    // paths back to back and the medians are compared.
    std::vector<double> ours, ours_net, card, bulk, piece;
    {
        Recorder r;
        for (int round = 0; round < 9; ++round) {
            remove_pair("/mnt/mmc0/media/bench");
            double pool_copy = 0;
            ours.push_back(run_record_path(r, "/mnt/mmc0/media/bench", &pool_copy));
            ours_net.push_back(ours.back() - pool_copy);
            remove_pair("/mnt/mmc0/media/raw");
            card.push_back(run_raw("/mnt/mmc0/media/raw", 1 << 16));
            remove_pair("/mnt/mmc0/media/raw");
            bulk.push_back(run_raw("/mnt/mmc0/media/raw", 1 << 20));
            remove_pair("/mnt/mmc0/media/raw");
            piece.push_back(run_raw("/mnt/mmc0/media/raw", 0));
        }
        g_stream_bytes = file_bytes("/mnt/mmc0/media/bench");
        remove_pair("/mnt/mmc0/media/bench");
        remove_pair("/mnt/mmc0/media/raw");
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double m_ours = median(ours), m_net = median(ours_net), m_card = median(card),
                 m_bulk = median(bulk), m_piece = median(piece);
    printf(
        "one minute (%.1f MB), medians of 9 paired rounds: record path %.1f ms; raw write() of the same "
        "bytes "
        "in 64 KiB writes %.1f ms, in 1 MiB writes %.1f ms, one write() per piece %.1f ms\n",
        g_stream_bytes / 1e6, m_ours * 1e3, m_card * 1e3, m_bulk * 1e3, m_piece * 1e3);
    printf(
        "throughput ratio to raw write(): %.2f (64 KiB writes, the writer's card-write size), %.2f (1 MiB "
        "writes), %.2f (one write per piece)\n",
        m_card / m_ours, m_bulk / m_ours, m_piece / m_ours);
    printf("of the record path, the encoder callbacks' copy into the buffer pool took %.1f ms\n",
           (m_ours - m_net) * 1e3);

    double highest = 0;
    for (double k : {20.0, 50.0, 100.0, 200.0, 500.0, 1000.0, 0.0}) {
        double achieved = 0;
        const long long lost = run_feed(k, &achieved);
        printf("feed %s%.0fx: %lld items lost (ran at %.0fx)\n", k > 0 ? "" : "unpaced, ", k, lost, achieved);
        if (lost != 0) break;
        highest = std::max(highest, achieved);
    }
    printf("highest drop-free feed: %.0fx the nominal data rate\n", highest);
    benchmark::Shutdown();
    return 0;
}
