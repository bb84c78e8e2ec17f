// Cost of the board layer's write path against raw pwrite(2)/write(2) of the same bytes: idle
// (nothing armed, the case of every run outside a fault test), with a simulated device open
// (the recorder always has some), and with the power-cut model recording (tests only).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "board.h"
#include "sim_fault.h"
#include "sim_mtd.h"
#include "temp_root.h"

namespace {

struct Fixture {
    TempRoot root;
    int fd = -1;
    char buf[512] = {};
    Fixture() {
        root.mkdirs("/mnt/mmc0");
        fd = bsp_open("/mnt/mmc0/bench.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
    }
    ~Fixture() { bsp_close(fd); }
};

void BM_RawPwrite(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) benchmark::DoNotOptimize(::pwrite(f.fd, f.buf, sizeof f.buf, 0));
}
BENCHMARK(BM_RawPwrite);

void BM_BspPwriteIdle(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) benchmark::DoNotOptimize(bsp_pwrite(f.fd, f.buf, sizeof f.buf, 0));
}
BENCHMARK(BM_BspPwriteIdle);

void BM_RawWrite(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        lseek(f.fd, 0, SEEK_SET);
        benchmark::DoNotOptimize(::write(f.fd, f.buf, sizeof f.buf));
    }
}
BENCHMARK(BM_RawWrite);

void BM_BspWriteIdleWithADeviceOpen(benchmark::State& state) {
    Fixture f;
    sim_mtd_register();
    int dev = bsp_open("/dev/mtd6", O_RDWR);
    for (auto _ : state) {
        lseek(f.fd, 0, SEEK_SET);
        benchmark::DoNotOptimize(bsp_write(f.fd, f.buf, sizeof f.buf));
    }
    bsp_close(dev);
}
BENCHMARK(BM_BspWriteIdleWithADeviceOpen);

void BM_BspPwriteRecording(benchmark::State& state) {
    Fixture f;
    sim_fault_reset();
    for (auto _ : state) benchmark::DoNotOptimize(bsp_pwrite(f.fd, f.buf, sizeof f.buf, 0));
    sim_fault_disable();
}
BENCHMARK(BM_BspPwriteRecording);

}  // namespace

BENCHMARK_MAIN();
