// The drive-data gzip of the v4 uploads against zlib alone on the same data: an hour of driving
// (3600 extended records with 100 G and 100 gyro samples a second, swinging as on the road, a
// GPS track and a changing speed) read from a card drive file into the gzip blob of an upload
// request, next to one deflate call (gzip wrapper, the same level and memory) on the upload
// stream that request compresses. The counters give each side's compressed bytes; the figures
// script divides (scripts/bench_system.sh).
//   build/plain/net_zlx4/dr_zlx4_bench --benchmark_filter=DriveGzip
// DR_BENCH_DRV_FILE=<host path of a card drive file> takes a real drive file in place of the
// made-up hour.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "drv_packet_format.h"
#include "gz_stream.h"
#include "temp_root.h"
#include "zlx4_drive_data.h"

namespace {

constexpr const char* kCardFile = "/mnt/mmc0/driving/0000000001_20231114_221320.drv";

void put(std::string& s, size_t off, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s[off + i] = (char)((v >> (8 * i)) & 0xFF);
}

// The sensors' swing while driving, with a little noise on top (deterministic).
int16_t swing(int sec, int i, int axis, bool gyro, uint32_t* noise) {
    static const int amp[3] = {150, 80, 30};
    const double t = sec + i / 100.0;
    *noise = *noise * 1103515245u + 12345u;
    const int base = gyro || axis != 2 ? 0 : 1000;
    return (int16_t)(base + (int)(amp[axis] * (gyro ? 2 : 1) * sin(t * (0.7 + axis * 0.4))) +
                     (int)((*noise >> 16) % 7) - 3);
}

std::string driving_hour() {
    std::string f(36 + 143, '\0');
    put(f, 0, 0xE4EF00AA, 4);
    put(f, 36, DRV_HEADER_ID, 4);
    uint32_t noise = 12345;
    const uint32_t start = 1700000000;
    for (int s = 0; s < 3600; ++s) {
        st_DRV_FRAME_INFO_EX_V2 h;
        memset(&h, 0, sizeof h);
        h.struct_id = DRV_FRAME_INFO_EX_V2_ID;
        h.version = 4;
        h.time = start + (uint32_t)s;
        h.utc_offset = 540;
        // GPS: a fix moving east at about 40 km/h (ddmm.mmmm), its speed, heading and time.
        h.gps.byStatus = 1;
        h.gps.dLatitude = 3733.98;
        h.gps.dLongitude = 12658.63 + s * 0.0075;
        h.gps.wSpeed = (int16_t)(40 + (s / 60) % 20);
        h.gps.wAltitude = 38;
        h.gps.wHeading = 90;
        h.gps.wYear = 2023;
        h.gps.wMonth = 11;
        h.gps.wDay = 14;
        h.gps.wHour = (uint16_t)(13 + s / 3600);
        h.gps.wMinute = (uint16_t)(s / 60 % 60);
        h.gps.wSecond = (uint16_t)(s % 60);
        h.g_count = 100;
        h.gyro_count = 100;
        h.speed = (uint16_t)h.gps.wSpeed;
        h.engine_speed = (uint16_t)(1500 + (s % 300) * 3);
        h.extra_type = DRV_EXTRA_GSNR_GYRO_RAW_100;
        h.extra_size = 2 * DRV_SECOND_SAMPLE_BYTES;
        std::string r(reinterpret_cast<const char*>(&h), sizeof h);
        r.resize(sizeof h + h.extra_size);
        for (int gyro = 0; gyro < 2; ++gyro)
            for (int i = 0; i < 100; ++i)
                for (int a = 0; a < 3; ++a)
                    put(r, sizeof h + (size_t)gyro * 600 + (size_t)i * 6 + (size_t)a * 2,
                        (uint16_t)swing(s, i, a, gyro != 0, &noise), 2);
        f += r;
    }
    return f;
}

// The card drive file (the made-up hour, or the real file named by DR_BENCH_DRV_FILE) put on
// the card of a board root of its own, and the upload stream the request compresses.
struct drive_case {
    TempRoot root;
    std::string raw;
    std::string source = "made-up hour of driving";
};

drive_case& the_case() {
    static drive_case* c = [] {
        drive_case* d = new drive_case;
        std::string file;
        const char* real = getenv("DR_BENCH_DRV_FILE");
        if (real && *real) {
            FILE* in = fopen(real, "rb");
            if (in) {
                char buf[65536];
                size_t n;
                while ((n = fread(buf, 1, sizeof buf, in)) > 0) file.append(buf, n);
                fclose(in);
                d->source = real;
            }
        }
        if (file.empty()) file = driving_hour();
        d->root.write(kCardFile, file);
        zlx4_drive_opts_t o;
        o.rate = 100;
        o.yield_us = 0;
        zlx4_drive_stream(kCardFile, o, &d->raw);
        return d;
    }();
    return *c;
}

// The request as net_zlx4 builds it: the card file read record by record into the gzip stream.
// Arg: the pause before each block (1 us as the program runs, 0 for the compression alone).
void BM_DriveGzip_Request(benchmark::State& state) {
    drive_case& c = the_case();
    zlx4_drive_opts_t o;
    o.rate = 100;
    o.yield_us = (int)state.range(0);
    int blob = 0;
    for (auto _ : state) {
        zlx4::UploadDriveDataRequest req;
        zlx4::UploadDriveDataRequest_initialize(&req);
        if (zlx4_drive_request(kCardFile, o, &req) != ZLX4_DRV_READY) state.SkipWithError("not ready");
        blob = req.data_len;
        zlx4::UploadDriveDataRequest_destroy(&req);
    }
    state.counters["raw_bytes"] = (double)c.raw.size();
    state.counters["gz_bytes"] = blob;
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)c.raw.size());
    state.SetLabel(c.source);
}
BENCHMARK(BM_DriveGzip_Request)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The same upload stream through the gzip stream alone, fed in one-record pieces as the
// request's reader feeds it.
void BM_DriveGzip_Stream(benchmark::State& state) {
    drive_case& c = the_case();
    const size_t piece = ZLX4_DRV_EX_UPLOAD_MAX;
    int out = 0;
    for (auto _ : state) {
        CGZStream gz(GZ_MODE_GZIP);
        for (size_t pos = 0; pos < c.raw.size(); pos += piece)
            gz.WriteBlock(c.raw.data() + pos, (int)std::min(piece, c.raw.size() - pos));
        out = gz.Flush();
    }
    state.counters["raw_bytes"] = (double)c.raw.size();
    state.counters["gz_bytes"] = out;
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)c.raw.size());
}
BENCHMARK(BM_DriveGzip_Stream)->Unit(benchmark::kMillisecond);

// zlib alone: one deflate call over the whole upload stream, with the gzip stream's settings.
void BM_DriveGzip_Zlib(benchmark::State& state) {
    drive_case& c = the_case();
    std::vector<char> out(compressBound((uLong)c.raw.size()) + 64);
    uLong size = 0;
    for (auto _ : state) {
        z_stream z;
        memset(&z, 0, sizeof z);
        if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK)
            state.SkipWithError("deflateInit2");
        z.next_in = (Bytef*)c.raw.data();
        z.avail_in = (uInt)c.raw.size();
        z.next_out = (Bytef*)out.data();
        z.avail_out = (uInt)out.size();
        if (deflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("deflate");
        size = z.total_out;
        deflateEnd(&z);
    }
    state.counters["raw_bytes"] = (double)c.raw.size();
    state.counters["gz_bytes"] = (double)size;
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)c.raw.size());
}
BENCHMARK(BM_DriveGzip_Zlib)->Unit(benchmark::kMillisecond);

}  // namespace
