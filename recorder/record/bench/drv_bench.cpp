// Driving packets and files: building one second (ten G-sensor blocks and the hand-over of the
// packet) against a plain copy of the same bytes, and writing one per-second record into a .drv
// file against a raw write of the same bytes to the same file system.
//
//   dr_record_bench --benchmark_filter=Drv   (run from a plain RelWithDebInfo build)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "board.h"
#include "drive_write.h"
#include "drv_packet.h"
#include "global_data.h"
#include "model.h"
#include "record_queue.h"
#include "system_config.h"
#include "temp_root.h"

namespace {

constexpr uint32_t kStart = 1700000000;

int gyro_now(int second, st_DRV_GYRO_DATA_INFO* out) {
    memset(out, 0, sizeof *out);
    out->count = 100;
    return second;
}

st_GsnrData10Hz_5P block(uint32_t sec, int b) {
    st_GsnrData10Hz_5P blk;
    memset(&blk, 0, sizeof blk);
    for (int i = 0; i < 10; ++i) {
        blk.ts[i].sec = sec;
        blk.ts[i].usec = (uint32_t)(b * 10 + i) * 10000;
        blk.X[i] = (int16_t)i, blk.Y[i] = (int16_t)b, blk.Z[i] = 1000;
    }
    return blk;
}

struct Driving {
    TempRoot root;
    GlobalData global;
    Driving() {
        setenv("TZ", "UTC0", 1);
        tzset();
        gbl = &global;
        model_ctx_set_type(MODEL_KL6100);
        SYS.usr_cfg.record_channel[0].normal_fps = 10;
        global.m_system.SetRecordStatus(1);
        global.m_system.SetValidSD(1);
        global.m_system.SetSD_P1_idx(0);
        global.m_system.SetDrvFileSeqNum(1);
        root.mkdirs("/mnt/mmc0");
        init_record_queue();
        drv_set_file_type(DRV_FILE_TYPE_V4);
        drv_set_gyro_source(gyro_now);
        reset_drv_data_queue();
        drive_write_reset_state();
    }
    ~Driving() {
        close_driving_file();
        drv_set_gyro_source(nullptr);
        cleanup_record_queue();
        gbl = nullptr;
    }
};

void BM_DrvBuildSecond(benchmark::State& state) {
    Driving d;
    _CORE_QUEUE* q = rec_sensor_queue(REC_Q_DRIVING);
    st_GsnrData10Hz_5P blocks[10];
    uint32_t sec = kStart;
    for (auto _ : state) {
        for (int b = 0; b < 10; ++b) blocks[b] = block(sec, b);
        for (int b = 0; b < 10; ++b) driving_process(&blocks[b], 0);
        while (drv_queue_first(q)) drv_queue_remove_head(q);
        ++sec;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DrvBuildSecond);

// Baseline: the same samples copied once into a packet, and the packet copied once.
void BM_DrvBuildSecondCopyBaseline(benchmark::State& state) {
    st_GsnrData10Hz_5P blocks[10];
    static st_DRV_FRAME_INFO_PACKET_A2 packet, copy;
    uint32_t sec = kStart;
    for (auto _ : state) {
        for (int b = 0; b < 10; ++b) blocks[b] = block(sec, b);
        for (int b = 0; b < 10; ++b)
            for (int i = 0; i < 10; ++i)
                packet.extra.g[b * 10 + i] = {blocks[b].X[i], blocks[b].Y[i], blocks[b].Z[i]};
        copy = packet;
        benchmark::DoNotOptimize(&copy);
        ++sec;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DrvBuildSecondCopyBaseline);

void BM_DrvWriteRecord(benchmark::State& state) {
    Driving d;
    st_DRV_FRAME_INFO_PACKET_A2 p;
    memset(&p, 0, sizeof p);
    p.head.struct_id = DRV_FRAME_INFO_EX_V2_ID;
    p.head.extra_type = DRV_PACKET_EXTRA_GSNR_GYRO_CONTEXT;
    p.head.extra_size = 1248;
    uint32_t sec = kStart;
    for (auto _ : state) {
        p.head.time = sec++;
        driving_write(&p);
    }
    close_driving_file();
    state.SetBytesProcessed(state.iterations() * 1296);
}
BENCHMARK(BM_DrvWriteRecord);

// Baseline: raw writes of the same 1296 bytes to one file on the same file system.
void BM_DrvWriteRecordRawBaseline(benchmark::State& state) {
    TempRoot root;
    root.mkdirs("/mnt/mmc0/driving");
    const int fd = bsp_open("/mnt/mmc0/driving/raw.bin", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    uint8_t record[1296] = {};
    for (auto _ : state) benchmark::DoNotOptimize(bsp_write(fd, record, sizeof record));
    bsp_fsync(fd);
    bsp_close(fd);
    state.SetBytesProcessed(state.iterations() * 1296);
}
BENCHMARK(BM_DrvWriteRecordRawBaseline);

}  // namespace
