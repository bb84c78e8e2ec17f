// A one-hour card drive file (3600 extended records of 1296 bytes, about 4.7 MB) read block by
// block into the gzip blob of an upload request, at the 1 Hz and 100 Hz G rates; the counters
// give the blob size and the process's peak resident memory.
//   build/plain/net_zlx4/dr_zlx4_bench --benchmark_filter=DriveData
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>

#include <string>

#include "temp_root.h"
#include "zlx4_drive_data.h"

namespace {

void put(std::string& s, size_t off, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s[off + i] = (char)((v >> (8 * i)) & 0xFF);
}

std::string hour_file() {
    std::string f(36 + 143, '\0');
    put(f, 0, 0xE4EF00AA, 4);
    put(f, 36, 0xE6EF00AA, 4);
    uint32_t noise = 12345;  // sensor noise around rest: a fixed pseudo-random series
    for (uint32_t s = 0; s < 3600; ++s) {
        std::string r(96 + 1200, '\0');
        put(r, 0, 0xE5EF02AA, 4);
        put(r, 8, 1700000000 + s, 4);
        put(r, 80, 2, 2);
        put(r, 82, 1200, 2);
        for (size_t i = 96; i < r.size(); i += 2) {
            noise = noise * 1103515245u + 12345u;
            put(r, i, (uint32_t)(1000 + (int)((noise >> 16) % 64) - 32), 2);
        }
        f += r;
    }
    return f;
}

void BM_DriveDataHourFile(benchmark::State& state) {
    TempRoot root;
    const char* path = "/mnt/mmc0/driving/0000000001_20231114_221320.drv";
    root.write(path, hour_file());
    zlx4_drive_opts_t o;
    o.rate = (int)state.range(0);
    int blob = 0;
    for (auto _ : state) {
        zlx4::UploadDriveDataRequest req;
        zlx4::UploadDriveDataRequest_initialize(&req);
        if (zlx4_drive_request(path, o, &req) != ZLX4_DRV_READY) state.SkipWithError("not ready");
        blob = req.data_len;
        zlx4::UploadDriveDataRequest_destroy(&req);
    }
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    state.counters["blob_bytes"] = blob;
    state.counters["peak_rss_kib"] = (double)ru.ru_maxrss;
}
BENCHMARK(BM_DriveDataHourFile)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
