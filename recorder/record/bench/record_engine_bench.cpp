// Record engine throughput: one minute of a two-camera continuous recording (2 x 30 fps at
// 4 Mbit/s, audio, ten G-sensor and ten gyro blocks a second), queued second by second and
// written by the record thread's passes (pacing, close rules, writers, index), against a plain
// write() loop of the same file bytes, both with a sync at each file close. Reported as bytes
// per second of each and their ratio.
//
//   dr_record_bench --benchmark_filter=Engine   (run from a plain RelWithDebInfo build)
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "dm_file_writer.h"
#include "global_data.h"
#include "mdt_format.h"
#include "model.h"
#include "process_sem.h"
#include "rec_enque.h"
#include "record_ctrl.h"
#include "record_file.h"
#include "record_queue.h"
#include "record_services.h"
#include "record_thread.h"
#include "system_config.h"
#include "temp_root.h"

namespace {

constexpr int kSeconds = 60;
constexpr int kFps = 30;
// Integer division: 4,000,000 bits make 500,000 bytes a second, and over 30 frames that is 16,666
// bytes a picture with the remainder dropped.
constexpr int kFrameBytes = 4000000 / 8 / kFps;
constexpr int kAudioBytes = 800;

// Monotonic time, so a step of the wall clock during a run cannot distort the measured intervals.
double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// Stream time handed to the engine through fake_clock. The benchmark moves it on by hand, so a
// minute of recording need not take a minute to run.
struct timeval g_clock;
void fake_clock(struct timeval* tv) {
    *tv = g_clock;
}

// Builds a record header from zeroed memory, so every field not set here, the payload offset among
// them, is 0. A sensor block counts as 10 units, a picture or audio block as 1.
st_FRAME_INFO_V4 rec(uint8_t type, long sec, int ms, int ch, uint8_t ftype, uint32_t len) {
    st_FRAME_INFO_V4 f;
    memset(&f, 0, sizeof(f));
    f.dwStructId = MDT_ID_FRAME_INFO;
    f.byVersion = MDT_FRAME_INFO_VERSION;
    f.byRecordType = type;
    f.dwPayloadLength = len;
    f.dwTime = (uint32_t)sec;
    f.wMillisec = (uint16_t)ms;
    f.byChannel = (uint8_t)ch;
    f.byFrameType = ftype;
    f.byUnits = type == MDT_REC_GSNR || type == MDT_REC_GYRO ? 10 : 1;
    f.byStreamKind = type == MDT_REC_VIDEO ? MDT_STREAM_H264 : type == MDT_REC_AUDIO ? MDT_STREAM_AUDIO : 0;
    return f;
}

// Queues one second of stream in ten 100 ms steps. Audio adds up to 10 x 800 = 8000 bytes.
void feed_second(long s, const std::vector<uint8_t>& pic) {
    for (int ms = 0; ms < 1000; ms += 100) {
        for (int k = 0; k < 3; ++k)
            for (int ch = 0; ch < 2; ++ch) {
                // Channel 1 trails channel 0 by 10 ms. The latest stamp is 900 + 2 * 33 + 10 + 1 =
                // 977, so no picture spills into the next second.
                const int fms = ms + k * 33 + ch * 10 + 1;
                // Only the first picture of the second on each channel gets type 2; the other 29
                // get type 3.
                st_FRAME_INFO_V4 f = rec(MDT_REC_VIDEO, s, fms, ch, ms == 0 && k == 0 ? 2 : 3, kFrameBytes);
                GstBuffer* b = gst_buffer_new_and_alloc_ptr(kFrameBytes, pic.data());
                if (!b) continue;
                // The queued payload is the buffer pointer itself, hence sizeof(b), while the
                // header's length field still holds the picture size.
                enque(ENQUE_VIDEO, &f, reinterpret_cast<char*>(b), (int)sizeof(b));
                gst_buffer_unref(b);
            }
        std::vector<char> a(kAudioBytes, 1), g(60, 2);
        st_FRAME_INFO_V4 fa = rec(MDT_REC_AUDIO, s, ms + 5, 0, 0, kAudioBytes);
        enque(ENQUE_AUDIO, &fa, a.data(), kAudioBytes);
        st_FRAME_INFO_V4 fg = rec(MDT_REC_GSNR, s, ms, 0, 0, 60);
        enque(ENQUE_GSNR, &fg, g.data(), 60);
        st_FRAME_INFO_V4 fy = rec(MDT_REC_GYRO, s, ms + 2, 0, 0, 60);
        enque(ENQUE_GYRO, &fy, g.data(), 60);
    }
}

// Appends the files below host, depth first. A directory that cannot be opened adds nothing.
void walk(const std::string& host, std::vector<std::string>* out) {
    DIR* d = opendir(host.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // Without this skip the recursion would never leave the directory.
        if (n == "." || n == "..") continue;
        std::string p = host + "/" + n;
        struct stat st;
        if (stat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            walk(p, out);
        else
            out->push_back(p);
    }
    closedir(d);
}

void BM_EngineVsRawWrite(benchmark::State& state) {
    // Totals over all iterations; the counters after the loop are worked out from them.
    double engine_s = 0, raw_s = 0;
    long long bytes = 0;
    for (auto _ : state) {
        TempRoot root;
        GlobalData global;
        gbl = &global;
        setenv("TZ", "UTC0", 1);
        tzset();
        process_sem_init();
        model_ctx_set_type(MODEL_RZ6);
        gst_init(35);
        root.mkdirs("/mnt/mmc0/media");
        SYS.usr_cfg.channel[0].enable = 1;
        SYS.usr_cfg.channel[1].enable = 1;
        global.m_register.record_type = 1;
        global.m_register.boot_status = 2;
        record_load_StaticParam();
        record_load_ConfigParam();
        init_record_queue();
        global.m_system.SetValidSD(1);
        global.m_system.SetRecordStatus(1);
        global.m_system.SetNormalFileSeqNum(1);
        global.m_status.SetSystemInit(1);
        record_clock_set(fake_clock);
        record_engine_init();
        record_ctrl_notify_deque_init();
        std::vector<uint8_t> pic(kFrameBytes, 0x5A);
        // 1800000000 is a multiple of 600, so 5 seconds fall before the mark and 55 after it.
        const long t0 = 1800000000L - 5;  // the run crosses a ten-minute mark
        for (long s = t0; s < t0 + kSeconds; ++s) {
            feed_second(s, pic);
            // The clock moves to the end of the second just queued, and timing starts only now,
            // which keeps the feeding out of engine_s.
            g_clock = {s + 1, 0};
            const double a = now_s();
            // Counts passes in a row that returned false. One that returns true resets it, so the
            // second ends after 20 idle passes, whose time is included.
            int idle = 0;
            while (idle < 20) idle = record_engine_pass((time_t)(s + 1)) ? 0 : idle + 1;
            engine_s += now_s() - a;
        }
        const double a = now_s();
        rec_close_all_files();
        engine_s += now_s() - a;
        std::vector<std::string> files;
        // The list is complete before any .raw copy exists, so copies are never measured as
        // recordings.
        walk(root.host("/mnt/mmc0/media"), &files);
        // The same bytes through a plain write() loop of 64 KiB blocks, synced at each close.
        for (const std::string& f : files) {
            // The whole file is read into memory before the raw timer starts, so reading it back
            // is not charged to the raw side.
            std::vector<char> content;
            {
                FILE* in = fopen(f.c_str(), "rb");
                if (!in) continue;
                char buf[65536];
                size_t n;
                while ((n = fread(buf, 1, sizeof(buf), in)) > 0) content.insert(content.end(), buf, buf + n);
                fclose(in);
            }
            bytes += (long long)content.size();
            const std::string copy = f + ".raw";
            const double b = now_s();
            const int fd = open(copy.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            for (size_t at = 0; at < content.size(); at += 65536) {
                // The last block may be shorter than 64 KiB.
                const size_t n = std::min<size_t>(65536, content.size() - at);
                if (write(fd, content.data() + at, n) != (ssize_t)n) break;
            }
            fsync(fd);
            close(fd);
            raw_s += now_s() - b;
        }
        state.SetIterationTime(engine_s);
        // Teardown runs while global and root still exist; gbl is cleared last, before the object
        // it points to goes out of scope.
        record_clock_set(nullptr);
        cleanup_record_queue();
        rec_file_reset();
        gbl = nullptr;
    }
    // Both rates share the same byte count, so their ratio is raw_s / engine_s: 2 s in the engine
    // against 1 s raw gives 0.5.
    const double engine_bps = bytes / engine_s, raw_bps = bytes / raw_s;
    state.counters["engine_MBps"] = engine_bps / 1048576.0;
    state.counters["raw_write_MBps"] = raw_bps / 1048576.0;
    state.counters["engine_vs_raw"] = engine_bps / raw_bps;
    state.counters["MB_written"] = bytes / 1048576.0 / state.iterations();
}

}  // namespace

// Manual time keeps setup, feeding and the raw copy out of the reported time.
BENCHMARK(BM_EngineVsRawWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
