// The gzip stream against zlib alone on the same data, and reading a one-hour recording set into
// an upload file against reading the same bytes with read().
//   build/plain/netlib/dr_netlib_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "../tests/recording_fixture.h"
#include "board.h"
#include "gz_stream.h"
#include "mdt_reader.h"
#include "temp_root.h"

namespace {

// Request-body-like data: repeated records with varying numbers, some noise.
const std::string& body() {
    // Built once, on first use, and shared by the compression benchmarks. The generator starts
    // from a fixed seed and wraps modulo 2^32, so every run compresses the same bytes. The size
    // check runs before each record, so the text ends at 4 MiB or slightly past it.
    static std::string s = [] {
        std::string b;
        uint32_t x = 7;
        char line[128];
        while (b.size() < (4u << 20)) {
            x = x * 1103515245 + 12345;
            snprintf(line, sizeof line, "drv %u lat %d lon %d speed %u g %d %d %d\n", x >> 8,
                     (int)(x % 90000), (int)(x % 180000), (x >> 3) % 200, (int)(x % 97) - 48,
                     (int)(x % 89) - 44, (int)(x % 83));
            b += line;
            // Eight overlapping windows of the same x, shifted by 0 to 21 bits and cut to their
            // low byte. Any of them may be NUL, so the data must be passed with its size, not as a
            // C string.
            for (int i = 0; i < 8; i++) b += (char)(x >> (i * 3));
        }
        return b;
    }();
    return s;
}

const std::string& gz_body() {
    // Needs body() and is made once, so the two decompression benchmarks read identical input.
    // Flush() comes before the result is taken, and the copy is made by size because gzip data may
    // hold NUL bytes.
    static std::string g = [] {
        CGZStream s(GZ_MODE_GZIP);
        s.WriteBlock(body().data(), (int)body().size());
        s.Flush();
        return std::string(s.GetDestPtr(), (size_t)s.GetDestSize());
    }();
    return g;
}

void BM_GZStream_Gzip(benchmark::State& state) {
    const std::string& in = body();
    // Bytes per WriteBlock call. 1 << 30 exceeds the body, so std::min hands everything over in
    // one call; 1024 splits it into at least 4096 calls and shows the per-call cost.
    const size_t piece = (size_t)state.range(0);
    for (auto _ : state) {
        CGZStream s(GZ_MODE_GZIP);
        for (size_t pos = 0; pos < in.size(); pos += piece)
            s.WriteBlock(in.data() + pos, (int)std::min(piece, in.size() - pos));
        benchmark::DoNotOptimize(s.Flush());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}
BENCHMARK(BM_GZStream_Gzip)->Arg(1 << 30)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_Zlib_DeflateGzip(benchmark::State& state) {
    const std::string& in = body();
    // The spare 64 KiB lets a single deflate(Z_FINISH) complete even if the data does not shrink.
    std::vector<char> out(in.size() + 65536);
    for (auto _ : state) {
        z_stream z;
        // Zeroed allocator fields make zlib use its default allocator.
        memset(&z, 0, sizeof z);
        // Window bits 31 are 15 for a 32 KiB window plus 16 for a gzip header and trailer; 9 is
        // the highest memory level.
        deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
        z.next_in = (Bytef*)in.data();
        z.avail_in = (uInt)in.size();
        z.next_out = (Bytef*)out.data();
        z.avail_out = (uInt)out.size();
        benchmark::DoNotOptimize(deflate(&z, Z_FINISH));
        deflateEnd(&z);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}
BENCHMARK(BM_Zlib_DeflateGzip)->Unit(benchmark::kMillisecond);

void BM_Zlib_Compress2(benchmark::State& state) {
    const std::string& in = body();
    std::vector<char> out(compressBound(in.size()));
    for (auto _ : state) {
        // compress2 takes the buffer's capacity in n and overwrites it with the compressed size,
        // so n is set again for every iteration. The output has a zlib wrapper, not a gzip one, so
        // its checksum is Adler-32 instead of CRC-32.
        uLongf n = out.size();
        benchmark::DoNotOptimize(
            compress2((Bytef*)out.data(), &n, (const Bytef*)in.data(), in.size(), Z_DEFAULT_COMPRESSION));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}
BENCHMARK(BM_Zlib_Compress2)->Unit(benchmark::kMillisecond);

void BM_GZStream_Gunzip(benchmark::State& state) {
    const std::string& in = gz_body();
    const size_t piece = (size_t)state.range(0);
    for (auto _ : state) {
        CGZStream s(GZ_MODE_GUNZIP);
        for (size_t pos = 0; pos < in.size(); pos += piece)
            s.WriteBlock(in.data() + pos, (int)std::min(piece, in.size() - pos));
        benchmark::DoNotOptimize(s.Flush());
    }
    // Counted in decompressed bytes, as in BM_Zlib_Inflate, so the two rates compare directly.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)body().size());
}
BENCHMARK(BM_GZStream_Gunzip)->Arg(1 << 30)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_Zlib_Inflate(benchmark::State& state) {
    const std::string& in = gz_body();
    std::vector<char> out(body().size() + 65536);
    for (auto _ : state) {
        z_stream z;
        memset(&z, 0, sizeof z);
        inflateInit2(&z, 31);
        z.next_in = (Bytef*)in.data();
        z.avail_in = (uInt)in.size();
        z.next_out = (Bytef*)out.data();
        z.avail_out = (uInt)out.size();
        benchmark::DoNotOptimize(inflate(&z, Z_FINISH));
        inflateEnd(&z);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)body().size());
}
BENCHMARK(BM_Zlib_Inflate)->Unit(benchmark::kMillisecond);

// ---- one hour of recordings -------------------------------------------------------------------

constexpr int kFps = 10;
struct hour_set {
    TempRoot root;
    long start = 0;
    std::vector<std::string> data_files;
    long long data_bytes = 0;
};

// Six ten-minute recordings: channel 0 at 10 frames/s of 5000 bytes (a key frame a second),
// channel 1 at 10 frames/s of 2000 bytes, one audio block of 8000 bytes a second.
hour_set& hour() {
    static hour_set* h = [] {
        hour_set* s = new hour_set;
        // Set before the first path is built, so that local-time conversions do not depend on the
        // host's zone.
        setenv("TZ", "UTC0", 1);
        tzset();
        // A multiple of 3600: the set starts on a whole UTC hour and each file on a ten-minute
        // mark.
        s->start = 1782900000;
        for (int f = 0; f < 6; f++) {
            const long from = s->start + f * 600;
            std::vector<fx_frame> frames;
            frames.reserve(600 * (2 * kFps + 1));
            for (long t = from; t < from + 600; t++) {
                for (int i = 0; i < kFps; i++) {
                    fx_frame v0 = fx_video(t, 0, i == 0);
                    // resize pads or cuts the payload to a fixed size. One second holds 10 * 5000
                    // + 10 * 2000 + 8000 = 78000 payload bytes, about 46.8 MB a file and 281 MB
                    // for the hour.
                    v0.payload.resize(5000, 'v');
                    frames.push_back(v0);
                    fx_frame v1 = fx_video(t, 1, i == 0);
                    v1.payload.resize(2000, 'w');
                    frames.push_back(v1);
                }
                fx_frame a = fx_audio(t, 2);
                a.payload.resize(8000, 'a');
                frames.push_back(a);
            }
            const std::string idx = fx_index_path("/mnt/mmc0", "normal", from, f + 1);
            fx_write_recording(s->root, idx, from, frames);
            std::string d = idx;
            // The data file's path differs from the index path only in its last character.
            d.back() = 't';
            s->data_files.push_back(d);
            struct stat st;
            bsp_stat(d.c_str(), &st);
            s->data_bytes += st.st_size;
        }
        return s;
    }();
    return *h;
}

void BM_Hour_ReadBaseline(benchmark::State& state) {
    // Fetched before the timed loop, so building the recordings is not measured.
    hour_set& h = hour();
    std::vector<char> buf(65536);
    for (auto _ : state) {
        for (const std::string& f : h.data_files) {
            int fd = bsp_open(f.c_str(), O_RDONLY);
            while (bsp_read(fd, buf.data(), buf.size()) > 0) {
            }
            bsp_close(fd);
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * h.data_bytes);
}
BENCHMARK(BM_Hour_ReadBaseline)->Unit(benchmark::kMillisecond);

void BM_Hour_UploadFile(benchmark::State& state) {
    hour_set& h = hour();
    // 0 discards the output through /dev/null, leaving out the cost of storing it; 1 writes a real
    // file.
    const bool to_file = state.range(0) != 0;
    long long written = 0;
    for (auto _ : state) {
        FILE* out = to_file ? bsp_fopen("/tmp/hour.mdd", "wb") : fopen("/dev/null", "wb");
        setvbuf(out, nullptr, _IOFBF, 1 << 20);  // as the fleet client's upload file is opened
        char name[256];
        BuildMdtFile("/mnt/mmc0", h.start, 3599, out, name, 1, 0);
        // Taken before fclose while the stream is still valid; ftell also counts bytes still in
        // the buffer. A position in /dev/null is not used.
        written = to_file ? ftell(out) : 0;
        fclose(out);
    }
    if (to_file) state.counters["mdd_MB"] = (double)written / 1e6;
    // The rate counts recording bytes, not bytes written, to match BM_Hour_ReadBaseline.
    state.SetBytesProcessed((int64_t)state.iterations() * h.data_bytes);
}
BENCHMARK(BM_Hour_UploadFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Receiver that drops every unit and returns 0, so BM_Hour_MemoryUnits times the building of units
// without any transfer.
class CNullBackup : public IMdtBackup {
public:
    int OnTransferPartialMdt(int, long long, int, int, char*, int length) override {
        benchmark::DoNotOptimize(length);
        return 0;
    }
};

void BM_Hour_MemoryUnits(benchmark::State& state) {
    hour_set& h = hour();
    CNullBackup rx;
    for (auto _ : state) BuildMdtFile2("/mnt/mmc0", h.start, 3599, 0x3, 0x4, 1, 1, &rx);
    state.SetBytesProcessed((int64_t)state.iterations() * h.data_bytes);
}
BENCHMARK(BM_Hour_MemoryUnits)->Unit(benchmark::kMillisecond);

}  // namespace

// The shared inputs are made on first use, so a filtered run builds only those its benchmarks
// need.
BENCHMARK_MAIN();
