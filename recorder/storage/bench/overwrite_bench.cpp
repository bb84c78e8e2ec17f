// The hour-marker update the record thread runs between two recordings (against a raw rewrite of
// the list's last line as the baseline), and the start-up sort of an hour list of a full card.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include "board.h"
#include "global_data.h"
#include "hour_marker.h"
#include "model.h"
#include "overwrite_lists.h"
#include "sim_card.h"
#include "system_config.h"
#include "temp_root.h"

namespace {
struct Card {
    TempRoot root;
    std::unique_ptr<GlobalData> data{new GlobalData()};
    Card() {
        memset(&SYS, 0, sizeof SYS);
        model_init();
        gbl = data.get();
        sim_card_insert(0, st_SIM_CARD());
        GetGlobalSystem()->SetSD_count(1);
        GetGlobalSystem()->SetValidSD(1);
        GetGlobalRegister()->record_type = 1;
    }
    ~Card() { gbl = nullptr; }
};

// A list of 2000 finished hours ahead of the current one, as after weeks of recording.
void fill_list(Card& card) {
    std::string text;
    for (int i = 0; i < 2000; i++) {
        char line[80];
        snprintf(line, sizeof line, "/mnt/mmc0/media/normal/201403%02d/201403%02d_%02d_%010d.rtx\n", 1 + i / 24 % 28,
                 1 + i / 24 % 28, i % 24, i * 60 + 1);
        text += line;
    }
    card.root.write(RTX_LIST_NORMAL, text);
    card.root.mkdirs("/mnt/mmc0/media/normal/20140329/07");
}

void BM_MarkerUpdate(benchmark::State& state) {
    Card card;
    fill_list(card);
    char day[] = "/mnt/mmc0/media/normal/20140329";
    struct tm tm = {};
    tm.tm_year = 114;
    tm.tm_mon = 2;
    tm.tm_mday = 29;
    tm.tm_hour = 7;
    unsigned long long seq = 200000;
    for (auto _ : state) update_rtx_normal_2SD(day, &tm, seq++, 1);
}
BENCHMARK(BM_MarkerUpdate)->Unit(benchmark::kMicrosecond);

void BM_BaselineLastLineRewrite(benchmark::State& state) {
    Card card;
    fill_list(card);
    const char line[] = "/mnt/mmc0/media/normal/20140329/20140329_07_0000200000.rtx\n";
    for (auto _ : state) {
        int fd = bsp_open(RTX_LIST_NORMAL, O_RDWR | O_CLOEXEC);
        bsp_pwrite(fd, line, 59, 2000 * 59);
        bsp_close(fd);
    }
}
BENCHMARK(BM_BaselineLastLineRewrite)->Unit(benchmark::kMicrosecond);

void BM_HourListSort(benchmark::State& state) {
    Card card;
    const int hours = (int)state.range(0);
    std::string text;
    for (int i = hours - 1; i >= 0; i--) {  // newest first: the sort has everything to do
        char day[16], folder[64], line[96];
        snprintf(day, sizeof day, "2014%02d%02d", 1 + i / 24 / 28 % 12, 1 + i / 24 % 28);
        snprintf(folder, sizeof folder, "/mnt/mmc0/media/normal/%s/%02d", day, i % 24);
        card.root.mkdirs(folder);
        snprintf(line, sizeof line, "/mnt/mmc0/media/normal/%s/%s_%02d_%010d.rtx\n", day, day, i % 24, i + 1);
        text += line;
    }
    for (auto _ : state) {
        card.root.write(RTX_LIST_NORMAL, text);
        sort_rtx_file_2SD(const_cast<char*>(RTX_LIST_NORMAL), 1);
    }
    state.counters["hours"] = hours;
}
BENCHMARK(BM_HourListSort)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
}  // namespace

