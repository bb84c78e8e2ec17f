// Start-up scan of a card holding 10,000 recordings (each an .mdt with its .mdx, 60 an hour in
// day and hour folders, with the hour markers), as SD_check_MediaStartPath runs it.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include "board.h"
#include "file_remove.h"
#include "global_data.h"
#include "media_scan.h"
#include "model.h"
#include "sd_card.h"
#include "sim_card.h"
#include "system_config.h"
#include "temp_root.h"

namespace {
// Spread at 60 an hour, these fill 166 whole hours and 40 minutes of the next, so the tree covers
// seven day folders and 167 hour markers.
constexpr int kRecordings = 10000;

struct Card {
    TempRoot root;
    std::unique_ptr<GlobalData> data{new GlobalData()};
    Card() {
        memset(&SYS, 0, sizeof SYS);
        model_init();
        gbl = data.get();
        sim_card_insert(0, st_SIM_CARD());
        for (const char* d : {"/config", "/media/event", "/driving"}) root.mkdirs(std::string("/mnt/mmc0") + d);
        for (int i = 0; i < kRecordings; i++) {
            // For i = 1500 the hour is 25, so the day is 2 and the folder 20140302/01; the
            // recording is named 0000001501_20140302_010000_001.
            int hour = i / 60, day = 1 + hour / 24;
            char dir[96], name[64], marker[128];
            snprintf(dir, sizeof dir, "/mnt/mmc0/media/normal/201403%02d/%02d/", day, hour % 24);
            snprintf(name, sizeof name, "%010d_201403%02d_%02d%02d00_001", i + 1, day, hour % 24, i % 60);
            root.write(std::string(dir) + name + ".mdt", "");
            root.write(std::string(dir) + name + ".mdx", "");
            // The first recording of each hour also gets a marker carrying its number, placed in
            // the day folder and not in the hour folder.
            if (i % 60 == 0) {
                snprintf(marker, sizeof marker, "/mnt/mmc0/media/normal/201403%02d/201403%02d_%02d_%010d.rtx", day, day,
                         hour % 24, i + 1);
                root.write(marker, "");
            }
        }
    }
    // Runs before the members are destroyed, so the global pointer is cleared while its data still
    // exists.
    ~Card() { gbl = nullptr; }
};

void BM_NewestRecordingScan(benchmark::State& state) {
    Card card;
    int count = 0;
    for (auto _ : state) {
        // Each pass starts without a list left by the one before, so the passes do the same work.
        bsp_unlink(EMPTY_DIR_LIST);
        uint64_t next = GetLastMediaFile_2SD(nullptr, 0, MEDIA_KIND_NORMAL, &count);
        // Numbers run from 1 to 10000, so the next free one must be 10001.
        if (next != kRecordings + 1 || count != kRecordings) state.SkipWithError("wrong scan result");
    }
    state.counters["recordings"] = count;
}
BENCHMARK(BM_NewestRecordingScan)->Unit(benchmark::kMillisecond);

// Times the card probe and the start path check together; their results are not checked here.
void BM_ProbeAndMediaStartPath(benchmark::State& state) {
    Card card;
    for (auto _ : state) {
        SD_probe();
        SD_check_MediaStartPath();
    }
}
BENCHMARK(BM_ProbeAndMediaStartPath)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
